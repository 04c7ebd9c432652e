/*
 * Bodies built in memory go through StreamHeader::setHeader and are read back as decoded fields,
 * as the video codec code and as the raw header bytes. The three views can part ways: a short
 * audio header updates the fields but leaves the codec codes of an earlier call, and setFields
 * changes the decoded values but not the raw bytes. The tests therefore reuse one header object
 * across calls, and the order of those calls matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "LogCapture.h"
#include "core/WireBytes.h"
#include "p2p/StreamHeader.h"

namespace {

// A 51015 body: the fixed 36 bytes, then `audio` audio-header bytes.
std::vector<uint8_t> initHeader(uint32_t audioHeaderSize, std::vector<uint8_t> audio) {
    // The buffer is sized by the audio bytes given, not by audioHeaderSize, so a case can declare
    // 8 bytes and carry 7 (a body of 43) or none.
    std::vector<uint8_t> b(36 + audio.size());
    wire::writeU32(b.data(), 32);  // StreamType
    wire::writeU32(b.data() + 4, 1920);
    wire::writeU32(b.data() + 8, 1080);
    wire::writeU32(b.data() + 12, 24);
    wire::writeU32(b.data() + 16, 3);
    wire::writeF32(b.data() + 20, 29.97f);
    wire::writeU16(b.data() + 24, 2);
    wire::writeU16(b.data() + 26, 16);
    // Sampling rate and bit rate share this value: 44100 * 10000 + 128, read back below as 44100
    // and 128.
    wire::writeU32(b.data() + 28, 441000128);
    wire::writeU32(b.data() + 32, audioHeaderSize);
    std::copy(audio.begin(), audio.end(), b.begin() + 36);
    return b;
}

}  // namespace

TEST(StreamHeader, DecodesTheReceivedHeader) {
    StreamHeader header;
    EXPECT_EQ(header.getNVideoFourCC(), 0u);

    // Two little-endian codes: audio 0x0A (10), then video 0x28 (40).
    const auto body = initHeader(8, {0x0A, 0, 0, 0, 0x28, 0, 0, 0});
    ASSERT_TRUE(header.setHeader(body.data(), body.size()));
    const auto f = header.getFields();
    EXPECT_EQ(f.uWidth, 1920u);
    EXPECT_EQ(f.uHeight, 1080u);
    EXPECT_EQ(f.uBits_per_pixel, 24u);
    EXPECT_EQ(f.uColor_space, 3u);
    EXPECT_FLOAT_EQ(f.fFrame_rate, 29.97f);
    EXPECT_EQ(f.uAudioChannels, 2);
    EXPECT_EQ(f.uAudioBit, 16);
    EXPECT_EQ(f.uAudioSampling, 44100u);
    EXPECT_EQ(f.uAudioBitRate, 128u);
    EXPECT_EQ(f.nAudioFourCC, 10u);
    EXPECT_EQ(header.getNVideoFourCC(), 40u);
    // Bytes 4..35: starts with the width, never the stream type.
    const auto raw = header.getInitHeaderRaw();
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), std::vector<uint8_t>(body.begin() + 4, body.begin() + 36));
}

TEST(StreamHeader, CodecCodesNeedAWholeAudioHeader) {
    testsupport::LogCapture logs;
    StreamHeader header;
    // Codes 11 and 50 are set first so that each case below can show they survive.
    const auto first = initHeader(8, {0x0B, 0, 0, 0, 0x32, 0, 0, 0});
    ASSERT_TRUE(header.setHeader(first.data(), first.size()));

    struct Case {
        const char* name;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"audio header of 7 bytes", initHeader(7, {1, 2, 3, 4, 5, 6, 7})},
        // Declared 8 but cut off after the fixed part: never read past the body.
        {"declared 8, body of 36", initHeader(8, {})},
        {"declared 8, body of 43", initHeader(8, {1, 2, 3, 4, 5, 6, 7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message logged by the previous case would satisfy the check below.
        logs.clear();
        auto body = c.body;
        wire::writeU32(body.data() + 4, 640);  // the other fields still change
        ASSERT_TRUE(header.setHeader(body.data(), body.size()));
        EXPECT_EQ(header.getFields().uWidth, 640u);
        EXPECT_EQ(header.getFields().nAudioFourCC, 11u);
        EXPECT_EQ(header.getNVideoFourCC(), 50u);
        EXPECT_EQ(header.getInitHeaderRaw()[0], 640 & 0xFF);
        EXPECT_TRUE(logs.contains("오디오 헤더 크기가 작아 코덱 정보를 읽을 수 없음"));
    }

    // A body without the fixed part changes nothing.
    const auto shortBody = initHeader(8, {});
    // The length passed is one byte short of the fixed 36; this body holds width 1920, so a width
    // still at 640 shows it was not applied.
    EXPECT_FALSE(header.setHeader(shortBody.data(), 35));
    EXPECT_EQ(header.getFields().uWidth, 640u);
}

TEST(StreamHeader, IntegrationFillKeepsTheRawBytes) {
    StreamHeader header;
    const auto body = initHeader(8, {0x0A, 0, 0, 0, 0x28, 0, 0, 0});
    header.setHeader(body.data(), body.size());
    StreamHeaderFields fields;
    fields.uWidth = 1280;
    fields.nVideoFourCC = 21;
    header.setFields(fields);
    EXPECT_EQ(header.getNVideoFourCC(), 21u);
    EXPECT_EQ(header.getFields().uWidth, 1280u);
    // 1920 is 0x780, low byte 0x80; the 1280 just set (0x500) would give 0.
    EXPECT_EQ(header.getInitHeaderRaw()[0], 1920 & 0xFF);
}
