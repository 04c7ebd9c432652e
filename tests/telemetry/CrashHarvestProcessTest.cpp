// The crash harvest in the real agent binary: HOME holds one report of an
// earlier run, the collector is a loopback fake.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
