// These tests bind the alive-check server's fixed port 6000 on 127.0.0.1;
// tests/CMakeLists.txt gives them a resource lock so ctest runs them one at
// a time.
#include "server/AliveChkSocketHandler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeAliveChkServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"

using namespace std::chrono_literals;
using testsupport::FakeAliveChkServer;
using testsupport::le32;
using testsupport::waitFor;

namespace {

constexpr int32_t kBroadNo = 4242;

// Puts the handler between a fake alive-check server and a manager that records the messages sent
// to it. Orders go in through post(), and their outcome shows in the recorded messages, in the log
// and in the state of the connection on the server. The handler works asynchronously, so tests
// wait with a bound before they look.
class AliveChkSocketHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This setting is shared by the whole process, so TearDown puts the old value back.
        DefaultConfig::values.aliveCheckDomain = "127.0.0.1";
        try {
            // Built here and not as a plain member, so that a failure to start is reported as a
            // test failure with its reason, and a test can drop the server later.
            server_.emplace();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        auto session = std::make_shared<SessionInfo>();
        // These values come back in the request to the gateway: 777 as Upband, 3 as DevType and
        // bj_test as BjId.
        session->uploadSpeed = 777;
        info_->sessionInfo = session;
        info_->broadNo = kBroadNo;
        info_->devType = 3;
        std::atomic_store(&info_->bjId, std::make_shared<const std::string>("bj_test"));
        handler_ = std::make_shared<AliveChkSocketHandler>(io_.ioc(), manager_);
        handler_->setInfo(info_);
        handler_->post(Message(MsgTarget::AliveChkSocketHandler, MsgAction::Start));
    }
    // This also runs after a failed SetUp, when handler_ may still be null.
    void TearDown() override {
        handler_.reset();
        DefaultConfig::values.aliveCheckDomain = savedDomain_;
    }

    static MessagePayload order(const nlohmann::json& j) { return std::make_shared<nlohmann::json>(j); }
    // The broad number and quality are left at -1. Outgoing messages still carry kBroadNo, which
    // the handler has from info_.
    void post(MsgAction action, MessagePayload payload = {}) {
        handler_->post(Message(MsgTarget::AliveChkSocketHandler, action, -1, -1, std::move(payload)));
    }
    // An optional value that is not given is left out of the JSON altogether, which lets a test
    // reach the handler's defaults: -999 for errorCode and 0 for optValue in the log.
    void orderCheck(const std::string& ip, int port, std::optional<int> optValue = std::nullopt,
                    std::optional<int> errorCode = std::nullopt) {
        nlohmann::json j{{"centerIp", ip}, {"centerPort", port}, {"sockKey", 9}};
        if (optValue) j["optValue"] = *optValue;
        if (errorCode) j["errorCode"] = *errorCode;
        post(MsgAction::ConnectAliveServer, order(j));
    }

    // Returns a copy in recorded order, so back() is the latest message so far.
    std::vector<Message> to(MsgTarget target) const {
        std::vector<Message> out;
        for (const auto& m : manager_->messages())
            if (m.target == target) out.push_back(m);
        return out;
    }
    // The player messages so far, as text.
    std::vector<std::string> playerTexts() const {
        std::vector<std::string> out;
        // Each call checks the addressing of all player messages again. A payload of another type
        // becomes a marker text, so the count stays right and the comparison fails visibly.
        for (const auto& m : to(MsgTarget::WebClientSocketHandler)) {
            EXPECT_EQ(m.action, MsgAction::SendTextToWeb);
            EXPECT_EQ(m.broadNo, kBroadNo);
            EXPECT_EQ(m.quality, 0);
            const auto* text = std::get_if<std::shared_ptr<std::string>>(&m.payload);
            out.push_back(text && *text ? **text : "<no text>");
        }
        return out;
    }
    // ERRCODE is 1 when another center was asked for and 0 when not. The text is compared whole,
    // so key order and spacing matter.
    static std::string playerText(int errCode) {
        return R"({"SVC":27,"RESULT":0,"DATA":{"ERRCODE":)" + std::to_string(errCode) + "}}";
    }
    // Waits for the n-th occurrence, so a text that was logged earlier can be waited for again.
    bool waitForLog(const std::string& text, size_t n = 1, std::chrono::milliseconds bound = 5s) {
        return waitFor([&] { return log_.count(text) >= n; }, bound);
    }

    testsupport::LogCapture log_;
    // Initialised when the fixture is constructed, before SetUp changes the setting.
    const std::string savedDomain_ = DefaultConfig::values.aliveCheckDomain;
    std::optional<FakeAliveChkServer> server_;
    // Must be declared before manager_, whose initialiser uses its io_context. Members are
    // destroyed in reverse, so the handler and the manager members are released before it.
    testsupport::IoContextThreads io_;
    // The link's timers, for the tests that install it.
    testsupport::ManualClock clock_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_ =
        std::make_shared<testsupport::MessageRecordingManager>(io_.ioc());
    std::shared_ptr<BroadInfo> info_ = std::make_shared<BroadInfo>();
    std::shared_ptr<AliveChkSocketHandler> handler_;
};

TEST_F(AliveChkSocketHandlerTest, TimedOutCenterAsksTheGatewayForAnotherAndTellsThePlayer) {
    server_->setVerdict(2);
    orderCheck("10.1.2.3", 8080, 61);
    ASSERT_TRUE(manager_->waitForCount(2, 5s)) << log_.text();

    // The exact 56-byte request.
    const std::string expected = le32(1) + le32(0) + le32(40) + le32(41) + std::string("10.1.2.3:8080") +
                                 std::string(24 - 13, '\0') + std::string(16, '\0');
    // The header is four 32-bit values: 1, 0, the body length 40 and the check 1 ^ 0 ^ 40 = 41.
    // The body is the 13-character address padded to 24 bytes and 16 zero bytes, so 16 + 40 = 56.
    ASSERT_EQ(expected.size(), 56u);
    EXPECT_EQ(server_->tcp().received(0), expected);

    // Gateway first, then the player.
    const auto msgs = manager_->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].target, MsgTarget::GatewaySocketHandler);
    EXPECT_EQ(msgs[0].action, MsgAction::SendGwSvcRegOpeningBroadNoti);
    EXPECT_EQ(msgs[0].broadNo, kBroadNo);
    EXPECT_EQ(msgs[0].quality, 0);
    const auto* doc = std::get_if<std::shared_ptr<nlohmann::json>>(&msgs[0].payload);
    ASSERT_TRUE(doc && *doc);
    // The whole object is compared, so a missing or an additional key fails as well.
    EXPECT_EQ(**doc, (nlohmann::json{{"BjId", "bj_test"},
                                     {"BroadNo", kBroadNo},
                                     {"DevType", 3},
                                     {"Upband", 777},
                                     {"CenterIp", "10.1.2.3"},
                                     {"CenterPort", 8080}}));
    EXPECT_EQ(playerTexts(), std::vector<std::string>{playerText(1)});

    // The verdict ends the check: the connection is closed.
    ASSERT_TRUE(server_->tcp().waitForPeerClosed(0, 5s));
    for (const char* line : {"[BN:4242] alive 연결 성공 (127.0.0.1:6000)", "Center 서버 타임아웃",
                             "AliveCheck 결과: iResult=2, centerAddr=10.1.2.3:8080",
                             "서버 에러: center=10.1.2.3:8080 errorCode=-999, optValue=61",
                             "Gateway - center 재할당 요청"})
        EXPECT_TRUE(log_.contains(line)) << line;
    // The handler closes the connection itself after a verdict, and that must not be logged as a
    // lost connection.
    EXPECT_FALSE(log_.contains("AliveCheck 서버 연결 에러"));
}

// Only the second argument of the outcome decides on a reallocation: the
// order's optValue for verdicts 0 and 2, never for 1 or unknown verdicts.
TEST_F(AliveChkSocketHandlerTest, VerdictTableDecidesOnAReallocation) {
    // With verdict 0, optValue 61 leads to a reallocation, while 0 and -999 do not. The errorCode
    // of 5 is the same in those rows and only shows up in the log.
    const struct {
        int32_t iResult;
        std::optional<int> optValue, errorCode;
        bool realloc;
        const char* log;
    } cases[] = {
        {0, 61, 5, true, "서버 에러: center=10.0.0.1:9000 errorCode=5, optValue=61"},
        {0, 0, 5, false, "Center 서버 비정상 (서버 문제)"},
        {0, -999, 5, false, "errorCode=5, optValue=-999"},
        {1, 61, 5, false, "Center 서버 정상이지만 연결 실패 (원인 불명)"},
        {2, 61, std::nullopt, true, "Center 서버 타임아웃"},
        {2, std::nullopt, std::nullopt, false, "errorCode=-999, optValue=0"},
        {7, 61, 5, false, "알 수 없는 iResult: 7"},
    };
    // The manager keeps the messages of earlier rows, so the expected totals are carried along.
    size_t player = 0, gateway = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "iResult " << c.iResult << " optValue " << c.optValue.value_or(0));
        server_->setVerdict(c.iResult);
        // Connections are numbered from 0, so the count before the order is the index of the one
        // it will open.
        const size_t connections = server_->tcp().connectionCount();
        orderCheck("10.0.0.1", 9000, c.optValue, c.errorCode);
        ASSERT_TRUE(waitFor([&] { return to(MsgTarget::WebClientSocketHandler).size() > player; }, 5s));
        ++player;
        if (c.realloc) ++gateway;
        // This can be read without a further wait, because the gateway request is sent before the
        // player message just waited for.
        EXPECT_EQ(to(MsgTarget::GatewaySocketHandler).size(), gateway);
        EXPECT_EQ(playerTexts().back(), playerText(c.realloc ? 1 : 0));
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
        ASSERT_TRUE(server_->tcp().waitForPeerClosed(connections, 5s));
    }
}

// A negative result in the header is a server error: a reallocation unless
// it is -999. The check goes on: the connection stays and a verdict that
// follows is still taken. What the server sends is framed by the header's
// length; a reply split over reads is put back together.
TEST_F(AliveChkSocketHandlerTest, ServerErrorsAndMalformedRepliesKeepTheCheckGoing) {
    // The server stays silent, so the test alone decides which bytes arrive and when.
    server_->setAnswering(false);
    orderCheck("10.0.0.1", 9000, 61);
    ASSERT_TRUE(server_->waitForPackets(1, 5s));
    auto& tcp = server_->tcp();
    // The count is taken before sending, so an earlier line with the same text does not end the
    // wait. Waiting for each reply's log line also keeps its effects apart from those of the next.
    auto sendAndWait = [&](const std::string& bytes, const std::string& logText) {
        const size_t before = log_.count(logText);
        tcp.send(0, bytes);
        return waitFor([&] { return log_.count(logText) > before; }, 5s);
    };

    ASSERT_TRUE(sendAndWait(FakeAliveChkServer::packet(1, -5, ""), "AliveCheck 서버 에러: -5"));
    ASSERT_TRUE(waitFor([&] { return playerTexts().size() == 1; }, 5s));
    EXPECT_EQ(to(MsgTarget::GatewaySocketHandler).size(), 1u);
    EXPECT_EQ(playerTexts().back(), playerText(1));
    // The header's -5 takes the place of the order's optValue 61 in this outcome, and errorCode is
    // 0.
    EXPECT_TRUE(log_.contains("서버 에러: center=10.0.0.1:9000 errorCode=0, optValue=-5"));

    ASSERT_TRUE(sendAndWait(FakeAliveChkServer::packet(1, -999, ""), "AliveCheck 서버 에러: -999"));
    ASSERT_TRUE(waitFor([&] { return playerTexts().size() == 2; }, 5s));
    // Still one request: -999 tells the player 0 and asks the gateway for nothing.
    EXPECT_EQ(to(MsgTarget::GatewaySocketHandler).size(), 1u);
    EXPECT_EQ(playerTexts().back(), playerText(0));

    std::string badCheck = FakeAliveChkServer::verdict(2);
    // Byte 12 is the first byte of the check, the fourth header value. The length stays intact, so
    // the packet is still framed correctly and only the check is wrong.
    badCheck[12] ^= 1;
    ASSERT_TRUE(sendAndWait(badCheck, "체크섬 불일치"));
    ASSERT_TRUE(sendAndWait(FakeAliveChkServer::packet(9, 0, std::string(44, '\0')), "알 수 없는 서비스 코드: 9"));
    // One byte less than a whole verdict of 60.
    ASSERT_TRUE(sendAndWait(FakeAliveChkServer::verdict(2, "", 0, 59), "SVC_CHECK_S2C 패킷 크기 부족"));
    // The check matches this length of 65537, so the length alone is the reason for the refusal.
    // No body follows, and the next bytes sent must be read as a new header.
    ASSERT_TRUE(sendAndWait(le32(1) + le32(0) + le32(0x10001) + le32(0x10001 ^ 1), "AliveCheck 패킷 길이 오류"));
    // The four refused replies told the player nothing and left the connection open.
    EXPECT_EQ(playerTexts().size(), 2u);
    EXPECT_FALSE(tcp.peerClosed(0));

    // A 60-byte verdict in two writes: taken once, whole. Its first half
    // handed on alone would be refused as short, and the rest then read as
    // a header of its own.
    const char* refusals[] = {"패킷 크기 부족", "패킷 길이 오류", "체크섬 불일치", "알 수 없는 서비스 코드"};
    std::vector<size_t> refused;
    // Some of these texts were logged by the replies above, so the end of the test compares
    // counts, not mere presence.
    for (const char* text : refusals) refused.push_back(log_.count(text));
    const std::string split = FakeAliveChkServer::verdict(0, "10.0.0.1:9000");
    // The cut falls 14 bytes into the body, after the complete 16-byte header.
    tcp.send(0, split.substr(0, 30));
    tcp.send(0, split.substr(30));
    ASSERT_TRUE(waitFor([&] { return playerTexts().size() == 3; }, 5s));
    ASSERT_TRUE(tcp.waitForPeerClosed(0, 5s));
    // Gives a wrong second outcome time to reach the manager before the count is checked.
    ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    EXPECT_EQ(playerTexts().size(), 3u);
    // Verdict 0 is judged by the order's 61 again, so the -5 and -999 from the headers did not
    // replace it.
    EXPECT_EQ(playerTexts().back(), playerText(1));
    EXPECT_EQ(to(MsgTarget::GatewaySocketHandler).size(), 2u);
    EXPECT_TRUE(log_.contains("AliveCheck 결과: iResult=0, centerAddr=10.0.0.1:9000"));
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(log_.count(refusals[i]), refused[i]) << refusals[i];
}

TEST_F(AliveChkSocketHandlerTest, ConnectFailureIsLoggedAndNothingElse) {
    server_.reset();  // nobody listens on 6000 now
    // Installed before the order, so that timers started by the connection attempt follow this
    // clock.
    clock_.install();
    orderCheck("10.1.2.3", 8080, 61);
    ASSERT_TRUE(waitForLog("[BN:4242] alive 연결 실패 (127.0.0.1:6000): ")) << log_.text();
    // No retry follows, however long the link waits.
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    // The handler was drained first so that a retry timer, if one were set, would exist before
    // time jumps. Draining again afterwards lets anything it started show up.
    ASSERT_TRUE(clock_.advance(60s));
    ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    EXPECT_TRUE(manager_->messages().empty());
    EXPECT_EQ(log_.count("alive 연결 실패"), 1u);
    EXPECT_FALSE(log_.contains("AliveCheck 서버 연결 에러"));
    EXPECT_FALSE(log_.contains("서버 에러: "));
}

TEST_F(AliveChkSocketHandlerTest, OrdersAreCheckedBeforeAnyConnection) {
    // The rows fail at different points: no payload, a JSON null, a missing port, a port given as
    // text and an optValue given as text.
    const struct {
        MessagePayload payload;
        const char* log;
    } refused[] = {
        {MessagePayload{}, "connectServer JsonPayload 없음"},
        {order(nullptr), "JsonPayload 비어있음"},
        {order({{"centerIp", "10.0.0.1"}}), "connectServer JSON 파싱 실패: "},
        {order({{"centerIp", "10.0.0.1"}, {"centerPort", "80"}}), "connectServer JSON 파싱 실패: "},
        {order({{"centerIp", "10.0.0.1"}, {"centerPort", 80}, {"optValue", "x"}}), "connectServer JSON 파싱 실패: "},
    };
    for (const auto& r : refused) {
        // Three rows share one log text, so each has to raise the count and not just find the
        // text.
        const size_t before = log_.count(r.log);
        post(MsgAction::ConnectAliveServer, r.payload);
        EXPECT_TRUE(waitForLog(r.log, before + 1)) << r.log;
    }
    post(MsgAction::Stop);
    ASSERT_TRUE(waitForLog("[BN:4242] 처리되지않은 onMessage : action=Stop"));
    // The action is right but the target is another handler, so this must not start a check
    // either.
    handler_->post(Message(MsgTarget::CenterSocketHandler, MsgAction::ConnectAliveServer));
    ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
    EXPECT_TRUE(manager_->messages().empty());
    // None of them connected: a connect of theirs would have been accepted
    // ahead of a good order's.
    server_->setAnswering(false);
    orderCheck("10.0.0.1", 80);
    ASSERT_TRUE(server_->waitForPackets(1, 5s));
    EXPECT_EQ(server_->tcp().connectionCount(), 1u);
}

// The center's "ip:port" must leave room for the terminating zero of its
// 24-byte field.
TEST_F(AliveChkSocketHandlerTest, CenterAddressMustFitItsField) {
    server_->setAnswering(false);
    orderCheck("255.255.255.255", 65535);
    ASSERT_TRUE(server_->waitForPackets(1, 5s));
    // The address has 21 characters, below the limit of 23, and the byte after it is the
    // terminating zero.
    EXPECT_EQ(server_->packets()[0].body.substr(0, 22), std::string("255.255.255.255:65535") + '\0');

    orderCheck("1234:5678:9abc:def0:1", 65535);  // 27 characters
    ASSERT_TRUE(waitForLog("Center 주소가 너무 김: 1234:5678:9abc:def0:1:65535 (최대: 23)"));
    // The refused order still opens a connection; only its request is never sent.
    ASSERT_TRUE(server_->tcp().waitForConnections(2, 5s));
    // The next order closes that connection: what it sent has come by the
    // close, and that was nothing.
    orderCheck("10.0.0.1", 80);
    ASSERT_TRUE(server_->waitForPackets(2, 5s));
    ASSERT_TRUE(server_->tcp().waitForPeerClosed(1, 5s));
    // The two packets belong to the first and the third order.
    EXPECT_EQ(server_->packets().size(), 2u);
}

TEST_F(AliveChkSocketHandlerTest, NewOrderClosesTheCheckInProgressAndChecksTheNewCenter) {
    server_->setAnswering(false);
    orderCheck("10.0.0.1", 9000, 61);
    ASSERT_TRUE(server_->waitForPackets(1, 5s));
    orderCheck("10.0.0.2", 9001, 0);
    ASSERT_TRUE(server_->waitForPackets(2, 5s));
    ASSERT_TRUE(server_->tcp().waitForPeerClosed(0, 5s));
    const auto packets = server_->packets();
    EXPECT_EQ(packets[1].connection, 1u);
    EXPECT_EQ(packets[1].body.substr(0, 13), "10.0.0.2:9001");

    // The verdict is judged by the new order's values.
    server_->tcp().send(1, FakeAliveChkServer::verdict(2));
    // The new order's optValue 0 gives the player 0 and no gateway request. The first order's 61
    // would have given 1 and a request.
    ASSERT_TRUE(waitFor([&] { return playerTexts().size() == 1; }, 5s));
    EXPECT_EQ(playerTexts().back(), playerText(0));
    EXPECT_TRUE(to(MsgTarget::GatewaySocketHandler).empty());
}

// A server that takes the request and gives no verdict: silent, or a
// verdict whose length announces more than ever comes. The check ends
// within its bound as a lost connection.
TEST_F(AliveChkSocketHandlerTest, AVerdictThatNeverCompletesEndsTheCheckWithinTheBound) {
    struct Case {
        const char* name;
        bool silent;
    };
    for (const Case c : {Case{"silent", true}, Case{"a length longer than what comes", false}}) {
        SCOPED_TRACE(c.name);
        // Both rows wait for the same log texts, so those of the first row must not satisfy the
        // second.
        log_.clear();
        if (c.silent) {
            server_->setAnswering(false);
        } else {
            const std::string whole = FakeAliveChkServer::verdict(2);
            server_->setScript([whole](const testsupport::FakePacketServer::Packet&) {
                // The header announces a body of 60 bytes but only 10 follow, so the handler is
                // left waiting for 50 more.
                return FakeAliveChkServer::packet(1, 0, std::string(60, '\0')).substr(0, 16) + whole.substr(16, 10);
            });
        }
        AliveChkSocketHandler::Options options;
        options.replyTimeout = 300ms;
        // The timeout is given at construction, so each row replaces the fixture's handler and has
        // to set its info and start it again.
        handler_ = std::make_shared<AliveChkSocketHandler>(io_.ioc(), manager_, options);
        handler_->setInfo(info_);
        post(MsgAction::Start);
        const size_t connection = server_->tcp().connectionCount();
        orderCheck("10.1.2.3", 8080, 61);
        // Once all 56 bytes of the request have come, only the reply is outstanding, and the time
        // is measured from there.
        ASSERT_TRUE(server_->tcp().waitForReceived(connection, 56, 5s));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForLog("AliveCheck 응답 시간 초과 (300ms)")) << log_.text();
        // The limit leaves a slow machine ample room above the 300 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
        EXPECT_TRUE(waitForLog("AliveCheck 서버 연결 에러: Connection timed out")) << log_.text();
        EXPECT_TRUE(server_->tcp().waitForPeerClosed(connection, 2s));
        // The order carried optValue 61, yet without a verdict no other center is asked for.
        EXPECT_TRUE(to(MsgTarget::GatewaySocketHandler).empty());
        server_->setAnswering(true);
    }
}

}  // namespace
