// The center's notices against a fake center: the player text each one
// becomes, the session state they change, and bodies whose counts, lengths
// and offsets do not fit (read exactly in their bounds, so a sanitizer sees
// any read past them).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"

namespace {

using namespace std::chrono_literals;
using bytetext::i32;
using testsupport::CenterLinkHarness;
using testsupport::FakeCenterServer;
using testsupport::le16;
using testsupport::le32;
using testsupport::waitFor;

std::string i16(int16_t v) { return le16(static_cast<uint16_t>(v)); }

// A continuation-state record (service 68) with fixed fields, the given
// state, the four text offsets (title, memo, notice, app data) and text area.
std::string bcontRecord(int32_t state, std::array<int32_t, 4> offsets, const std::string& area) {
    std::string b = i32(state) + le32(3000000000u) + le32(55);
    b += std::string("\x0A\x00\x00\x01\x1F\x90", 6) + le16(0);  // stream 10.0.0.1:8080
    b += std::string("\xC0\xA8\x01\x02\x00\x50", 6) + le16(0);  // chat 192.168.1.2:80
    b += i32(-4) + le32(0xFFFFFFFF);                               // CHATNO, OPT
    b += i16(-1) + i16(2000) + i16(1920) + i16(1080) + i16(500) + i16(19);
    b += i32(3) + i32(4) + i32(5) + i32(-6) + i32(7);
    for (int32_t o : offsets) b += i32(o);
    return b + area;
}

// The DATA keys every SVC 14 of bcontRecord starts with, without the state.
const std::string kBContFields =
    R"("BNO":3000000000,"PARENTBNO":55,"STREAMIP":"10.0.0.1","STREAMPORT":8080,"CHATIP":"192.168.1.2",)"
    R"("CHATPORT":80,"CHATNO":-4,"OPT":4294967295,"RATE":-1,"REALRATE":2000,"WIDTH":1920,"HEIGHT":1080,)"
    R"("MAXUSER":500,"MINAGE":19,"CATE":3,"SKINCODE":4,"BTYPE":5,"EXPIRED":-6,"DELAY":7)";

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A link connected to a center that answers nothing.
struct NoticeRig {
    NoticeRig() {
        link.info->sessionInfo->uploadSpeed = 1500;
        link.info->netType = 3;
        EXPECT_TRUE(link.connectTo(center));
    }

    // Sends one notice and waits for the player text count to reach n.
    bool sendAndWait(uint32_t svc, const std::string& body, size_t n) {
        center.send(0, svc, body);
        return waitFor([&] { return link.playerTexts().size() >= n; }, 5s);
    }

    // Hands one body to the dispatcher on the link's strand, in a buffer of
    // exactly its size; false when the handler threw.
    bool deliver(uint16_t svc, const std::string& body) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        boost::asio::post(link.handler->strand(), [h = link.handler, svc, body, done] {
            auto bytes = std::make_unique<uint8_t[]>(body.size());
            std::copy(body.begin(), body.end(), bytes.get());
            try {
                h->handleCenterService(svc, bytes.get(), body.size());
                done->set_value(true);
            } catch (...) {
                done->set_value(false);
            }
        });
        if (result.wait_for(30s) != std::future_status::ready) return false;
        const bool ok = result.get();
        link.drain();
        return ok;
    }

    FakeCenterServer center;
    CenterLinkHarness link;
};

class CenterNoticesTest : public ::testing::Test {
protected:
    testsupport::LogCapture logs;
};

TEST_F(CenterNoticesTest, EachNoticeReachesThePlayerAsItsOwnText) {
    NoticeRig rig;
    const std::string adData(2000, '\xFF');
    const std::string longArea = std::string(1000, 'T') + '\0' + std::string(400, 'M') + '\0' +
                                 std::string(1100, 'N') + '\0' + std::string(1000, 'A');
    const struct {
        const char* what;
        uint32_t svc;
        std::string body;
        std::string text;
    } cases[] = {
        {"user count", 6, le32(9) + le32(1) + le32(2) + le32(3) + le32(4) + le32(5) + le32(6) + le32(0xFFFFFFFF) +
                              std::string(16, '\x55'),
         R"({"SVC":8,"RESULT":0,"DATA":{"JOINCHUSER":1,"JOINCHHIT":2,"MBHIT":4294967295,"TOTCHUSER":3,)"
         R"("TOTCHHIT":4,"TOTCLONE":5,"MBUSER":6}})"},
        {"item use", 14, i32(-5) + le32(0xFFFFFFFF) + std::string("item=1 \xFF\0tail", 13),
         R"({"SVC":10,"RESULT":0,"DATA":{"CODE":-5,"LEN":4294967295,"APPDATA":"item=1 )" "\xEF\xBF\xBD" R"("}})"},
        {"item use without NUL", 14, i32(1) + le32(2) + "ab", R"({"SVC":10,"RESULT":0,"DATA":{"CODE":1,"LEN":2,"APPDATA":"ab"}})"},
        {"broadcast ad", 50, i32(-7), R"({"SVC":13,"RESULT":0,"DATA":{"CPNO":-7}})"},
        {"continuation state", 68, bcontRecord(3, {0, -1, 9, 13}, std::string("Hi there\0a/b\0k=v", 16)),
         R"({"SVC":14,"RESULT":0,"DATA":{"STATE":3,)" + kBContFields +
             R"(,"TITLE":"Hi%20there","NOTICE":"a%2Fb","APPDATA":"k%3Dv"}})"},
        {"continuation state without texts", 68, bcontRecord(-2, {-1, -1, -1, -1}, "unused"),
         R"({"SVC":14,"RESULT":0,"DATA":{"STATE":-2,)" + kBContFields + "}}"},
        // Each text cut to its encoder size less the NUL.
        {"continuation state, long texts", 68, bcontRecord(1, {0, 1001, 1402, 2503}, longArea),
         R"({"SVC":14,"RESULT":0,"DATA":{"STATE":1,)" + kBContFields + R"(,"TITLE":")" + std::string(960, 'T') +
             R"(","MEMO":")" + std::string(360, 'M') + R"(","NOTICE":")" + std::string(1020, 'N') +
             R"(","APPDATA":")" + std::string(960, 'A') + R"("}})"},
        {"user count ex", 74, le32(1) + le32(0xFFFFFFFF) + le32(3) + le32(4) + le32(5) + le32(6) + le32(7) + le32(8) +
                                  le32(9) + std::string(16, '\0'),
         R"({"SVC":17,"RESULT":0,"DATA":{"PARENTBNO":1,"BNO":4294967295,"TOTCLONE":3,"JOINCHPC":4,"JOINCHMB":5,)"
         R"("MAINCHPC":6,"MAINCHMB":7,"SUBCHPC":8,"SUBCHMB":9}})"},
        {"bj ad content", 77, le32(0) + i32(5) + "ab cd", R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":5,"DATA":"ab%20cd"}})"},
        {"item sale, empty", 85, le32(0) + i32(0), R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":0,"DATA":""}})"},
        {"item sale, 4094 bytes", 85, le32(0) + i32(4094) + std::string(4094, 'd'),
         R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":4094,"DATA":")" + std::string(4094, 'd') + R"("}})"},
        {"item sale, 4095 bytes", 85, le32(0) + i32(4095) + std::string(4095, 'd'),
         R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":4095,"DATA":""}})"},
        {"item sale, negative", 85, le32(0) + i32(-1), R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":-1,"DATA":""}})"},
        // 1365 escapes fill 4095 characters of the 4096-byte encoding.
        {"bj ad content, escapes cut", 77, le32(0) + i32(2000) + adData,
         R"({"SVC":19,"RESULT":0,"DATA":{"BNO":1234,"LEN":2000,"DATA":")" + repeat("%FF", 1365) + R"("}})"},
        {"wait for broadcaster", 97, i32(-9), R"({"SVC":44,"RESULT":0,"DATA":{"SESS":-9}})"},
        // Keys in alphabetical order; the text is passed on as it is.
        {"ad in broadcast", 101, i32(7) + R"({"a":1}tail)", R"({"DATA":"{\"a\":1}","RESULT":0,"SVC":48})"},
        {"ad in broadcast, empty", 101, i32(0), R"({"DATA":"","RESULT":0,"SVC":48})"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rig.sendAndWait(c.svc, c.body, ++n));
        EXPECT_EQ(rig.link.playerTexts().back(), c.text);
    }
    for (const auto& m : rig.link.sentTo(MsgTarget::WebClientSocketHandler)) {
        EXPECT_EQ(m.action, MsgAction::SendTextToWeb);
        EXPECT_EQ(m.broadNo, 1234);
        EXPECT_EQ(m.quality, 0);
    }
    EXPECT_TRUE(logs.contains("CCP_SVC_GETBJADCON 수신 - len: 5"));
    EXPECT_TRUE(logs.contains("CCP_SVC_GETITEM_SELL 수신 - len: 4094"));
    EXPECT_TRUE(logs.contains("CCP_SVC_GETITEM_SELL 수신 - len: 4095 (빈 데이터 또는 너무 큼)"));
    EXPECT_TRUE(logs.contains("CCP_SVC_GETITEM_SELL 수신 - len: 0 (빈 데이터 또는 너무 큼)"));
}

TEST_F(CenterNoticesTest, ChannelCloseTellsThePlayerThenEndsTheSession) {
    NoticeRig rig;
    rig.center.send(0, 7, le32(0) + i32(-3) + i32(999) + std::string("bye now&\0junk", 13));
    ASSERT_TRUE(rig.link.waitForSentTo(MsgTarget::SessionManager, 1, 5s));
    rig.link.drain();

    const auto sent = rig.link.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(rig.link.playerTexts(),
              std::vector<std::string>{R"({"SVC":6,"RESULT":0,"DATA":{"TYPE":-3,"MSGLEN":999,"MSG":"bye%20now%26"}})"});
    EXPECT_EQ(sent[1].target, MsgTarget::SessionManager);
    EXPECT_EQ(sent[1].action, MsgAction::RemoveBroad);
    EXPECT_EQ(sent[1].broadNo, 77);  // the session key, not the broadcast number
    EXPECT_EQ(sent[1].quality, -1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sent[1].payload));
}

TEST_F(CenterNoticesTest, ContinuationStateSwitchesNonStopAndDropsTheIntakes) {
    NoticeRig rig;
    const struct {
        int32_t state;
        bool nonStop;
        size_t removeAll;
    } steps[] = {{0, true, 1}, {0, true, 2}, {1, false, 2}, {-1, false, 2}, {0, true, 3}};
    size_t n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.state);
        ASSERT_TRUE(rig.sendAndWait(68, bcontRecord(s.state, {-1, -1, -1, -1}, ""), ++n));
        rig.link.drain();
        EXPECT_EQ(rig.link.info->isNonStop.load(), s.nonStop);
        const auto removes = rig.link.sentTo(MsgTarget::BroadManager);
        ASSERT_EQ(removes.size(), s.removeAll);
        EXPECT_EQ(removes.back().action, MsgAction::RemoveAllP2P);
        EXPECT_EQ(removes.back().broadNo, -1);
        EXPECT_EQ(removes.back().quality, -1);
    }
    // The player text goes first, then the order to drop the intakes.
    const auto sent = rig.link.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].target, MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(sent[1].target, MsgTarget::BroadManager);
    EXPECT_EQ(logs.count("무중단패킷 플레이어 전달 {\"SVC\":14,\"RESULT\":0,\"DATA\":{\"STATE\":0,"), 3u);
}

TEST_F(CenterNoticesTest, NetControlCanDisableUploadForGood) {
    NoticeRig rig;
    const struct {
        const char* what;
        std::string body;
        uint32_t reported;
    } steps[] = {
        {"upload allowed", le16(4) + le16(0x0400) + le16(0), 1500},
        {"other control type", le16(3) + le16(0) + le16(0), 1500},
        {"upload forbidden", le16(4) + le16(0x0001) + le16(0), 0},
        {"allowed again has no effect", le16(4) + le16(0xFFFF) + le16(0), 0},
    };
    size_t texts = 0;
    size_t speeds = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // The wait notice behind it shows the net control notice was taken.
        rig.center.send(0, 62, s.body);
        ASSERT_TRUE(rig.sendAndWait(97, i32(1), ++texts));
        rig.link.post(MsgAction::UpdateUploadSpeed);
        ASSERT_TRUE(rig.center.waitForService(20, ++speeds, 5s));
        EXPECT_EQ(rig.center.receivedService(20).back().body, le32(3) + le32(s.reported) + le32(0));
    }
    EXPECT_EQ(rig.link.playerTexts().size(), texts);
}

TEST_F(CenterNoticesTest, SilentServicesSendNothing) {
    NoticeRig rig;
    rig.center.send(0, 5, std::string(40, '\x01'));
    rig.center.send(0, 24, "");
    rig.center.send(0, 36, "");
    rig.center.send(0, 62, le16(4) + le16(0x400) + le16(0));
    rig.center.send(0, 98, le32(5000) + le32(0));
    ASSERT_TRUE(rig.sendAndWait(97, i32(1), 1));
    rig.link.drain();
    EXPECT_EQ(rig.link.sent().size(), 1u);
    EXPECT_FALSE(logs.contains("[error]"));
    EXPECT_FALSE(logs.contains("[warning]"));
}

// Counts, lengths and offsets from the center that do not fit the body drop
// the notice with a log line; those that just fit are taken.
TEST_F(CenterNoticesTest, CountsAndOffsetsAreBoundedByTheBody) {
    NoticeRig rig;
    const struct {
        const char* what;
        uint16_t svc;
        std::string body;
        const char* log;  // null: the notice is taken
    } cases[] = {
        {"text at the last byte, no NUL", 68, bcontRecord(0, {-1, -1, -1, 9}, std::string(10, 'x')), nullptr},
        {"ad length past the body", 77, le32(0) + i32(50) + std::string(10, 'x'),
         "센터 패킷 텍스트 길이 오류: svc=77, 길이=50, 본문=18"},
        {"sale length past the body", 85, le32(0) + i32(4094), "센터 패킷 텍스트 길이 오류: svc=85, 길이=4094, 본문=8"},
        {"ad length at the body's end", 77, le32(0) + i32(10) + std::string(10, 'x'), nullptr},
        {"negative ad-in-broadcast length", 101, i32(-1) + "abcd", "센터 패킷 텍스트 길이 오류: svc=101, 길이=-1, 본문=8"},
        {"ad-in-broadcast length past the body", 101, i32(5) + "abcd", "센터 패킷 텍스트 길이 오류: svc=101, 길이=5"},
        {"ad-in-broadcast length at the body's end", 101, i32(4) + "abcd", nullptr},
        {"stop order length past the body", 107, i32(5) + "abcd", "센터 패킷 텍스트 길이 오류: svc=107, 길이=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        const size_t before = rig.link.sent().size();
        ASSERT_TRUE(rig.deliver(c.svc, c.body));
        const size_t after = rig.link.sent().size();
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << logs.text();
            EXPECT_EQ(after, before);
        } else {
            EXPECT_GT(after, before);
            EXPECT_FALSE(logs.contains("오류"));
        }
    }
    // The one continuation notice switched the state.
    EXPECT_EQ(rig.link.sentTo(MsgTarget::BroadManager).size(), 1u);
}

// A text offset outside the text area leaves out that text alone, with a
// line naming it: the rest of the notice reaches the player, and the state
// change that rides on it is made.
TEST_F(CenterNoticesTest, ABadTextOffsetDropsOnlyItsText) {
    NoticeRig rig;
    const struct {
        const char* what;
        int32_t state;
        std::array<int32_t, 4> offsets;
        std::string area;
        std::vector<std::string> lines;
        std::string texts;  // the DATA keys behind the fixed fields
    } cases[] = {
        {"app data past the area", 0, {-1, -1, -1, 10}, std::string(10, 'x'), {"필드=APPDATA, 위치=10, 본문=94"}, ""},
        {"negative title", 1, {-2, -1, -1, -1}, "x", {"필드=TITLE, 위치=-2, 본문=85"}, ""},
        {"lowest memo", 0, {-1, INT32_MIN, -1, -1}, "x", {"필드=MEMO, 위치=-2147483648"}, ""},
        {"no text area", 1, {0, -1, -1, -1}, "", {"필드=TITLE, 위치=0, 본문=84"}, ""},
        {"good title, bad app data", 0, {0, -1, -1, 99}, "abc", {"필드=APPDATA, 위치=99"}, R"(,"TITLE":"abc")"},
        {"good notice between bad ones", 0, {-3, 4, 0, 2}, std::string("n 1\0", 4),
         {"필드=TITLE, 위치=-3", "필드=MEMO, 위치=4"}, R"(,"NOTICE":"n%201","APPDATA":"1")"},
    };
    size_t n = 0;
    size_t removeAll = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        ASSERT_TRUE(rig.sendAndWait(68, bcontRecord(c.state, c.offsets, c.area), ++n));
        rig.link.drain();
        EXPECT_EQ(rig.link.playerTexts().back(), R"({"SVC":14,"RESULT":0,"DATA":{"STATE":)" + std::to_string(c.state) +
                                                     "," + kBContFields + c.texts + "}}");
        EXPECT_EQ(logs.count("센터 패킷 텍스트 위치 오류: svc=68, "), c.lines.size()) << logs.text();
        for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line)) << line << "\n" << logs.text();
        EXPECT_EQ(rig.link.info->isNonStop.load(), c.state == 0);
        removeAll += c.state == 0;
        EXPECT_EQ(rig.link.sentTo(MsgTarget::BroadManager).size(), removeAll);
    }
}

// Every notice with bodies around its minimum and far beyond it, filled with
// zeros, 0xFF, text without NUL and random bytes: a short body is refused
// with the size error and sends nothing, no body makes the link throw or
// read past it, and every player text is valid JSON.
TEST_F(CenterNoticesTest, ShortAndOverlongBodiesOfEveryNotice) {
    NoticeRig rig;
    const struct {
        uint16_t svc;
        size_t min;
    } services[] = {{5, 32},  {6, 48},  {7, 12},  {14, 8}, {24, 0}, {36, 0},   {50, 4},   {62, 6},  {68, 84},
                    {74, 52}, {77, 8},  {85, 8},  {97, 4}, {98, 8}, {101, 4},  {106, 4},  {107, 4}};
    std::mt19937 random(2126);
    for (const auto& s : services) {
        std::vector<size_t> lengths{0, 1, 3, s.min + 1, s.min + 3, s.min + 13, 300, 5000};
        if (s.min > 0) lengths.insert(lengths.end(), {s.min - 1, s.min});
        for (size_t len : lengths) {
            for (int fill = 0; fill < 4; ++fill) {
                SCOPED_TRACE(testing::Message() << "svc " << s.svc << ", " << len << " bytes, fill " << fill);
                std::string body(len, '\0');
                for (auto& b : body) b = fill == 0 ? '\0' : fill == 1 ? '\xFF' : fill == 2 ? 'A' : static_cast<char>(random());
                logs.clear();
                const size_t before = rig.link.sent().size();
                ASSERT_TRUE(rig.deliver(s.svc, body));
                if (len < s.min) {
                    EXPECT_TRUE(logs.contains("패킷 크기 부족: " + std::to_string(len) + " < " + std::to_string(s.min)));
                    EXPECT_EQ(rig.link.sent().size(), before);
                }
            }
        }
    }
    for (const auto& text : rig.link.playerTexts()) {
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
    EXPECT_FALSE(rig.link.playerTexts().empty());
}

}  // namespace
