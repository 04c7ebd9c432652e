/*
 * Runs the loop on a helper thread and drives it from the test thread through perform() and
 * stop(). The helper thread has to fetch the loop itself, because current() gives each thread its
 * own. The atomic flags tell the test thread when the loop may be used and when run() has
 * returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/PowerRunLoop.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerRunLoop;
using testsupport::waitFor;

// Runs the loop on a thread of its own; reports when run() returned.
struct LoopThread {
    // Written before ready is set, so the test thread may read it once it has seen that flag.
    std::shared_ptr<PowerRunLoop> loop;
    std::atomic<bool> returned{false};
    std::thread thread;

    explicit LoopThread(bool stopFirst = false) {
        std::atomic<bool> ready{false};
        thread = std::thread([&, stopFirst] {
            loop = PowerRunLoop::current();
            if (stopFirst) loop->stop();
            ready = true;
            loop->run();
            returned = true;
        });
        waitFor([&] { return ready.load(); }, 5s);
    }
    // A test that leaves early on a failed assertion still has a running thread, and destroying a
    // joinable std::thread ends the process. A test that joined already skips this.
    ~LoopThread() {
        if (thread.joinable()) {
            loop->stop();
            thread.join();
        }
    }
};

TEST(PowerRunLoop, AStopThatComesBeforeRunIsKept) {
    LoopThread t(true);
    EXPECT_TRUE(waitFor([&] { return t.returned.load(); }, 5s));
}

TEST(PowerRunLoop, ConcurrentJobsRunInOrderOnItsThreadUntilStopped) {
    LoopThread t;
    std::vector<int> order;  // written by the loop's thread only, read after join
    std::vector<std::thread::id> ran;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(t.loop->perform([&, i] {
            order.push_back(i);
            ran.push_back(std::this_thread::get_id());
            ++done;
        }));
    ASSERT_TRUE(waitFor([&] { return done.load() == 3; }, 5s));
    // With nothing queued the loop waits for more instead of returning: a
    // job given later still runs.
    ASSERT_TRUE(t.loop->perform([&] { ++done; }));
    ASSERT_TRUE(waitFor([&] { return done.load() == 4; }, 5s));
    EXPECT_FALSE(t.returned.load());
    // Taken before the join, after which get_id() no longer names the thread.
    const auto loopThread = t.thread.get_id();
    t.loop->stop();
    t.thread.join();
    EXPECT_TRUE(t.returned.load());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const auto& id : ran) EXPECT_EQ(id, loopThread);
}

TEST(PowerRunLoop, EachThreadHasItsOwnLoopAndAnEndedThreadTakesNoJobs) {
    std::shared_ptr<PowerRunLoop> other;
    std::thread([&] { other = PowerRunLoop::current(); }).join();
    EXPECT_NE(other, PowerRunLoop::current());
    EXPECT_EQ(PowerRunLoop::current(), PowerRunLoop::current());
    // The shared pointer keeps the loop object alive after its thread has ended, but the job is
    // refused.
    EXPECT_FALSE(other->perform([] {}));
}

}  // namespace
