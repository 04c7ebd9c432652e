#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/GatherBuffer.h"

class BroadInfo;
class P2PInfo;

// What the stream sources derive from a received frame for the player.
class StreamPacketUtils {
public:
    static constexpr size_t kLiveCache2HeaderSize = 69;
    static constexpr size_t kPlayerFramePrefixSize = 8;
    static constexpr uint8_t kAudioFrameType = 0x41;  // 'A'

    // The binary media message of a LIVE_CACHE2 packet: eight 0xFF bytes and
    // the frame's header, extension and raw bytes, with the video frames'
    // type raised by the codec. The prefix and the two type bytes are the
    // message's own; the rest is a slice of packet, not a copy. Nothing when
    // the packet is too short for its own sizes (or the sizes overflow 32
    // bits).
    static std::optional<GatherBuffer> getStreamPacketData(const SharedBytes& packet, uint16_t videoFourCC);

    // Player service 50 text: push-frame status of a quality.
    static std::string makePushFramePacket(int status, int quality);

    // Whether the frame just queued for this quality goes to the player:
    // 0 no, 1 yes, 2 yes and the requested quality became the current one.
    static int checkSendStreamPacket(const std::shared_ptr<P2PInfo>& info);
    // The same decision given the quality and its newest queued key frame.
    static int checkSendStreamPacket(BroadInfo& broad, int32_t quality, int64_t ownLastIFrameNo);
};
