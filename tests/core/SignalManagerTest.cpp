/*
 * Checks how IoContextRunner sizes, runs and joins its worker threads, and how a SignalManager
 * message ends a context's run. Both rest on the same Asio rule: run() returns when work is used
 * up or stop() is called, so a guard keeps an idle context going. Work is queued before the
 * threads start, and the outcome is read from atomics after a join or a bounded wait.
 */
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/IoContextRunner.h"
#include "core/SignalManager.h"

using namespace std::chrono_literals;

TEST(IoContextRunnerTest, WorkerCountIsHardwareThreadsClampedToFourToEight) {
    // The count is raised to 4 and capped at 8: 2 gives 4, 5 stays 5, 12 gives 8. Zero is tested
    // because the standard library may report 0 hardware threads when it cannot tell.
    const std::vector<std::pair<unsigned, unsigned>> cases = {{0, 4}, {1, 4}, {2, 4}, {4, 4}, {5, 5},
                                                              {6, 6}, {8, 8}, {12, 8}, {16, 8}};
    for (auto [hw, expected] : cases) EXPECT_EQ(IoContextRunner::workerCount(hw), expected) << "hw=" << hw;
}

TEST(IoContextRunnerTest, RunsUntilStoppedThenLogs) {
    testsupport::LogCapture log;
    boost::asio::io_context ioc;
    // Without this guard the workers could return as soon as the 20 jobs are done, and the test
    // would pass without stop() having ended the run.
    auto guard = boost::asio::make_work_guard(ioc);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) boost::asio::post(ioc, [&] { ++ran; });
    std::thread stopper([&] {
        testsupport::waitFor([&] { return ran.load() == 20; }, 5s);
        ioc.stop();
    });
    IoContextRunner::runIoContext(ioc, 4);
    stopper.join();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(log.contains("모든 스레드가 종료되었습니다."));
}

TEST(IoContextRunnerTest, FailedThreadStartStopsTheContextAndJoinsTheStartedOnes) {
    boost::asio::io_context ioc;
    auto guard = boost::asio::make_work_guard(ioc);  // the started workers would run for ever
    std::atomic<int> returned{0};
    int started = 0;
    auto starter = [&](std::function<void()> body) {
        // Six workers are asked for, but the third start throws, so two are already inside run()
        // when the error arises.
        if (started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                  "thread constructor failed");
        ++started;
        return std::thread([&, body] {
            body();
            // Counted after body() has returned, so a value of 2 right after the throw means both
            // workers had left run().
            ++returned;
        });
    };
    EXPECT_THROW(IoContextRunner::runIoContext(ioc, 6, starter), std::system_error);
    EXPECT_EQ(returned.load(), 2) << "the two running workers were joined before the error left";
    EXPECT_TRUE(ioc.stopped());
}

TEST(SignalManagerTest, ShutdownCompleteReleasesTheGuardAndStopsTheContext) {
    boost::asio::io_context ioc;
    auto sig = std::make_shared<SignalManager>(ioc, std::weak_ptr<BaseManager>{});
    sig->start();
    // Other actions and targets are ignored: the guard keeps run() going.
    sig->post(Message(MsgTarget::SignalManager, MsgAction::Start, -1, -1));
    // This one has the right action but the wrong target, the one before it the reverse: both must
    // match before the context is stopped.
    sig->post(Message(MsgTarget::SessionManager, MsgAction::ShutdownComplete, -1, -1));
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        ioc.run();
        returned = true;
    });
    // Both were handled and the context still runs: a job queued behind
    // them runs too.
    EXPECT_TRUE(testsupport::drainStrand(sig->strand(), 5s));
    EXPECT_FALSE(returned.load());
    sig->post(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete, -1, -1));
    EXPECT_TRUE(testsupport::waitFor([&] { return returned.load(); }, 5s));
    worker.join();
    // A second one finds the context stopped already and does nothing else.
    ioc.restart();
    // restart() cleared the stopped flag, so run_for can deliver this message; the flag being set
    // again shows it was handled.
    sig->post(Message(MsgTarget::SignalManager, MsgAction::ShutdownComplete, -1, -1));
    ioc.run_for(1s);
    EXPECT_TRUE(ioc.stopped());
}
