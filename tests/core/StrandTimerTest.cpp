#include "core/StrandTimer.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fakes/IoContextThreads.h"

using namespace std::chrono_literals;

namespace {

class StrandTimerTest : public ::testing::Test {
protected:
    ~StrandTimerTest() override {
        onStrand([this] { timer_.reset(); });
        io_.stop();
    }
    template <typename Fn>
    void onStrand(Fn fn) {
        std::promise<void> done;
        boost::asio::post(strand_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait_for(5s);
    }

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
        timer_->arm(1ms, [this] { runs_ += 10; });
        std::this_thread::sleep_for(30ms);
        timer_->arm(1ms, [this] { runs_ += 100; });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return runs_.load() != 0; }, 5s));
    onStrand([] {});
    EXPECT_EQ(runs_.load(), 100);
    onStrand([this] { EXPECT_FALSE(timer_->armed()); });
}

TEST_F(StrandTimerTest, RepeatsUntilItsWorkCancelsIt) {
    onStrand([this] {
        timer_->repeat(2ms, [this] {
            if (++runs_ == 3) timer_->cancel();
        });
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return runs_.load() == 3; }, 5s));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs_.load(), 3);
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

}  // namespace
