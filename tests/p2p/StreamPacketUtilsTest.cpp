/*
 * Pins down the byte layout of outgoing stream messages and which input is refused. A hand-built
 * packet goes through getStreamPacketData, and the gathered result is flattened and compared with
 * the packet it came from. The remaining tests compare the push-frame text and the 16-byte packet
 * header with literal values, then check that the copying and the sharing packet builders give the
 * same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "p2p/StreamPacketUtils.h"

namespace {

// Writes the low byte first; neither helper checks bounds, so the field must already lie inside
// the vector.
void putU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A LIVE_CACHE2 packet: 69-byte header with the given sizes, then the
// extension and raw bytes (patterned) and any trailing bytes.
std::vector<uint8_t> frame(uint16_t usType, char frameType, uint32_t ext, uint32_t raw, size_t trailing = 0,
                           uint16_t headerSize = 69) {
    // The vector is sized from the literal 69, not from headerSize, so a case can declare a header
    // that disagrees with the real layout.
    std::vector<uint8_t> b(69 + ext + raw + trailing);
    // Fill first, then overwrite the header fields: the pattern would wipe them otherwise. It
    // repeats after 256 bytes, so a copy shifted by a few bytes shows up in the comparison.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    putU16(b, 0, usType);
    putU16(b, 2, headerSize);
    putU32(b, 4, ext);
    putU32(b, 8, raw);
    b[40] = static_cast<uint8_t>(frameType);
    return b;
}

// The type follows eight 0xFF bytes, so the message needs at least 10 bytes.
uint16_t typeOf(const std::vector<uint8_t>& msg) { return static_cast<uint16_t>(msg[8] | (msg[9] << 8)); }

}  // namespace

TEST(StreamPacketUtils, MediaMessageTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        uint16_t fourCC;
        bool produced;
        // Eight marker bytes plus the declared sizes: ext 4 and raw 10 give 8 + (69 + 4 + 10) =
        // 91.
        size_t size;      // expected message length
        uint16_t usType;  // expected type in the copy
    };
    // In the wrapping case 0xFFF0 + 300 is 65820, which leaves 284 in 16 bits.
    std::vector<Case> cases = {
        {"audio keeps its type whatever the codec", frame(1, 'A', 4, 10), 40, true, 8 + 83, 1},
        {"video codec 30 raises by 100", frame(1, 'P', 4, 10), 30, true, 8 + 83, 101},
        {"video codec 40 raises by 300", frame(1, 'I', 4, 10), 40, true, 8 + 83, 301},
        {"video codec 50 raises by 200", frame(1, 'P', 0, 5), 50, true, 8 + 74, 201},
        {"other codec leaves the type", frame(1, 'I', 0, 5), 21, true, 8 + 74, 1},
        {"codec 10 leaves the type", frame(1, 'I', 0, 5), 10, true, 8 + 74, 1},
        {"raise wraps at 16 bits", frame(0xFFF0, 'I', 0, 0), 40, true, 77, static_cast<uint16_t>(0xFFF0 + 300)},
        {"bare header gives 77 bytes", frame(7, 'A', 0, 0), 0, true, 77, 7},
        {"trailing bytes are not sent", frame(1, 'A', 2, 3, 9), 0, true, 8 + 74, 1},
        {"68 bytes is too short", std::vector<uint8_t>(68, 0), 40, false, 0, 0},
        {"empty packet", {}, 40, false, 0, 0},
    };
    // Declared sizes beyond the packet.
    {
        auto p = frame(1, 'I', 0, 10);
        // The packet has 79 bytes, but now declares 69 + 0 + 11 = 80.
        putU32(p, 8, 11);
        cases.push_back({"raw size one past the end", p, 40, false, 0, 0});
    }
    // Sizes whose 32-bit sum wraps to a small number must not pass.
    {
        auto p = frame(1, 'I', 0, 0);
        putU32(p, 4, 0xFFFFFFFF);
        putU32(p, 8, 0x50);  // 69 + 0xFFFFFFFF + 0x50 wraps to 148 in 32 bits
        // With 200 bytes present the wrapped total of 148 would fit, so the refusal has to come
        // from a sum wider than 32 bits.
        p.resize(200);
        cases.push_back({"sizes overflowing 32 bits", p, 40, false, 0, 0});
    }
    {
        auto p = frame(1, 'I', 0, 0);
        // The two halves cancel out in 32 bits and leave 69, exactly the packet's length.
        putU32(p, 4, 0x80000000);
        putU32(p, 8, 0x80000000);
        cases.push_back({"sizes summing to 2^32 + 69", p, 40, false, 0, 0});
    }
    // A header size that makes the total smaller than a frame header.
    cases.push_back({"sizes below a frame header", frame(1, 'I', 0, 10, 0, 10), 40, false, 0, 0});
    // 60 + 0 + 9 reaches the minimum of 69 although the packet holds 78 bytes, so the last 9 are
    // left out and the message is 8 + 69 = 77.
    cases.push_back({"total of exactly 69", frame(1, 'P', 0, 9, 0, 60), 40, true, 77, 301});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = makeSharedBytes(c.packet);
        auto gathered = StreamPacketUtils::getStreamPacketData(shared, c.fourCC);
        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_EQ(gathered.has_value(), c.produced);
        if (!c.produced) continue;
        // The frame's bytes are the packet's own, not a copy.
        EXPECT_EQ(gathered->shared(), shared);
        // Markers and the adjusted type take 8 + 2 bytes. The type has to live in the head,
        // because the shared packet must stay unchanged.
        EXPECT_LE(gathered->headSize(), 10u);
        auto msg = std::optional<std::vector<uint8_t>>(gathered->flatten());
        ASSERT_EQ(msg->size(), c.size);
        for (int i = 0; i < 8; ++i) EXPECT_EQ((*msg)[i], 0xFF);
        EXPECT_EQ(typeOf(*msg), c.usType);
        // Everything after the type is the packet, byte for byte.
        EXPECT_EQ(0, std::memcmp(msg->data() + 10, c.packet.data() + 2, msg->size() - 10));
    }
}

TEST(StreamPacketUtils, PushFramePacketText) {
    // The arguments are status, then quality, while the text lists its keys alphabetically.
    EXPECT_EQ(StreamPacketUtils::makePushFramePacket(1, 2), R"({"DATA":{"quality":2,"status":1},"RESULT":0,"SVC":50})");
    EXPECT_EQ(StreamPacketUtils::makePushFramePacket(0, 11), R"({"DATA":{"quality":11,"status":0},"RESULT":0,"SVC":50})");
}

TEST(StreamPacketUtils, MakeStreamPacketBytes) {
    const uint8_t request[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const void* body = request;
    const auto packet = StreamPacketUtils::makeStreamPacket(52014, body, sizeof request);
    // Little-endian fields: 52014 is 0xCB2E, the length is 12, and the check at byte 8 is 0x0202 ^
    // 0xCB2E ^ 0x0C = 0xC920.
    const std::vector<uint8_t> head = {0x02, 0x02, 0x2E, 0xCB, 0x0C, 0x00, 0x00, 0x00,
                                       0x20, 0xC9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(packet.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 16), head);
    EXPECT_EQ(0, std::memcmp(packet.data() + 16, request, sizeof request));

    const void* none = nullptr;
    // A null body is fine with length 0 and gives a bare header; with service and length both 0
    // the check is 0x0202.
    EXPECT_EQ(StreamPacketUtils::makeStreamPacket(P2P_KEEP_ALIVE_MESSAGE, none, 0),
              (std::vector<uint8_t>{0x02, 0x02, 0, 0, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0, 0}));

    // The limit is inclusive on the writing side too.
    std::vector<uint8_t> big(P2P_MAX_BODY_LENGTH + 1);
    const void* bigBody = big.data();
    EXPECT_EQ(StreamPacketUtils::makeStreamPacket(51016, bigBody, P2P_MAX_BODY_LENGTH).size(),
              16u + P2P_MAX_BODY_LENGTH);
    // Capturing starts after the accepted call, so the message found belongs to the refusal.
    testsupport::LogCapture logs;
    EXPECT_TRUE(StreamPacketUtils::makeStreamPacket(51016, bigBody, P2P_MAX_BODY_LENGTH + 1).empty());
    EXPECT_TRUE(logs.contains("비정상적으로 큰 패킷 크기: 10485761 bytes (service: 51016)"));
}

TEST(StreamPacketUtils, SharedStreamPacketReferencesTheBody) {
    const auto stored = makeSharedBytes(std::vector<uint8_t>(500, 0x42));
    const GatherBuffer packet = StreamPacketUtils::makeSharedStreamPacket(S2V_REP_CACHE_DATA_VER2, stored);
    EXPECT_EQ(packet.shared(), stored);  // the body is not copied
    EXPECT_EQ(packet.headSize(), 16u);
    const void* body = stored->data();
    // Both builders must agree byte for byte, since a receiver cannot tell which one was used.
    EXPECT_EQ(packet.flatten(), StreamPacketUtils::makeStreamPacket(S2V_REP_CACHE_DATA_VER2, body, stored->size()));
}
