#include "socket/ReadGate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kCost = ReadGate::kPerHandOverCost;

TEST(ReadGateTest, PausesAtTheBoundAndTheHandlerResumesOnce) {
    ReadGate gate(3 * (1000 + kCost));
    EXPECT_TRUE(gate.handOver(1000));
    EXPECT_TRUE(gate.handOver(1000));
    EXPECT_FALSE(gate.handOver(1000));  // the third reaches the bound: pause
    EXPECT_EQ(gate.pending(), 3 * (1000 + kCost));

    int resumes = 0;
    gate.deliver(1000, [] {}, [&] { ++resumes; });
    EXPECT_EQ(resumes, 1);
    gate.deliver(1000, [] {}, [&] { ++resumes; });
    EXPECT_EQ(resumes, 1) << "a loop that reads on is not resumed twice";
    gate.deliver(1000, [] {}, [&] { ++resumes; });
    EXPECT_EQ(gate.pending(), 0u);
}

TEST(ReadGateTest, EmptyHandOversCountToo) {
    ReadGate gate(10 * kCost);
    int accepted = 0;
    while (gate.handOver(0) && accepted < 100) ++accepted;
    EXPECT_EQ(accepted, 9);
}

TEST(ReadGateTest, AThrowingHandlerStillReturnsItsBytes) {
    ReadGate gate(1000 + kCost);
    EXPECT_FALSE(gate.handOver(1000));
    int resumes = 0;
    EXPECT_THROW(gate.deliver(1000, [] { throw std::runtime_error("bad"); }, [&] { ++resumes; }),
                 std::runtime_error);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(gate.pending(), 0u);
}

// A loop thread and a handler thread race over the pause: the loop stays
// within the bound plus a hand-over or two (a resume decided just before
// the loop's next pause lets one more through), never stalls for good, and
// is never resumed while it reads on.
TEST(ReadGateTest, ConcurrentLoopAndHandlerNeverStallOrOverrun) {
    constexpr std::size_t kLimit = 64 * 1024;
    constexpr int kHandOvers = 200000;
    ReadGate gate(kLimit);
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::size_t> posted;
    bool paused = false;
    std::atomic<int> doubleResumes{0};
    std::atomic<std::size_t> maxPending{0};

    std::thread handler([&] {
        std::mt19937 rng(7);
        for (int handled = 0; handled < kHandOvers; ++handled) {
            std::size_t bytes;
            {
                std::unique_lock lock(mutex);
                if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); })) return;
                bytes = posted.front();
                posted.pop_front();
            }
            gate.deliver(bytes, [&] { if (rng() % 64 == 0) std::this_thread::yield(); },
                         [&] {
                             std::lock_guard lock(mutex);
                             if (!paused) ++doubleResumes;
                             paused = false;
                             cv.notify_all();
                         });
        }
    });

    std::mt19937 rng(11);
    bool stalled = false;
    for (int i = 0; i < kHandOvers && !stalled; ++i) {
        const std::size_t bytes = rng() % 9000;
        // The loop counts before it posts, as the sockets do; the lock
        // stands for the socket's strand, on which a resume runs only after
        // the loop has noted its pause.
        std::unique_lock lock(mutex);
        const bool readOn = gate.handOver(bytes);
        posted.push_back(bytes);
        cv.notify_all();
        std::size_t seen = gate.pending();
        if (seen > maxPending) maxPending = seen;
        if (!readOn) {
            paused = true;
            stalled = !cv.wait_for(lock, std::chrono::seconds(10), [&] { return !paused; });
        }
    }
    handler.join();
    EXPECT_FALSE(stalled) << "the loop was never resumed";
    EXPECT_EQ(doubleResumes.load(), 0);
    EXPECT_LE(maxPending.load(), kLimit + 2 * (9000 + kCost));
    EXPECT_EQ(gate.pending(), 0u);
}

}  // namespace
