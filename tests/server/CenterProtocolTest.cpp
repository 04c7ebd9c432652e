// Center packets: the header, the receive framing of a center link and the
// dispatch of framed packets by service. Bytes go to the link exactly as its
// socket hands them over (one chunk per read, on the link's strand).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "server/CCPPacket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CenterLinkHarness;
using testsupport::encodeCenterPacket;
using testsupport::le32;
using testsupport::lengthPrefixed;

// A pass-through packet: the player gets {"DATA":text,...} for it, which
// makes every framed packet visible.
std::string passThrough(const std::string& text, uint32_t svc = 150) {
    // The body is a 4-byte little-endian length followed by the text, so "hello" makes 9 body
    // bytes and, with the 20-byte header, a 29-byte packet.
    return encodeCenterPacket(svc, lengthPrefixed(text));
}

// nlohmann::json sorts object keys, so the text comes out as DATA, RESULT, SVC however the
// initializer is ordered; the tests compare it as an exact string.
std::string playerPassThrough(const std::string& text, int svc = 150) {
    return nlohmann::json{{"DATA", text}, {"RESULT", 0}, {"SVC", svc}}.dump();
}

// Feeds raw bytes straight to the link, without connecting a center. An accepted packet shows up
// as a player text, a refused one as a log line or as nothing.
class CenterFramingTest : public ::testing::Test {
protected:
    // Feeds the chunks one read at a time; returns the player texts.
    std::vector<std::string> run(const std::vector<std::string>& chunks) {
        // Texts accumulate over the fixture's life, so a second run in the same test returns the
        // earlier ones as well.
        for (const auto& c : chunks) link.feed(c);
        link.drain();
        return link.playerTexts();
    }

    testsupport::LogCapture logs;
    CenterLinkHarness link;
};

// The header is five little-endian 32-bit words: service, error, body length, reserved and check
// word. With error and reserved at zero the check word is service XOR length, here 7 ^ 0 = 7.
TEST(CenterHeaderTest, AgentPacketsCarryZeroErrorAndReservedAndTheirCheckWord) {
    // Bytes as the center expects them, written out independently.
    const std::vector<uint8_t> empty = CCPPacketUtils::makePacket(7, nullptr, 0);
    const std::vector<uint8_t> expected{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(empty, expected);

    const uint8_t body[3] = {0xAA, 0xBB, 0xCC};
    const std::vector<uint8_t> packet = CCPPacketUtils::makePacket(0x10203, body, 3);
    // The check word is 0x10203 ^ 3 = 0x10200, stored low byte first as 00 02 01 00. A service
    // above 0xFFFF also shows that the header keeps more than sixteen bits.
    const std::vector<uint8_t> expectedBody{0x03, 0x02, 0x01, 0x00, 0, 0, 0, 0, 3, 0, 0, 0,
                                            0,    0,    0,    0,    0x00, 0x02, 0x01, 0x00, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(packet, expectedBody);

    const tCCP_HEADER h = tCCP_HEADER::read(packet.data());
    EXPECT_EQ(h.svc, 0x10203u);
    EXPECT_EQ(h.dataLen, 3u);
    EXPECT_EQ(h.checkSum, h.expectedCheckSum());
}

TEST_F(CenterFramingTest, PacketSplitAcrossReadsIsHandledOnceComplete) {
    const std::string p = passThrough("hello");
    // Split inside the header, then inside the body.
    link.feed(p.substr(0, 7));
    // 7 + 18 = 25 bytes have arrived: the 20-byte header, the text's length word and the h. The
    // remaining 4 bytes come in the last read.
    link.feed(p.substr(7, 18));
    link.drain();
    EXPECT_TRUE(link.playerTexts().empty());
    EXPECT_EQ(run({p.substr(25)}), std::vector<std::string>{playerPassThrough("hello")});
}

TEST_F(CenterFramingTest, ThreeInOneReadAreHandledInOrder) {
    EXPECT_EQ(run({passThrough("a") + passThrough("b") + passThrough("c")}),
              (std::vector<std::string>{playerPassThrough("a"), playerPassThrough("b"), playerPassThrough("c")}));
}

TEST_F(CenterFramingTest, BodyOfTheLimitPassesAndOneMoreEmptiesTheBuffer) {
    const std::string atLimit = passThrough(std::string(CCP_MAX_DATA_LEN - 4, 'x'));
    ASSERT_EQ(atLimit.size(), 20u + 0xA00000u);
    // The refused header takes the good packet behind it in the same read.
    const std::string overLimit = le32(150) + le32(0) + le32(0xA00001) + le32(0) + le32(150 ^ 0xA00001);
    // The check word of the refused header is right (150 ^ 0xA00001), so the length is the one
    // thing wrong with it.
    const auto texts = run({atLimit, overLimit + passThrough("lost")});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), playerPassThrough(std::string(CCP_MAX_DATA_LEN - 4, 'x')).size());
    EXPECT_EQ(logs.count("CCP 데이터 길이 오류: 10485761"), 1u);

    // Later bytes are framed from an empty buffer.
    EXPECT_EQ(run({passThrough("next")}).back(), playerPassThrough("next"));
}

TEST_F(CenterFramingTest, OneFlippedBitInAnyHeaderWordEmptiesTheBufferAndKeepsTheLink) {
    // One byte from each 4-byte header word. Flipping byte 5 turns the error into 0x400 and byte 8
    // the length from 7 into 3, so the check has to come before either field is used.
    for (size_t byte : {0u, 5u, 8u, 13u, 17u}) {
        std::string bad = passThrough("bad");
        bad[byte] = static_cast<char>(bad[byte] ^ 0x04);
        link.feed(bad + passThrough("lost"));
    }
    EXPECT_EQ(run({passThrough("after")}), std::vector<std::string>{playerPassThrough("after")});
    // One line per bad header: the good packet behind it is dropped with the buffer, not scanned
    // for a new header.
    EXPECT_EQ(logs.count("CCP 체크섬 오류"), 5u);
}

TEST_F(CenterFramingTest, ReservedWordCoveredByTheCheckIsAccepted) {
    EXPECT_EQ(run({encodeCenterPacket(150, lengthPrefixed("r"), 0, 0xDEADBEEF)}),
              std::vector<std::string>{playerPassThrough("r")});
}

TEST_F(CenterFramingTest, DispatchUsesTheLowSixteenBitsOfTheService) {
    // 65538 is CONNECT: its body is too short for it (and it is not passed
    // to the player as service 65538).
    link.feed(encodeCenterPacket(65538, std::string(4, '\0')));
    EXPECT_EQ(run({passThrough("x", 65536 + 150)}), std::vector<std::string>{playerPassThrough("x", 150)});
    EXPECT_TRUE(logs.contains("패킷 크기 부족: 4 < 8"));
}

// A nonzero header error, negative or positive, makes a packet an error reply. The player gets the
// service as a signed 32-bit value, so 0xFFFFFFFF arrives as -1 and isn't cut to sixteen bits. The
// keys keep the order SVC, RESULT, DATA, unlike pass-through texts.
TEST_F(CenterFramingTest, ErrorRepliesGiveThePlayerTheErrorTextWhateverTheService) {
    // Bodies are not looked at, and never reach the service handlers.
    link.feed(encodeCenterPacket(70, "", -39998));
    link.feed(encodeCenterPacket(2, "short", -1));
    link.feed(encodeCenterPacket(0xFFFFFFFFu, "", 5));
    link.drain();
    EXPECT_EQ(link.playerTexts(),
              (std::vector<std::string>{
                  R"({"SVC":70,"RESULT":-39998,"DATA":{"ERRCODE":-39998,"ERRMSG":"이미 시청중인 방송입니다."}})",
                  R"({"SVC":2,"RESULT":-1,"DATA":{"ERRCODE":-1,"ERRMSG":"System Error."}})",
                  R"({"SVC":-1,"RESULT":5,"DATA":{"ERRCODE":5,"ERRMSG":"System Error."}})"}));
    EXPECT_TRUE(logs.contains("패킷 에러코드: -39998"));
    EXPECT_TRUE(logs.contains("센터 오류 발생 - svc: 70, errorCode: -39998"));
    // The 5-byte body of service 2 is below that service's minimum of 8, so this line would appear
    // if the body were checked.
    EXPECT_FALSE(logs.contains("패킷 크기 부족"));
}

TEST_F(CenterFramingTest, HandledServicesRefuseBodiesBelowTheirMinimum) {
    const std::vector<std::pair<uint32_t, size_t>> minimum{
        {2, 8},   {3, 8},   {5, 32},  {6, 48},  {7, 12},  {14, 8},  {50, 4},  {62, 6},   {68, 84},  {70, 20},  {74, 52},
        {77, 8},  {79, 4},  {80, 4},  {85, 8},  {97, 4},  {98, 8},  {101, 4}, {105, 4},  {106, 4},  {107, 4}};
    for (const auto& [svc, min] : minimum) {
        logs.clear();
        link.feed(encodeCenterPacket(svc, std::string(min - 1, '\0')));
        link.drain();
        EXPECT_EQ(logs.count("패킷 크기 부족: " + std::to_string(min - 1) + " < " + std::to_string(min)), 1u)
            << "service " << svc;
    }
}

TEST_F(CenterFramingTest, IgnoredUnknownAndPassedServices) {
    // 24 and 36 are dropped without a line, 100 and 1 are unhandled, and 103 is refused for
    // lacking the 4-byte length word. None of them reaches the player or stops the packet that
    // follows.
    link.feed(encodeCenterPacket(24, ""));
    link.feed(encodeCenterPacket(36, "x"));
    link.feed(encodeCenterPacket(100, lengthPrefixed("no")));
    link.feed(encodeCenterPacket(1, ""));
    link.feed(encodeCenterPacket(103, "ab"));
    const auto texts = run({passThrough("hello")});
    EXPECT_EQ(texts, std::vector<std::string>{R"({"DATA":"hello","RESULT":0,"SVC":150})"});
    EXPECT_TRUE(logs.contains("처리되지 않은 패킷 서비스 코드 100"));
    EXPECT_TRUE(logs.contains("처리되지 않은 패킷 서비스 코드 1"));
    EXPECT_TRUE(logs.contains("패킷 크기 부족: 2 < 4"));
    EXPECT_FALSE(logs.contains("코드 24"));
    EXPECT_FALSE(logs.contains("코드 36"));
}

TEST_F(CenterFramingTest, PassThroughLengthIsBoundedByTheBody) {
    // n beyond the body, n negative: dropped with a line, the link goes on.
    link.feed(encodeCenterPacket(150, le32(6) + "hello"));
    link.feed(encodeCenterPacket(150, le32(0xFFFFFFFF) + "hello"));
    // n shorter than the body: the text is the n bytes.
    link.feed(encodeCenterPacket(151, le32(2) + "hello"));
    const auto texts = run({passThrough("")});
    EXPECT_EQ(texts, (std::vector<std::string>{playerPassThrough("he", 151), playerPassThrough("")}));
    EXPECT_EQ(logs.count("센터 패킷 텍스트 길이 오류"), 2u);
}

TEST_F(CenterFramingTest, TextThatIsNotUtf8IsReplacedNotThrown) {
    // The b is a separate literal because a hex escape swallows the hex digits after it.
    // nlohmann::json's dump throws on invalid UTF-8 by default; here each of the two bad bytes has
    // to become U+FFFD (EF BF BD).
    const auto texts = run({passThrough(std::string("a\xff\xfe") + "b")});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], R"({"DATA":"a)" "\xEF\xBF\xBD\xEF\xBF\xBD" R"(b","RESULT":0,"SVC":150})");
}

TEST(CenterKeyValueTextTest, FindsKeysOnlyAtPairStarts) {
    using CCPPacketUtils::findValue;
    struct Case {
        std::string text, key;
        std::optional<std::string> value;
    };
    const std::string longValue(1500, 'v');
    // 0x11 separates key from value and 0x12 ends a pair. A value also ends at a line feed, a
    // carriage return, a NUL, the end of the text or after 1023 characters, whereas a second 0x11
    // belongs to it. A key without 0x11 isn't found. The explicit size 8 keeps the text beyond its
    // NUL.
    const std::vector<Case> cases{
        {"quality\x11ori\x12", "quality", "ori"},
        {"a\x11" "1\x12quality\x11hd\x12", "quality", "hd"},
        {"xquality\x11no\x12quality\x11yes\x12", "quality", "yes"},
        {"qualityx\x11no\x12", "quality", std::nullopt},
        {"k\x11" "ab\ncd\x12", "k", "ab"},
        {"k\x11" "ab\rcd\x12", "k", "ab"},
        {std::string("k\x11" "ab\0cd\x12", 8), "k", "ab"},
        {"k\x11" "a\x11" "b\x12", "k", "a\x11" "b"},
        {"k\x11" "tail", "k", "tail"},
        {"k\x11", "k", ""},
        {"k", "k", std::nullopt},
        {"other\x11" "1\x12", "k", std::nullopt},
        {"k\x11" + longValue + "\x12", "k", std::string(1023, 'v')},
    };
    for (const auto& c : cases) EXPECT_EQ(findValue(c.text, c.key), c.value) << c.key << " in " << c.text;

    std::string written;
    CCPPacketUtils::appendPair(written, "quality", "ori");
    CCPPacketUtils::appendPair(written, "passwd", "");
    EXPECT_EQ(written, std::string("quality\x11ori\x12passwd\x11\x12"));
    EXPECT_EQ(findValue(written, "passwd"), std::optional<std::string>(""));
}

}  // namespace
