#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/GatherBuffer.h"
#include "p2p/StreamRecords.h"

class StreamStatus;

// One queued frame. Made once by the stream queue and never changed after,
// so any number of readers may hold it, also after the queue dropped it.
// The frame's bytes are shared: the player's media message and every
// child's packet reference them, none copies them, and the frame itself
// keeps nothing besides them but the status record that came with it (its
// header fields are read from the bytes).
class StreamFrame {
public:
    // data is a whole LIVE_CACHE2 packet of at least 69 bytes (the queue
    // tests it).
    explicit StreamFrame(SharedBytes data);

    int64_t frameNo() const;   // llFrameNo
    int64_t pts() const;       // llPts, units of 100 ns
    char frameType() const;    // cFrameType
    // Header bytes 41..56 (llPts, llAux3): the extInfo of a FramePayload.
    std::array<uint8_t, LIVE_CACHE2::kExtInfoSize> extInfo() const;

    // S2V_REP_CACHE_DATA_VER2 (51016) carrying this frame, ready to write:
    // the 16-byte packet header in the head, the frame as its shared slice.
    GatherBuffer childPacket() const;
    // The player's media message of this frame (StreamPacketUtils::
    // getStreamPacketData): the prefix and type in the head, the frame
    // shared.
    std::optional<GatherBuffer> playerMessage(uint16_t videoFourCC) const;

    // The stream-status record that arrived right before this frame; a child
    // gets it (51017) right before the frame.
    std::shared_ptr<StreamStatus> status;
    SharedBytes data;  // the whole LIVE_CACHE2 packet as received

private:
    // The packet's first bytes, or nothing when it is shorter than a
    // LIVE_CACHE2 header (the queue stores no such frame).
    const uint8_t* header() const;
};

using StreamFramePtr = std::shared_ptr<const StreamFrame>;
