#include "core/DetachedJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

// Counts itself out when the job's captures are destroyed.
struct Held {
    std::atomic<int>* alive;
    explicit Held(std::atomic<int>* a) : alive(a) { ++*alive; }
    ~Held() { --*alive; }
};

}  // namespace

// Jobs started from many threads are counted until each has ended and what
// it held is gone: a wait that returns idle leaves nothing running that
// could still use the process's statics.
TEST(DetachedJobs, ConcurrentJobsAreCountedUntilWhatTheyHoldIsGone) {
    auto& jobs = DetachedJobs::instance();
    ASSERT_TRUE(jobs.waitIdle(10s));
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<int> alive{0};
    std::atomic<int> ran{0};

    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                auto held = std::make_shared<Held>(&alive);
                EXPECT_TRUE(jobs.run([held, opened, &ran] {
                    opened.wait();
                    ++ran;
                }));
            }
        });
    for (auto& s : starters) s.join();

    EXPECT_EQ(jobs.inFlight(), 32);
    EXPECT_FALSE(jobs.waitIdle(50ms)) << "the bound ends the wait";
    gate.set_value();
    ASSERT_TRUE(jobs.waitIdle(10s));
    EXPECT_EQ(ran.load(), 32);
    EXPECT_EQ(alive.load(), 0) << "a job was counted out before its captures were destroyed";
}

// A job's exception stays in its thread and the job is still counted out.
TEST(DetachedJobs, AThrowingJobEndsQuietly) {
    auto& jobs = DetachedJobs::instance();
    ASSERT_TRUE(jobs.run([] { throw std::runtime_error("job failed"); }));
    EXPECT_TRUE(jobs.waitIdle(10s));
}

// No thread to be had: the job does not run, the caller learns why.
TEST(DetachedJobs, AJobWithoutAThreadIsRefusedWithTheReason) {
    std::atomic<bool> ran{false};
    std::error_code error;
    bool started = true;
    {
        testsupport::NoNewThreads noThreads;
        ASSERT_TRUE(noThreads.active());
        started = DetachedJobs::instance().run([&] { ran = true; }, &error);
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(error);
    EXPECT_EQ(DetachedJobs::instance().inFlight(), 0);
    EXPECT_FALSE(ran.load());
}
