#pragma once

#include <cstdint>
#include <vector>

#include "core/GatherBuffer.h"

namespace testsupport {

// Wire bytes of the P2P stream protocol as a parent peer, a feature server or
// a child would send them, for feeding framers, queues and sockets.

// One LIVE_CACHE2 frame: the 69-byte header (usHeaderSize 69, uExtSize
// `ext`, uRawSize `raw`, the given number, type and time, llSeq = frameNo)
// followed by ext + raw patterned bytes.
struct LiveFrameSpec {
    int64_t frameNo = 1;
    char type = 'P';
    int64_t pts = 0;
    uint32_t ext = 0;
    uint32_t raw = 16;
    uint16_t usType = 1;
    // Added to every payload byte: another source's content for the same
    // number.
    uint8_t content = 0;
};
std::vector<uint8_t> makeLiveCache2(const LiveFrameSpec& spec);
SharedBytes makeSharedLiveCache2(const LiveFrameSpec& spec);

// A STREAM_STATUS_PACKET: 26-byte header with the key (u32 at 6) and the
// frame count (i16 at 18), then `extra` patterned bytes.
std::vector<uint8_t> makeStatusRecord(uint32_t key, int16_t frameCount, std::size_t extra = 6);

// A whole P2P packet with an arbitrary header (for bad ones): version,
// service, length and check as given, reserved word, then the body.
std::vector<uint8_t> makeRawP2PPacket(uint16_t version, uint16_t service, uint32_t length, uint32_t check,
                                      const std::vector<uint8_t>& body, uint32_t reserved = 0);
// The P2P header's version and the largest body a peer takes, written out
// here, not taken from the agent's header.
constexpr uint16_t kP2PVersion = 0x0202;
constexpr uint32_t kP2PMaxBody = 0xA00000;

// A good P2P packet (version 0x0202, correct check word).
std::vector<uint8_t> makeP2PPacket(uint16_t service, const std::vector<uint8_t>& body);

}  // namespace testsupport
