#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamStatus.h"
#include "p2p/StreamStatusChecker.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ManualClock;
using testsupport::MessageRecordingManager;

namespace {

constexpr int32_t kCheckedBroadNo = 55;
constexpr int32_t kCheckedQuality = 2;

// A checker as its P2P manager makes it: a recording manager above it, a
// P2PInfo with a real StreamQueue stamped by the same manual clock the
// checker reads, and an I/O context on a few threads.
class CheckerRig {
public:
    explicit CheckerRig(StreamStatusChecker::Timing timing = {}) {
        clock = std::make_shared<ManualClock>();
        if (!timing.nowMs) timing.nowMs = [c = clock] { return c->now(); };
        manager = std::make_shared<MessageRecordingManager>(ioc);
        info = std::make_shared<P2PInfo>(kCheckedQuality);
        info->broadInfo = std::make_shared<BroadInfo>();
        info->broadInfo->broadNo = kCheckedBroadNo;
        info->broadInfo->qualitySwitch.start(kCheckedQuality);
        StreamQueue::Options options;
        options.nowMs = [c = clock] { return c->now(); };
        info->streamQueue = std::make_shared<StreamQueue>(kCheckedBroadNo, kCheckedQuality, options);
        checker = std::make_shared<StreamStatusChecker>(ioc, manager, std::move(timing));
        checker->setInfo(info);
    }

    ~CheckerRig() {
        checker.reset();
    }

    void send(MsgAction action) {
        checker->post(Message(MsgTarget::StreamStatusChecker, action, kCheckedBroadNo, kCheckedQuality));
    }
    // Runs fn on the checker's strand and waits for it and for what it routed.
    template <typename Fn>
    void onStrand(Fn fn) {
        std::promise<void> done;
        boost::asio::post(checker->strand(), [&] {
            fn(*checker);
            done.set_value();
        });
        done.get_future().wait_for(5s);
        ASSERT_TRUE(testsupport::drainActors(*manager));
    }
    void drain() {
        onStrand([](StreamStatusChecker&) {});
    }
    void check() {
        onStrand([](StreamStatusChecker& c) { c.checkStreamStatus(); });
    }
    void checkEmergency() {
        onStrand([](StreamStatusChecker& c) { c.checkEmergencyMode(); });
    }

    // Files a status record now; the frame count 0 matches the queue when
    // no frames came since the one before.
    void addStatus(uint32_t key) { info->streamQueue->addStreamStatus(testsupport::makeStatusRecord(key, 0)); }

    std::vector<ReqNewParentPayload> requests() const {
        std::vector<ReqNewParentPayload> out;
        for (auto& m : manager->messages())
            if (m.target == MsgTarget::ParentSocketHandler && m.action == MsgAction::ReqNewParent) {
                EXPECT_EQ(m.broadNo, kCheckedBroadNo);
                EXPECT_EQ(m.quality, kCheckedQuality);
                out.push_back(std::get<ReqNewParentPayload>(m.payload));
            }
        return out;
    }
    size_t emergencies() const {
        size_t n = 0;
        for (auto& m : manager->messages())
            n += m.target == MsgTarget::FeatureSocketHandler && m.action == MsgAction::HandleEmergencyMode;
        return n;
    }
    int32_t newestState() const { return info->streamQueue->getNewestStatus()->state.load(); }

private:
    testsupport::IoContextThreads threads_{3};

public:
    boost::asio::io_context& ioc = threads_.ioc();
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<MessageRecordingManager> manager;
    std::shared_ptr<P2PInfo> info;
    std::shared_ptr<StreamStatusChecker> checker;
};

bool isRequest(const ReqNewParentPayload& p, int alloc, int reason) {
    return p.allocType == alloc && p.detailReason == reason;
}

StreamStatusChecker::Timing fastTiming() {
    StreamStatusChecker::Timing t;
    t.warmUp = 300ms;
    t.period = 60ms;
    t.stallMs = 4000;
    return t;
}

}  // namespace

TEST(StreamStatusChecker, RealPeriodsAreTheDefaults) {
    const StreamStatusChecker::Timing t;
    EXPECT_EQ(t.warmUp, 1500ms);
    EXPECT_EQ(t.period, 500ms);
    EXPECT_EQ(DefaultConfig::values.streamStallTimeoutMs, 5000);
}

// The first check comes after the warm-up, then one every period; with no
// record each asks for a new parent (3,5), and the checks go on.
TEST(StreamStatusChecker, WarmsUpThenChecksEveryPeriodAndAsksWhileNoRecordComes) {
    CheckerRig rig(fastTiming());
    rig.clock->install();
    rig.send(MsgAction::Start);
    // Within the warm-up a record report is ignored.
    rig.send(MsgAction::CheckStreamStatus);
    rig.drain();
    EXPECT_TRUE(rig.requests().empty());

    ASSERT_TRUE(rig.clock->advance(299ms));
    rig.drain();
    EXPECT_EQ(rig.checker->checkTicks(), 0u);
    ASSERT_TRUE(rig.clock->advance(1ms));
    rig.drain();
    EXPECT_EQ(rig.checker->checkTicks(), 1u);
    ASSERT_TRUE(rig.clock->advance(3 * 60ms - 1ms));
    rig.drain();
    EXPECT_EQ(rig.checker->checkTicks(), 3u);
    ASSERT_TRUE(rig.clock->advance(1ms));
    rig.drain();
    EXPECT_EQ(rig.checker->checkTicks(), 4u);

    ASSERT_EQ(rig.requests().size(), 4u);
    for (const auto& r : rig.requests()) EXPECT_TRUE(isRequest(r, 3, 5));
}

TEST(StreamStatusChecker, OnlyTheServedQualityIsWatched) {
    CheckerRig rig(fastTiming());
    rig.info->broadInfo->qualitySwitch.start(kCheckedQuality + 1);
    rig.clock->install();
    rig.send(MsgAction::Start);
    rig.send(MsgAction::CheckEmergencyMode);
    rig.drain();
    ASSERT_TRUE(rig.clock->advance(600ms));  // twice the warm-up
    rig.drain();
    EXPECT_EQ(rig.checker->checkTicks(), 0u);
    EXPECT_TRUE(rig.manager->messages().empty());
}

// Record reports count only once the first timer check has run.
TEST(StreamStatusChecker, AReportIsJudgedOnlyAfterTheFirstCheck) {
    StreamStatusChecker::Timing t = fastTiming();
    t.period = 60s;  // no second timer check in this test
    CheckerRig rig(t);
    rig.addStatus(1);
    rig.clock->advance(1300);
    rig.addStatus(2);
    rig.send(MsgAction::Start);
    rig.send(MsgAction::CheckStreamStatus);
    rig.drain();
    if (rig.checker->checkTicks() == 0) {
        EXPECT_EQ(rig.newestState(), StreamStatus::kStateStored);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.checker->checkTicks() >= 1; }, 10s));
    EXPECT_EQ(rig.newestState(), StreamStatus::kStateLate);

    rig.clock->advance(1000);
    rig.addStatus(3);
    rig.send(MsgAction::CheckStreamStatus);
    rig.drain();
    EXPECT_EQ(rig.newestState(), StreamStatus::kStateInTime);
}

TEST(StreamStatusChecker, ThreeLateRecordsInARowAskForANewParent) {
    CheckerRig rig;
    rig.addStatus(1);
    rig.check();
    EXPECT_EQ(rig.newestState(), StreamStatus::kStateInTime);  // one record: in time
    for (uint32_t key = 2; key <= 3; ++key) {
        rig.clock->advance(1300);
        rig.addStatus(key);
        rig.check();
        EXPECT_EQ(rig.newestState(), StreamStatus::kStateLate);
    }
    EXPECT_TRUE(rig.requests().empty());
    // An in-time record with a matching count breaks the run.
    rig.clock->advance(1000);
    rig.addStatus(4);
    rig.check();
    EXPECT_EQ(rig.newestState(), StreamStatus::kStateInTime);
    LogCapture log;
    for (uint32_t key = 5; key <= 7; ++key) {
        rig.clock->advance(1300);
        rig.addStatus(key);
        rig.check();
    }
    ASSERT_EQ(rig.requests().size(), 1u);
    EXPECT_TRUE(isRequest(rig.requests()[0], 3, 7));
    EXPECT_TRUE(log.contains("스트림 상태 이상 - 간격 3회 이상"));
}

TEST(StreamStatusChecker, IntervalOf1200IsInTimeAnd1201IsLate) {
    struct Case {
        int64_t interval;
        int32_t state;
    };
    for (const Case c : {Case{1200, StreamStatus::kStateInTime}, Case{1201, StreamStatus::kStateLate}}) {
        CheckerRig rig;
        rig.addStatus(1);
        rig.clock->advance(c.interval);
        rig.addStatus(2);
        rig.check();
        EXPECT_EQ(rig.newestState(), c.state) << c.interval;
        EXPECT_TRUE(rig.requests().empty());
    }
}

TEST(StreamStatusChecker, AnOldRecordWarnsAndAStalledStreamAsksForANewParent) {
    StreamStatusChecker::Timing t;
    t.stallMs = 4000;
    CheckerRig rig(t);
    rig.addStatus(1);
    rig.clock->advance(1000);
    rig.addStatus(2);
    rig.clock->advance(1600);
    LogCapture log;
    rig.check();
    EXPECT_TRUE(log.contains("스트림 상태 이상 - 최대 간격 초과 : 1600"));
    EXPECT_EQ(rig.newestState(), StreamStatus::kStateStored);  // not judged
    EXPECT_TRUE(rig.requests().empty());

    rig.clock->advance(2399);  // 3999 ms
    rig.check();
    EXPECT_TRUE(rig.requests().empty());
    rig.clock->advance(1);  // the bound
    rig.check();
    ASSERT_EQ(rig.requests().size(), 1u);
    EXPECT_TRUE(isRequest(rig.requests()[0], 3, 5));
}

// The parent keeps its connection but sends nothing more: the periodic check
// asks for a new parent once the newest record passes the bound, and keeps
// asking while the stream stays stalled.
TEST(StreamStatusChecker, AStalledStreamIsNoticedByThePeriodicCheck) {
    CheckerRig rig(fastTiming());
    rig.addStatus(1);
    rig.send(MsgAction::Start);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.checker->checkTicks() >= 2; }, 10s));
    EXPECT_TRUE(rig.requests().empty());
    rig.clock->advance(4000);
    ASSERT_TRUE(testsupport::waitFor([&] { return rig.requests().size() >= 2; }, 10s));
    for (const auto& r : rig.requests()) EXPECT_TRUE(isRequest(r, 3, 5));
}

TEST(StreamStatusChecker, EmergencyModeIsOrderedWhenRecordsAreFewOrLate) {
    {
        CheckerRig rig;  // five records, none late: nothing
        for (uint32_t key = 1; key <= 5; ++key) rig.addStatus(key);
        rig.checkEmergency();
        EXPECT_EQ(rig.emergencies(), 0u);
        EXPECT_EQ(rig.info->emergencyCount.load(), 0);
    }
    {
        CheckerRig rig;  // four records: ordered; the second time also a new parent
        for (uint32_t key = 1; key <= 4; ++key) rig.addStatus(key);
        rig.checkEmergency();
        EXPECT_EQ(rig.emergencies(), 1u);
        EXPECT_EQ(rig.info->emergencyCount.load(), 1);
        EXPECT_TRUE(rig.requests().empty());
        LogCapture log;
        rig.send(MsgAction::CheckEmergencyMode);  // as the feature link sends it
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.requests().size() == 1; }, 5s));
        EXPECT_EQ(rig.emergencies(), 2u);
        EXPECT_EQ(rig.info->emergencyCount.load(), 2);
        EXPECT_TRUE(isRequest(rig.requests()[0], 3, 8));
        EXPECT_TRUE(log.contains("Emergency 모드 횟수 초과, 새 부모 요청"));
    }
    {
        CheckerRig rig;  // five records, one late not yet balanced: ordered
        for (uint32_t key = 1; key <= 4; ++key) rig.addStatus(key);
        rig.clock->advance(1300);
        rig.addStatus(5);
        rig.check();
        rig.checkEmergency();
        EXPECT_EQ(rig.emergencies(), 1u);
    }
}
