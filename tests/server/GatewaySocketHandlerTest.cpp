#include "server/GatewaySocketHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "LogCapture.h"
#include "fakes/AgentProcess.h"
#include "fakes/ByteText.h"
#include "server/GatewayInfo.h"
#include "server/GatewayTestFixture.h"
#include "server/TarvineTvP2AES.h"

using namespace std::chrono_literals;
using gwtest::GatewayLinkTest;
using nlohmann::json;
using testsupport::FakeGatewayServer;
using testsupport::LogCapture;
using testsupport::waitFor;

namespace {

const std::string kEq = std::string("\x06") + "=" + "\x06";

// The collector field "key=value" as the record writes it.
std::string gatewayRecordField(const std::string& key, const std::string& value) { return key + kEq + value; }

}  // namespace

TEST_F(GatewayLinkTest, LoginSendsAuthThenLoginAndTiesTheSessionToItsBroadcast) {
    LogCapture log;
    json data = loginData();
    data["guid"] = std::string(40, 'g');
    login(data);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 1, 5s));

    const auto packets = gateway_.received(0);
    ASSERT_GE(packets.size(), 2u);
    // 991: {6, 128, the P2 hash of the whole 40-character guid}.
    EXPECT_EQ(packets[0].svc, GW_SVC_AUTH);
    ASSERT_EQ(packets[0].body.size(), 136u);
    EXPECT_EQ(bytetext::readU32(packets[0].body, 0), 6u);
    EXPECT_EQ(bytetext::readU32(packets[0].body, 4), 128u);
    // The hash routine runs a call counter: a second hash of the same input
    // differs, so only its length is checked here (its content is the hash
    // routine's own business).
    // 994: 42 bytes with an empty cookie and addinfo: magic, guid cut to 31
    // characters and NUL, textLen 1, one NUL.
    EXPECT_EQ(packets[1].svc, GW_SVC_LOGIN);
    const std::string expected994 = bytetext::le32(0x0002002D) + bytetext::field(std::string(31, 'g'), 33) +
                                    bytetext::i32(1) + std::string(1, '\0');
    EXPECT_EQ(packets[1].body, expected994);
    EXPECT_EQ(FakeGatewayServer::resultOf(packets[1]), 0);

    ASSERT_TRUE(manager_->waitForCount(1, 5s));
    const auto up = messagesTo(MsgTarget::BroadManager);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].action, MsgAction::updateBroadNo);
    EXPECT_EQ(up[0].broadNo, -1);
    EXPECT_EQ(up[0].quality, -1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(up[0].payload));
    EXPECT_EQ(info_->broadNo.load(), kBroadNo);
    EXPECT_EQ(*std::atomic_load(&info_->bjId), "bj01");
    EXPECT_TRUE(log.contains("gateway 연결 성공 (127.0.0.1:" + std::to_string(gateway_.port()) + ")"));

    // A second login while connected: a full new login on a fresh socket;
    // the broadcast number stays, the broadcaster id follows, and the
    // agent's own close sends no record.
    data["broadno"] = 999;
    data["BJID"] = "bj02";
    login(data);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 2, 5s));
    EXPECT_TRUE(gateway_.waitForPeerClosed(0, 5s));
    EXPECT_EQ(gateway_.received(1).at(0).svc, GW_SVC_AUTH);
    EXPECT_EQ(info_->broadNo.load(), kBroadNo);
    EXPECT_EQ(*std::atomic_load(&info_->bjId), "bj02");
    // What the second login set off has run and its records (none) are out.
    ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    EXPECT_EQ(messagesTo(MsgTarget::BroadManager).size(), 1u);
    EXPECT_EQ(collector_.requestCount(), 0u);
    EXPECT_EQ(gateway_.connectionCount(), 2u);
}

TEST_F(GatewayLinkTest, KeepAliveBeatsOnTheLoggedInLink) {
    timings_.keepAliveInterval = 100ms;
    makeHandler();
    loginAndWait();
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_KEEPALIVE, 2, 5s));
    const auto beat = gateway_.receivedService(GW_SVC_KEEPALIVE)[0];
    EXPECT_EQ(beat.header, std::string("\xE9\x03\0\0\0\0\0\0\0\0\0\0\xE9\x03\0\0", 16));
}

TEST_F(GatewayLinkTest, LostGatewayIsRecordedOnceAndLoggedInAgain) {
    LogCapture log;
    loginAndWait();
    info_->parentBroadNo = 0;  // the record then names the broadcast itself as parent

    gateway_.close(0, /*reset=*/true);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 2, 10s));
    EXPECT_EQ(gateway_.connectionCount(), 2u);
    const auto again = gateway_.received(1);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again[0].svc, GW_SVC_AUTH);
    EXPECT_EQ(again[1].svc, GW_SVC_LOGIN);

    ASSERT_TRUE(collector_.waitForRequests(1, 10s));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    const auto records = collectorRecords();
    ASSERT_EQ(records.size(), 1u);
    const std::string bno = std::to_string(kBroadNo);
    EXPECT_NE(records[0].find(gatewayRecordField("bj", "bj01")), std::string::npos);
    EXPECT_NE(records[0].find(gatewayRecordField("bno", bno)), std::string::npos);
    EXPECT_NE(records[0].find(gatewayRecordField("pbno", bno)), std::string::npos);
    EXPECT_NE(records[0].find(gatewayRecordField("close_server", "3")), std::string::npos);
    EXPECT_EQ(records[0].find("reason" + kEq), std::string::npos);
    EXPECT_EQ(log.count("Gateway 연결 끊김: "), 1u);
    EXPECT_EQ(log.count("Gateway 재연결 시도 (127.0.0.1:"), 1u);
}

TEST_F(GatewayLinkTest, RefusedGatewayIsRetriedUntilTheLinkEnds) {
    LogCapture log;
    clock_.install();
    json data = loginData();
    data["gate_port"] = testsupport::freePort();
    login(data);
    // Each refusal arms the next wait; the clock passes it in steps, and
    // only while the link waits: moved on while a connect is under way, it
    // would end that connect by its time-out instead of its refusal.
    const auto waiting = [&] {
        return log.count("Gateway 연결 끊김: ") == log.count("Gateway 재연결 시도 (127.0.0.1:") + 1;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            if (waiting() && !clock_.advance(100ms)) return false;
            return log.count("Gateway 재연결 시도 (127.0.0.1:") >= 3;
        },
        10s));

    // The end of the link cancels the pending wait: no connect follows.
    std::weak_ptr<GatewaySocketHandler> weak = handler_;
    handler_.reset();
    ASSERT_TRUE(waitFor([&] { return weak.expired(); }, 5s)) << "an attempt under way ends with the link";
    const size_t tries = log.count("Gateway 재연결 시도");
    ASSERT_TRUE(clock_.advance(60s));
    EXPECT_EQ(log.count("Gateway 재연결 시도"), tries);

    // One failure line for the run; a warning giving the wait that follows
    // and a record for each try, the waits growing from 200 ms.
    EXPECT_EQ(log.count("gateway 연결 실패 (127.0.0.1:"), 1u);
    const size_t losses = log.count("Gateway 연결 끊김: Connection refused, ");
    EXPECT_GE(losses, tries);
    EXPECT_EQ(log.count("Gateway 연결 끊김: Connection refused, 0.2초 후 재연결"), 1u) << log.text();
    EXPECT_EQ(log.count("Gateway 연결 끊김: Connection refused, 0.4초 후 재연결"), 1u) << log.text();
    ASSERT_TRUE(collector_.waitForRequests(losses, 10s));
    const auto records = collectorRecords();
    ASSERT_EQ(records.size(), losses);
    for (const auto& record : records) {
        EXPECT_NE(record.find(gatewayRecordField("close_server", "3")), std::string::npos);
        EXPECT_NE(record.find(gatewayRecordField("add_info", "Connection refused")), std::string::npos);
    }
}

TEST_F(GatewayLinkTest, EndDuringPendingReconnectConnectsNoMore) {
    LogCapture log;
    timings_.reconnectDelay = 500ms;
    clock_.install();
    makeHandler();
    loginAndWait();
    gateway_.close(0);
    ASSERT_TRUE(collector_.waitForRequests(1, 5s));
    ASSERT_TRUE(waitFor([&] { return log.contains("초 후 재연결"); }, 5s));
    ASSERT_TRUE(testsupport::drainActors(*handler_));  // the wait is armed behind the line
    handler_.reset();
    ASSERT_TRUE(clock_.advance(1s));  // twice the reconnect delay
    EXPECT_EQ(log.count("Gateway 재연결 시도"), 0u);
    EXPECT_EQ(gateway_.connectionCount(), 1u);
}

TEST_F(GatewayLinkTest, NewLoginTakesOverFromAPendingReconnect) {
    LogCapture log;
    timings_.reconnectDelay = 800ms;
    clock_.install();
    makeHandler();
    json data = loginData();
    data["gate_port"] = testsupport::freePort();
    login(data);
    ASSERT_TRUE(waitFor([&] { return log.contains("초 후 재연결"); }, 5s));
    ASSERT_TRUE(testsupport::drainActors(*handler_));  // the wait is armed behind the line
    // The wait for the retry is running: new login data connects at once,
    // and the old wait neither drops that connection nor logs in again.
    loginAndWait();
    ASSERT_TRUE(clock_.advance(1500ms));  // past the old retry wait
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(gateway_.connectionCount(), 1u);
    EXPECT_EQ(gateway_.countService(GW_SVC_LOGIN), 1u);
    EXPECT_FALSE(gateway_.peerClosed(0));
    EXPECT_EQ(log.count("Gateway 재연결 시도"), 0u);
}

TEST_F(GatewayLinkTest, BadLoginDataIsLoggedByKeyAndConnectsNowhere) {
    LogCapture log;
    struct Case {
        std::string name;
        std::function<void(json&)> edit;
        std::string logText;
    };
    const std::vector<Case> cases = {
        {"no update_info", [](json& d) { d.erase("update_info"); }, "JSON 파싱 실패: key 'update_info' not found"},
        {"no center_ip", [](json& d) { d.erase("center_ip"); }, "JSON 파싱 실패: key 'center_ip' not found"},
        {"port as text", [](json& d) { d["gate_port"] = "8080"; },
         "JSON 파싱 실패: key 'gate_port': type must be number, but is string"},
        {"cookie as number", [](json& d) { d["cookie"] = 5; },
         "JSON 파싱 실패: key 'cookie': type must be string, but is number"},
        // Numbers that do not fit their field are refused, not wrapped: the
        // port 2^32 + P was once taken for P.
        {"port 2^32 + P", [this](json& d) { d["gate_port"] = (uint64_t{1} << 32) + gateway_.port(); },
         "JSON 파싱 실패: key 'gate_port': number out of range 0..65535: " +
             std::to_string((uint64_t{1} << 32) + gateway_.port())},
        {"port 65536 + P", [this](json& d) { d["gate_port"] = 65536 + gateway_.port(); },
         "JSON 파싱 실패: key 'gate_port': number out of range 0..65535"},
        {"negative port", [](json& d) { d["gate_port"] = -1; },
         "JSON 파싱 실패: key 'gate_port': number out of range 0..65535"},
        {"broadno -2^32 - 1", [](json& d) { d["broadno"] = -(int64_t{1} << 32) - 1; },
         "JSON 파싱 실패: key 'broadno': number out of range -2147483648..4294967295: -4294967297"},
        {"broadno 2^32", [](json& d) { d["broadno"] = uint64_t{1} << 32; },
         "JSON 파싱 실패: key 'broadno': number out of range -2147483648..4294967295: 4294967296"},
        {"not an object",
         [](json& d) {
             d = json::array({1, 2});
         },
         "JSON 파싱 실패: type must be object, but is array"},
        {"no gate address", [](json& d) { d["gate_ip"] = ""; },
         "게이트 접속 정보가 준비되지 않음 (socket_=set, gateIp='', gatePort="},
    };
    for (const auto& c : cases) {
        log.clear();
        json data = loginData();
        data["cookie"] = "SECRET-COOKIE";
        c.edit(data);
        login(data);
        EXPECT_TRUE(waitFor([&] { return log.contains(c.logText); }, 5s)) << c.name << "\n" << log.text();
        EXPECT_FALSE(log.contains("SECRET")) << c.name;
    }
    post(MsgAction::ConnectGWServer);
    post(MsgAction::ConnectGWServer, std::make_shared<json>());
    post(MsgAction::ConnectGWServer, std::make_shared<std::string>("{}"));
    EXPECT_TRUE(
        waitFor([&] { return log.count("JsonPayload 없음") == 2 && log.contains("JsonPayload 비어있음"); }, 5s));

    // "passwd" may be left out, and a fraction is cut off. The bad ones
    // connected nowhere: a connect of theirs would have been accepted ahead
    // of this one, or logged its failure.
    json data = loginData();
    data.erase("passwd");
    data["gate_port"] = gateway_.port() + 0.75;
    login(data);
    EXPECT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 1, 5s));
    EXPECT_EQ(gateway_.connectionCount(), 1u);
    EXPECT_EQ(log.count("gateway 연결"), 1u) << log.text();
}

// A 32-bit field takes the unsigned half too (read as before: 4294967295
// is -1), and the fields the link only keeps refuse no value at all: the
// login goes ahead, each value it could not keep named on a line.
TEST_F(GatewayLinkTest, KeptFieldsAndThe32BitRangeNeverRefuseALogin) {
    LogCapture log;
    json data = loginData();
    data["broadno"] = 4294967295LL;
    data["center_port"] = 4295005107LL;
    data["cli_type"] = 1e12;
    data["update_info"] = true;
    data["center_ip"] = 7;
    data["passwd"] = nullptr;
    login(data);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 1, 5s)) << log.text();
    EXPECT_EQ(info_->broadNo.load(), -1);
    EXPECT_FALSE(log.contains("JSON 파싱 실패")) << log.text();
    const std::string ignored = "로그인 데이터 값 무시 (사용하지 않는 필드): key ";
    for (const char* why :
         {"'center_ip': type must be string, but is number",
          "'center_port': number out of range -2147483648..4294967295: 4295005107",
          "'cli_type': number out of range -2147483648..4294967295: 1000000000000.0",
          "'passwd': type must be string, but is null", "'update_info': type must be number, but is boolean"})
        EXPECT_EQ(log.count(ignored + why), 1u) << why << "\n" << log.text();
    EXPECT_EQ(log.count(ignored), 5u);

    // Every value 32 bits carry, in every kept field: nothing to name.
    log.clear();
    data = loginData();
    data["center_port"] = 65536;
    data["cli_type"] = 2147483648LL;
    data["update_info"] = -2147483648LL;
    login(data);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 2, 5s)) << log.text();
    EXPECT_FALSE(log.contains("값 무시")) << log.text();
}

TEST_F(GatewayLinkTest, SecretsNeverReachTheLog) {
    LogCapture log;
    json data = loginData();
    data["cookie"] = "SECRET-COOKIE";
    data["fanticket"] = "SECRET-FAN";
    data["passwd"] = "SECRET-PW";
    data["JOINLOG"] = "SECRET-JOIN";
    login(data);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 1, 5s));
    const std::string text = gateway_.receivedService(GW_SVC_LOGIN)[0].body;
    EXPECT_NE(text.find("SECRET-COOKIE"), std::string::npos);
    // The login result leads to the ticket request, carrying the fan ticket.
    gateway_.send(0, GW_SVC_LOGIN, std::string(111, '\0'));
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_CERT_TICKETX, 1, 5s));
    gateway_.close(0);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 2, 5s));
    EXPECT_FALSE(log.contains("SECRET")) << log.text();
}

TEST_F(GatewayLinkTest, OverlongLoginTextIsRefused) {
    LogCapture log;
    clock_.install();
    json data = loginData();
    data["cookie"] = std::string(4100, 'c');
    login(data);
    ASSERT_TRUE(waitFor([&] { return log.contains("로그인 문자열이 너무 김: "); }, 5s));
    // A keep-alive beat goes out behind anything the login wrote.
    ASSERT_TRUE(waitFor(
        [&] { return clock_.advance(timings_.keepAliveInterval) && gateway_.countService(GW_SVC_KEEPALIVE) > 0; }, 5s));
    EXPECT_EQ(gateway_.countService(GW_SVC_LOGIN), 0u);
    EXPECT_EQ(gateway_.countService(GW_SVC_AUTH), 0u);
}

TEST_F(GatewayLinkTest, UnhandledActionsAndTargets) {
    LogCapture log;
    post(MsgAction::Stop);
    handler_->post(Message(MsgTarget::CenterSocketHandler, MsgAction::Start));
    EXPECT_TRUE(waitFor([&] { return log.contains("처리되지않은 onMessage : action=Stop"); }, 5s));
    EXPECT_TRUE(waitFor([&] { return log.contains("잘못된 타겟"); }, 5s));
}

TEST(GatewayLogin, LoginTextAndRecords) {
    GatewayInfo info;
    info.guid = "guid";
    struct Case {
        const char* name;
        std::string cookie, bj, addInfo, joinLog;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"cookie", "c", "b", "", "j",
         "cookie\x11"
         "c\x12"
         "bj\x11"
         "b\x12"
         "j"},
        {"cookie and addinfo", "ck", "bj1", "a=1", "jl",
         "cookie\x11"
         "ck\x12"
         "bj\x11"
         "bj1\x12"
         "a=1jl"},
        {"addinfo alone", "", "b", "add", "j", "add"},
        {"nothing", "", "b", "", "j", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        info.cookie = c.cookie;
        info.bjId = c.bj;
        info.addInfo = c.addInfo;
        info.joinLog = c.joinLog;
        EXPECT_EQ(GatewayLogin::makeLoginText(info), c.text) << c.name;
        const auto body = GatewayLogin::makeLoginBody(info);
        ASSERT_TRUE(body) << c.name;
        ASSERT_EQ(body->size(), 41 + c.text.size()) << c.name;
        const std::string bytes(body->begin(), body->end());
        EXPECT_EQ(bytetext::readI32(bytes, 37), static_cast<int32_t>(c.text.size())) << c.name;
        EXPECT_EQ(bytes.substr(41), c.text) << c.name;
    }

    // The text has room for 4,054 bytes.
    info.cookie.clear();
    info.addInfo = std::string(4054, 'a');
    EXPECT_TRUE(GatewayLogin::makeLoginBody(info));
    info.addInfo += 'a';
    EXPECT_FALSE(GatewayLogin::makeLoginBody(info));

    // The auth record hashes the guid record (1, 45, guid).
    int result = 0;
    const auto auth = GatewayLogin::makeAuthBody("guid", result);
    ASSERT_TRUE(auth);
    EXPECT_EQ(result, 128);
    EXPECT_EQ(auth->size(), 136u);
}
