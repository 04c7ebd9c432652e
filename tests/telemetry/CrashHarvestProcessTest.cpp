// The crash harvest in the real agent binary: HOME holds one report of an
// earlier run, the collector is a loopback fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/SyntheticCrashReport.h"

using fakes::FakeHttpServer;
using testsupport::AgentProcess;
using testsupport::waitFor;
using namespace std::chrono_literals;

namespace {

TEST(CrashHarvestProcess, EarlierCrashIsSentOnceAtStart) {
    FakeHttpServer collector;
    AgentProcess::Options options;
    options.collectorBaseUrl = collector.baseUrl();
    options.extraEnv["TZ"] = "UTC";
    AgentProcess agent(options);
    fakes::writeCrashReport(agent.home(), "2024-05-10-142345", fakes::defaultIpsText());
    const auto stateFile =
        agent.home() / "Library" / "Application Support" / "VORN" / "VOZARUVAroduzez_crashTime.log";

    ASSERT_TRUE(agent.start()) << agent.out();
    const auto crashRecords = [&] {
        std::size_t n = 0;
        for (const auto& r : collector.requests()) {
            const auto q = FakeHttpServer::parseQuery(r.target);
            const auto a = q.count("a") ? FakeHttpServer::percentDecode(q.at("a")) : std::string();
            if (a.rfind(std::string("m_type\x06=\x06") + "D", 0) == 0) ++n;
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return crashRecords() == 1; }, 20s)) << agent.out();
    EXPECT_TRUE(waitFor([&] { return testsupport::readFile(stateFile) == "2024-05-10-142345\n"; }, 10s))
        << agent.out();
    const auto result = agent.stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
    EXPECT_EQ(crashRecords(), 1u);
}

// A record still on its way when the agent is told to stop: the agent
// waits for it (bounded), and a collector that never answers cannot make
// the exit hang or tear the process down under the request.
TEST(CrashHarvestProcess, StopWaitsBoundedForARecordOnItsWay) {
    struct Case {
        const char* name;
        bool answers;  // the collector answers a second after the signal
    };
    for (const Case c : {Case{"answered", true}, Case{"never answered", false}}) {
        SCOPED_TRACE(c.name);
        FakeHttpServer collector;
        fakes::HttpReply held;
        held.neverAnswer = true;
        collector.setDefaultReply(held);
        AgentProcess::Options options;
        options.collectorBaseUrl = collector.baseUrl();
        options.extraEnv["TZ"] = "UTC";
        AgentProcess agent(options);
        fakes::writeCrashReport(agent.home(), "2024-05-10-142345", fakes::defaultIpsText());
        ASSERT_TRUE(agent.start()) << agent.out();
        ASSERT_TRUE(collector.waitForRequests(1, 20s)) << agent.out();

        const auto signalled = std::chrono::steady_clock::now();
        std::thread answer;
        if (c.answers)
            answer = std::thread([&] {
                std::this_thread::sleep_for(1s);  // a late answer, which the stop must wait for
                collector.answerHeld(fakes::HttpReply{});
            });
        const auto result = agent.stop(20s);
        if (answer.joinable()) answer.join();
        const auto took = std::chrono::steady_clock::now() - signalled;
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
        EXPECT_LT(took, 12s);
        const bool leftBehind = result.out.find("끝나지 않은 백그라운드 작업") != std::string::npos;
        EXPECT_EQ(leftBehind, !c.answers) << result.out;
        if (c.answers) {
            EXPECT_GE(took, 1s) << "the agent did not wait for the record";
        }
    }
}

}  // namespace
