#include "core/MemoryReturn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/BufferPool.h"
#include "core/DetachedJobs.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A give-back that records where and when it ran, and can be held up (a
// loaded machine's walk of the heaps).
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::thread::id> threads;
    std::vector<Clock::time_point> ended;
    bool held = false;
    std::size_t begun = 0;

    MemoryReturn::GiveBack giveBack() {
        return [this] {
            std::unique_lock lock(mutex);
            ++begun;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return !held; });
            threads.push_back(std::this_thread::get_id());
            ended.push_back(Clock::now());
            cv.notify_all();
            return true;
        };
    }
    void hold(bool on) {
        std::lock_guard lock(mutex);
        held = on;
        cv.notify_all();
    }
    std::size_t runs() {
        std::lock_guard lock(mutex);
        return threads.size();
    }
    bool waitBegun(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return begun >= n; });
    }
};

// The asker never runs the give-back nor waits for it, however long it
// takes; what is asked while a round runs becomes one more round, spaced
// from the last.
TEST(MemoryReturn, AskersNeverGiveBackThemselvesAndTheirRequestsFoldIntoSpacedRounds) {
    Recorder recorder;
    constexpr auto kSpacing = 300ms;
    MemoryReturn memory(recorder.giveBack(), kSpacing);
    recorder.hold(true);

    // While the round is held up, the askers go on; each asker's calls end
    // within the bound or the test lets the round go and fails.
    const auto asking = [&](int n) {
        auto done = std::async(std::launch::async, [&, n] {
            for (int i = 0; i < n; ++i) memory.request(10);
        });
        const bool returned = done.wait_for(2s) == std::future_status::ready;
        if (!returned) recorder.hold(false);
        return returned;
    };
    ASSERT_TRUE(asking(1)) << "the asker waited for the give-back";
    ASSERT_TRUE(recorder.waitBegun(1));
    std::vector<std::future<bool>> askers;
    for (int t = 0; t < 4; ++t) askers.push_back(std::async(std::launch::async, [&] { return asking(50); }));
    for (auto& a : askers) EXPECT_TRUE(a.get()) << "an asker waited for the give-back";
    EXPECT_EQ(recorder.runs(), 0u);

    recorder.hold(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return recorder.runs() == 2; }, 5s)) << recorder.runs();
    EXPECT_TRUE(memory.stop(5s));
    EXPECT_EQ(memory.stats().requests, 201u);
    EXPECT_EQ(memory.stats().runs, 2u);
    std::lock_guard lock(recorder.mutex);
    for (const auto& id : recorder.threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_GE(recorder.ended[1] - recorder.ended[0], kSpacing - 20ms);
}

// At shutdown a round that waits for its turn does not run, and the job ends
// at once; requests after the stop are ignored.
TEST(MemoryReturn, StopEndsAWaitingRoundWithoutRunningIt) {
    Recorder recorder;
    MemoryReturn memory(recorder.giveBack(), 60s);
    memory.request();
    ASSERT_TRUE(testsupport::waitFor([&] { return recorder.runs() == 1; }, 5s));
    memory.request();  // waits a minute for its turn
    const auto stopping = Clock::now();
    EXPECT_TRUE(memory.stop(5s));
    EXPECT_LT(Clock::now() - stopping, 2s);
    memory.request();
    EXPECT_TRUE(DetachedJobs::instance().waitIdle(5s));
    EXPECT_EQ(recorder.runs(), 1u);
    EXPECT_EQ(memory.stats().runs, 1u);
}

// The pool's release past its bound only asks: the buffer's last holder
// lets go while the give-back is held up, and the give-back runs on a
// thread of its own.
TEST(MemoryReturn, ThePoolsReleaseOnlyAsksAndTheGiveBackRunsElsewhere) {
    Recorder recorder;
    MemoryReturn::Override override(recorder.giveBack(), 50ms);
    recorder.hold(true);
    BufferPool::Limits limits;
    limits.maxIdleBytes = 0;  // every buffer returned is freed
    limits.trimAfterFreedBytes = 256 << 10;
    BufferPool pool(limits);
    std::vector<SharedBytes> window;
    for (int i = 0; i < 16; ++i) {
        BufferPool::Lease lease = pool.take(32 << 10);
        lease->resize(32 << 10, 0x11);
        window.push_back(pool.share(std::move(lease)));
    }
    const auto released = Clock::now();
    window.clear();  // 512 KiB freed by this thread, as an I/O thread would
    EXPECT_LT(Clock::now() - released, 1s);
    EXPECT_EQ(pool.stats().returns, 2u);
    EXPECT_EQ(recorder.runs(), 0u);

    recorder.hold(false);
    ASSERT_TRUE(testsupport::waitFor([&] { return recorder.runs() >= 1; }, 5s));
    EXPECT_TRUE(DetachedJobs::instance().waitIdle(5s));
    std::lock_guard lock(recorder.mutex);
    for (const auto& id : recorder.threads) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
