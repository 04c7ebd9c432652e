#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakePowerNotifier.h"
#include "platform/PowerNotifier.h"
#include "session/SleepObserverHandler.h"
#include "telemetry/CollectorLog.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakePowerNotifier;
using testsupport::waitFor;

constexpr const char* kWillSleepLine = "시스템 잠자기 감지 (WillSleep)";
constexpr const char* kDidWakeLine = "시스템 깨어남 감지 (DidWake)";

// Runs fn on a thread of its own; a hang past the bound aborts the program,
// which is the only way to report a stuck join.
void runBounded(const std::function<void()>& fn, std::chrono::milliseconds bound) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    if (!waitFor([&] { return done.load(); }, bound)) {
        std::fprintf(stderr, "hung for more than %lld ms\n", static_cast<long long>(bound.count()));
        std::abort();
    }
    t.join();
}

std::size_t threadCount() { return testsupport::processThreads().size(); }

class SleepObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        logs_.emplace();
        savedDomain_ = DefaultConfig::values.collectorProductionDomain;
        DefaultConfig::values.collectorProductionDomain = collector_.baseUrl();
    }
    void TearDown() override {
        // Requests still in flight would log into a stream that is gone.
        waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s);
        DefaultConfig::values.collectorProductionDomain = savedDomain_;
        logs_.reset();
    }

    std::vector<std::string> lines() { return logs_->lines(); }
    // Records at that level whose message is exactly text.
    int count(const std::string& level, const std::string& text) {
        int n = 0;
        const std::string tail = "] " + text;
        for (const auto& l : lines())
            if (l.rfind("[" + level + "] ", 0) == 0 && l.size() >= tail.size() &&
                l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                ++n;
        return n;
    }
    // Runs the context on this thread until every job posted so far on the
    // handler's strand has run (bounded).
    void runPosted(SleepObserverHandler& handler) {
        bool ran = false;
        boost::asio::post(handler.strand(), [&ran] { ran = true; });
        ioc_.restart();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!ran && std::chrono::steady_clock::now() < deadline) ioc_.run_one_for(100ms);
        ASSERT_TRUE(ran);
    }
    std::shared_ptr<SleepObserverHandler> make() {
        return std::make_shared<SleepObserverHandler>(ioc_, std::weak_ptr<BaseManager>(), fake_);
    }

    boost::asio::io_context ioc_;
    std::shared_ptr<FakePowerNotifier> fake_ = std::make_shared<FakePowerNotifier>();
    fakes::FakeHttpServer collector_;
    std::optional<testsupport::LogCapture> logs_;
    std::string savedDomain_;
};

struct PowerCase {
    const char* name;
    uint32_t message;
    const char* logLine;  // null: nothing logged
    int action;           // collector action, 0: no record
    bool acknowledged;
};

TEST_F(SleepObserverTest, EachNoticeIsLoggedRecordedAndAnsweredAsItShouldBe) {
    const PowerCase cases[] = {
        {"can-sleep", platform::kPowerMessageCanSystemSleep, nullptr, 0, true},
        {"will-sleep", platform::kPowerMessageSystemWillSleep, kWillSleepLine, 2, true},
        {"did-wake", platform::kPowerMessageSystemHasPoweredOn, kDidWakeLine, 3, false},
        {"will-not-sleep", platform::kPowerMessageSystemWillNotSleep, nullptr, 0, false},
        {"will-power-on", platform::kPowerMessageSystemWillPowerOn, nullptr, 0, false},
        {"unknown", 0x12345678, nullptr, 0, false},
    };
    // Records started so far, sent or still on their way.
    fake_->setAckProbe(
        [this] { return CollectorLog::pendingRequests() + static_cast<int>(collector_.requestCount()); });
    auto handler = make();
    handler->start();
    ASSERT_TRUE(waitFor([&] { return fake_->attached(); }, 5s));

    intptr_t id = 0x100;
    std::size_t records = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto acksBefore = fake_->acks().size();
        const intptr_t noticeId = ++id;
        const intptr_t barrierId = ++id;
        ASSERT_TRUE(fake_->inject(c.message, noticeId));
        // The loop runs notices in order: once the barrier is answered, the
        // notice has been handled.
        ASSERT_TRUE(fake_->inject(platform::kPowerMessageCanSystemSleep, barrierId));
        ASSERT_TRUE(waitFor([&] { return fake_->acks().size() == acksBefore + (c.acknowledged ? 2 : 1); }, 5s));
        const auto acks = fake_->acks();
        if (c.acknowledged) {
            EXPECT_EQ(acks[acksBefore].notificationId, noticeId);
            EXPECT_NE(acks[acksBefore].rootPort, 0u);
            // A sleep's record is handed over before the sleep is allowed. A
            // record the collector has just received may still count as
            // pending too: at least this many, and the records are counted
            // exactly below.
            EXPECT_GE(acks[acksBefore].probe, static_cast<int>(records) + (c.action != 0 ? 1 : 0));
        }
        EXPECT_EQ(acks.back().notificationId, barrierId);

        if (c.logLine) {
            EXPECT_EQ(count("info", c.logLine), 1);
        }
        if (c.action != 0) ++records;
        ASSERT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        const auto requests = collector_.requests();
        ASSERT_EQ(requests.size(), records);
        if (c.action != 0) {
            const std::string& t = requests.back().target;
            auto query = fakes::FakeHttpServer::parseQuery(t);
            EXPECT_EQ(t.rfind("/gather?", 0), 0u) << t;
            EXPECT_EQ(query["cs"], "fagt") << t;
            EXPECT_EQ(query["uid"], "") << t;
            const std::string a = fakes::FakeHttpServer::percentDecode(query["a"]);
            // Fields are key 0x06 '=' 0x06 value, joined by 0x06 '&' 0x06.
            const std::string eq = "\x06=\x06", amp = "\x06&\x06";
            const std::string head =
                "m_type" + eq + "F" + amp + "s_type" + eq + "4" + amp + "action" + eq + std::to_string(c.action) + amp;
            EXPECT_EQ(a.rfind(head, 0), 0u) << t;
        }
    }
    // Each line once, and nothing for the notices that are not answered.
    EXPECT_EQ(count("info", kWillSleepLine), 1);
    EXPECT_EQ(count("info", kDidWakeLine), 1);
}

TEST_F(SleepObserverTest, NoticeWithoutObserverIsIgnored) {
    SleepObserverHandler::systemPowerCallback(nullptr, 0, platform::kPowerMessageSystemWillSleep,
                                              reinterpret_cast<void*>(intptr_t{5}));
    EXPECT_EQ(count("info", kWillSleepLine), 0);
    EXPECT_TRUE(fake_->acks().empty());
}

TEST_F(SleepObserverTest, FailedRegistrationLetsStopReturnPromptly) {
    fake_->failRegistration(true);
    auto handler = make();
    handler->start();
    ASSERT_TRUE(waitFor([&] { return count("error", "IORegisterForSystemPower 실패") == 1; }, 5s));
    const auto before = std::chrono::steady_clock::now();
    runBounded([&] { handler->stop(); }, 5s);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(fake_->deregistrations(), 0);
    EXPECT_EQ(fake_->serviceCloses(), 0);
    EXPECT_EQ(count("info", "IOKit Sleep Observer 등록 완료. CFRunLoop 실행."), 0);
    EXPECT_EQ(count("info", "SleepObserver 스레드 종료"), 0);
}

TEST_F(SleepObserverTest, SecondStartMakesNoSecondThreadAndDestructionEndsTheObserver) {
    auto handler = make();
    EXPECT_EQ(count("info", "SleepObserverHandler 생성"), 1);
    const std::size_t idle = threadCount();
    // Start arrives as a message, as the session manager sends it.
    handler->post(Message(MsgTarget::SleepObserverHandler, MsgAction::Start));
    runPosted(*handler);
    ASSERT_TRUE(waitFor([&] { return fake_->attached(); }, 5s));
    EXPECT_EQ(count("info", "SleepObserver 스레드 시작 (IOKit 감시)"), 1);
    // Logged by the observer's thread once its loop is attached.
    EXPECT_TRUE(waitFor([&] { return count("info", "IOKit Sleep Observer 등록 완료. CFRunLoop 실행.") == 1; }, 5s));
    const std::size_t running = threadCount();
    EXPECT_EQ(running, idle + 1);

    handler->start();
    ioc_.restart();
    handler->post(Message(MsgTarget::SleepObserverHandler, MsgAction::Start));
    runPosted(*handler);
    ioc_.run_for(200ms);  // no second registration may start in this window
    EXPECT_EQ(fake_->registrations(), 1);
    EXPECT_EQ(threadCount(), running);

    runBounded([&] { handler.reset(); }, 5s);
    EXPECT_EQ(count("info", "SleepObserver 스레드 종료"), 1);
    EXPECT_EQ(fake_->deregistrations(), 1);
    EXPECT_EQ(fake_->serviceCloses(), 1);
    EXPECT_EQ(fake_->portDestroys(), 1);
    EXPECT_EQ(threadCount(), idle);
}

TEST_F(SleepObserverTest, StopMessageEndsItAndAFurtherStartRegistersAgain) {
    auto handler = make();
    handler->start();
    ASSERT_TRUE(waitFor([&] { return fake_->attached(); }, 5s));
    handler->post(Message(MsgTarget::SleepObserverHandler, MsgAction::Stop));
    runBounded([&] { runPosted(*handler); }, 10s);
    EXPECT_EQ(fake_->deregistrations(), 1);
    runBounded([&] { handler->stop(); }, 5s);  // not running: nothing more
    EXPECT_EQ(fake_->deregistrations(), 1);

    handler->start();
    ASSERT_TRUE(waitFor([&] { return fake_->attached(); }, 5s));
    EXPECT_EQ(fake_->registrations(), 2);
    ASSERT_TRUE(fake_->inject(platform::kPowerMessageCanSystemSleep, 9));
    ASSERT_TRUE(waitFor([&] { return fake_->acks().size() == 1; }, 5s));
    runBounded([&] { handler->stop(); }, 5s);
    EXPECT_EQ(fake_->deregistrations(), 2);
    EXPECT_EQ(count("info", "SleepObserver 스레드 종료"), 2);
}

TEST_F(SleepObserverTest, StopRightAfterStartNeverHangs) {
    auto handler = make();
    runBounded(
        [&] {
            for (int i = 0; i < 50; ++i) {
                handler->start();
                handler->stop();
            }
        },
        30s);
    EXPECT_EQ(fake_->registrations(), fake_->deregistrations());
}

// stop() waits only 100 ms for the observer's loop: a registration slower
// than that, or a stop landing between publishing the loop and running it,
// must still end the thread.
TEST_F(SleepObserverTest, StopNeverHangsOnASlowObserverThread) {
    struct Case {
        const char* name;
        std::chrono::milliseconds registration;
        std::chrono::milliseconds attach;
    };
    // The short registrations end while stop() is still polling for the loop:
    // the thread then publishes its loop and ends without running it, and
    // stop() must not touch a loop that ended with its thread.
    const Case cases[] = {{"slow registration", 250ms, 0ms},
                          {"slow attach", 0ms, 30ms},
                          {"registration ends inside stop's wait", 15ms, 0ms},
                          {"registration ends later inside stop's wait", 35ms, 0ms},
                          {"registration ends near the end of stop's wait", 75ms, 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_->delayRegistration(c.registration);
        fake_->delayAttach(c.attach);
        fake_->holdNoLoop();
        const int before = fake_->deregistrations();
        auto handler = make();
        handler->start();
        runBounded([&] { handler->stop(); }, 5s);
        // Registered all the same: released once, not leaked.
        EXPECT_EQ(fake_->deregistrations(), before + 1);
    }
}

TEST_F(SleepObserverTest, LinuxBackendRegistersAndIdlesUntilStopped) {
    auto handler = std::make_shared<SleepObserverHandler>(ioc_, std::weak_ptr<BaseManager>());
    handler->start();
    ASSERT_TRUE(waitFor([&] { return count("info", "IOKit Sleep Observer 등록 완료. CFRunLoop 실행.") == 1; }, 5s));
    // The thread goes on to run its loop: a job given to it runs.
    const auto loop = handler->runLoop();
    ASSERT_TRUE(loop);
    std::atomic<bool> ran{false};
    ASSERT_TRUE(loop->perform([&] { ran = true; }));
    ASSERT_TRUE(waitFor([&] { return ran.load(); }, 5s));
    EXPECT_EQ(count("info", "SleepObserver 스레드 종료"), 0);
    runBounded([&] { handler->stop(); }, 5s);
    EXPECT_EQ(count("info", "SleepObserver 스레드 종료"), 1);
    EXPECT_EQ(count("error", "IORegisterForSystemPower 실패"), 0);
}

}  // namespace
