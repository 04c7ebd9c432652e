/*
 * Pins the byte layout of the stream records: values are turned into bytes, checked at fixed
 * offsets with the wire readers and read back. Reads are also tried on buffers that are too short,
 * which must give an empty result instead of a partly filled record. The live cache header has a
 * validity check of its own, run here over a table of damaged packets. The last test covers the
 * two mappings between quality numbers and stream types. The tests share no state, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/WireBytes.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamRecords.h"

using testsupport::LiveFrameSpec;
using testsupport::makeLiveCache2;

TEST(StreamRecords, LiveCache2StateTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        LiveCache2State state;
    };
    // 69 header bytes + 3 + 20 make 92 bytes; the rows that break a single thing start from this
    // packet.
    auto good = makeLiveCache2({.frameNo = 7, .type = 'I', .pts = 1, .ext = 3, .raw = 20});
    // Writes into a copy, so damage in one row cannot reach the next. The offset counts from the
    // packet start.
    auto with = [&](std::size_t at, auto write) {
        auto p = good;
        write(p.data() + at);
        return p;
    };
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    // The 68 zero bytes hold a wrong header size too, so expecting TOO_SHORT fixes the order:
    // length first, then the fields. In the wrapping row the size at offset 4 is 2^32 - 69, so a
    // 32-bit sum with the 69 header bytes would come back to 0.
    const std::vector<Case> cases = {
        {"good", good, LIVE_CACHE2_OK},
        {"bare header", makeLiveCache2({.raw = 0}), LIVE_CACHE2_OK},
        {"68 bytes", std::vector<uint8_t>(68), LIVE_CACHE2_TOO_SHORT},
        {"header size 70", with(2, [](uint8_t* p) { wire::writeU16(p, 70); }), LIVE_CACHE2_BAD_HEADER_SIZE},
        {"one byte too many", longer, LIVE_CACHE2_BAD_LENGTH},
        {"raw size one short", with(8, [](uint8_t* p) { wire::writeU32(p, 19); }), LIVE_CACHE2_BAD_LENGTH},
        {"sizes wrapping 32 bits", with(4, [](uint8_t* p) { wire::writeU32(p, 0xFFFFFFFF - 68); }),
         LIVE_CACHE2_BAD_LENGTH},
        {"frame number -1", with(12, [](uint8_t* p) { wire::writeI64(p, -1); }), LIVE_CACHE2_BAD_FRAME_NO},
        {"seq -1", with(20, [](uint8_t* p) { wire::writeI64(p, -1); }), LIVE_CACHE2_BAD_SEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(checkLiveCache2State(c.packet.data(), c.packet.size()), c.state);
    }
}

TEST(StreamRecords, LiveCache2FieldsSitWhereTheWireHasThem) {
    // The frame number needs five bytes, so a 32-bit read would lose its top byte.
    const auto bytes = makeLiveCache2({.frameNo = 0x0102030405, .type = 'A', .pts = 987654321, .ext = 2, .raw = 3,
                                       .usType = 9});
    const auto h = LIVE_CACHE2::read(bytes.data(), bytes.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->usType, 9);
    EXPECT_EQ(h->usHeaderSize, 69);
    EXPECT_EQ(h->uExtSize, 2u);
    EXPECT_EQ(h->uRawSize, 3u);
    EXPECT_EQ(h->llFrameNo, 0x0102030405);
    EXPECT_EQ(h->llAux1, 0x1111);
    EXPECT_EQ(h->uAux2, 0x22u);
    EXPECT_EQ(h->cFrameType, 'A');
    EXPECT_EQ(h->llPts, 987654321);
    EXPECT_EQ(h->llAux3, 0x3333);
    EXPECT_EQ(h->uAux4, 0x44u);
    EXPECT_DOUBLE_EQ(h->dAux5, 5.5);
    // There is room for the header alone, so the 2 extension and 3 raw bytes stay out of the round
    // trip.
    std::vector<uint8_t> again(69);
    h->write(again.data());
    EXPECT_EQ(again, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 69));
    EXPECT_FALSE(LIVE_CACHE2::read(bytes.data(), 68));
}

TEST(StreamRecords, RequestAndResultRecords) {
    // 52016: u32 type, i64 frame, i32 push time.
    CACHE_DATA_REQ_VER2 req{32, 1235, -1};
    const auto b = req.toBytes();
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(wire::readU32(b.data()), 32u);
    EXPECT_EQ(wire::readI64(b.data() + 4), 1235);
    EXPECT_EQ(wire::readI32(b.data() + 12), -1);
    const auto back = CACHE_DATA_REQ_VER2::read(b.data(), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->PushTime, -1);
    EXPECT_FALSE(CACHE_DATA_REQ_VER2::read(b.data(), 15));

    BROADCAST_STREAM_REQ_VER2 bs{77, 5, 2};
    EXPECT_EQ(bs.toBytes(), (std::vector<uint8_t>{77, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0}));

    BROADCAST_STREAM_RESULT_VER2 res{1, 900, 123456789, 0};
    const auto rb = res.toBytes();
    ASSERT_EQ(rb.size(), 24u);
    // Offset 12 follows a 4-byte and an 8-byte field with no padding between them.
    EXPECT_EQ(wire::readI64(rb.data() + 12), 123456789);
    EXPECT_FALSE(BROADCAST_STREAM_RESULT_VER2::read(rb.data(), 23));
    EXPECT_EQ(BROADCAST_STREAM_RESULT_VER2::read(rb.data(), 24)->llLastFrameNo, 900);

    const auto status = testsupport::makeStatusRecord(0x01020304, -3);
    const auto s = STREAM_STATUS_PACKET::read(status.data(), status.size());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, 0x01020304u);
    EXPECT_EQ(s->frameCount, -3);
    EXPECT_FALSE(STREAM_STATUS_PACKET::read(status.data(), 25));
}

TEST(StreamRecords, StreamHeaderRecords) {
    // Version 2: the stream type, then the media fields; version 1: the
    // media fields alone.
    LIVE_INIT_HEADER_VER2 v2;
    v2.StreamType = 4;
    v2.uWidth = 1280;
    v2.fFrame_rate = 30.0f;
    v2.uAudioSampling = 480000192;
    v2.uAudioHeaderSize = 8;
    v2.hasCodecCodes = true;
    v2.nAudioFourCC = 10;
    v2.nVideoFourCC = 50;
    const auto b = v2.toBytes();
    // 4 bytes of stream type, 32 of media fields and 8 for the two codec codes make 44.
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(wire::readU32(b.data() + 4), 1280u);
    EXPECT_FLOAT_EQ(wire::readF32(b.data() + 20), 30.0f);
    EXPECT_EQ(wire::readU32(b.data() + 28), 480000192u);
    EXPECT_EQ(wire::readU32(b.data() + 40), 50u);
    const auto back = LIVE_INIT_HEADER_VER2::read(b.data(), b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nVideoFourCC, 50u);
    // raw starts at the media fields: 1280 is 0x500, so its first byte is 0, where the stream type
    // would have given 4.
    EXPECT_EQ(back->raw[0], 1280 & 0xFF);
    EXPECT_FALSE(LIVE_INIT_HEADER_VER2::read(b.data(), 35));

    // Skipping the 4-byte stream type leaves bytes that read as a version 1 header.
    const auto v1 = LIVE_INIT_HEADER::read(b.data() + 4, 32);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->uWidth, 1280u);
    EXPECT_EQ(v1->uAudioSampling, 480000192u);
    EXPECT_FALSE(LIVE_INIT_HEADER::read(b.data() + 4, 31));
}

TEST(StreamRecords, StreamTypeMaps) {
    const std::vector<std::pair<int, uint32_t>> types = {{1, 2},  {2, 1},   {3, 4},  {4, 8},   {5, 2},  {6, 1},
                                                         {7, 4},  {8, 8},   {9, 1},  {10, 16}, {11, 32}, {0, 1},
                                                         {12, 1}, {-1, 1}};
    for (const auto& [q, t] : types) EXPECT_EQ(qualityToStreamType(q), t) << "quality " << q;
    // Not a full inverse: qualities 1 and 5 both map to type 2, which comes back as 1. Unknown
    // types fall back to quality 2, while unknown qualities above fall back to type 1.
    const std::vector<std::pair<uint32_t, int>> qualities = {{2, 1},  {4, 3}, {8, 4}, {16, 10},
                                                             {32, 11}, {1, 2}, {0, 2}, {64, 2}};
    for (const auto& [t, q] : qualities) EXPECT_EQ(streamTypeToQuality(t), q) << "type " << t;
}
