// The join sequence against a scripted fake center: what the agent sends at
// each step, what the player and the other actors receive, and the replies
// it must refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "core/Utils.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/P2HashOpener.h"
#include "server/TarvineTvP2AES.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::MacAddress;
using platform::NetInterface;
using testsupport::CenterLinkHarness;
using testsupport::CenterPacket;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le16;
using testsupport::le32;
using testsupport::waitFor;

const MacAddress kMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

NetInterface itf(std::string name, std::vector<std::string> ipv4, std::optional<MacAddress> mac,
                 bool loopback = false) {
    return NetInterface{std::move(name), std::move(ipv4), mac, loopback};
}

// lo0 (127.0.0.1), en0 (192.168.0.10, 00:11:22:33:44:55), utun0 (10.0.0.1).
std::vector<NetInterface> macBookInterfaces() {
    return {itf("lo0", {"127.0.0.1"}, std::nullopt, true), itf("en0", {"192.168.0.10"}, kMac),
            itf("utun0", {"10.0.0.1"}, std::nullopt)};
}

std::string rmdHex(const std::string& text) {
    unsigned char digest[16];
    GetRmdHash(digest, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    return toHexUpper(digest, 16);
}

// The replies of the join sequence. GETCONIP: address 04 03 02 01, session
// -2; JOINCH: BNO above 2^31, ADVTIME 30, ADVCNT 2, ADDINFO "ad=1" and bytes
// behind its NUL.
const std::string kConnectReply = encodeCenterPacket(2, le32(60) + le32(0));
const std::string kGetConIpReply = encodeCenterPacket(3, std::string("\x04\x03\x02\x01", 4) + le32(0xFFFFFFFE));
const std::string kJoinReply = encodeCenterPacket(
    70, le32(3000000000u) + le32(30) + le32(2) + std::string(8, '\0') + std::string("ad=1\0junk", 9));

const std::string kJoinText = std::string("log") + "ticket\x11tk\x12";

// The JOINCH body the agent must send for this peer port, broadcast number
// and option text.
std::string joinchBody(uint16_t peerPort, uint32_t broadNo, const std::string& joinText, const std::string& option) {
    const std::string text = joinText + option;
    return le32(0) + std::string{static_cast<char>(peerPort >> 8), static_cast<char>(peerPort & 0xFF)} + le16(0) +
           le32(broadNo) + le32(20) + le32(static_cast<uint32_t>(text.size())) + text + std::string(1, '\0');
}

std::vector<uint32_t> servicesOf(const std::vector<CenterPacket>& packets) {
    std::vector<uint32_t> out;
    for (const auto& p : packets) out.push_back(p.svc);
    return out;
}

// One link with its own clock (each reading 80 ms after the one before) and
// interface list, against a center that answers CONNECT, GETCONIP and JOINCH
// (or, unless answering, nothing).
struct JoinRig {
    explicit JoinRig(
        platform::InterfaceLister interfaces = [] { return std::make_optional(macBookInterfaces()); },
        bool answering = true)
        : link(timing(std::move(interfaces))) {
        if (answering) {
            center.replyTo(2, kConnectReply);
            center.replyTo(3, kGetConIpReply);
            center.replyTo(70, kJoinReply);
        }
        link.info->childTcpPort = 10005;
        link.info->netType = 3;
        link.info->sessionInfo->uploadSpeed = 1500;
    }

    CenterLinkTiming timing(platform::InterfaceLister interfaces) {
        CenterLinkTiming t;
        t.nowMs = [this] { return 36'000'000 + 80 * ticks++; };
        t.interfaces = std::move(interfaces);
        return t;
    }

    // Connects and waits for the n-th JOINCH.
    bool join(size_t n = 1) { return link.connectTo(center) && center.waitForService(70, n, 10s); }

    std::atomic<int64_t> ticks{0};
    FakeCenterServer center;
    CenterLinkHarness link;
};

class CenterJoinTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = DefaultConfig::values;
        DefaultConfig::values.p2Hash = testsupport::p2TestKeys();
    }
    void TearDown() override { DefaultConfig::values = saved_; }

    // The AUTH input record the body hides, opened with the test key.
    static std::string authRecord(const std::string& body) {
        const auto& keys = DefaultConfig::values.p2Hash;
        const auto o = testsupport::openP2Hash(keys, reinterpret_cast<const uint8_t*>(body.data()) + 8, 128, 45);
        EXPECT_TRUE(o.digestMatches);
        return std::string(o.plain.begin() + 28, o.plain.end());
    }

    testsupport::LogCapture logs;

private:
    DefaultConfig saved_;
};

TEST_F(CenterJoinTest, SequenceSendsEachRequestAndAnswersThePlayer) {
    JoinRig rig;
    ASSERT_TRUE(rig.join());
    ASSERT_TRUE(waitFor([&] { return rig.link.playerTexts().size() >= 3; }, 10s));

    const auto packets = rig.center.received(0);
    ASSERT_EQ(servicesOf(packets), (std::vector<uint32_t>{2, 3, 62, 20, 42, 70}));
    EXPECT_EQ(packets[0].body, "");
    EXPECT_EQ(packets[1].body, "");
    // CONNECT reply at t0 + 80, GETCONIP reply at t0 + 160: half of 80.
    EXPECT_EQ(packets[2].body, le16(4) + le16(40) + le32(0));
    EXPECT_EQ(packets[3].body, le32(3) + le32(1500) + le32(0));
    // AUTH: 6, 128 and the hash of {2, 8, 0, RIPEMD-128 of the MAC text, NUL}.
    ASSERT_EQ(packets[4].body.size(), 136u);
    EXPECT_EQ(packets[4].body.substr(0, 8), le32(6) + le32(128));
    EXPECT_EQ(authRecord(packets[4].body), le32(2) + le32(8) + le32(0) + rmdHex("001122334455") + std::string(1, '\0'));
    // JOINCH for peer port 10005 (27 15 at offset 4) with an empty password.
    EXPECT_EQ(packets[5].body, joinchBody(10005, 1234, kJoinText, "quality\x11ori\x12passwd\x11\x12"));
    EXPECT_EQ(packets[5].body.substr(4, 4), std::string("\x27\x15\0\0", 4));

    EXPECT_EQ(rig.link.playerTexts(),
              (std::vector<std::string>{
                  R"({"SVC":23,"RESULT":0,"DATA":{"SESS":-2}})",
                  R"({"SVC":4,"RESULT":0,"DATA":{"BNO":3000000000,"ADVTIME":30,"ADVCNT":2,"ADDINFO":"ad=1"}})",
                  R"({"SVC":34,"RESULT":0,"DATA":{"uac_time":0}})"}));
    for (const auto& m : rig.link.sentTo(MsgTarget::WebClientSocketHandler)) {
        EXPECT_EQ(m.broadNo, 1234);
        EXPECT_EQ(m.quality, 0);
    }
    EXPECT_EQ(rig.link.info->mySess.load(), -2);

    const auto peerHit = rig.link.sentTo(MsgTarget::UPnPSocketHandler);
    ASSERT_EQ(peerHit.size(), 1u);
    EXPECT_EQ(peerHit[0].action, MsgAction::StartPeerHit);
    EXPECT_EQ(peerHit[0].broadNo, 1234);
    EXPECT_EQ(peerHit[0].quality, 0);
    EXPECT_EQ(*std::get<std::shared_ptr<json>>(peerHit[0].payload),
              (json{{"externalIp", "1.2.3.4"}, {"localIp", "192.168.0.10"}}));
    const auto speed = rig.link.sentTo(MsgTarget::SpeedChkSocketHandler);
    ASSERT_EQ(speed.size(), 1u);
    EXPECT_EQ(speed[0].action, MsgAction::StartSpeedCheck);
    EXPECT_EQ(speed[0].broadNo, -1);
    EXPECT_EQ(speed[0].quality, -1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(speed[0].payload));

    EXPECT_TRUE(logs.contains("center KeepAlive 시작 (간격 60초)"));
    EXPECT_TRUE(logs.contains("CCP_SVC_NETSPEED(20) 전송 - neType:3, uploadSpeed:1500"));
}

TEST_F(CenterJoinTest, ReconnectRepeatsTheSequenceButNotThePeerHitOrTheSpeedCheck) {
    JoinRig rig;
    ASSERT_TRUE(rig.join());
    // The first join's replies have reached the link: a reconnect ordered
    // before would drop the JOINCH reply still on its way with the old
    // connection.
    ASSERT_TRUE(waitFor([&] { return rig.link.playerTexts().size() >= 3; }, 10s));
    rig.link.postJson(MsgAction::DelayedReConnectServer,
                      {{"centerIp", "127.0.0.1"}, {"centerPort", rig.center.port()}, {"rejoinDelay", 0}});
    ASSERT_TRUE(rig.center.waitForService(70, 2, 10s));
    ASSERT_TRUE(waitFor([&] { return rig.link.playerTexts().size() >= 6; }, 10s));

    EXPECT_EQ(servicesOf(rig.center.received(1)), (std::vector<uint32_t>{2, 3, 62, 20, 42, 70}));
    const auto texts = rig.link.playerTexts();
    EXPECT_EQ(texts[3], texts[0]);
    EXPECT_EQ(rig.link.sentTo(MsgTarget::UPnPSocketHandler).size(), 1u);
    EXPECT_EQ(rig.link.sentTo(MsgTarget::SpeedChkSocketHandler).size(), 1u);
}

// A center that answers before the peer listener has bound its port: the
// join waits for the port and names it; one that never comes is not waited
// for long, and the join names none.
TEST_F(CenterJoinTest, TheJoinWaitsForThePeerPortABriefWhile) {
    size_t waits = 0;
    for (const bool binds : {true, false}) {
        SCOPED_TRACE(binds);
        ++waits;
        JoinRig rig;
        rig.link.info->childTcpPort = 0;
        ASSERT_TRUE(rig.link.connectTo(rig.center));
        ASSERT_TRUE(testsupport::waitFor([&] { return logs.count("피어 포트 대기 후 방송 참여 요청") == waits; }, 10s));
        const auto askedAt = std::chrono::steady_clock::now();
        if (binds) {
            EXPECT_EQ(rig.center.countService(70), 0u) << "joined before the port was bound";
            rig.link.info->childTcpPort = 10007;
        }
        ASSERT_TRUE(rig.center.waitForService(70, 1, 10s));
        const auto waited = std::chrono::steady_clock::now() - askedAt;
        const std::string body = rig.center.receivedService(70).back().body;
        EXPECT_EQ(static_cast<uint8_t>(body[4]) * 256 + static_cast<uint8_t>(body[5]), binds ? 10007 : 0);
        if (!binds) EXPECT_LT(waited, 5s);
    }
}

TEST_F(CenterJoinTest, UploadSpeedReportFollowsTheMeasurementAndTheDebugSwitches) {
    JoinRig rig;
    // Not connected: nothing is sent and nothing logged.
    rig.link.post(MsgAction::UpdateUploadSpeed);
    rig.link.drain();
    EXPECT_FALSE(logs.contains("CCP_SVC_NETSPEED"));

    ASSERT_TRUE(rig.join());
    const struct {
        int32_t measured;
        int32_t debugSpeed;
        bool nonP2P;
        uint32_t reported;
    } cases[] = {{2000, 0, false, 2000}, {2000, 3000, false, 3000}, {2000, 3000, true, 0}, {700, 0, true, 0}};
    size_t sent = rig.center.countService(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.measured << "/" << c.debugSpeed << "/" << c.nonP2P);
        rig.link.info->sessionInfo->uploadSpeed = c.measured;
        DefaultConfig::values.forDebugUploadSpeed = c.debugSpeed;
        DefaultConfig::values.forDebugIsNonP2P = c.nonP2P;
        rig.link.post(MsgAction::UpdateUploadSpeed);
        ASSERT_TRUE(rig.center.waitForService(20, ++sent, 5s));
        EXPECT_EQ(rig.center.receivedService(20).back().body, le32(3) + le32(c.reported) + le32(0));
    }
}

TEST_F(CenterJoinTest, JoinCarriesThePasswordInCp949CutToTwelveBytes) {
    JoinRig rig;
    rig.link.post(MsgAction::Start);
    const struct {
        const char* what;
        std::string password;
        std::string converted;
    } cases[] = {
        {"empty", "", ""},
        {"20 ASCII characters", "abcdefghijklmnopqrst", "abcdefghijkl"},
        {"Korean", "비밀번호", "\xBA\xF1\xB9\xD0\xB9\xF8\xC8\xA3"},
        // 20 characters: the first 12 bytes are 4 characters.
        {"20 Korean characters", "가나다라마바사아자차카타파하가나다라마바", "\xB0\xA1\xB3\xAA\xB4\xD9\xB6\xF3"},
        // The 12th byte cuts a character: what came before it stays.
        {"cut inside a character", "ab가나다라", "ab\xB0\xA1\xB3\xAA\xB4\xD9"},
    };
    size_t joins = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json init = CenterLinkHarness::initData(rig.center.port());
        init["PASSWORD"] = c.password;
        rig.link.postJson(MsgAction::ConnectCenterServer, init);
        ASSERT_TRUE(rig.center.waitForService(70, ++joins, 10s));
        EXPECT_EQ(
            rig.center.receivedService(70).back().body,
            joinchBody(10005, 1234, kJoinText, std::string("quality\x11ori\x12passwd\x11") + c.converted + "\x12"));
    }
}

TEST_F(CenterJoinTest, PasswordAndLoginTextsNeverReachTheLog) {
    JoinRig rig;
    json init = CenterLinkHarness::initData(rig.center.port());
    init["PASSWORD"] = "pw-Secret-77";
    init["JOINLOG"] = "joinlog-Secret";
    init["TICKET"] = "ticket-Secret";
    rig.link.post(MsgAction::Start);
    rig.link.postJson(MsgAction::ConnectCenterServer, init);
    ASSERT_TRUE(rig.center.waitForService(70, 1, 10s));
    ASSERT_TRUE(waitFor([&] { return rig.link.playerTexts().size() >= 3; }, 10s));
    rig.link.drain();
    EXPECT_TRUE(logs.contains("CCP_SVC_NETSPEED(20)"));
    EXPECT_FALSE(logs.contains("Secret"));
    EXPECT_FALSE(logs.contains("001122334455"));
}

TEST_F(CenterJoinTest, InterfaceListDecidesTheLocalAddressAndWhetherAuthIsSent) {
    const struct {
        const char* what;
        std::optional<std::vector<NetInterface>> list;
        std::string localIp;
        std::optional<std::string> macText;  // nothing: AUTH skipped
    } cases[] = {
        {"loopback and a tunnel only",
         std::vector<NetInterface>{itf("lo0", {"127.0.0.1"}, std::nullopt, true),
                                   itf("utun0", {"10.0.0.1"}, std::nullopt)},
         "", std::nullopt},
        {"Linux adapter",
         std::vector<NetInterface>{itf("lo", {"127.0.0.1"}, MacAddress{}, true), itf("enp3s0", {"10.1.2.3"}, kMac)},
         "10.1.2.3", "001122334455"},
        {"list cannot be read", std::nullopt, "", "000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        JoinRig rig([list = c.list] { return list; });
        ASSERT_TRUE(rig.join());
        // The peer hit was routed before JOINCH went out; the manager may
        // not have taken it yet.
        rig.link.drain();
        const auto peerHit = rig.link.sentTo(MsgTarget::UPnPSocketHandler);
        ASSERT_EQ(peerHit.size(), 1u);
        EXPECT_EQ(*std::get<std::shared_ptr<json>>(peerHit[0].payload),
                  (json{{"externalIp", "1.2.3.4"}, {"localIp", c.localIp}}));
        const auto packets = rig.center.received(0);
        if (c.macText) {
            ASSERT_EQ(servicesOf(packets), (std::vector<uint32_t>{2, 3, 62, 20, 42, 70}));
            EXPECT_EQ(authRecord(packets[4].body),
                      le32(2) + le32(8) + le32(0) + rmdHex(*c.macText) + std::string(1, '\0'));
            EXPECT_FALSE(logs.contains("MAC 주소를 가져오지 못해 AUTH 건너뜀"));
        } else {
            EXPECT_EQ(servicesOf(packets), (std::vector<uint32_t>{2, 3, 62, 20, 70}));
            EXPECT_TRUE(logs.contains("MAC 주소를 가져오지 못해 AUTH 건너뜀"));
        }
    }
}

// Replies the link must read within their bodies: a body too short for its
// record is dropped with a log line, and the JOINCH text ends with the body.
TEST_F(CenterJoinTest, RepliesAreReadWithinTheirBodies) {
    // The center answers nothing: the test feeds the replies.
    JoinRig rig(platform::listNetInterfaces, false);
    FakeCenterServer& quiet = rig.center;
    // A CONNECT reply before the link has a socket goes no further.
    rig.link.feed(kConnectReply);
    rig.link.drain();
    EXPECT_TRUE(logs.contains("center CONNECT: 소켓이 준비되지 않음"));

    rig.link.post(MsgAction::Start);
    rig.link.postJson(MsgAction::ConnectCenterServer, CenterLinkHarness::initData(quiet.port()));
    ASSERT_TRUE(quiet.waitForService(2, 1, 5s));

    rig.link.feed(encodeCenterPacket(2, std::string(7, '\0')));
    rig.link.feed(encodeCenterPacket(3, std::string(7, '\0')));
    rig.link.feed(encodeCenterPacket(70, std::string(19, '\0')));
    rig.link.drain();
    for (const char* line : {"패킷 크기 부족: 7 < 8", "패킷 크기 부족: 19 < 20"})
        EXPECT_TRUE(logs.contains(line)) << line;
    EXPECT_EQ(logs.count("패킷 크기 부족: 7 < 8"), 2u);
    EXPECT_TRUE(rig.link.playerTexts().empty());
    EXPECT_TRUE(rig.link.sentTo(MsgTarget::UPnPSocketHandler).empty());

    // Exactly 20 bytes: no ADDINFO bytes; a text without NUL ends with the
    // body (the next packet's bytes follow it in the same read).
    const std::string head = le32(7) + le32(1) + le32(0) + std::string(8, '\0');
    // Bytes that are not UTF-8 reach the player replaced.
    rig.link.feed(encodeCenterPacket(70, head) + encodeCenterPacket(70, head + "tail") +
                  encodeCenterPacket(70, head + "a\xFF"
                                                "b") +
                  kConnectReply);
    ASSERT_TRUE(waitFor([&] { return rig.link.playerTexts().size() >= 6; }, 10s));
    const auto texts = rig.link.playerTexts();
    EXPECT_EQ(texts[0], R"({"SVC":4,"RESULT":0,"DATA":{"BNO":7,"ADVTIME":1,"ADVCNT":0,"ADDINFO":""}})");
    EXPECT_EQ(texts[2], R"({"SVC":4,"RESULT":0,"DATA":{"BNO":7,"ADVTIME":1,"ADVCNT":0,"ADDINFO":"tail"}})");
    EXPECT_EQ(texts[4], R"({"SVC":4,"RESULT":0,"DATA":{"BNO":7,"ADVTIME":1,"ADVCNT":0,"ADDINFO":")"
                        "a\xEF\xBF\xBD"
                        R"(b"}})");
    // The CONNECT reply on the live socket sends GETCONIP.
    EXPECT_TRUE(quiet.waitForService(3, 1, 5s));
}

}  // namespace
