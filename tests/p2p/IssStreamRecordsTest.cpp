/*
 * Checks the byte layouts used to talk to an ISS stream server, from the framing of received bytes
 * to the requests sent back. Input is built by the testsupport helpers, passed through the framer,
 * the converters or the record readers, and compared as whole byte strings, so a shifted field or
 * a wrong pad fails. Packets carry a 16-byte header whose last word is a check over the other
 * three. Frame bodies are rewritten from a 40-byte header to a 69-byte one, which is why size
 * limits are tested on both sides of that step. Each test builds its own framer and records, so
 * the tests do not depend on order.
 */
#include "p2p/IssStreamRecords.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/WireBytes.h"
#include "fakes/FakeIntegrationServer.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamRecords.h"

using testsupport::issFrame;
using testsupport::issFrameData;
using testsupport::IssFrameSpec;
using testsupport::issPacket;
using testsupport::issRawPacket;
using testsupport::le32;

namespace {

// Low half first, then the high half. The casts keep the bit pattern, so a negative value comes
// out in two's complement: -5 gives FB followed by seven FF bytes.
std::string le64(int64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
std::string zeros(size_t n) { return std::string(n, '\0'); }
// Keeps embedded zero bytes, because the length comes from the iterators and not from a
// terminator; the layout comparisons below rely on that.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Feeds the bytes to a fresh framer; the services and body lengths framed.
struct Framed {
    std::vector<uint32_t> services;
    std::vector<size_t> lengths;
    FrameFault fault = FrameFault::None;
};
// The framer belongs to the caller, so bytes left waiting in it carry over to the next call, while
// the returned record covers this call alone.
Framed feed(StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER>& framer, const std::string& bytes) {
    Framed out;
    const auto r = framer.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), [&](FramedPacket&& p) {
        out.services.push_back(p.service);
        out.lengths.push_back(p.body->size());
    });
    out.fault = r.fault;
    return out;
}

TEST(IssFramingTest, HeaderChecksTable) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t packets;
    };
    const std::string body(24, 'b');
    const uint32_t len = 24;
    // The check word is the XOR of service, reserved and length. For 40007 and 24 it is 0x9C47 ^
    // 0x18 = 0x9C5F; with reserved 0x1234 it becomes 0x8E6B, so a check computed without the
    // reserved word must fail.
    const Case cases[] = {
        {"plain", issPacket(40007, body), 1},
        {"reserved in the check", issPacket(40007, body, 0x1234), 1},
        {"check without reserved", issRawPacket(40007, 0x1234, len, 40007 ^ len, body), 0},
        {"check off by one", issRawPacket(40007, 0, len, (40007 ^ len) + 1, body), 0},
        // Whole packets behind a bad header are lost with it.
        {"bad then good", issRawPacket(40007, 0, len, 0, body) + issPacket(40009, body), 0},
        {"two good", issPacket(40007, body) + issPacket(40009, std::string()), 2},
    };
    for (const auto& c : cases) {
        StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
        const Framed f = feed(framer, c.bytes);
        EXPECT_EQ(f.services.size(), c.packets) << c.name;
        EXPECT_EQ(framer.buffered(), 0u) << c.name;
        // The connection goes on: the next packet frames from its start.
        EXPECT_EQ(feed(framer, issPacket(40010, "z")).services.size(), 1u) << c.name;
    }
}

TEST(IssFramingTest, ServiceKeepsItsHighBitsForTheHandlerToCut) {
    StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
    // The service field is 32 bits wide and the framer passes it on whole: 105542 arrives here,
    // and only the cast to 16 bits below brings it back to 40006.
    const Framed f = feed(framer, issPacket(40006 + 65536, "x"));
    ASSERT_EQ(f.services.size(), 1u);
    EXPECT_EQ(static_cast<uint16_t>(f.services[0]), 40006);
}

TEST(IssFramingTest, SplitHeaderAndBodyWait) {
    StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
    const std::string p = issPacket(40009, std::string(30, 's'));
    EXPECT_TRUE(feed(framer, p.substr(0, 10)).services.empty());
    // The packet is 46 bytes long. The first 10 end inside the header; these 11 complete it with 6
    // and bring 5 of the body, and the last 25 finish the 30-byte body. Nothing may be delivered
    // before that.
    EXPECT_TRUE(feed(framer, p.substr(10, 6 + 5)).services.empty());
    const Framed f = feed(framer, p.substr(21));
    ASSERT_EQ(f.services.size(), 1u);
    EXPECT_EQ(f.lengths[0], 30u);
}

TEST(IssFramingTest, LengthLimitIsInclusive) {
    {
        StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
        const Framed f = feed(framer, issPacket(40007, std::string(0xA00000, 'm')));
        ASSERT_EQ(f.lengths.size(), 1u);
        EXPECT_EQ(f.lengths[0], 0xA00000u);
    }
    // The check word is valid for each of these lengths, so only the length itself can cause the
    // refusal. The values are one past the limit, the sign bit alone, and all bits set; the last
    // two would be negative if read as signed.
    for (uint32_t len : {0xA00001u, 0x80000000u, 0xFFFFFFFFu}) {
        StreamPacket<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> framer;
        const Framed f = feed(framer, issRawPacket(40007, 0, len, 40007 ^ len, "abc"));
        EXPECT_TRUE(f.services.empty()) << len;
        EXPECT_EQ(f.fault, FrameFault::BadLength) << len;
        EXPECT_EQ(framer.buffered(), 0u) << len;
    }
}

TEST(IssFramingTest, MakePacketWritesTheHeaderAndRefusesOversizedBodies) {
    testsupport::LogCapture log;
    const std::string body = "hello";
    const auto packet = StreamPacketUtils::makeISSStreamPacket(40011, body.data(), body.size());
    // The check here is 40011 ^ 5 = 40014, as the reserved word is zero.
    EXPECT_EQ(text(packet), le32(40011) + le32(0) + le32(5) + le32(40011 ^ 5) + body);

    const auto empty = StreamPacketUtils::makeISSStreamPacket(40003, nullptr, 0);
    EXPECT_EQ(text(empty), le32(40003) + le32(0) + le32(0) + le32(40003));

    const std::vector<uint8_t> big(0xA00001, 1);
    EXPECT_TRUE(StreamPacketUtils::makeISSStreamPacket(40002, big.data(), big.size()).empty());
    EXPECT_TRUE(log.contains("ISS 패킷 생성 실패: 크기 초과 (10485761 bytes)"));
    // The limit counts the body alone: a body of exactly 0xA00000 bytes is accepted although the
    // packet is 16 bytes longer.
    EXPECT_EQ(StreamPacketUtils::makeISSStreamPacket(40002, big.data(), 0xA00000).size(), 16u + 0xA00000);
}

TEST(IssCache2Test, ConvertsTheFrameHeaderByteExactly) {
    IssFrameSpec spec;
    // Needs more than 32 bits, so a frame number cut on the way would show.
    spec.frameNo = 0x0102030405;
    spec.type = 'I';
    spec.time = 777;
    spec.pts = 123456789;
    spec.aux = -5;
    spec.rawSize = 9;
    const std::string body = issFrame(spec);
    const auto out = StreamPacketUtils::issCache2ToLiveCache2(reinterpret_cast<const uint8_t*>(body.data()),
                                                               body.size());
    ASSERT_TRUE(out);
    // The explicit length 4 keeps the zero bytes of the literal. The fields before the frame data
    // add up to 69 bytes (0x45); the time is written twice, and aux once in 64 bits and once in
    // 32.
    const std::string expected = std::string("\x01\x00\x45\x00", 4) + le32(0) + le32(9) + le64(spec.frameNo) +
                                 le64(777) + le64(777) + le32(1) + "I" + le64(123456789) + le64(-5) +
                                 le32(static_cast<uint32_t>(-5)) + zeros(8) + issFrameData(spec.frameNo, 9);
    EXPECT_EQ(text(*out), expected);
    EXPECT_EQ(checkLiveCache2State(out->data(), out->size()), LIVE_CACHE2_OK);
}

TEST(IssCache2Test, SizesTable) {
    struct Case {
        const char* name;
        IssFrameSpec spec;
        size_t outSize;  // 0: nothing
        const char* log;
    };
    // Announced size and bytes present are set separately, so a frame can claim more data than it
    // has.
    auto frame = [](int32_t raw, size_t present, size_t trailing) {
        IssFrameSpec s;
        s.rawSize = raw;
        s.dataBytes = present;
        s.trailing = trailing;
        return s;
    };
    // Input needs 40 + raw bytes and output takes 69 + raw, so raw 20 gives 89. With raw -1 the
    // sum is 39, which a 40-byte body satisfies, so that case is refused for its sign and not for
    // missing data.
    const Case cases[] = {
        {"raw 0, 40-byte body", frame(0, 0, 0), 69, nullptr},
        {"trailing bytes ignored", frame(20, 20, 10), 89, nullptr},
        {"raw -1", frame(-1, 0, 0), 0, "패킷 데이터가 불완전합니다: 40 < 39"},
        {"raw beyond the body", frame(21, 20, 0), 0, "패킷 데이터가 불완전합니다: 60 < 61"},
        // 40 + n would wrap in 32 bits.
        {"raw near 2^31", frame(0x7FFFFFFF, 4, 0), 0, "패킷 데이터가 불완전합니다: 44 < 2147483687"},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log;
        const std::string body = issFrame(c.spec);
        const auto out = StreamPacketUtils::issCache2ToLiveCache2(reinterpret_cast<const uint8_t*>(body.data()),
                                                                   body.size());
        if (c.outSize == 0) {
            EXPECT_FALSE(out) << c.name;
        } else {
            ASSERT_TRUE(out) << c.name;
            EXPECT_EQ(out->size(), c.outSize) << c.name;
            // Offset 8 of the converted header holds the frame data size, that is the output less
            // its 69-byte header.
            EXPECT_EQ(wire::readU32(out->data() + 8), c.outSize - 69) << c.name;
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.text();
        }
    }
}

TEST(IssCache2Test, FrameThatWouldPassTheBodyLimitIsRefused) {
    testsupport::LogCapture log;
    // The largest body the framer takes, with every byte after the header
    // announced as frame data: 69 + n is 29 bytes above the limit.
    const int32_t n = 0xA00000 - 40;
    IssFrameSpec spec;
    spec.rawSize = n;
    const std::string body = issFrame(spec);
    // The input must sit exactly on the limit, so that the refusal comes from the growth during
    // conversion: 10485720 + 69 = 10485789.
    ASSERT_EQ(body.size(), 0xA00000u);
    EXPECT_FALSE(StreamPacketUtils::issCache2ToLiveCache2(reinterpret_cast<const uint8_t*>(body.data()),
                                                           body.size()));
    EXPECT_TRUE(log.contains("프레임 크기가 너무 큽니다: 10485789 bytes")) << log.text();
}

TEST(IssStreamIdTest, QualityTable) {
    struct Case {
        int quality;
        const char* id;
    };
    // Qualities 2, 5 and 9 share the app/original pair with values below 1 or above 11, so an
    // unknown quality still yields a usable id. Only 3 selects the multi client type.
    const Case cases[] = {
        {1, "123-app-hd-live"},      {2, "123-app-original-live"}, {3, "123-multi-hd-live"},
        {4, "123-app-sd-live"},      {5, "123-app-original-live"}, {9, "123-app-original-live"},
        {10, "123-app-hd4k-live"},   {11, "123-app-hd8k-live"},    {0, "123-app-original-live"},
        {12, "123-app-original-live"}, {-1, "123-app-original-live"},
    };
    for (const auto& c : cases) {
        const IssStreamKind kind = issStreamKindOf(c.quality);
        EXPECT_EQ(makeIssStreamId(123, kind.clientType, kind.qualityWord), c.id) << c.quality;
    }
    EXPECT_STREQ(gIssStreamClientTypeString[ISS_CLIENT_MULTI], "multi");
    EXPECT_STREQ(gIssStreamClientTypeString[6], "");
}

TEST(IssRequestTest, JoinRequestIsByteExact) {
    ISS_JOIN_REQ_V2 r;
    r.streamId = "123-app-hd-live";
    r.streamType = 2;
    r.lastFrameNo = 4711;
    r.startOffset = -1;
    // Strings sit in zero-padded fields of fixed width, so every later offset is independent of
    // the id's length: 256 + 4 + 256 + 1024 + 4 + 1024 + 4 + 8 + 4 = 2584.
    const std::string expected = r.streamId + zeros(256 - r.streamId.size()) + le32(1) + "Mac" + zeros(253) +
                                 zeros(1024) + le32(0) + zeros(1024) + le32(2) + le64(4711) + le32(0xFFFFFFFF);
    ASSERT_EQ(expected.size(), 2584u);
    EXPECT_EQ(text(r.toBytes()), expected);
}

TEST(IssRequestTest, LongStreamIdIsCutTo255CharactersInEveryField) {
    const std::string id(300, 'q');
    ISS_JOIN_REQ_V2 join;
    join.streamId = id;
    ISS_STREAM_CONTROL_REQ control;
    control.streamId = id;
    const std::string field = std::string(255, 'q') + '\0';
    const auto joinBytes = join.toBytes();
    const auto controlBytes = control.toBytes();
    const auto keepAlive = makeIssKeepAliveBody(id);
    EXPECT_EQ(text(joinBytes).substr(0, 256), field);
    // The word right after the id field is intact, so a 300-character id does not spill into its
    // neighbour.
    EXPECT_EQ(wire::readU32(joinBytes.data() + 256), 1u);
    ASSERT_EQ(controlBytes.size(), 1284u);
    EXPECT_EQ(text(controlBytes), field + zeros(1284 - 256));
    EXPECT_EQ(text(keepAlive), field);
    EXPECT_EQ(text(makeIssKeepAliveBody("")), zeros(256));
}

TEST(IssJoinResultTest, ReadsItsFieldsAndMapsTheCodecs) {
    testsupport::IssJoinSpec spec;
    spec.audioChannels = 0x10002;  // only the low half counts
    spec.audioBits = 0x30010;
    spec.frameRate = 29.97f;
    std::string body = testsupport::issJoinResult(spec);
    // One length too short for the record: read must return nothing and not a partly filled
    // result.
    EXPECT_FALSE(ISS_JOIN_RESULT_V2::read(reinterpret_cast<const uint8_t*>(body.data()), 2646));
    const auto r = ISS_JOIN_RESULT_V2::read(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 1280u);
    EXPECT_EQ(r->height, 720u);
    EXPECT_FLOAT_EQ(r->frameRate, 29.97f);
    EXPECT_EQ(r->audioChannels, 2);
    EXPECT_EQ(r->audioBits, 16);
    EXPECT_EQ(r->audioSampling, 44100u);
    EXPECT_EQ(r->audioBitRate, 128u);

    // Codec numbers without a mapping give 0. Video and audio have separate tables: 2 is unmapped
    // for video but gives 11 for audio.
    const std::pair<uint32_t, uint32_t> video[] = {{1, 21}, {6, 40}, {7, 50}, {8, 30}, {2, 0}, {0, 0}};
    for (const auto& [codec, code] : video) {
        ISS_JOIN_RESULT_V2 j;
        j.videoCodec = codec;
        EXPECT_EQ(j.videoFourCC(), code) << codec;
    }
    const std::pair<uint32_t, uint32_t> audio[] = {{2, 11}, {3, 10}, {1, 0}};
    for (const auto& [codec, code] : audio) {
        ISS_JOIN_RESULT_V2 j;
        j.audioCodec = codec;
        EXPECT_EQ(j.audioFourCC(), code) << codec;
    }
}

}  // namespace
