// The center link against a fake center on loopback, driven by messages as
// its session drives it; the recording manager stands in for the
// BroadManager and sees everything the link sends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/StuckTcpListener.h"
#include "socket/BaseSocket.h"
#include "telemetry/CollectorLog.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CenterLinkHarness;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::lengthPrefixed;
using testsupport::waitFor;

// Collector record fields as the decoded record text holds them.
std::string recordField(const std::string& key, const std::string& value) { return key + "\x06=\x06" + value; }

// Drives one link over loopback connections, with a fake center and a fake collector. The tests
// post messages, wait for packets, orders or log lines, and drain the link before checking that
// nothing more was sent. The link is declared after the servers and the log capture, so it is
// destroyed before them.
class CenterLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedDomain_ = DefaultConfig::values.collectorProductionDomain;
        // DefaultConfig::values is shared by the whole process, so the old domain is kept for
        // TearDown; reports of lost connections go to the fake collector meanwhile.
        DefaultConfig::values.collectorProductionDomain = collector.baseUrl();
        link.info->bjId = std::make_shared<const std::string>("bj01");
    }
    void TearDown() override {
        // Collector requests run on detached threads: let them end first.
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        // Restored after the wait for pending requests. That wait also has to come before the
        // fixture's members, the fake collector among them, are destroyed.
        DefaultConfig::values.collectorProductionDomain = savedDomain_;
    }

    // The alive check's expected payload: the address of the center that failed, with the same
    // error value in errorCode and optValue.
    static json aliveOrder(uint16_t port, int error) {
        return json{
            {"centerIp", "127.0.0.1"}, {"centerPort", port}, {"errorCode", error}, {"optValue", error}, {"sockKey", 0}};
    }
    testsupport::LogCapture logs;
    fakes::FakeHttpServer collector;
    FakeCenterServer center;
    CenterLinkHarness link;

private:
    std::string savedDomain_;
};

TEST_F(CenterLinkTest, ConnectSendsConnectWithThePlayersLoginData) {
    link.post(MsgAction::Start);
    // The second init arrives on a connected link, which closes that
    // connection and connects anew.
    for (bool withPassword : {true, false}) {
        SCOPED_TRACE(withPassword ? "with PASSWORD" : "without PASSWORD");
        FakeCenterServer server;
        json init = CenterLinkHarness::initData(server.port());
        // PASSWORD is optional: an init without it connects just the same.
        if (!withPassword) init.erase("PASSWORD");
        init["QUALITY"] = 4;
        // The buffer value differs between the passes, so one left over from the first cannot
        // satisfy the second.
        init["SSBUF"] = withPassword ? 9 : 8;
        link.postJson(MsgAction::ConnectCenterServer, init);
        ASSERT_TRUE(server.waitForService(2, 1, 5s));

        // CONNECT, byte for byte: service 2, no error, empty, check word 2.
        EXPECT_EQ(server.receivedBytes(0), encodeCenterPacket(2));
        EXPECT_EQ(server.receivedBytes(0), le32(2) + le32(0) + le32(0) + le32(0) + le32(2));
        EXPECT_EQ(link.info->qualitySwitch.current(), 4);
        EXPECT_EQ(link.info->qualitySwitch.requested(), 4);
        EXPECT_EQ(link.info->ssBuf.load(), withPassword ? 9 : 8);
        EXPECT_TRUE(logs.contains("center 연결 성공 (127.0.0.1:" + std::to_string(server.port()) + ")"));
        EXPECT_TRUE(logs.contains("CCP_SVC_CONNECT 패킷 전송 완료"));
        if (withPassword) {
            // This leaves the link connected to the fixture's center, so the second pass starts on
            // a connected link too.
            link.postJson(MsgAction::ConnectCenterServer, CenterLinkHarness::initData(center.port()));
            ASSERT_TRUE(center.waitForService(2, 1, 5s));
            EXPECT_TRUE(server.waitForPeerClosed(0, 5s));
            // That close was the link's own: nothing to report once the
            // closed socket's last completions have been handled.
            link.drain();
            link.drain();
            EXPECT_TRUE(link.sentTo(MsgTarget::AliveChkSocketHandler).empty());
        }
    }
}

TEST_F(CenterLinkTest, InitsTheLinkCannotUseAreLoggedByKeyAndNotConnected) {
    struct Case {
        const char* name;
        MessagePayload payload;
        std::string line;
    };
    // Each case built here starts from a usable init and spoils one thing, so the logged line can
    // be traced to that edit alone.
    auto init = [&](const std::function<void(json&)>& edit) {
        json j = CenterLinkHarness::initData(center.port());
        edit(j);
        return std::make_shared<json>(j);
    };
    // The refusals come from different stages: a missing key, a wrong type, a number beyond its
    // field, an address that parses but is empty, and payloads that aren't a JSON object. With a
    // center on port 50000, 65536 + 50000 = 115536 has 50000 in its low sixteen bits, so a wrapped
    // CPORT would reach the live center and show up in the connection count below.
    const std::vector<Case> cases{
        {"no TICKET", init([](json& j) { j.erase("TICKET"); }), "connectServer JSON 파싱 실패: key 'TICKET' not found"},
        // The player link does not ask for these.
        {"no BJID", init([](json& j) { j.erase("BJID"); }), "connectServer JSON 파싱 실패: key 'BJID' not found"},
        {"no SPROTOCOL", init([](json& j) { j.erase("SPROTOCOL"); }),
         "connectServer JSON 파싱 실패: key 'SPROTOCOL' not found"},
        {"CPORT a text", init([](json& j) { j["CPORT"] = "80"; }),
         "connectServer JSON 파싱 실패: key 'CPORT': type must be number, but is string"},
        // Numbers that do not fit their field: refused, never wrapped onto
        // the port or the number their low bits name.
        {"CPORT 2^32 + port", init([&](json& j) { j["CPORT"] = (uint64_t{1} << 32) + center.port(); }),
         "connectServer JSON 파싱 실패: key 'CPORT': number out of range 0..65535: " +
             std::to_string((uint64_t{1} << 32) + center.port())},
        {"CPORT 65536 + port", init([&](json& j) { j["CPORT"] = 65536 + center.port(); }),
         "connectServer JSON 파싱 실패: key 'CPORT': number out of range 0..65535: " +
             std::to_string(65536 + center.port())},
        {"BNO -2^32 - 1", init([](json& j) { j["BNO"] = -(int64_t{1} << 32) - 1; }),
         "connectServer JSON 파싱 실패: key 'BNO': number out of range -2147483648..4294967295: -4294967297"},
        {"SSBUF 1e10", init([](json& j) { j["SSBUF"] = 1e10; }),
         "connectServer JSON 파싱 실패: key 'SSBUF': number out of range"},
        {"empty CIP", init([](json& j) { j["CIP"] = ""; }),
         "센터 접속 정보가 준비되지 않음 (socket_=set, centerIp='', centerPort=" + std::to_string(center.port()) + ")"},
        {"array", std::make_shared<json>(json::array({1})),
         "connectServer JSON 파싱 실패: type must be object, but is array"},
        {"null", std::make_shared<json>(nullptr), "JsonPayload 비어있음"},
        {"text", std::make_shared<std::string>("{}"), "connectServer JsonPayload 없음"},
    };
    link.post(MsgAction::Start);
    for (const auto& c : cases) {
        logs.clear();
        link.post(MsgAction::ConnectCenterServer, c.payload);
        link.drain();
        EXPECT_EQ(logs.count(c.line), 1u) << c.name << "\n" << logs.text();
    }
    // None of them connected: a connect of theirs would have been accepted
    // ahead of a good init's.
    link.postJson(MsgAction::ConnectCenterServer, CenterLinkHarness::initData(center.port()));
    ASSERT_TRUE(center.waitForService(2, 1, 5s));
    EXPECT_EQ(center.connectionCount(), 1u);
}

// The init fields nobody reads refuse no value: the link connects, and each
// value it could not keep is named on a line. A used 32-bit field takes the
// unsigned half of its range.
TEST_F(CenterLinkTest, KeptInitFieldsRefuseNoValue) {
    // What the connection needs stays valid; the edits below touch fields whose value the link
    // doesn't use, and SSBUF.
    json init = CenterLinkHarness::initData(center.port());
    init["APPDATA"] = 3;
    init["GUID"] = nullptr;
    init["PARENTBNO"] = 1e12;
    init["SCRAPBJ"] = 1;
    init["SETBPS"] = 4294967295LL;
    init["SIP"] = "1";
    init["SPORT"] = uint64_t{1} << 32;
    // The key itself is required, as the refusals in the test above show, but a value of the wrong
    // type is merely logged.
    init["SPROTOCOL"] = false;
    init["TICKETLEN"] = json::array();
    init["SSBUF"] = 4294967295LL;
    link.post(MsgAction::Start);
    link.postJson(MsgAction::ConnectCenterServer, init);
    ASSERT_TRUE(center.waitForService(2, 1, 5s)) << logs.text();
    // 4294967295 is 0xFFFFFFFF, which a signed 32-bit field holds as -1.
    EXPECT_EQ(link.info->ssBuf.load(), -1);
    const std::string ignored = "connectServer 값 무시 (사용하지 않는 필드): key ";
    for (const char* why :
         {"'APPDATA': type must be string, but is number", "'GUID': type must be string, but is null",
          "'PARENTBNO': number out of range -2147483648..4294967295: 1000000000000.0",
          "'SCRAPBJ': type must be boolean, but is number", "'SIP': type must be number, but is string",
          "'SPORT': number out of range -2147483648..4294967295: 4294967296",
          "'SPROTOCOL': type must be number, but is boolean", "'TICKETLEN': type must be number, but is array"})
        EXPECT_EQ(logs.count(ignored + why), 1u) << why << "\n" << logs.text();
    // Ten fields were edited and eight are named: SETBPS and SSBUF are within the accepted range,
    // whose upper end is 4294967295.
    EXPECT_EQ(logs.count(ignored), 8u);
    EXPECT_FALSE(logs.contains("connectServer JSON 파싱 실패"));
}

TEST_F(CenterLinkTest, LostConnectionIsReportedOnceToTheCollectorAndTheAliveCheck) {
    // Each pass has its own log, center, collector and link, so the exact counts below start from
    // zero.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        testsupport::LogCapture caseLogs;
        FakeCenterServer server;
        fakes::FakeHttpServer caseCollector;
        DefaultConfig::values.collectorProductionDomain = caseCollector.baseUrl();
        CenterLinkHarness caseLink;
        caseLink.info->bjId = std::make_shared<const std::string>("bj01");
        ASSERT_TRUE(caseLink.connectTo(server));

        server.close(0, reset);
        ASSERT_TRUE(caseLink.waitForSentTo(MsgTarget::AliveChkSocketHandler, 1, 5s));
        // An orderly close ends the read with eof, a reset with connection_reset. The value
        // travels in the order, the message in the collector's record and the log.
        const boost::system::error_code expected = reset
                                                       ? boost::system::error_code(boost::asio::error::connection_reset)
                                                       : boost::system::error_code(boost::asio::error::eof);
        ASSERT_TRUE(caseCollector.waitForRequests(1, 10s));
        // Reported once means that no second report may follow, so the link and the detached
        // collector requests are let finish before anything is counted.
        caseLink.drain();
        ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));

        const auto orders = caseLink.sentTo(MsgTarget::AliveChkSocketHandler);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0].action, MsgAction::ConnectAliveServer);
        EXPECT_EQ(orders[0].broadNo, 1234);
        EXPECT_EQ(orders[0].quality, 0);
        EXPECT_EQ(*std::get<std::shared_ptr<json>>(orders[0].payload), aliveOrder(server.port(), expected.value()));
        ASSERT_EQ(caseCollector.requestCount(), 1u);
        const auto query = fakes::FakeHttpServer::parseQuery(caseCollector.requests()[0].target);
        // The record travels percent-encoded in the query parameter a; recordField rebuilds the
        // separators between key and value as they stand after decoding.
        const std::string record = fakes::FakeHttpServer::percentDecode(query.at("a"));
        for (const auto& f : {recordField("bj", "bj01"), recordField("bno", "1234"), recordField("pbno", "1234"),
                              recordField("c_num", "15"), recordField("close_server", "1"),
                              recordField("add_info", expected.message())})
            EXPECT_NE(record.find(f), std::string::npos) << f << " in " << record;
        EXPECT_TRUE(
            caseLogs.contains("AliveCheck 호출: centerIp=127.0.0.1, centerPort=" + std::to_string(server.port()) +
                              ", errorCode=" + std::to_string(expected.value()) + ", errorMsg=" + expected.message()));
        EXPECT_TRUE(caseLogs.contains("Center 연결 끊김: " + expected.message()));
        // This pass's collector is destroyed at the end of the loop body, before the wait in
        // TearDown.
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
    }
}

TEST_F(CenterLinkTest, ConnectThatFailsOrdersTheAliveCheck) {
    // Refused at once, or never answered until the socket layer's time-out
    // ends it (as operation aborted, which this link did not cause).
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "never accepted" : "refused");
        testsupport::LogCapture caseLogs;
        fakes::FakeHttpServer caseCollector;
        DefaultConfig::values.collectorProductionDomain = caseCollector.baseUrl();
        // A connect to this listener neither succeeds nor fails while its accept queue is full,
        // which leaves the end of the attempt to the time-out.
        testsupport::StuckTcpListener listener;
        FakeCenterServer refusing;
        // The server has taken a port and then gives up listening, so a connect to that port is
        // refused.
        refusing.stopListening();
        if (stuck && !listener.stuck()) GTEST_SKIP() << "the accept queue could not be filled here";
        const uint16_t port = stuck ? listener.port() : refusing.port();
        // The time-out has to be reported as timed_out, although the connect itself completes with
        // operation aborted. Passed on as it is, that code would hide from the alive check why the
        // connect failed.
        const boost::system::error_code expected =
            stuck ? boost::system::error_code(boost::asio::error::timed_out)
                  : boost::system::error_code(boost::asio::error::connection_refused);

        CenterLinkHarness caseLink;
        // Installed before the connect starts, so that its time-out is armed on the test clock and
        // needn't be waited out in real time.
        caseLink.clock.install();
        caseLink.post(MsgAction::Start);
        caseLink.postJson(MsgAction::ConnectCenterServer, CenterLinkHarness::initData(port));
        // The connect's time-out passes on the test clock.
        ASSERT_TRUE(waitFor(
            [&] { return caseLink.clock.advance(100ms) && !caseLink.sentTo(MsgTarget::AliveChkSocketHandler).empty(); },
            10s));
        ASSERT_TRUE(caseCollector.waitForRequests(1, 10s));
        // Another 10 seconds let a timer left behind by the finished attempt fire; a second order
        // would then break the counts below.
        ASSERT_TRUE(caseLink.clock.advance(10s));
        caseLink.drain();
        ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));

        const auto orders = caseLink.sentTo(MsgTarget::AliveChkSocketHandler);
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(*std::get<std::shared_ptr<json>>(orders[0].payload), aliveOrder(port, expected.value()));
        EXPECT_EQ(caseCollector.requestCount(), 1u);
        EXPECT_TRUE(
            caseLogs.contains("center 연결 실패 (127.0.0.1:" + std::to_string(port) + "): " + expected.message()));
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
    }
}

// A link that never connected has nothing to lose: the player leaving (its
// quit order written on a socket that never connected, or on none) reports
// nothing to the collector and orders no alive check.
TEST_F(CenterLinkTest, ALinkThatNeverConnectedReportsNoLoss) {
    struct Case {
        const char* name;
        bool joined;  // the player's init came, without a center address
    };
    // The first link has only been started. The second got an init that parses but names no
    // address, so its socket exists without having connected.
    for (const Case c : {Case{"never joined", false}, Case{"joined without an address", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture caseLogs;
        CenterLinkHarness caseLink;
        caseLink.post(MsgAction::Start);
        if (c.joined) {
            json init = CenterLinkHarness::initData(center.port());
            init["CIP"] = "";
            caseLink.postJson(MsgAction::ConnectCenterServer, init);
        }
        // The quit order finds no connection to go out on, which must not be taken for a lost
        // center.
        caseLink.post(MsgAction::SendQuitChannel);
        // A write error comes back at once and is handled on the link.
        caseLink.drain();
        // A drain covers work already queued, and handling a write's completion can queue more, so
        // one isn't relied on.
        caseLink.drain();
        caseLink.drain();
        EXPECT_TRUE(caseLink.sentTo(MsgTarget::AliveChkSocketHandler).empty());
        EXPECT_FALSE(caseLogs.contains("AliveCheck 호출")) << caseLogs.text();
        EXPECT_FALSE(caseLogs.contains("Center 연결 끊김")) << caseLogs.text();
        EXPECT_EQ(caseLogs.contains("센터 접속 정보가 준비되지 않음 (socket_=set, centerIp=''"), c.joined);
    }
    // These passes leave the collector domain as SetUp set it, so a report would have been counted
    // here.
    EXPECT_EQ(collector.requestCount(), 0u);
    EXPECT_EQ(center.connectionCount(), 0u);
}

TEST_F(CenterLinkTest, DelayedReconnectGoesToTheNewCenterAndALaterOrderSupersedes) {
    FakeCenterServer superseded, target;
    link.clock.install();
    ASSERT_TRUE(link.connectTo(center));

    link.postJson(MsgAction::DelayedReConnectServer,
                  {{"centerIp", "127.0.0.1"}, {"centerPort", superseded.port()}, {"rejoinDelay", 3000}});
    // The later order has the shorter delay. If it failed to cancel the first, both would fire
    // within the time advanced below.
    link.postJson(MsgAction::DelayedReConnectServer,
                  {{"centerIp", "127.0.0.1"}, {"centerPort", target.port()}, {"rejoinDelay", 150}});
    // Both orders must have been taken before the clock moves, or their delays would start late.
    link.drain();
    const std::string a = "127.0.0.1:" + std::to_string(center.port());
    const std::string t = "127.0.0.1:" + std::to_string(target.port());
    ASSERT_TRUE(link.clock.advance(149ms));
    EXPECT_FALSE(logs.contains("Center 재연결 시도 (")) << "the delay is waited out in full";
    ASSERT_TRUE(link.clock.advance(1ms));
    ASSERT_TRUE(target.waitForService(2, 1, 5s));
    EXPECT_TRUE(center.waitForPeerClosed(0, 5s));

    // Past the superseded order's delay: it connects nowhere.
    ASSERT_TRUE(link.clock.advance(3s));
    // 150 ms + 3000 ms = 3150 ms have passed, beyond the 3000 ms of the superseded order, so a
    // surviving timer would have fired.
    link.drain();
    EXPECT_EQ(logs.count("Center 재연결 시도 ("), 1u) << logs.text();
    EXPECT_EQ(superseded.connectionCount(), 0u);
    EXPECT_EQ(target.connectionCount(), 1u);
    // Closing the old connection is this link's own doing: nothing to report.
    EXPECT_TRUE(link.sentTo(MsgTarget::AliveChkSocketHandler).empty());
    // The superseded order was taken and logged with its own address and delay; it lost to the
    // later one afterwards.
    EXPECT_TRUE(logs.contains("Gateway 재할당: " + a + " → 127.0.0.1:" + std::to_string(superseded.port()) +
                              " (재연결 대기: 3000ms)"));
    EXPECT_TRUE(logs.contains("Center 재연결 시도 (" + t + ")"));

    // The new connection is the link's: packets flow both ways on it.
    link.post(MsgAction::SendQuitChannel);
    ASSERT_TRUE(target.waitForService(24, 1, 5s));
    target.send(0, 150, lengthPrefixed("new"));
    ASSERT_TRUE(waitFor([&] { return !link.playerTexts().empty(); }, 5s));
    EXPECT_EQ(link.playerTexts().back(), R"({"DATA":"new","RESULT":0,"SVC":150})");
}

// The alive check is ordered once per connection that is lost, not once per link. A new connect
// must re-arm it, or the second loss would go unreported.
TEST_F(CenterLinkTest, EveryConnectResultCanOrderTheAliveCheckOnce) {
    ASSERT_TRUE(link.connectTo(center));
    center.close(0);
    ASSERT_TRUE(link.waitForSentTo(MsgTarget::AliveChkSocketHandler, 1, 5s));

    // Told to reconnect (as after the gateway's reallocation): a new result.
    link.post(MsgAction::ReConnectServer);
    // ReConnectServer names no address: the link goes back to the center it had, where this is the
    // second CONNECT.
    ASSERT_TRUE(center.waitForService(2, 2, 5s));
    center.close(1, true);
    ASSERT_TRUE(link.waitForSentTo(MsgTarget::AliveChkSocketHandler, 2, 5s));
    ASSERT_TRUE(collector.waitForRequests(2, 10s));
    link.drain();
    ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
    EXPECT_EQ(link.sentTo(MsgTarget::AliveChkSocketHandler).size(), 2u);
    EXPECT_EQ(collector.requestCount(), 2u);
}

// Counterpart to the time-out case: a connect the link gives up itself ends without an order, a
// collector report or a failure line, while one ended by the socket layer's time-out is reported.
TEST_F(CenterLinkTest, ConnectCancelledByTheLinkItselfOrdersNothing) {
    testsupport::StuckTcpListener listener;
    if (!listener.stuck()) GTEST_SKIP() << "the accept queue could not be filled here";
    link.clock.install();
    link.post(MsgAction::Start);
    link.postJson(MsgAction::ConnectCenterServer, CenterLinkHarness::initData(listener.port()));
    link.drain();
    // Sent elsewhere before the connect could end.
    link.postJson(MsgAction::DelayedReConnectServer,
                  {{"centerIp", "127.0.0.1"}, {"centerPort", center.port()}, {"rejoinDelay", 0}});
    // Each poll moves the test clock by 10 ms, so a reconnect that goes through a timer can run
    // even with a delay of 0.
    ASSERT_TRUE(waitFor([&] { return link.clock.advance(10ms) && center.countService(2) >= 1; }, 5s));
    // Past the socket layer's connect time-out of the cancelled attempt.
    ASSERT_TRUE(link.clock.advance(BaseSocket::kConnectTimeout + 1s));
    link.drain();
    ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
    EXPECT_TRUE(link.sentTo(MsgTarget::AliveChkSocketHandler).empty());
    EXPECT_FALSE(logs.contains("center 연결 실패"));
    EXPECT_EQ(collector.requestCount(), 0u);
}

TEST_F(CenterLinkTest, PlayerServicesPassThroughBothWays) {
    ASSERT_TRUE(link.connectTo(center));
    // Player to center: the DATA as compact JSON, length first.
    link.postJson(MsgAction::HandleSendCenter, {{"SVC", 150}, {"RESULT", 0}, {"DATA", {{"b", 1}, {"a", "x"}}}});
    // Four messages that must write nothing: no DATA, no SVC, an array, and a payload that isn't
    // JSON. The valid 152 after them marks the end: packets on one connection arrive in order, so
    // once it is there the others have been handled.
    link.postJson(MsgAction::HandleSendCenter, {{"SVC", 151}});  // no DATA: nothing
    link.postJson(MsgAction::HandleSendCenter, {{"DATA", 1}});   // no SVC
    link.postJson(MsgAction::HandleSendCenter, json::array({1, 2}));
    link.post(MsgAction::HandleSendCenter, true);
    link.postJson(MsgAction::HandleSendCenter, {{"SVC", 152}, {"DATA", "t"}});
    ASSERT_TRUE(center.waitForService(152, 1, 5s));
    const std::string text = R"({"a":"x","b":1})";
    // The text is 15 characters with its keys sorted, so the body is 4 + 15 = 19 bytes and the
    // check word 150 ^ 19 = 133. Comparing the whole byte stream would also expose an extra packet
    // between CONNECT, 150 and 152.
    EXPECT_EQ(center.receivedBytes(0), encodeCenterPacket(2) + le32(150) + le32(0) + le32(4 + 15) + le32(0) +
                                           le32(150 ^ 19) + le32(15) + text +
                                           encodeCenterPacket(152, lengthPrefixed(R"("t")")));
    EXPECT_EQ(center.countService(151), 0u);
    EXPECT_TRUE(logs.contains("handleSendCenter JSON 파싱 실패: key 'SVC' not found"));
    EXPECT_TRUE(logs.contains("파싱된 데이터가 객체가 아님: [1,2]"));
    EXPECT_TRUE(logs.contains("handleSendCenter JsonPayload 없음"));

    // Center to player.
    center.send(0, 150, le32(5) + "hello");
    ASSERT_TRUE(waitFor([&] { return !link.playerTexts().empty(); }, 5s));
    const auto m = link.sentTo(MsgTarget::WebClientSocketHandler).at(0);
    EXPECT_EQ(m.action, MsgAction::SendTextToWeb);
    EXPECT_EQ(m.broadNo, 1234);
    EXPECT_EQ(m.quality, 0);
    EXPECT_EQ(*std::get<std::shared_ptr<std::string>>(m.payload), R"({"DATA":"hello","RESULT":0,"SVC":150})");
}

TEST_F(CenterLinkTest, RequestsTheLinkWrites) {
    // Nothing to ask for yet: neither the start data nor the login data has
    // a broadcast number.
    link.postJson(MsgAction::SendGetChInfoEx, {{"BNO", 0}});
    link.drain();
    // A request without a broadcast number is refused with one line and isn't kept for later: the
    // two 80s expected below both come from requests posted after the connect.
    EXPECT_EQ(logs.count("센터 소켓 미준비 또는 broadNo 없음"), 1u);

    ASSERT_TRUE(link.connectTo(center));
    // Differs from the 99 in the message below, so the body on the wire tells which of the two was
    // used.
    link.info->broadNo = 5555;
    link.postJson(MsgAction::SendGetChInfoEx, {{"BNO", 99}});  // the body carries BroadInfo's number
    // BNO may be absent, but if present it must be a number: the array and the text "7" below are
    // format errors, and a payload that isn't JSON counts as none.
    link.postJson(MsgAction::SendGetChInfoEx, json::object());
    link.postJson(MsgAction::SendGetChInfoEx, json::array({1}));
    link.postJson(MsgAction::SendGetChInfoEx, {{"BNO", "7"}});
    link.post(MsgAction::SendGetChInfoEx, std::make_shared<std::string>("x"));
    link.post(MsgAction::SendQuitChannel);
    // WritePacket sends the given service and bytes as they are. An empty body is allowed, while
    // service 0 and a payload of another type are refused with the same line.
    link.post(MsgAction::WritePacket, std::make_shared<writePacketPayload>(writePacketPayload{108, {1, 2, 3}}));
    link.post(MsgAction::WritePacket, std::make_shared<writePacketPayload>(writePacketPayload{109, {}}));
    link.post(MsgAction::WritePacket, std::make_shared<writePacketPayload>(writePacketPayload{0, {1}}));
    link.post(MsgAction::WritePacket, 5);
    link.post(MsgAction::NewParent, std::make_shared<json>(json::array({1})), 2);
    link.post(MsgAction::NewParent, std::make_shared<json>(json{{"allocType", "x"}}), 2);
    link.post(MsgAction::CheckQuality, true, 3);
    // Posted straight to the handler with another handler's target. It must be refused for the
    // target alone, since its action is one the link would carry out.
    link.handler->post(Message(MsgTarget::GatewaySocketHandler, MsgAction::SendQuitChannel, 1234, -1));
    link.post(MsgAction::Stop);  // not an order the link takes: it goes on
    // This second QUITCH shows that Stop left the link working, and it marks the end of what has
    // to be written.
    link.post(MsgAction::SendQuitChannel);
    ASSERT_TRUE(center.waitForService(24, 2, 5s));

    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto& p : center.received(0)) got.emplace_back(p.svc, p.body);
    // CONNECT, the two accepted channel requests, QUITCH, services 108 and 109, and the last
    // QUITCH. The messages refused above leave log lines, counted below, and no packets.
    const std::vector<std::pair<uint32_t, std::string>> expected{
        {2, ""}, {80, le32(5555)}, {80, le32(5555)}, {24, ""}, {108, "\x01\x02\x03"}, {109, ""}, {24, ""}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(logs.count("GetChInfo payload 형식 오류"), 2u);
    EXPECT_EQ(logs.count("GetChInfo payload 없음"), 1u);
    EXPECT_EQ(logs.count("writePayload 없음"), 2u);
    EXPECT_EQ(logs.count("NewParent payload 형식 오류"), 2u);
    EXPECT_EQ(logs.count("CheckQuality 수신 quality: 3"), 1u);
    EXPECT_EQ(logs.count("잘못된 타겟"), 1u);
    EXPECT_EQ(logs.count("처리되지않은 onMessage : action=Stop"), 1u);
    EXPECT_EQ(logs.count("CCP_SVC_QUITCH(24) 패킷 전송"), 2u);
}

}  // namespace
