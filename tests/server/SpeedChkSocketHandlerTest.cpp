#include "server/SpeedChkSocketHandler.h"

#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeSpeedChkServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "session/SessionInfo.h"

using namespace std::chrono_literals;
using testsupport::FakeSpeedChkServer;
using testsupport::le32;
using testsupport::ProtoWire;
using testsupport::waitFor;

namespace {

constexpr uint32_t kTestMethod = 1, kStartCheck = 2, kCheckData = 3, kEndCheck = 4;

class SpeedChkSocketHandlerTest : public ::testing::Test {
protected:
    void TearDown() override {
        handler_.reset();
        DefaultConfig::values.speedCheckMaxTotalBytes = savedCap_;
    }

    // A started handler with the given periods and the session record.
    void makeHandler(SpeedChkSocketHandler::Periods periods = {}) {
        handler_ = std::make_shared<SpeedChkSocketHandler>(io_.ioc(), manager_, periods);
        handler_->setInfo(session_);
        handler_->post(Message(MsgTarget::SpeedChkSocketHandler, MsgAction::Start));
    }

    void post(MsgAction action, MessagePayload payload = {}) {
        handler_->post(Message(MsgTarget::SpeedChkSocketHandler, action, -1, -1, std::move(payload)));
    }

    static MessagePayload order(const nlohmann::json& j) { return std::make_shared<nlohmann::json>(j); }
    static MessagePayload orderFor(uint16_t port) { return order({{"serverIp", "127.0.0.1"}, {"serverPort", port}}); }

    // Orders a connection to the server and waits until it is up.
    void connectTo(FakeSpeedChkServer& server) {
        const size_t before = log_.count("SpeedChk 연결 성공");
        const size_t accepted = server.tcp().connectionCount();
        post(MsgAction::ConnectSpeedChkServer, orderFor(server.port()));
        ASSERT_TRUE(waitFor([&] { return log_.count("SpeedChk 연결 성공") > before; }, 5s)) << log_.text();
        // The server side too: a test may act on the connection next.
        ASSERT_TRUE(server.tcp().waitForConnections(accepted + 1, 5s));
    }

    bool waitForLog(const std::string& text, size_t n = 1, std::chrono::milliseconds bound = 5s) {
        return waitFor([&] { return log_.count(text) >= n; }, bound);
    }

    std::vector<uint32_t> servicesFrom(size_t first) const {
        const auto all = server_.services();
        return first < all.size() ? std::vector<uint32_t>(all.begin() + first, all.end()) : std::vector<uint32_t>{};
    }

    testsupport::LogCapture log_;
    FakeSpeedChkServer server_;
    testsupport::IoContextThreads io_;
    // The handler's timers run on it in the tests that install it.
    testsupport::ManualClock clock_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_ =
        std::make_shared<testsupport::MessageRecordingManager>(io_.ioc());
    std::shared_ptr<SessionInfo> session_ = std::make_shared<SessionInfo>();
    std::shared_ptr<SpeedChkSocketHandler> handler_;
    const int32_t savedCap_ = DefaultConfig::values.speedCheckMaxTotalBytes;
};

TEST_F(SpeedChkSocketHandlerTest, MeasuresAgainstTheServerAndPublishesTheSpeed) {
    server_.setTestParameters(1020, 3, 60);
    server_.setUploadSpeed(4321);
    makeHandler();
    connectTo(server_);
    EXPECT_EQ(server_.packets().size(), 0u) << "nothing is sent on connect";
    EXPECT_EQ(session_->uploadSpeed.load(), 50);

    post(MsgAction::StartSpeedCheck);
    ASSERT_TRUE(manager_->waitForCount(1, 5s)) << log_.text();

    EXPECT_EQ(server_.services(),
              (std::vector<uint32_t>{kTestMethod, kStartCheck, kCheckData, kCheckData, kCheckData, kEndCheck}));
    const auto packets = server_.packets();
    // TESTMETHOD: exactly the 20 header bytes, check = svc ^ len.
    EXPECT_EQ(packets[0].header + packets[0].body, ProtoWire::rawPacket(1, 0, 0, 0, 1, ""));
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(packets[i].header, ProtoWire::rawPacket(3, 0, 1020, 0, 3 ^ 1020, ""));
        EXPECT_EQ(packets[i].body, std::string(1020, '\0'));
    }
    EXPECT_EQ(packets[1].header, ProtoWire::rawPacket(2, 0, 0, 0, 2, ""));
    EXPECT_EQ(packets[5].header, ProtoWire::rawPacket(4, 0, 0, 0, 4, ""));

    EXPECT_EQ(session_->uploadSpeed.load(), 4321);
    const auto msgs = manager_->messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].target, MsgTarget::SessionManager);
    EXPECT_EQ(msgs[0].action, MsgAction::UpdateUploadSpeed);
    EXPECT_EQ(msgs[0].broadNo, -1);
    EXPECT_EQ(msgs[0].quality, -1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(msgs[0].payload));
    for (const char* line : {"StartSpeedCheck 수신", "속도체크 서버 측정 실행", "SpeedChk TESTMETHOD 요청",
                             "SpeedChk STARTCHECK 전송", "SpeedChk ENDCHECK 전송", "SpeedChk 연결 성공 (127.0.0.1:"})
        EXPECT_TRUE(log_.contains(line)) << line;
}

// One schedule second is 10 ms: the first wait is the default 300 (3 s),
// the next the server's 60 (0.6 s), which the first reply set but which
// only applies from the measurement after it.
TEST_F(SpeedChkSocketHandlerTest, ScheduleUsesTheIntervalInForceWhenEachMeasurementStarts) {
    server_.setTestParameters(0, 3, 60);
    server_.setUploadSpeed(900);
    makeHandler({10ms, 3000ms});
    connectTo(server_);
    post(MsgAction::StartSpeedCheck);
    ASSERT_TRUE(server_.waitForService(kTestMethod, 3, 10s)) << log_.text();

    const auto tm = server_.packetsOf(kTestMethod);
    const auto first = tm[1].at - tm[0].at, second = tm[2].at - tm[1].at;
    EXPECT_GE(first, 2500ms);
    EXPECT_GE(second, 400ms);
    EXPECT_LT(second, 2200ms);
    // Every measurement went out whole: three empty CHECKDATA each.
    ASSERT_TRUE(manager_->waitForCount(3, 5s));
    for (const auto& p : server_.packetsOf(kCheckData)) EXPECT_EQ(p.header + p.body, ProtoWire::packet(3, ""));
}

// A server interval of 0 would measure again at once, forever; it is held
// at one second. A StartSpeedCheck while a measurement is pending measures
// at once instead of waiting out the default 300.
TEST_F(SpeedChkSocketHandlerTest, IntervalIsFlooredAtOneSecondAndStartSpeedCheckMeasuresAtOnce) {
    server_.setTestParameters(0, 0, 0);
    clock_.install();
    makeHandler({50ms, 3000ms});
    connectTo(server_);
    auto startCheck = [&] {
        post(MsgAction::StartSpeedCheck);
        ASSERT_TRUE(testsupport::drainActors(*handler_));
        ASSERT_TRUE(clock_.advance(0ms));
    };
    ASSERT_NO_FATAL_FAILURE(startCheck());
    ASSERT_TRUE(server_.waitForService(kEndCheck, 1, 5s));
    ASSERT_TRUE(waitForLog("1초로 보정"));
    ASSERT_TRUE(manager_->waitForCount(1, 5s));

    // The default 300 x 50 ms is pending; the clock stands still.
    ASSERT_NO_FATAL_FAILURE(startCheck());
    ASSERT_TRUE(server_.waitForService(kTestMethod, 2, 5s));
    ASSERT_TRUE(manager_->waitForCount(2, 5s));

    // One per 50 ms from then on, never sooner: a check runs (and logs) on
    // the strand while the clock moves over its time.
    for (size_t round = 3; round <= 5; ++round) {
        SCOPED_TRACE(round);
        const size_t checks = log_.count("속도체크 서버 측정 실행");
        ASSERT_TRUE(clock_.advance(49ms));
        EXPECT_EQ(log_.count("속도체크 서버 측정 실행"), checks);
        ASSERT_TRUE(clock_.advance(1ms));
        EXPECT_EQ(log_.count("속도체크 서버 측정 실행"), checks + 1);
        ASSERT_TRUE(server_.waitForService(kTestMethod, round, 5s));
        ASSERT_TRUE(manager_->waitForCount(round, 5s));
    }
    // chunkCount 0: STARTCHECK is followed directly by ENDCHECK.
    EXPECT_TRUE(server_.packetsOf(kCheckData).empty());
}

// The server's chunk size and count are held to the configured cap on the
// bytes one measurement queues (headers included); a negative chunk size
// skips the measurement.
TEST_F(SpeedChkSocketHandlerTest, ServerChosenVolumeIsCappedAndNegativeSizesSkipTheMeasurement) {
    DefaultConfig::values.speedCheckMaxTotalBytes = 10000;
    struct Case {
        int32_t chunkSize, chunkCount;
        size_t checkData;  // CHECKDATA packets expected
        bool measured;     // STARTCHECK ... ENDCHECK sent
    } cases[] = {
        {1000, 50, 9, true},        // 9 x 1020 bytes fit in 10000
        {0, 3, 3, true},            // empty bodies, 20 bytes each
        {-5, 3, 0, false},          // negative size: skipped
        {100, -2, 0, true},         // negative count: no CHECKDATA
        {20000, 1, 0, true},        // one chunk above the cap
        {0, INT32_MAX, 500, true},  // headers count: 10000 / 20
        {980, 10, 10, true},        // exactly the cap
    };
    makeHandler();
    connectTo(server_);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunkSize " << c.chunkSize << " chunkCount " << c.chunkCount);
        server_.setTestParameters(c.chunkSize, c.chunkCount, 60);
        const size_t before = server_.packets().size();
        const size_t ends = server_.packetsOf(kEndCheck).size();
        const size_t skips = log_.count("이번 측정은 건너뜀");
        post(MsgAction::StartSpeedCheck);
        if (c.measured) {
            ASSERT_TRUE(server_.waitForService(kEndCheck, ends + 1, 5s));
        } else {
            ASSERT_TRUE(waitFor([&] { return log_.count("이번 측정은 건너뜀") > skips; }, 5s));
            // Anything more it sent would come ahead of the next case's packets.
            ASSERT_TRUE(testsupport::drainActors(*handler_));
        }
        const auto got = servicesFrom(before);
        std::vector<uint32_t> expected{kTestMethod};
        if (c.measured) {
            expected.push_back(kStartCheck);
            expected.insert(expected.end(), c.checkData, kCheckData);
            expected.push_back(kEndCheck);
        }
        EXPECT_EQ(got, expected);
        for (const auto& p : server_.packetsOf(kCheckData))
            EXPECT_EQ(p.body.find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_TRUE(log_.contains("SpeedChk 측정 데이터 제한: chunkSize=1000, chunkCount=50 -> 9 (최대 10000 bytes)"));
    EXPECT_EQ(server_.badHeaders(), 0u);
}

// What the server sends is framed by its header: split and joined packets,
// refused headers (which drop what is buffered but keep the connection),
// short replies and unknown services.
TEST_F(SpeedChkSocketHandlerTest, RepliesAreFramedByTheirHeaderAndBadOnesAreDropped) {
    server_.setAnswering(false);
    makeHandler();
    connectTo(server_);
    auto& tcp = server_.tcp();
    const auto speed = [](uint32_t v) { return ProtoWire::packet(4, le32(v)); };
    auto sendAndWait = [&](const std::string& bytes, const std::string& logText) {
        const size_t before = log_.count(logText);
        tcp.send(0, bytes);
        return waitFor([&] { return log_.count(logText) > before; }, 5s);
    };

    // One reply in three reads, cut inside the header.
    const std::string split = speed(1111);
    tcp.send(0, split.substr(0, 7));
    std::this_thread::sleep_for(50ms);  // pieces apart, so they come in reads of their own
    tcp.send(0, split.substr(7, 15));
    std::this_thread::sleep_for(50ms);
    tcp.send(0, split.substr(22));
    ASSERT_TRUE(manager_->waitForCount(1, 5s));
    EXPECT_EQ(session_->uploadSpeed.load(), 1111);

    // Two replies in one read; the service is dispatched on its low 16 bits.
    tcp.send(0, speed(2222) + ProtoWire::packet(0x10004, le32(3333)));
    ASSERT_TRUE(manager_->waitForCount(3, 5s));
    EXPECT_EQ(session_->uploadSpeed.load(), 3333);

    // A wrong check word drops the valid packet behind it in the same read.
    ASSERT_TRUE(sendAndWait(ProtoWire::rawPacket(4, 0, 4, 0, 0xBAD, le32(1)) + speed(4444), "Proto 체크섬 오류"));
    // The reserved words are part of the check.
    ASSERT_TRUE(sendAndWait(ProtoWire::rawPacket(4, 1, 4, 0, 4 ^ 4, le32(1)), "Proto 체크섬 오류"));
    ASSERT_TRUE(
        sendAndWait(ProtoWire::rawPacket(4, 0, 0xA00001, 0, 4 ^ 0xA00001, ""), "Proto 데이터 길이 오류: 10485761"));
    ASSERT_TRUE(sendAndWait(ProtoWire::packet(4, "abc"), "패킷 크기 부족: 3 < 4"));
    ASSERT_TRUE(sendAndWait(ProtoWire::packet(1, std::string(11, '\0')), "패킷 크기 부족: 11 < 12"));
    ASSERT_TRUE(sendAndWait(ProtoWire::packet(7, "x"), "처리되지 않은 패킷 서비스 코드 7"));
    EXPECT_EQ(session_->uploadSpeed.load(), 3333);
    EXPECT_EQ(manager_->messages().size(), 3u);

    // The connection stayed: the largest body accepted is framed and used.
    std::string big = le32(5555);
    big.resize(0xA00000, '\0');
    tcp.send(0, ProtoWire::packet(4, big));
    ASSERT_TRUE(manager_->waitForCount(4, 10s));
    EXPECT_EQ(session_->uploadSpeed.load(), 5555);
    EXPECT_EQ(tcp.connectionCount(), 1u);
    EXPECT_FALSE(log_.contains("SpeedChk 연결 끊김"));
}

// A refused order leaves the check idle, so that the next order is taken;
// an order while one is in force is refused.
TEST_F(SpeedChkSocketHandlerTest, RefusedOrdersDoNotBlockLaterOnes) {
    makeHandler();
    const struct {
        MessagePayload payload;
        const char* log;
    } refused[] = {
        {MessagePayload{}, "connectServer JsonPayload 없음"},
        {MessagePayload{std::make_shared<std::string>("{}")}, "connectServer JsonPayload 없음"},
        {order(nullptr), "JsonPayload 비어있음"},
        {order({{"serverIp", "127.0.0.1"}}), "JSON 파싱 실패: "},
        {order({{"serverIp", "127.0.0.1"}, {"serverPort", "80"}}), "JSON 파싱 실패: "},
        {order({{"serverIp", 1}, {"serverPort", 80}}), "JSON 파싱 실패: "},
        {order({{"serverIp", ""}, {"serverPort", 80}}),
         "접속 정보가 준비되지 않음 (socket_=set, serverIp='', serverPort=80)"},
        {order({{"serverIp", "127.0.0.1"}, {"serverPort", 0}}),
         "접속 정보가 준비되지 않음 (socket_=set, serverIp='127.0.0.1', serverPort=0)"},
    };
    for (const auto& r : refused) {
        const size_t before = log_.count(r.log);
        post(MsgAction::ConnectSpeedChkServer, r.payload);
        EXPECT_TRUE(waitForLog(r.log, before + 1)) << r.log;
    }
    connectTo(server_);
    EXPECT_FALSE(log_.contains("이미 speedChk 실행 중"));

    FakeSpeedChkServer other;
    post(MsgAction::ConnectSpeedChkServer, orderFor(other.port()));
    ASSERT_TRUE(waitForLog("이미 speedChk 실행 중"));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(other.tcp().connectionCount(), 0u);
    EXPECT_EQ(server_.tcp().connectionCount(), 1u);
}

TEST_F(SpeedChkSocketHandlerTest, LostConnectionIsRetriedOnceAndAFailedRetryEndsTheAttempts) {
    server_.setTestParameters(0, 0, 1);
    clock_.install();
    makeHandler({20ms, 300ms});
    connectTo(server_);
    auto startCheck = [&] {
        post(MsgAction::StartSpeedCheck);
        ASSERT_TRUE(testsupport::drainActors(*handler_));
        ASSERT_TRUE(clock_.advance(0ms));
    };
    ASSERT_NO_FATAL_FAILURE(startCheck());
    ASSERT_TRUE(manager_->waitForCount(1, 5s));  // the server's interval of 1 is in force
    ASSERT_NO_FATAL_FAILURE(startCheck());
    ASSERT_TRUE(manager_->waitForCount(2, 5s));
    ASSERT_TRUE(clock_.advance(20ms));
    ASSERT_TRUE(server_.waitForService(kTestMethod, 3, 5s));  // one every 20 ms
    ASSERT_TRUE(manager_->waitForCount(3, 5s));

    // Lost: one reconnect after the delay; the schedule stays off until the
    // next StartSpeedCheck.
    server_.tcp().close(0);
    ASSERT_TRUE(waitForLog("SpeedChk 연결 끊김: "));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(clock_.advance(299ms));
    EXPECT_FALSE(log_.contains("SpeedChk 재연결 시도"));
    ASSERT_TRUE(clock_.advance(1ms));
    ASSERT_TRUE(server_.tcp().waitForConnections(2, 5s));
    ASSERT_TRUE(waitForLog("SpeedChk 연결 성공", 2));
    EXPECT_EQ(log_.count("SpeedChk 연결 끊김: "), 1u);
    EXPECT_TRUE(log_.contains(", 3초 후 재연결 시도"));
    EXPECT_TRUE(log_.contains("SpeedChk 재연결 시도 (127.0.0.1:" + std::to_string(server_.port()) + ")"));
    const size_t checks = log_.count("속도체크 서버 측정 실행");
    ASSERT_TRUE(clock_.advance(1h));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(log_.count("속도체크 서버 측정 실행"), checks) << "no check runs on the new connection unasked";
    auto onSecond = [&] {
        size_t n = 0;
        for (const auto& p : server_.packetsOf(kTestMethod)) n += p.connection == 1;
        return n;
    };
    ASSERT_NO_FATAL_FAILURE(startCheck());
    ASSERT_TRUE(waitFor([&] { return onSecond() >= 1; }, 5s));

    // Two losses close together arm one reconnect.
    const size_t warnings = log_.count("SpeedChk 연결 끊김: ");
    boost::asio::post(handler_->strand(), [h = handler_] {
        h->handleErrorCode(boost::asio::error::connection_reset);
        h->handleErrorCode(boost::asio::error::broken_pipe);
    });
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(clock_.advance(300ms));
    ASSERT_TRUE(waitForLog("SpeedChk 연결 성공", 3));
    // The server side too: its third connection is closed below.
    ASSERT_TRUE(server_.tcp().waitForConnections(3, 5s));
    EXPECT_EQ(log_.count("SpeedChk 연결 끊김: "), warnings + 1);
    EXPECT_EQ(log_.count("SpeedChk 재연결 시도"), 2u);

    // Lost again with nobody listening: the retry fails and the attempts end,
    // so a new order is taken.
    server_.tcp().stopListening();
    server_.tcp().close(2, true);
    ASSERT_TRUE(waitForLog("SpeedChk 연결 끊김: ", warnings + 2));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(clock_.advance(300ms));
    ASSERT_TRUE(waitForLog("SpeedChk 연결 실패 (127.0.0.1:", 1));
    ASSERT_TRUE(clock_.advance(1h));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(log_.count("SpeedChk 재연결 시도"), 3u);
    FakeSpeedChkServer next;
    connectTo(next);
    EXPECT_FALSE(log_.contains("이미 speedChk 실행 중"));
}

// A check whose time came while the handler was busy is already queued
// when the connection is lost: it must not send, nor keep the schedule
// going on the next connection.
TEST_F(SpeedChkSocketHandlerTest, ACheckDueWhenTheConnectionIsLostDoesNotRun) {
    clock_.install();
    makeHandler({20ms, 300ms});
    connectTo(server_);
    // The check comes due while the handler is busy; the loss is handled
    // before the check's run, queued behind it.
    std::promise<void> holding, release;
    boost::asio::post(handler_->strand(), [&, h = handler_] {
        h->scheduleNextCheck(std::chrono::seconds(0));
        holding.set_value();
        release.get_future().wait_for(5s);
        h->handleErrorCode(boost::asio::error::connection_reset);
    });
    holding.get_future().wait();
    const uint64_t runs = clock_.postedRuns();
    auto advanced = std::async(std::launch::async, [&] { return clock_.advance(0ms); });
    ASSERT_TRUE(waitFor([&] { return clock_.postedRuns() > runs; }, 5s));
    release.set_value();
    ASSERT_TRUE(advanced.get());
    ASSERT_TRUE(waitForLog("SpeedChk 연결 끊김: "));
    ASSERT_TRUE(clock_.advance(300ms));  // the reconnect
    ASSERT_TRUE(waitForLog("SpeedChk 연결 성공", 2));
    ASSERT_TRUE(clock_.advance(1h));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_FALSE(log_.contains("SpeedChk TESTMETHOD 요청"));
    EXPECT_TRUE(server_.packetsOf(kTestMethod).empty());
}

// A stop while a lost connection waits for its retry ends the retry: a
// later order's connection is the only one, and it is not replaced.
TEST_F(SpeedChkSocketHandlerTest, AStopDuringTheRetryWaitEndsTheRetry) {
    clock_.install();
    makeHandler({20ms, 300ms});
    connectTo(server_);
    server_.tcp().close(0);
    ASSERT_TRUE(waitForLog("SpeedChk 연결 끊김: "));
    post(MsgAction::Stop);
    FakeSpeedChkServer other;
    connectTo(other);
    ASSERT_TRUE(clock_.advance(1h));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_FALSE(log_.contains("SpeedChk 재연결 시도"));
    EXPECT_EQ(server_.tcp().connectionCount(), 1u);
    EXPECT_EQ(other.tcp().connectionCount(), 1u);
    post(MsgAction::StartSpeedCheck);
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(clock_.advance(0ms));
    EXPECT_TRUE(other.waitForService(kTestMethod, 1, 5s)) << "the order's connection still serves the check";
}

TEST_F(SpeedChkSocketHandlerTest, MessagesOutsideAnOrderDoNothingButLog) {
    clock_.install();
    makeHandler({10ms, 300ms});
    // No order yet: the timer finds the check idle and measures nothing.
    post(MsgAction::StartSpeedCheck);
    ASSERT_TRUE(waitForLog("StartSpeedCheck 수신"));
    ASSERT_TRUE(clock_.advance(1h));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_FALSE(log_.contains("속도체크 서버 측정 실행"));

    handler_->post(Message(MsgTarget::CenterSocketHandler, MsgAction::Start));
    post(MsgAction::ConnectGWServer);
    ASSERT_TRUE(waitForLog("처리되지않은 onMessage : action=ConnectGWServer"));
    EXPECT_TRUE(log_.contains("잘못된 타겟"));

    // Stop ends a connection and clears the order; a new one is taken.
    connectTo(server_);
    post(MsgAction::Stop);
    ASSERT_TRUE(server_.tcp().waitForPeerClosed(0, 5s));
    connectTo(server_);
    EXPECT_FALSE(log_.contains("이미 speedChk 실행 중"));
    // The fake may count the accept a moment after the link saw its connect.
    EXPECT_TRUE(waitFor([&] { return server_.tcp().connectionCount() == 2u; }, 5s));
}

// A speed-check server that stops answering: the measurement it leaves
// unanswered counts as a lost connection, which is connected again.
TEST_F(SpeedChkSocketHandlerTest, AMeasurementLeftUnansweredIsALostConnection) {
    SpeedChkSocketHandler::Periods periods;
    periods.replyTimeout = 300ms;
    periods.reconnectDelay = 100ms;
    makeHandler(periods);
    server_.setAnswering(false);
    connectTo(server_);
    post(MsgAction::StartSpeedCheck);
    ASSERT_TRUE(server_.waitForService(kTestMethod, 1, 5s));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForLog("SpeedChk 응답 시간 초과 (300ms)")) << log_.text();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    // The loss is logged on the link's strand just after the time-out line.
    EXPECT_TRUE(waitForLog("SpeedChk 연결 끊김: Connection timed out, 3초 후 재연결 시도")) << log_.text();
    EXPECT_TRUE(waitForLog("SpeedChk 연결 성공", 2)) << log_.text();
}

// A server that answered with an interval shorter than the reply deadline
// and then fell silent: the checks due meanwhile are skipped instead of
// each arming the deadline anew, so the silence counts as a loss.
TEST_F(SpeedChkSocketHandlerTest, ASilenceAfterAShortIntervalIsALostConnection) {
    server_.setTestParameters(0, 0, 1);
    SpeedChkSocketHandler::Periods periods;
    periods.second = 5ms;  // the server's interval of 1: well inside the deadline
    // Real time: long enough that a loaded machine's slow answer is not
    // taken for the silence.
    periods.replyTimeout = 2000ms;
    periods.reconnectDelay = 100ms;
    makeHandler(periods);
    connectTo(server_);
    post(MsgAction::StartSpeedCheck);
    // The first reply's interval is in force from the second measurement on.
    ASSERT_TRUE(manager_->waitForCount(2, 10s)) << log_.text();
    server_.setAnswering(false);

    ASSERT_TRUE(waitForLog("SpeedChk 응답 시간 초과 (2000ms)", 1, 10s)) << log_.text();
    EXPECT_TRUE(waitForLog("SpeedChk 연결 끊김: Connection timed out")) << log_.text();
    // Besides the measurements answered whole, one request may have been
    // answered around the switch and one went unanswered; the checks due
    // while it waited were skipped.
    const size_t answered = manager_->messages().size();
    EXPECT_LE(server_.packetsOf(kTestMethod).size(), answered + 2) << log_.text();
    EXPECT_TRUE(log_.contains("이번 측정은 건너뜀"));
}

}  // namespace
