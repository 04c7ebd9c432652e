/*
 * Drives StrandTimer through arming, repeating, cancelling and destruction, first on the real
 * clock and then on a ManualClock that the tests advance. Timer calls and the timers' work share
 * one strand, so the order of jobs there decides the outcome: a cancel must win over a completion
 * queued behind it. The onStrand helpers post a function and block until it has run, which also
 * lets jobs queued earlier finish. The work leaves its trace in counters or logs, read after such
 * a round trip or a bounded wait.
 */
#include "core/StrandTimer.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"

using namespace std::chrono_literals;

namespace {

class StrandTimerTest : public ::testing::Test {
protected:
    // The timer is destroyed on its strand, where its work runs, so the two cannot overlap. The
    // threads must still be running for that job, so stop() comes last.
    ~StrandTimerTest() override {
        onStrand([this] { timer_.reset(); });
        io_.stop();
    }
    // Must not be called from the strand itself: the posted job could not start while its caller
    // blocks there.
    template <typename Fn>
    void onStrand(Fn fn) {
        std::promise<void> done;
        boost::asio::post(strand_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait_for(5s);
    }

    // Declared first and so destroyed last, after the timer and the strand built on its context.
    testsupport::IoContextThreads io_{3};
    StrandTimer::Strand strand_ = boost::asio::make_strand(io_.ioc());
    std::unique_ptr<StrandTimer> timer_ = std::make_unique<StrandTimer>(strand_);
    std::atomic<int> runs_{0};
};

TEST_F(StrandTimerTest, ACancelReachesAWaitWhoseTimeHasAlreadyCome) {
    // The wait expires while the strand is busy, so its completion is queued
    // behind the cancel; it must not run.
    onStrand([this] {
        timer_->arm(1ms, [this] { ++runs_; });
        std::this_thread::sleep_for(30ms);  // holds the strand past the deadline
        timer_->cancel();
        EXPECT_FALSE(timer_->armed());
    });
    onStrand([] {});  // the queued completion has run by now
    EXPECT_EQ(runs_.load(), 0);
    // Armed again the same way: only the new wait runs.
    onStrand([this] {
        // The amounts tell the waits apart: 100 means only the second ran, 110 would mean both
        // did, 10 only the replaced one.
        timer_->arm(1ms, [this] { runs_ += 10; });
        std::this_thread::sleep_for(30ms);
        timer_->arm(1ms, [this] { runs_ += 100; });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return runs_.load() != 0; }, 5s));
    onStrand([] {});
    EXPECT_EQ(runs_.load(), 100);
    onStrand([this] { EXPECT_FALSE(timer_->armed()); });
}

TEST_F(StrandTimerTest, RepeatsOnTheRealClock) {
    onStrand([this] {
        timer_->repeat(2ms, [this] {
            // The third run cancels the timer from inside its own work, which must keep the next
            // period from being set up.
            if (++runs_ == 3) timer_->cancel();
        });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return runs_.load() == 3; }, 5s));
    onStrand([this] { EXPECT_FALSE(timer_->armed()); });
}

TEST_F(StrandTimerTest, AnOwnerGoneEndsTheWait) {
    onStrand([this] {
        timer_->arm(1ms, [this] { ++runs_; });
        std::this_thread::sleep_for(20ms);  // holds the strand past the deadline
        timer_.reset();
    });
    onStrand([] {});
    EXPECT_EQ(runs_.load(), 0);
}

// The same timer on a clock the test moves: each wait runs when the clock
// passes its time, in time order, and not a moment before.
class StrandTimerOnTestClock : public ::testing::Test {
protected:
    // The clock is installed before a timer exists; timer() creates them later, on first use.
    StrandTimerOnTestClock() { clock_.install(); }
    ~StrandTimerOnTestClock() override {
        onStrand([this] { timers_.clear(); });
        io_.stop();
    }
    // ASSERT_EQ needs a function returning void, and a failure leaves just this helper, not the
    // calling test.
    template <typename Fn>
    void onStrand(Fn fn, const StrandTimer::Strand* strand = nullptr) {
        std::promise<void> done;
        boost::asio::post(strand ? *strand : strand_, [&] {
            fn();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
    // Fills the list up to index i. Growing the vector moves the pointers, not the timers, so
    // references handed out earlier stay valid until timers_ is cleared.
    StrandTimer& timer(size_t i) {
        onStrand([&] {
            while (timers_.size() <= i) timers_.push_back(std::make_unique<StrandTimer>(strand_));
        });
        return *timers_[i];
    }
    // Copies on the strand because log_ has no lock and the timers' work appends to it there.
    std::vector<std::string> log() {
        std::vector<std::string> copy;
        onStrand([&] { copy = log_; });
        return copy;
    }
    std::function<void()> note(std::string what) {
        return [this, what] { log_.push_back(what); };
    }

    testsupport::IoContextThreads io_{2};
    testsupport::ManualClock clock_;
    StrandTimer::Strand strand_ = boost::asio::make_strand(io_.ioc());
    std::vector<std::unique_ptr<StrandTimer>> timers_;
    std::vector<std::string> log_;  // on strand_
};

TEST_F(StrandTimerOnTestClock, WaitsRunInTimeOrderWhenTheClockPassesThem) {
    auto& a = timer(0);
    auto& b = timer(1);
    auto& c = timer(2);
    onStrand([&] {
        // Armed out of time order, so the expected b, c, a can only come from the deadlines and
        // not from the order of arming.
        a.arm(300ms, note("a"));
        b.arm(100ms, note("b"));
        c.arm(200ms, note("c"));
    });
    // Stops 1 ms short of b's deadline; the next step lands exactly on it, which must be enough to
    // run b.
    ASSERT_TRUE(clock_.advance(99ms));
    EXPECT_TRUE(log().empty());
    ASSERT_TRUE(clock_.advance(1ms));
    EXPECT_EQ(log(), (std::vector<std::string>{"b"}));
    ASSERT_TRUE(clock_.advance(10s));
    EXPECT_EQ(log(), (std::vector<std::string>{"b", "c", "a"}));
    onStrand([&] { EXPECT_FALSE(a.armed() || b.armed() || c.armed()); });
}

TEST_F(StrandTimerOnTestClock, WorkSeesTheClockAtItsDeadlineAndWhatItArmsInTheWindowRuns) {
    auto& t = timer(0);
    std::vector<int64_t> seenAt;
    const int64_t start = clock_.now();
    onStrand([&] {
        t.arm(1s, [&] {
            // The clock reads 1000 here although advance goes on to 5000. The inner wait therefore
            // falls due at 2000, inside the same advance; a clock that jumped straight to 5000
            // would put it at 6000 and it would not run.
            seenAt.push_back(clock_.now() - start);
            t.arm(1s, [&] { seenAt.push_back(clock_.now() - start); });
        });
    });
    ASSERT_TRUE(clock_.advance(5s));
    onStrand([&] { EXPECT_EQ(seenAt, (std::vector<int64_t>{1000, 2000})); });
    EXPECT_EQ(clock_.now() - start, 5000);
}

TEST_F(StrandTimerOnTestClock, RepeatRunsOncePerPeriodUntilItsWorkCancelsIt) {
    auto& t = timer(0);
    onStrand([&] {
        t.repeat(2ms, [&] {
            log_.push_back("tick");
            if (log_.size() == 3) t.cancel();
        });
    });
    // With a 2 ms period the runs fall at 2 and 4 ms, so 5 ms gives two. The third, at 6 ms,
    // cancels, and the following hour adds none.
    ASSERT_TRUE(clock_.advance(5ms));
    EXPECT_EQ(log().size(), 2u);
    ASSERT_TRUE(clock_.advance(1h));
    EXPECT_EQ(log().size(), 3u);
    onStrand([&] { EXPECT_FALSE(t.armed()); });
}

TEST_F(StrandTimerOnTestClock, AnEndedWaitNeverRuns) {
    // How a wait armed for 1 s is ended before the clock reaches it.
    const std::vector<std::pair<const char*, std::function<void()>>> endings = {
        {"cancelled", [this] { timers_[0]->cancel(); }},
        {"armed again later", [this] { timers_[0]->arm(1h, note("again")); }},
        {"owner gone", [this] { timers_.clear(); }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        const auto& end = ending.second;
        timer(0);
        // Arming and ending share one strand job, so the clock cannot move between them.
        onStrand([&] {
            timers_[0]->arm(1s, note("ran"));
            end();
        });
        // Two seconds pass the first deadline but not the one hour of the armed-again case, whose
        // wait is still pending and is dropped by the clear below.
        ASSERT_TRUE(clock_.advance(2s));
        EXPECT_TRUE(log().empty());
        onStrand([&] { timers_.clear(); });
    }
}

TEST_F(StrandTimerOnTestClock, ACancelReachesAWaitAlreadyDue) {
    // The clock passes the deadline while the strand is busy: the wait's run
    // is queued behind the cancel.
    auto& t = timer(0);
    onStrand([&] { t.arm(1s, note("ran")); });
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(strand_, [&] {
        holding.set_value();
        release.get_future().wait_for(5s);
        t.cancel();
    });
    holding.get_future().wait();
    // Runs on another thread so that this one stays free to release the strand.
    auto advanced = std::async(std::launch::async, [&] { return clock_.advance(2s); });
    // Waits until the clock has posted the timer's run. Only then is the strand let go, so the
    // cancel really meets a run that is already queued.
    ASSERT_TRUE(testsupport::waitFor([&] { return clock_.postedRuns() == 1; }, 5s));
    release.set_value();
    ASSERT_TRUE(advanced.get());
    EXPECT_TRUE(log().empty());
}

TEST_F(StrandTimerOnTestClock, ADelayPastTheClocksRangeWaitsForEver) {
    auto& t = timer(0);
    // Adding the largest duration to the current time would overflow. Such a wait must neither
    // wrap round and fire at once nor be dropped: after a year it is still armed.
    onStrand([&] { t.arm(StrandTimer::Duration::max(), note("ran")); });
    ASSERT_TRUE(clock_.advance(24h * 365));
    EXPECT_TRUE(log().empty());
    onStrand([&] { EXPECT_TRUE(t.armed()); });
}

}  // namespace
