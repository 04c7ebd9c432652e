#include "server/UPnPSocketHandler.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "child/ListenSocket.h"
#include "core/DefaultConfig.h"
#include "core/DetachedJobs.h"
#include "core/Utils.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakePeerHitServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackTcpServer.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/StubUPnPWrapper.h"
#include "fakes/StuckTcpListener.h"
#include "server/UPnPInfo.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"
#include "telemetry/CollectorLog.h"

using namespace std::chrono_literals;
using testsupport::FakePeerHitServer;
using testsupport::ProtoWire;
using testsupport::StubUPnPWrapper;
using testsupport::waitFor;
using upnp::PeerHitAndUPnPResult;
using Fields = std::map<std::string, std::string>;

namespace {

constexpr int32_t kHandlerPeerPort = 10050;
constexpr int32_t kUPnPBroadNo = 4321;
const char* const kFinalized = "=== finalizePeerHit 완료 ===";

TEST(PeerHitResultTest, NamesAndNetworkTypes) {
    struct Row {
        int32_t value;
        const char* name;
        int32_t netType;
    };
    const std::vector<Row> rows = {
        {1, "SUCCESS", 1},           {0, "UNKNOWN", 3},         {-1, "NOT_CONFIGURED", 3}, {-2, "LISTENER_FAIL", 3},
        {-3, "INVALID_ENDPOINT", 3}, {-4, "SEND_FAIL", 4},      {-5, "RESPONSE_FAIL", 4},  {-6, "SERVER_REJECT", 4},
        {-7, "UPNP_INIT_FAIL", 2},   {-8, "UPNP_MAP_FAIL", 2},  {-9, "RUNNING", 1},        {-10, "EXCEPTION", 3},
        {-11, "CANCELLED", 3},       {-12, "NONE", 3},          {-13, "NOT_CONNECTED", 3}, {2, "UNKNOWN", 3},
        {-14, "UNKNOWN", 3},         {INT32_MIN, "UNKNOWN", 3},
    };
    for (const auto& row : rows) {
        const auto result = static_cast<PeerHitAndUPnPResult>(row.value);
        EXPECT_STREQ(upnp::toString(result), row.name) << row.value;
        EXPECT_EQ(upnp::toNetType(result), row.netType) << row.value;
    }
    const UPnPInfo defaults;
    EXPECT_EQ(defaults.peerHitResult, PeerHitAndUPnPResult::NONE);
    EXPECT_EQ(defaults.upnpErrorCode, -1);
}

class UPnPSocketHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        DefaultConfig::values.collectorProductionDomain = collector_.baseUrl();
        DefaultConfig::values.collectorProofWord = "testkey";
        info_->broadNo = kUPnPBroadNo;
        info_->parentBroadNo = 0;
        info_->childTcpPort = kHandlerPeerPort;
        info_->netType = 9;  // a value no outcome writes
        std::atomic_store(&info_->bjId, std::make_shared<const std::string>("bjpeer"));
        session_->uploadSpeed = 777;
        info_->sessionInfo = session_;
    }
    void TearDown() override {
        handler_.reset();
        // Collector requests run on detached threads: let them end first.
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        DefaultConfig::values = DefaultConfig{};
    }

    // A started handler whose UPnP client is the stub (or the real wrapper).
    void makeHandler(bool realWrapper = false, std::chrono::milliseconds renew = std::chrono::hours(1),
                     std::chrono::milliseconds replyTimeout = std::chrono::seconds(10)) {
        UPnPSocketHandler::Options options;
        if (!realWrapper) options.makeUpnp = [stub = stub_] { return stub; };
        options.renewInterval = renew;
        options.replyTimeout = replyTimeout;
        options.peerPortWait = portWait_;
        handler_ = std::make_shared<UPnPSocketHandler>(io_.ioc(), manager_, options);
        handler_->setInfo(info_);
        post(MsgAction::Start);
    }

    void post(MsgAction action, MessagePayload payload = {}) {
        handler_->post(Message(MsgTarget::UPnPSocketHandler, action, -1, -1, std::move(payload)));
    }
    static MessagePayload json(const nlohmann::json& j) { return std::make_shared<nlohmann::json>(j); }

    void connectTo(uint16_t port) {
        const size_t before = log_.count("UPnP 연결 성공");
        post(MsgAction::ConnectUPnPServer, json({{"serverIp", "127.0.0.1"}, {"serverPort", port}}));
        ASSERT_TRUE(waitFor([&] { return log_.count("UPnP 연결 성공") > before; }, 5s)) << log_.text();
    }
    void startPeerHit(const std::string& localIp, const std::string& externalIp) {
        post(MsgAction::StartPeerHit, json({{"localIp", localIp}, {"externalIp", externalIp}}));
    }
    bool waitFinalized(size_t n = 1) {
        return waitFor([&] { return log_.count(kFinalized) >= n; }, 10s);
    }

    // The fields of every UPnP-status record the collector received.
    std::vector<Fields> statusRecords() {
        std::vector<Fields> out;
        for (const auto& request : collector_.requests()) {
            Fields fields = fakes::FakeHttpServer::collectorFields(request.target);
            if (fields["s_type"] == "30") out.push_back(fields);
        }
        return out;
    }
    // Waits for the n-th record and returns it.
    Fields record(size_t n) {
        EXPECT_TRUE(waitFor([&] { return statusRecords().size() >= n; }, 10s)) << log_.text();
        const auto all = statusRecords();
        return all.size() >= n ? all[n - 1] : Fields{};
    }

    testsupport::LogCapture log_;
    fakes::FakeHttpServer collector_;
    FakePeerHitServer server_;
    std::shared_ptr<StubUPnPWrapper> stub_ = std::make_shared<StubUPnPWrapper>();
    testsupport::IoContextThreads io_;
    // The renewal's clock, for the tests that install it.
    testsupport::ManualClock clock_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_ =
        std::make_shared<testsupport::MessageRecordingManager>(io_.ioc());
    std::shared_ptr<SessionInfo> session_ = std::make_shared<SessionInfo>();
    std::shared_ptr<BroadInfo> info_ = std::make_shared<BroadInfo>();
    std::shared_ptr<UPnPSocketHandler> handler_;
    std::chrono::milliseconds portWait_ = UPnPSocketHandler::Options{}.peerPortWait;
};

TEST_F(UPnPSocketHandlerTest, PublicAddressIsHitAtOnceAndRecordedAsReachable) {
    server_.queueResults({5});
    makeHandler();
    connectTo(server_.port());
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(waitFinalized()) << log_.text();

    // One 26-byte request: header (1000, 0, 6, 0, 1000^6), the address in
    // network order and the port little-endian.
    const auto requests = server_.hitRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes,
              ProtoWire::rawPacket(1000, 0, 6, 0, 1000 ^ 6, std::string("\xCB\x00\x71\x07", 4) + "\x42\x27"));
    EXPECT_EQ(requests[0].ip, "203.0.113.7");
    EXPECT_EQ(requests[0].port, kHandlerPeerPort);

    EXPECT_EQ(info_->netType.load(), 1);
    const Fields r = record(1);
    EXPECT_EQ(r.at("m_type"), "F");
    EXPECT_EQ(r.at("c_num"), "17");
    EXPECT_EQ(r.at("has_nat"), "0");
    EXPECT_EQ(r.at("upnp_success"), "0");
    EXPECT_EQ(r.at("upnp_error_code"), "-1");
    EXPECT_EQ(r.at("peerhit_success"), "1");
    EXPECT_EQ(r.at("peerhit_reason"), "SUCCESS");
    EXPECT_EQ(r.at("upload_speed_kbps"), "777");
    for (const char* line :
         {"StartPeerHit 수신", "공인 IP 직접 할당 (IP: 203.0.113.7)", "피어히트 성공: 5",
          "UPnP/PeerHit 상태: bjId='bjpeer', bno=4321, pbno=4321, NAT=0, UPnP 성공=0, UPnP 에러코드=-1, PeerHit "
          "성공=1, 결과='SUCCESS', 업로드속도=777kbps",
          "finalizePeerHit: collectorLog 호출 시작"})
        EXPECT_TRUE(log_.contains(line)) << line << "\n" << log_.text();
    EXPECT_TRUE(log_.contains("[BN:4321] ")) << "handler lines carry the broadcast";
    EXPECT_TRUE(stub_->calls().empty()) << "no UPnP work with a public address";
    // The agent ends the test connection itself.
    EXPECT_TRUE(server_.tcp().waitForPeerClosed(0, 5s));
}

TEST_F(UPnPSocketHandlerTest, NonPositiveRepliesAreRetriedTwice) {
    struct Case {
        std::vector<int32_t> replies;
        size_t requests;
        int32_t netType;
        const char* reason;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{-1, -1, -1},
         3,
         4,
         "SERVER_REJECT",
         {"피어히트 실패 1/2", "피어히트 실패 2/2", "피어히트 실패 3/2", "피어히트 최종 실패: 3/2"}},
        {{0, 5}, 2, 1, "SUCCESS", {"피어히트 실패 1/2", "피어히트 성공: 5"}},
        {{-1, 0, 7}, 3, 1, "SUCCESS", {"피어히트 실패 2/2", "피어히트 성공: 7"}},
    };
    makeHandler();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        log_.clear();
        const size_t before = server_.hitRequests().size();
        server_.queueResults(c.replies);
        connectTo(server_.port());
        startPeerHit("198.51.100.4", "198.51.100.4");
        ASSERT_TRUE(waitFinalized()) << log_.text();
        EXPECT_EQ(server_.hitRequests().size() - before, c.requests);
        EXPECT_EQ(info_->netType.load(), c.netType);
        const Fields r = record(i + 1);
        EXPECT_EQ(r.at("peerhit_reason"), c.reason);
        EXPECT_EQ(r.at("peerhit_success"), c.netType == 1 ? "1" : "0");
        for (const auto& line : c.lines) EXPECT_TRUE(log_.contains(line)) << line << "\n" << log_.text();
    }
}

TEST_F(UPnPSocketHandlerTest, BehindNatTheFailedSetupEndsTheTestWithoutARequest) {
    struct Case {
        StubUPnPWrapper::Script script;
        const char* reason;
        const char* errorCode;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{false, 0, true}, "UPNP_INIT_FAIL", "-1", "UPnP 환경 초기화 실패"},
        {{true, 718, true}, "UPNP_MAP_FAIL", "718", "UPnP 포트 매핑 실패 (포트: 10050) (Code: 718)"},
    };
    server_.setDefaultResult(5);
    makeHandler();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        stub_->setScript(cases[i].script);
        connectTo(server_.port());
        startPeerHit("192.168.0.10", "203.0.113.7");
        ASSERT_TRUE(waitFinalized(i + 1)) << log_.text();
        EXPECT_EQ(info_->netType.load(), 2);
        const Fields r = record(i + 1);
        EXPECT_EQ(r.at("peerhit_reason"), cases[i].reason);
        EXPECT_EQ(r.at("has_nat"), "1");
        EXPECT_EQ(r.at("upnp_success"), "0");
        EXPECT_EQ(r.at("upnp_error_code"), cases[i].errorCode);
        EXPECT_TRUE(log_.contains(cases[i].line)) << log_.text();
    }
    EXPECT_TRUE(log_.contains("NAT 환경 감지 (로컬: 192.168.0.10, 외부: 203.0.113.7)"));
    EXPECT_TRUE(log_.contains("UPnP 설정을 백그라운드에서 시작합니다..."));
    EXPECT_TRUE(server_.hitRequests().empty());
    // Nothing was mapped, so nothing is removed at the end.
    std::weak_ptr<UPnPSocketHandler> gone = handler_;
    handler_.reset();
    ASSERT_TRUE(waitFor([&] { return gone.expired(); }, 5s));
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(stub_->count("delete 10050"), 0u);
}

TEST_F(UPnPSocketHandlerTest, BehindNatTheMappingIsMadeRenewedAndRemovedAtTheEnd) {
    server_.queueResults({5});
    clock_.install();
    makeHandler(false, 30ms);
    connectTo(server_.port());
    startPeerHit("192.168.0.10", "203.0.113.7");
    ASSERT_TRUE(waitFinalized()) << log_.text();

    ASSERT_EQ(server_.hitRequests().size(), 1u);
    EXPECT_EQ(server_.hitRequests()[0].ip, "203.0.113.7") << "the external address is hit";
    EXPECT_EQ(info_->netType.load(), 1);
    const Fields r = record(1);
    EXPECT_EQ(r.at("has_nat"), "1");
    EXPECT_EQ(r.at("upnp_success"), "1");
    EXPECT_EQ(r.at("upnp_error_code"), "0");
    EXPECT_EQ(r.at("peerhit_reason"), "SUCCESS");
    EXPECT_TRUE(log_.contains("UPnP 포트 매핑 성공 (포트: 10050)"));

    // Renewed on the schedule, whatever each renewal gives.
    ASSERT_TRUE(waitFor([&] { return clock_.advance(30ms) && stub_->count("add 10050") >= 3; }, 10s)) << log_.text();
    EXPECT_TRUE(log_.contains("UPnP 포트 매핑 갱신: port=10050 due=82080s lease=86400s"));

    // The session ends: the mapping is removed in the background, then the
    // device state released; renewals stop.
    handler_.reset();
    ASSERT_TRUE(stub_->waitForCall("cleanup", 1, 5s));
    const auto calls = stub_->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "delete 10050");
    EXPECT_EQ(calls.back(), "cleanup");
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    const size_t adds = stub_->count("add 10050");
    ASSERT_TRUE(clock_.advance(1s));  // thirty renewal periods
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(stub_->count("add 10050"), adds);
}

// A later test that fails clears peerHitSuccess while the renewal of the
// earlier success is still armed; a new order then removes the mapping, and
// the renewal must stop with it rather than map the port again for good.
TEST_F(UPnPSocketHandlerTest, RemovalStopsTheRenewalAlsoAfterALaterFailedTest) {
    server_.queueResults({5});
    clock_.install();
    makeHandler(false, 30ms);
    connectTo(server_.port());
    startPeerHit("192.168.0.10", "203.0.113.7");
    ASSERT_TRUE(waitFinalized()) << log_.text();
    ASSERT_TRUE(waitFor([&] { return clock_.advance(30ms) && stub_->count("add 10050") >= 2; }, 10s)) << "renewing";
    // Collector requests race each other: take the first before the next.
    EXPECT_EQ(record(1).at("peerhit_reason"), "SUCCESS");

    startPeerHit("192.168.0.10", "203.0.113.7");  // the connection is spent
    ASSERT_TRUE(waitFinalized(2));
    EXPECT_EQ(record(2).at("peerhit_reason"), "NOT_CONNECTED");

    connectTo(server_.port());
    ASSERT_TRUE(stub_->waitForCall("cleanup", 1, 5s)) << log_.text();
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));  // a renewal already under way
    const size_t adds = stub_->count("add 10050");
    ASSERT_TRUE(clock_.advance(1s));  // thirty renewal periods
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(stub_->count("add 10050"), adds);
    EXPECT_EQ(stub_->calls().back(), "cleanup");
}

// With a public address no mapping is made, yet a positive reply arms the
// renewal: the real wrapper refuses it without a device and the schedule goes on.
TEST_F(UPnPSocketHandlerTest, RenewalWithoutAMappingIsRefusedAndRescheduled) {
    server_.queueResults({1});
    makeHandler(true, 20ms);
    connectTo(server_.port());
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(waitFinalized());
    ASSERT_TRUE(
        waitFor([&] { return log_.count("UPnP 포트 매핑 갱신: port=10050 due=82080s lease=86400s") >= 2; }, 10s))
        << log_.text();
    const std::string text = log_.text();
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(\[warning\].*초기화되지 않아 포트 매핑을 수행할 수 없습니다\.)")));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\[error\].*포트 매핑 실패: serviceType가 없습니다\.)")));
}

TEST_F(UPnPSocketHandlerTest, LostOrMissingServerConnectionsEndTheTest) {
    makeHandler();

    // Refused connect: a record before any test, then the next test finds
    // no connection.
    uint16_t closedPort = 0;
    {
        testsupport::LoopbackTcpServer gone;
        closedPort = gone.port();
    }
    post(MsgAction::ConnectUPnPServer, json({{"serverIp", "127.0.0.1"}, {"serverPort", closedPort}}));
    ASSERT_TRUE(waitFinalized(1)) << log_.text();
    EXPECT_TRUE(log_.contains("UPnP 연결 실패 (127.0.0.1:" + std::to_string(closedPort) + "): "));
    EXPECT_EQ(info_->netType.load(), 4);
    EXPECT_EQ(record(1).at("peerhit_reason"), "SERVER_REJECT");
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(waitFinalized(2));
    EXPECT_TRUE(log_.contains("피어히트를 시작할 소켓이 준비되지 않았습니다."));
    EXPECT_EQ(info_->netType.load(), 3);
    EXPECT_EQ(record(2).at("peerhit_reason"), "NOT_CONNECTED");

    // The server closes the connection while the test waits.
    connectTo(server_.port());
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(server_.waitForHitRequests(1, 5s));
    server_.tcp().close(0);
    ASSERT_TRUE(waitFinalized(3)) << log_.text();
    EXPECT_TRUE(log_.contains("UPnP 서버 연결 종료: "));
    EXPECT_EQ(info_->netType.load(), 4);
    EXPECT_EQ(record(3).at("peerhit_reason"), "RESPONSE_FAIL");

    // A connection serves one test: the next one needs a new order.
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(waitFinalized(4));
    EXPECT_EQ(record(4).at("peerhit_reason"), "NOT_CONNECTED");
    EXPECT_EQ(server_.hitRequests().size(), 1u);
}

TEST_F(UPnPSocketHandlerTest, MalformedRepliesAreSkippedAndTheTestGoesOn) {
    server_.queueRaw(ProtoWire::packet(1000, std::string("\x05\x00\x00", 3)));  // body too short
    makeHandler();
    connectTo(server_.port());
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(server_.waitForHitRequests(1, 5s));
    ASSERT_TRUE(waitFor([&] { return log_.contains("패킷 크기 부족: 3 < 4"); }, 5s)) << log_.text();

    const auto send = [&](const std::string& bytes) { server_.tcp().send(0, bytes); };
    send(ProtoWire::packet(1001, testsupport::le32(5)));  // another service
    ASSERT_TRUE(waitFor([&] { return log_.contains("처리되지 않은 패킷 서비스 코드 1001"); }, 5s));
    // A bad header drops the rest of its chunk: each goes alone.
    send(ProtoWire::rawPacket(1000, 0, 4, 0, 1, testsupport::le32(5)));  // bad check word
    ASSERT_TRUE(waitFor([&] { return log_.contains("Proto 체크섬 오류"); }, 5s)) << log_.text();
    send(ProtoWire::rawPacket(1000, 0, 0xA00001, 0, 1000 ^ 0xA00001, ""));  // length above the limit
    ASSERT_TRUE(waitFor([&] { return log_.contains("Proto 데이터 길이 오류: "); }, 5s)) << log_.text();
    EXPECT_EQ(log_.count(kFinalized), 0u) << "the test still waits";
    EXPECT_EQ(info_->netType.load(), 9);

    // A well-formed reply still ends it; the reply's extra bytes are ignored.
    send(ProtoWire::packet(1000, testsupport::le32(3) + "tail"));
    ASSERT_TRUE(waitFinalized()) << log_.text();
    EXPECT_EQ(record(1).at("peerhit_reason"), "SUCCESS");
    EXPECT_EQ(server_.hitRequests().size(), 1u);
}

TEST_F(UPnPSocketHandlerTest, UnusableAddressOrPortEndsTheTestWithoutARequest) {
    struct Case {
        std::string local, external;
        int32_t port;
        const char* reason;
        int32_t netType;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "0.0.0.0", kHandlerPeerPort, "INVALID_ENDPOINT", 3, "잘못된 피어히트 endpoint값 입니다: 0:10050"},
        {"peer.example", "peer.example", kHandlerPeerPort, "INVALID_ENDPOINT", 3,
         "잘못된 피어히트 endpoint값 입니다: 0:10050"},
        {"", "", kHandlerPeerPort, "INVALID_ENDPOINT", 3, "피어히트 대상 정보가 유효하지 않습니다 (ip:, port:10050)"},
        {"203.0.113.7", "203.0.113.7", -1, "LISTENER_FAIL", 3, "childTcpPort 할당 실패 (범위: 10000~10100)"},
        {"192.168.0.2", "203.0.113.7", 0, "LISTENER_FAIL", 3, "childTcpPort 할당 실패 (범위: 10000~10100)"},
    };
    server_.setDefaultResult(5);
    portWait_ = 0ms;  // no listener to come
    makeHandler();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        info_->childTcpPort = c.port;
        info_->netType = 9;
        connectTo(server_.port());
        startPeerHit(c.local, c.external);
        ASSERT_TRUE(waitFinalized(i + 1)) << log_.text();
        EXPECT_EQ(record(i + 1).at("peerhit_reason"), c.reason);
        EXPECT_EQ(info_->netType.load(), c.netType);
        EXPECT_TRUE(log_.contains(c.line)) << log_.text();
    }
    EXPECT_TRUE(server_.hitRequests().empty());
    EXPECT_TRUE(stub_->calls().empty()) << "port 0 is not mapped";
}

TEST_F(UPnPSocketHandlerTest, FaultyOrdersAreLoggedAndChangeNothing) {
    makeHandler();
    connectTo(server_.port());
    post(MsgAction::StartPeerHit, json({{"localIp", "203.0.113.7"}}));
    post(MsgAction::StartPeerHit);
    post(MsgAction::StartPeerHit, json(nullptr));
    post(MsgAction::ConnectUPnPServer);
    post(MsgAction::ConnectUPnPServer, json({{"serverIp", ""}, {"serverPort", 9}}));
    post(MsgAction::ConnectUPnPServer, json({{"serverIp", "127.0.0.1"}}));
    post(MsgAction::Stop);
    handler_->post(Message(MsgTarget::CenterSocketHandler, MsgAction::Start, -1, -1));
    ASSERT_TRUE(waitFor([&] { return log_.contains("잘못된 타겟"); }, 5s)) << log_.text();
    for (const char* line :
         {"connectServer JSON 파싱 실패: ", "connectServer JsonPayload 없음", "JsonPayload 비어있음",
          "UPnP connectServer JsonPayload 없음", "접속 정보가 준비되지 않음 (socket_=set, serverIp='', serverPort=9)",
          "] JSON 파싱 실패: ", "처리되지않은 onMessage : action=Stop"})
        EXPECT_TRUE(log_.contains(line)) << line << "\n" << log_.text();
    EXPECT_EQ(log_.count(kFinalized), 0u);
    EXPECT_EQ(info_->netType.load(), 9);
    EXPECT_TRUE(server_.hitRequests().empty());
}

// The setup thread keeps the handler alive while it talks to the router, so
// a session that ends meanwhile still removes the mapping the thread made.
TEST_F(UPnPSocketHandlerTest, SessionEndingDuringTheSetupStillRemovesTheMapping) {
    server_.setDefaultResult(5);
    stub_->hold("initialize");
    makeHandler();
    connectTo(server_.port());
    startPeerHit("192.168.0.10", "203.0.113.7");
    ASSERT_TRUE(stub_->waitForCall("initialize", 1, 5s));
    std::weak_ptr<UPnPSocketHandler> weak = handler_;
    handler_.reset();
    EXPECT_FALSE(weak.expired()) << "the setup thread holds the handler";

    stub_->release("initialize");
    ASSERT_TRUE(stub_->waitForCall("cleanup", 1, 5s)) << log_.text();
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 5s));
    EXPECT_EQ(stub_->calls(), (std::vector<std::string>{"initialize", "add 10050", "delete 10050", "cleanup"}));
}

// A new order removes the old mapping in the background; a setup asked for
// after it reaches the router only once the removal is done, so it cannot
// be undone by it.
TEST_F(UPnPSocketHandlerTest, RemovalAndALaterSetupReachTheRouterInOrder) {
    server_.setDefaultResult(5);
    makeHandler();
    connectTo(server_.port());
    startPeerHit("192.168.0.10", "203.0.113.7");
    ASSERT_TRUE(waitFinalized());
    EXPECT_EQ(record(1).at("peerhit_reason"), "SUCCESS");

    stub_->hold("delete");
    connectTo(server_.port());  // stop(): removal of the first mapping
    ASSERT_TRUE(stub_->waitForCall("delete 10050", 1, 5s));
    const std::set<pid_t> before = testsupport::processThreads();
    startPeerHit("192.168.0.10", "203.0.113.7");
    // The new setup's thread is started with the order; it stops at the
    // removal's end instead of going on to the router.
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    std::vector<pid_t> started;
    for (pid_t tid : testsupport::processThreads())
        if (!before.count(tid)) started.push_back(tid);
    EXPECT_FALSE(started.empty());
    for (pid_t tid : started)
        EXPECT_TRUE(waitFor([&] { return testsupport::threadEndedOrWaitsOnALock(tid); }, 10s)) << tid;
    EXPECT_EQ(stub_->count("initialize"), 1u) << "the new setup waits for the removal";

    stub_->release("delete");
    ASSERT_TRUE(waitFinalized(2)) << log_.text();
    EXPECT_EQ(stub_->calls(), (std::vector<std::string>{"initialize", "add 10050", "delete 10050", "cleanup",
                                                        "initialize", "add 10050"}));
    EXPECT_EQ(record(2).at("upnp_success"), "1");
    EXPECT_EQ(record(2).at("peerhit_reason"), "SUCCESS");
}

// A second order while the first connect still hangs: the first one's
// cancelled end is not taken for the new connection's failure.
TEST_F(UPnPSocketHandlerTest, ANewOrderReplacesAConnectStillRunning) {
    testsupport::StuckTcpListener stuck;
    if (!stuck.stuck()) GTEST_SKIP() << "cannot fill an accept queue here";
    server_.queueResults({5});
    makeHandler();
    post(MsgAction::ConnectUPnPServer, json({{"serverIp", "127.0.0.1"}, {"serverPort", stuck.port()}}));
    // The first connect is under way before the second order comes.
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    connectTo(server_.port());
    startPeerHit("203.0.113.7", "203.0.113.7");
    ASSERT_TRUE(waitFinalized()) << log_.text();
    EXPECT_EQ(record(1).at("peerhit_reason"), "SUCCESS");
    EXPECT_FALSE(log_.contains("UPnP 연결 실패"));
}

// A listener in the peer-port range, as the child-relay listener binds one
// (ephemeral ports are above 32767, which the hit request cannot carry).
std::unique_ptr<testsupport::LoopbackTcpServer> peerPortListener() {
    for (int port = NetworkUtils::UPNP_PORT_RANGE_START; port <= NetworkUtils::UPNP_PORT_RANGE_END; ++port) {
        try {
            return std::make_unique<testsupport::LoopbackTcpServer>(static_cast<uint16_t>(port));
        } catch (const std::exception&) {
        }
    }
    return nullptr;
}

// The fake server as the real one works: it hits the address and port it
// was given, and answers by whether it got through.
TEST_F(UPnPSocketHandlerTest, ServerThatHitsThePeerPortDecidesTheNetworkType) {
    server_.setConnectBack(true);
    auto peerPort = peerPortListener();
    ASSERT_TRUE(peerPort) << "no free port in the peer-port range";
    info_->childTcpPort = peerPort->port();
    makeHandler();
    connectTo(server_.port());
    startPeerHit("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(waitFinalized()) << log_.text();
    EXPECT_TRUE(peerPort->waitForConnections(1, 5s));
    EXPECT_EQ(info_->netType.load(), 1);

    // Nobody listens on the port any more: three misses.
    peerPort.reset();
    connectTo(server_.port());
    startPeerHit("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(waitFinalized(2)) << log_.text();
    EXPECT_EQ(server_.hitRequests().size(), 4u);
    EXPECT_EQ(info_->netType.load(), 4);
}

// The session's peer listener as it starts: it binds a port of the range
// and publishes it in the session record.
std::shared_ptr<ListenSocket> startListener(boost::asio::io_context& ioc, const std::shared_ptr<BaseManager>& manager,
                                            const std::shared_ptr<BroadInfo>& info) {
    auto listener = std::make_shared<ListenSocket>(ioc, manager);
    listener->setInfo(info);
    listener->post(Message(MsgTarget::ListenSocket, MsgAction::Start, -1, -1));
    return listener;
}

// The order can come before the session's listener has bound the peer port
// (a busy start-up): the test waits for the port and hits the one bound.
TEST_F(UPnPSocketHandlerTest, APeerHitOrderedBeforeTheListenerBindsHitsTheBoundPort) {
    server_.setConnectBack(true);
    info_->childTcpPort = 0;
    makeHandler();
    connectTo(server_.port());
    startPeerHit("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(testsupport::drainActors(*handler_));  // the order is in before the port
    const auto listener = startListener(io_.ioc(), manager_, info_);
    ASSERT_TRUE(waitFinalized()) << log_.text();

    const auto requests = server_.hitRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GT(info_->childTcpPort.load(), 0);
    EXPECT_EQ(requests[0].port, info_->childTcpPort.load());
    EXPECT_TRUE(log_.contains("수락 - 127.0.0.1:")) << "the server reached the listener";
    EXPECT_EQ(info_->netType.load(), 1);
    EXPECT_EQ(record(1).at("peerhit_reason"), "SUCCESS");
    EXPECT_FALSE(log_.contains("childTcpPort 할당 실패"));
    listener->stop();
}

// A listener that binds only after the wait (no free port for a while): the
// test ends as a listener failure, and once the port is bound it is run
// again on a new connection and its outcome replaces the failure.
TEST_F(UPnPSocketHandlerTest, AListenerFailureIsTestedAgainOnceThePortIsBound) {
    server_.setConnectBack(true);
    info_->childTcpPort = 0;
    clock_.install();
    makeHandler();
    connectTo(server_.port());
    startPeerHit("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_TRUE(log_.contains("피어 포트가 아직 없어 기다림 (최대 10000ms)"));
    ASSERT_TRUE(clock_.advance(portWait_ - 1ms));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(log_.count(kFinalized), 0u) << "still waiting";
    ASSERT_TRUE(clock_.advance(1ms));
    ASSERT_TRUE(waitFinalized()) << log_.text();
    EXPECT_TRUE(log_.contains("childTcpPort 할당 실패 (범위: 10000~10100)"));
    EXPECT_EQ(info_->netType.load(), 3);
    EXPECT_EQ(record(1).at("peerhit_reason"), "LISTENER_FAIL");
    EXPECT_TRUE(server_.tcp().waitForPeerClosed(0, 5s));

    const auto listener = startListener(io_.ioc(), manager_, info_);
    ASSERT_TRUE(waitFor([&] { return info_->childTcpPort.load() > 0; }, 5s));
    ASSERT_TRUE(clock_.advance(UPnPSocketHandler::Options{}.peerPortRecheck));
    ASSERT_TRUE(waitFinalized(2)) << log_.text();
    const auto requests = server_.hitRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].connection, 1u) << "on a connection of its own";
    EXPECT_EQ(requests[0].port, info_->childTcpPort.load());
    EXPECT_EQ(info_->netType.load(), 1);
    EXPECT_EQ(record(2).at("peerhit_reason"), "SUCCESS");
    listener->stop();
}

// A test server that takes the hit request and never answers it (silent,
// or a reply whose body never comes): the test ends within its bound as a
// failed response.
TEST_F(UPnPSocketHandlerTest, AHitRequestLeftUnansweredFailsWithinTheBound) {
    for (const bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "silent" : "a body announced, never sent");
        if (!silent) server_.queueRaw(FakePeerHitServer::resultPacket(1).substr(0, 20));
        makeHandler(false, std::chrono::hours(1), 300ms);
        connectTo(server_.port());
        const size_t finalized = log_.count(kFinalized);
        const size_t requests = server_.hitRequests().size();
        startPeerHit("203.0.113.9", "203.0.113.9");
        ASSERT_TRUE(server_.waitForHitRequests(requests + 1, 5s));
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFinalized(finalized + 1)) << log_.text();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
        EXPECT_TRUE(log_.contains("피어히트 응답 시간 초과 (300ms)"));
        EXPECT_EQ(info_->netType.load(), 4);
        EXPECT_EQ(record(finalized + 1)["peerhit_reason"], "RESPONSE_FAIL");
        handler_.reset();
    }
}

}  // namespace
