#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/GatherBuffer.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamRecords.h"
#include "socket/PacketFramer.h"


// The P2P stream packet (16-byte PACKET_HEADER and a body) and what the
// stream sources derive from a received frame for the player.
//
// Receiving: every P2P connection keeps a StreamPacket<PACKET_HEADER>
// (a PacketFramer with streamPacketRules()) as its recvPacket_ and feeds it
// each chunk its socket delivers:
//
//     recvPacket_.feed(data, n, [&](FramedPacket&& p) {
//         handleService(static_cast<uint16_t>(p.service), std::move(p.body));
//     });
//
// A header with a wrong version (logged "패킷 버전 에러 : {}"), a wrong check
// word or a body above P2P_MAX_BODY_LENGTH (both silent) discards what is
// buffered and the rest of that chunk; the connection stays.
class StreamPacketUtils {
public:
    static constexpr size_t kLiveCache2HeaderSize = LIVE_CACHE2::kSize;
    static constexpr size_t kPlayerFramePrefixSize = 8;
    static constexpr uint8_t kAudioFrameType = 0x41;  // 'A'

    // The header rules of the P2P stream protocol for PacketFramer.
    static const PacketRules& streamPacketRules();
    // The header test of the rules: FrameFault::None for a good version and
    // check word (the length limit is the framer's test).
    static FrameFault checkStreamPacketValid(const uint8_t* header);

    // One whole packet with a copy of the body (body may be null when len
    // is 0); empty, with an error logged, when len is above
    // P2P_MAX_BODY_LENGTH.
    static std::vector<uint8_t> makeStreamPacket(uint16_t service, const void* const& body, size_t len);
    // The packet of a stored body without copying it (the header is the
    // buffer's head): how frames and status records go to children. Empty,
    // with an error logged, when the body is above P2P_MAX_BODY_LENGTH.
    static GatherBuffer makeSharedStreamPacket(uint16_t service, const SharedBytes& body);

    // The binary media message of a LIVE_CACHE2 packet: eight 0xFF bytes and
    // the frame's header, extension and raw bytes, with the video frames'
    // type raised by the codec. The prefix and the two type bytes are the
    // message's own; the rest is a slice of packet, not a copy. Nothing when
    // the packet is too short for its own sizes, or the sizes (summed in 64
    // bits) come to less than a frame header or more than 32 bits hold.
    static std::optional<GatherBuffer> getStreamPacketData(const SharedBytes& packet, uint16_t videoFourCC);

    // Player service 50 text: push-frame status of a quality.
    static std::string makePushFramePacket(int status, int quality);

    // Integration streaming protocol (p2p/IssStreamRecords.h).
    // One packet of it with a copy of the body; empty, with an error logged,
    // when the body is above ISS_MAX_BODY_LENGTH.
    static std::vector<uint8_t> makeISSStreamPacket(uint16_t service, const void* body, size_t len);
    // The LIVE_CACHE2 packet of an ISS_CACHE2 body (40-byte frame header and
    // raw data), built in a buffer of the pool; null, with an error logged,
    // when the raw size is negative or beyond the body, or the packet would
    // be above the body limit.
    static SharedBytes issCache2ToLiveCache2(const uint8_t* body, size_t length,
                                             BufferPool& pool = BufferPool::process());
};

template <>
struct PacketRulesFor<PACKET_HEADER> {
    static const PacketRules& get() { return StreamPacketUtils::streamPacketRules(); }
};
