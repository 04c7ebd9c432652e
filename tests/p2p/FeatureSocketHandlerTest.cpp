#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "core/DetachedJobs.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeFeatureServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackServers.h"
#include "fakes/LoopbackTcpServer.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/FeatureSocketHandler.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamStatusChecker.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

using namespace std::chrono_literals;
using testsupport::FakeFeatureServer;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::LogCapture;
using testsupport::ManualClock;
using testsupport::MessageRecordingManager;
using Mode = FeatureSocketHandler::FeatureMode;

namespace {

constexpr int32_t kBroadNo = 4321;
constexpr int32_t kQuality = 2;  // stream type 1

LiveFrameSpec frameSpec(int64_t n) {
    LiveFrameSpec f;
    f.frameNo = n;
    f.type = n == 1 ? 'I' : 'P';
    f.pts = n * 333'333;
    f.ext = 4;
    f.raw = 40;
    return f;
}

FakeParentPeer::Script serverScript() {
    FakeParentPeer::Script script = FakeFeatureServer::featureScript();
    script.headerBody = FakeParentPeer::initHeader(1, 30.0f, 0);  // no usType raise
    return script;
}

// A feature link as its P2P manager sets it up, beside a real status
// checker: both under a recording manager that hands 1306 and 1307 messages
// on, a P2PInfo with a real queue and header, a manual clock for both.
class FeatureRig {
public:
    explicit FeatureRig(FeatureSocketHandler::Timing timing = {}) {
        CollectorLog::getInstance();  // the agent makes it first (libcurl set-up)
        io_.start(3);
        clock = std::make_shared<ManualClock>();
        manager = std::make_shared<MessageRecordingManager>(ioc);
        info = std::make_shared<P2PInfo>(kQuality);
        info->broadInfo = std::make_shared<BroadInfo>();
        info->broadInfo->broadNo = kBroadNo;
        info->broadInfo->qualitySwitch.start(kQuality);
        info->broadInfo->ssBuf = 3;
        info->streamQueue = std::make_shared<StreamQueue>(kBroadNo, kQuality);
        info->streamHeader = std::make_shared<StreamHeader>();
        timing.nowMs = [c = clock] { return c->now(); };
        handler = std::make_shared<FeatureSocketHandler>(ioc, manager, timing);
        handler->setInfo(info);
        StreamStatusChecker::Timing checkerTiming;
        checkerTiming.nowMs = [c = clock] { return c->now(); };
        checker = std::make_shared<StreamStatusChecker>(ioc, manager, checkerTiming);
        checker->setInfo(info);
        manager->forwardTo(MsgTarget::FeatureSocketHandler, handler);
        manager->forwardTo(MsgTarget::StreamStatusChecker, checker);
    }

    ~FeatureRig() {
        std::weak_ptr<FeatureSocketHandler> gone = handler;
        handler.reset();
        checker.reset();
        testsupport::waitFor([&] { return gone.expired(); }, 5s);
        io_.stop();
    }

    void send(MsgAction action, MessagePayload payload = {}) {
        handler->post(Message(MsgTarget::FeatureSocketHandler, action, kBroadNo, kQuality, std::move(payload)));
    }
    void report(double bufferLeft) {
        send(MsgAction::HandleBufferLowLevel,
             std::make_shared<nlohmann::json>(nlohmann::json{{"BUFFER_LEFT", bufferLeft}}));
    }
    template <typename Fn>
    void onStrand(Fn fn) {
        std::promise<void> done;
        boost::asio::post(handler->strand(), [&] {
            fn(*handler);
            done.set_value();
        });
        done.get_future().wait_for(5s);
    }
    // Everything queued on the handler so far has run, and what it routed
    // has been recorded.
    void drain() { ASSERT_TRUE(testsupport::drainActors(*handler, *manager)); }
    Mode mode() {
        Mode m = Mode::None;
        onStrand([&](FeatureSocketHandler& h) { m = h.featureMode(); });
        return m;
    }
    size_t count(MsgTarget target, MsgAction action) const {
        size_t n = 0;
        for (auto& m : manager->messages()) n += m.target == target && m.action == action;
        return n;
    }
    bool waitFor(MsgTarget target, MsgAction action, size_t n, std::chrono::milliseconds bound = 5s) const {
        return testsupport::waitFor([&] { return count(target, action) >= n; }, bound);
    }
    std::vector<std::vector<uint8_t>> playerFrames() const {
        std::vector<std::vector<uint8_t>> out;
        for (auto& m : manager->messages())
            if (m.target == MsgTarget::WebClientSocketHandler && m.action == MsgAction::SendFrameToWeb)
                out.push_back(std::get<FramePayload>(m.payload).data.flatten());
        return out;
    }

    // Starts the link and waits for its first cache-data request.
    void startAndWaitForStream(FakeFeatureServer& feature) {
        send(MsgAction::Start);
        ASSERT_TRUE(feature.server.waitForPacket(52016, 1, 10s));
        ASSERT_TRUE(testsupport::waitFor([&] { return mode() == Mode::Bootstrap; }, 5s));
    }

    // Starts the link, then stops its start-up stream (mode None).
    void startIdle(FakeFeatureServer& feature) {
        ASSERT_NO_FATAL_FAILURE(startAndWaitForStream(feature));
        send(MsgAction::ReqCacheStop);
        ASSERT_TRUE(feature.server.waitForPacket(52011, 1, 5s));
    }

private:
    testsupport::LoopbackServers loopback_;  // first made, last gone
    testsupport::IoContextThreads io_{0};    // started once the collector exists

public:
    boost::asio::io_context& ioc = io_.ioc();
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<MessageRecordingManager> manager;
    std::shared_ptr<P2PInfo> info;
    std::shared_ptr<FeatureSocketHandler> handler;
    std::shared_ptr<StreamStatusChecker> checker;
};

std::vector<uint8_t> playerMessage(const LiveFrameSpec& f) {
    std::vector<uint8_t> out(8, 0xFF);
    auto packet = testsupport::makeLiveCache2(f);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

std::vector<uint16_t> services(const FakeParentPeer& peer) {
    std::vector<uint16_t> out;
    for (auto& p : peer.received())
        if (p.service != 0) out.push_back(p.service);
    return out;
}

}  // namespace

TEST(FeatureLookup, ReplyParsing) {
    struct Case {
        std::string body;
        std::string ip;
        int32_t port;
        const char* log;
    };
    const Case cases[] = {
        {"fc_ip=10.1.2.3&fc_port=8080", "10.1.2.3", 8080, nullptr},
        {"fc_port=8080&fc_ip=10.1.2.3", "10.1.2.3", 8080, nullptr},
        {"fc_ip=1.1.1.1&x&fc_ip=10.1.2.3&&fc_port=65535", "10.1.2.3", 65535, nullptr},
        {"fc_ip=10.1.2.3", "", 0, "필수 파라미터 누락 (fc_ip 또는 fc_port)"},
        {"fc_ip=10.1.2.a&fc_port=80", "", 0, "유효하지 않은 IP 주소: 10.1.2.a"},
        {"fc_ip=10.1.2.3&fc_port=-80", "", 0, "유효하지 않은 포트 번호: -80"},
        {"fc_ip=10.1.2.3&fc_port=80\n", "", 0, "유효하지 않은 포트 번호: 80\n"},
        // Past the port range: refused rather than cut at connect.
        {"fc_ip=10.1.2.3&fc_port=65536", "", 0, "유효하지 않은 포트 번호: 65536"},
        {"fc_ip=10.1.2.3&fc_port=99999999999999999999", "", 0, "유효하지 않은 포트 번호: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const Endpoint e = FeatureSocketHandler::parseFeatureLBResponse(c.body);
        EXPECT_EQ(e.ip, c.ip) << c.body;
        EXPECT_EQ(e.port, c.port) << c.body;
        if (c.log) {
            EXPECT_TRUE(log.contains(std::string("피처 정보 파싱 실패: ") + c.log)) << c.body << log.text();
        }
    }
}

// The lookup's request, then 52014, 52015, 52016 in order; the frames reach
// the player as 8 x 0xFF + frame; once the parent delivers, the next frame
// stops the feature stream (52011).
TEST(FeatureLink, LooksUpConnectsAndBridgesUntilTheParentDelivers) {
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startAndWaitForStream(feature));

    ASSERT_EQ(feature.balancer.requestCount(), 1u);
    const auto lookup = feature.balancer.requests()[0];
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.target, "/getfc?bj=&bno=4321&stype=org");
    EXPECT_EQ(lookup.header("Host"), "127.0.0.1:" + std::to_string(feature.balancer.port()));
    EXPECT_EQ(lookup.header("Content-Length"), "0");

    EXPECT_EQ(services(feature.server), (std::vector<uint16_t>{52014, 52015, 52016}));
    const auto broadcast = FakeParentPeer::readBroadcastRequest(feature.server.received(52014)[0].body);
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->brNo, static_cast<uint32_t>(kBroadNo));
    EXPECT_EQ(broadcast->nodeKey, 1u);
    EXPECT_EQ(broadcast->streamKey, 1u);
    const auto data = FakeParentPeer::readCacheDataRequest(feature.server.received(52016)[0].body);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->frameNo, 0);
    EXPECT_EQ(data->pushTime, 3);  // ssBuf
    ASSERT_TRUE(rig.waitFor(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, 1));

    feature.server.sendFrame(0, frameSpec(1));
    feature.server.sendFrame(0, frameSpec(2));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 2; }, 5s));
    EXPECT_EQ(rig.playerFrames()[0], playerMessage(frameSpec(1)));
    EXPECT_EQ(rig.playerFrames()[1], playerMessage(frameSpec(2)));
    EXPECT_EQ(feature.server.count(52011), 0u);

    rig.info->streamReceived = true;  // the parent delivers now
    feature.server.sendFrame(0, frameSpec(3));
    ASSERT_TRUE(feature.server.waitForPacket(52011, 1, 5s));
    EXPECT_EQ(rig.mode(), Mode::None);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 3; }, 5s));  // still shown
}

TEST(FeatureLink, ABadFrameStopsTheStreamAndIsReported) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startAndWaitForStream(feature));
    LiveFrameSpec bad = frameSpec(5);
    auto bytes = testsupport::makeLiveCache2(bad);
    bytes[2] = 70;  // usHeaderSize 70
    bytes[3] = 0;
    LogCapture log;
    feature.server.send(0, 51016, bytes);
    ASSERT_TRUE(feature.server.waitForPacket(52011, 1, 5s));
    EXPECT_EQ(rig.mode(), Mode::None);
    EXPECT_TRUE(log.contains("이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: 2"));
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    const std::string record = testsupport::collectorRecord(collector.requests()[0]);
    EXPECT_NE(record.find(testsupport::collectorField("p2p_status", "401")), std::string::npos) << record;
    EXPECT_NE(record.find("self:[70]"), std::string::npos) << record;
    EXPECT_TRUE(rig.playerFrames().empty());
}

TEST(FeatureLink, ALostLinkIsReportedOnceAndLookedUpAgain) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startAndWaitForStream(feature));
    feature.server.close(0, true);
    ASSERT_TRUE(feature.server.waitForConnections(2, 10s));
    ASSERT_TRUE(feature.server.waitForPacket(52014, 2, 10s));
    EXPECT_EQ(feature.balancer.requestCount(), 2u);
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    // What the loss set off has run: the link's jobs, its lookups and its
    // records.
    rig.drain();
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    ASSERT_TRUE(testsupport::waitFor([] { return CollectorLog::pendingRequests() == 0; }, 10s));
    EXPECT_EQ(collector.requestCount(), 1u);
    EXPECT_EQ(feature.balancer.requestCount(), 2u);
    EXPECT_EQ(feature.server.connectionCount(), 2u);
}

TEST(FeatureLink, NoStreamAnswerClosesForGood) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeParentPeer::Script script = serverScript();
    script.streamAnswer = 51003;
    FakeFeatureServer feature(script);
    FeatureRig rig;
    rig.clock->install();
    rig.send(MsgAction::Start);
    ASSERT_TRUE(feature.server.waitForPeerClosed(0, 10s));
    // No retry is armed: a minute passes without a lookup.
    rig.drain();
    ASSERT_TRUE(rig.clock->advance(60s));
    rig.drain();
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(feature.server.connectionCount(), 1u);
    EXPECT_EQ(feature.balancer.requestCount(), 1u);
    EXPECT_EQ(collector.requestCount(), 0u);
    // Messages are dropped while the link is down.
    rig.send(MsgAction::ChangeParent);
    EXPECT_EQ(rig.mode(), Mode::None);
}

TEST(FeatureLink, AShortCacheHeaderIsRefused) {
    FakeParentPeer::Script script = serverScript();
    script.headerBody.resize(35);
    FakeFeatureServer feature(script);
    FeatureRig rig;
    LogCapture log;
    rig.send(MsgAction::Start);
    ASSERT_TRUE(feature.server.waitForPacket(52015, 1, 10s));
    ASSERT_TRUE(testsupport::waitFor([&] { return log.contains("패킷 크기 부족: 35 < 36"); }, 5s));
    EXPECT_EQ(feature.server.count(52016), 0u);
    EXPECT_EQ(rig.mode(), Mode::None);
}

// The modes: 30 and 31 only from None; 36 not in None or Emergency; a
// refused emergency (non-stop) returns to None.
TEST(FeatureLink, ModeRules) {
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startAndWaitForStream(feature));
    rig.send(MsgAction::ReqCacheStop);  // Bootstrap: stops
    ASSERT_TRUE(feature.server.waitForPacket(52011, 1, 5s));
    EXPECT_EQ(rig.mode(), Mode::None);

    rig.info->broadInfo->isNonStop = true;
    LogCapture log;
    rig.send(MsgAction::HandleEmergencyMode);
    rig.drain();
    EXPECT_TRUE(log.contains("무중단 상태이므로 이머전시 모드 사용 불가"));
    EXPECT_EQ(rig.mode(), Mode::None);
    EXPECT_EQ(feature.server.count(52016), 1u);

    rig.info->broadInfo->qualitySwitch.advance(500, 0);
    rig.send(MsgAction::ChangeParent);
    ASSERT_TRUE(feature.server.waitForPacket(52016, 2, 5s));
    EXPECT_EQ(rig.mode(), Mode::ChangeParent);
    const auto request = FakeParentPeer::readCacheDataRequest(feature.server.received(52016)[1].body);
    EXPECT_EQ(request->frameNo, 501);
    EXPECT_EQ(request->pushTime, 0);
    rig.send(MsgAction::HandleEmergencyMode);  // ignored outside None
    rig.drain();
    EXPECT_EQ(rig.mode(), Mode::ChangeParent);
}

// Low buffer: 20 reports between 1.0 and 1.5 s act, a report above 1.5 s
// restarts the count, reports under 1.0 s act at most once per 2 s.
TEST(FeatureLowBuffer, CountsAndSpacesTheActions) {
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    // The requests are only counted here: no checker answers them.
    rig.manager->forwardTo(MsgTarget::StreamStatusChecker, std::weak_ptr<BaseAsyncActor>());
    ASSERT_NO_FATAL_FAILURE(rig.startIdle(feature));
    rig.info->broadInfo->pushFrameSent = true;
    rig.report(0.5);  // the buffer never reached ssBuf - 1: nothing
    rig.report(2.5);  // now it has
    for (int i = 0; i < 10; ++i) rig.report(1.2);
    rig.report(1.6);  // restarts the count
    for (int i = 0; i < 19; ++i) rig.report(1.2);
    rig.drain();
    EXPECT_EQ(rig.count(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode), 0u);
    rig.report(1.2);
    rig.drain();
    EXPECT_EQ(rig.count(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode), 1u);

    // Under 1.0 s: one action per 2 s at the most.
    struct Step {
        int64_t advanceMs;
        size_t actions;
    };
    for (const Step step : {Step{2000, 2}, Step{1999, 2}, Step{1, 3}}) {
        SCOPED_TRACE(step.advanceMs);
        rig.clock->advance(step.advanceMs);
        rig.report(0.5);
        rig.drain();
        EXPECT_EQ(rig.count(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode), step.actions);
    }
}

// Through the real checker: a low buffer asks the checker (35), which
// orders the emergency (31); the link asks for frames with PushTime 0 and
// reports record 1006; the emergency ends with the first frame 2001 ms or
// more after its first frame.
TEST(FeatureLowBuffer, EmergencyThroughTheRealChecker) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startIdle(feature));
    rig.info->broadInfo->pushFrameSent = true;
    rig.info->broadInfo->qualitySwitch.advance(10, 0);
    rig.info->streamReceived = true;
    rig.report(2.5);
    rig.report(0.5);
    ASSERT_TRUE(rig.waitFor(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode, 1));
    ASSERT_TRUE(rig.waitFor(MsgTarget::FeatureSocketHandler, MsgAction::HandleEmergencyMode, 1));
    ASSERT_TRUE(feature.server.waitForPacket(52016, 2, 5s));
    const auto request = FakeParentPeer::readCacheDataRequest(feature.server.received(52016)[1].body);
    EXPECT_EQ(request->frameNo, 11);
    EXPECT_EQ(request->pushTime, 0);
    EXPECT_EQ(rig.mode(), Mode::Emergency);
    EXPECT_FALSE(rig.info->streamReceived.load());
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    const std::string record = testsupport::collectorRecord(collector.requests()[0]);
    EXPECT_NE(record.find(testsupport::collectorField("stream_status", "1006")), std::string::npos) << record;

    feature.server.sendFrame(0, frameSpec(11));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 1; }, 5s));
    rig.clock->advance(2000);
    feature.server.sendFrame(0, frameSpec(12));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 2; }, 5s));
    EXPECT_EQ(feature.server.count(52011), 1u);
    rig.clock->advance(1);
    feature.server.sendFrame(0, frameSpec(13));
    ASSERT_TRUE(feature.server.waitForPacket(52011, 2, 5s));
    EXPECT_EQ(rig.mode(), Mode::None);
}

// A cache header during an emergency clears its stamp: the next emergency
// runs its own 2001 ms.
TEST(FeatureLowBuffer, AHeaderDuringAnEmergencyClearsItsStart) {
    FakeFeatureServer feature(serverScript());
    FeatureRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.startIdle(feature));
    rig.send(MsgAction::HandleEmergencyMode);
    ASSERT_TRUE(feature.server.waitForPacket(52016, 2, 5s));
    feature.server.sendFrame(0, frameSpec(1));  // stamps the start
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 1; }, 5s));
    feature.server.send(0, 51015, FakeParentPeer::initHeader(1, 30.0f, 0));  // back to Bootstrap
    ASSERT_TRUE(feature.server.waitForPacket(52016, 3, 5s));
    rig.send(MsgAction::ReqCacheStop);
    ASSERT_TRUE(feature.server.waitForPacket(52011, 2, 5s));
    rig.clock->advance(5000);
    rig.send(MsgAction::HandleEmergencyMode);
    ASSERT_TRUE(feature.server.waitForPacket(52016, 4, 5s));
    feature.server.sendFrame(0, frameSpec(2));
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.playerFrames().size() == 2; }, 5s));
    rig.drain();
    EXPECT_EQ(feature.server.count(52011), 2u);  // not ended by its first frame
    EXPECT_EQ(rig.mode(), Mode::Emergency);
}

// Waits until the link waits for its retry's time, the last try's end
// handled.
bool retryPending(FeatureRig& rig) {
    return testsupport::waitFor(
        [&] {
            return testsupport::askOn(rig.handler->strand(), [h = rig.handler] { return h->reconnectPending(); })
                .value_or(false);
        },
        10s);
}

// Moves the rig's clock over one retry wait that is `full` before its
// jitter (which cuts up to a fifth): no lookup before its shortest end, one
// once it is over. The wait runs from the failure it follows, which may
// have come while the last advance still moved the clock on past the try.
void retryAfter(FeatureRig& rig, FakeFeatureServer& feature, std::chrono::milliseconds full) {
    SCOPED_TRACE(full.count());
    ASSERT_TRUE(retryPending(rig));
    const auto wait = rig.clock->latestWait(rig.handler->strand());
    ASSERT_TRUE(wait);
    const size_t lookups = feature.balancer.requestCount();
    const auto shortest = full * 4 / 5;
    const auto until = [&](std::chrono::steady_clock::time_point t) {
        return std::max(ManualClock::Duration::zero(), t - rig.clock->steadyNow());
    };
    ASSERT_TRUE(rig.clock->advance(until(wait->armedAt + shortest - 1ms)));
    rig.drain();
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(feature.balancer.requestCount(), lookups) << "tried before its wait was over";
    ASSERT_TRUE(rig.clock->advance(until(wait->armedAt + full)));
    ASSERT_TRUE(testsupport::waitFor([&] { return feature.balancer.requestCount() == lookups + 1; }, 10s));
}

// A feature server that takes every connection and drops it at once: the
// link slows down instead of looking up and connecting hundreds of times a
// second, and reports the run once. A connection that lived ends the run.
TEST(FeatureLink, ConnectionsDroppedAtOnceAreRetriedAtAGrowingPace) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeFeatureServer feature(serverScript());
    testsupport::LoopbackTcpServer dropping;
    dropping.setCloseOnAccept(true);
    fakes::HttpReply toDropping;
    toDropping.body = "fc_ip=127.0.0.1&fc_port=" + std::to_string(dropping.port());
    feature.balancer.setDefaultReply(toDropping);

    FeatureSocketHandler::Timing timing;
    timing.reconnectFirst = 50ms;
    timing.reconnectMax = 400ms;
    timing.stableAfterMs = 10000;
    FeatureRig rig(timing);
    rig.clock->install();
    rig.send(MsgAction::Start);
    // The first drop is retried at once; then 50, 100, 200, 400, 400 ms
    // apart, each lookup followed by its connect.
    ASSERT_TRUE(retryPending(rig));
    EXPECT_EQ(feature.balancer.requestCount(), 2u);
    for (const auto wait : {50ms, 100ms, 200ms, 400ms, 400ms}) ASSERT_NO_FATAL_FAILURE(retryAfter(rig, feature, wait));
    ASSERT_TRUE(retryPending(rig));
    EXPECT_EQ(dropping.connectionCount(), 7u);
    EXPECT_EQ(feature.balancer.requestCount(), 7u);
    ASSERT_TRUE(collector.waitForRequests(1, 5s));

    // The real server again: a connection that lives past the bound ends the
    // run, so its loss is reported and retried at once.
    fakes::HttpReply toServer;
    toServer.body = feature.lookupReply();
    feature.balancer.setDefaultReply(toServer);
    ASSERT_TRUE(rig.clock->advance(400ms));
    ASSERT_TRUE(feature.server.waitForPacket(52014, 1, 5s));
    ASSERT_TRUE(rig.clock->advance(10000ms));
    feature.server.close(0, true);
    ASSERT_TRUE(feature.server.waitForPacket(52014, 2, 5s));
    ASSERT_TRUE(collector.waitForRequests(2, 5s));
    // The run of drops was reported once: its record and the live
    // connection's are all.
    ASSERT_TRUE(DetachedJobs::instance().waitIdle(10s));
    EXPECT_EQ(collector.requestCount(), 2u);
}

// A load balancer that fails, then a feature server that refuses: the link
// tries again at a growing pace instead of giving the quality's feature
// stream up for good, and fetches the stream once both are back.
TEST(FeatureLink, AFailedLookupOrARefusedConnectIsTriedAgainAtAPace) {
    FakeFeatureServer feature(serverScript());
    fakes::HttpReply failing;
    failing.status = 500;
    feature.balancer.setDefaultReply(failing);
    FeatureSocketHandler::Timing timing;
    timing.reconnectFirst = 100ms;
    timing.reconnectMax = 200ms;
    FeatureRig rig(timing);
    rig.clock->install();
    rig.send(MsgAction::Start);
    // The first failure is retried at once, then 100, 200, 200 ms apart.
    ASSERT_TRUE(retryPending(rig));
    EXPECT_EQ(feature.balancer.requestCount(), 2u);
    ASSERT_NO_FATAL_FAILURE(retryAfter(rig, feature, 100ms));
    ASSERT_NO_FATAL_FAILURE(retryAfter(rig, feature, 200ms));

    // Each answer changes between tries, the last one's end handled.
    ASSERT_TRUE(retryPending(rig));
    fakes::HttpReply refusing;
    refusing.body = "fc_ip=127.0.0.1&fc_port=" + std::to_string(testsupport::freePort());
    feature.balancer.setDefaultReply(refusing);
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(retryAfter(rig, feature, 200ms));

    ASSERT_TRUE(retryPending(rig));
    fakes::HttpReply good;
    good.body = feature.lookupReply();
    feature.balancer.setDefaultReply(good);
    ASSERT_NO_FATAL_FAILURE(retryAfter(rig, feature, 200ms));
    ASSERT_TRUE(feature.server.waitForPacket(52016, 1, 5s));
}

TEST(FeatureLowBuffer, AnyPlayerBufferSettingIsSafe) {
    for (const int32_t ssBuf : {INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(ssBuf);
        FakeFeatureServer feature(serverScript());
        FeatureRig rig;
        rig.manager->forwardTo(MsgTarget::StreamStatusChecker, std::weak_ptr<BaseAsyncActor>());
        ASSERT_NO_FATAL_FAILURE(rig.startIdle(feature));
        rig.info->broadInfo->ssBuf = ssBuf;
        rig.info->broadInfo->pushFrameSent = true;
        rig.report(0.5);
        rig.drain();
        // INT32_MIN: any buffer has reached it, so a low one acts at once.
        EXPECT_EQ(rig.count(MsgTarget::StreamStatusChecker, MsgAction::CheckEmergencyMode),
                  ssBuf == INT32_MIN ? 1u : 0u);
    }
}
