// Players that connect, ask for nothing but their user info and idle, past
// the hundred and one ports of the peer range: each costs the agent its own
// connection and nothing else, the agent idles, and their leaving calls on
// no server.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/WsTestClient.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::countOf;
using testsupport::WsTestClient;

namespace {

const json kIdleUserInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");

std::string userInfo(WsTestClient& client, int i) {
    if (auto ec = client.send(R"({"SVC":30,"DATA":{"UID":"idle)" + std::to_string(i) + "\"}}", true, 20s))
        return "send: " + ec.message();
    auto r = client.read(20s);
    if (r.ec) return "read: " + r.ec.message();
    if (json::parse(r.data, nullptr, false) != kIdleUserInfoAck) return "reply: " + r.data;
    return {};
}

}  // namespace

TEST(IdlePlayers, EachHoldsOneDescriptorTheAgentIdlesAndLeavingCallsNoServer) {
    AgentProcess::Options options;
    options.idleTimeoutSeconds = 600;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.extraEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();
    {
        WsTestClient warm(false);
        ASSERT_FALSE(warm.connect(agent.wsPort(), "agent"));
        ASSERT_EQ(userInfo(warm, -1), "");
        warm.close(5s);
    }
    // The warm session is gone, its peer listener with it.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            const std::string out = agent.out();
            return countOf(out, "모든 세션이 제거됨") >= 1 && countOf(out, "ListenSocket 소멸자 호출") >= 1;
        },
        20s));
    const long fdsBefore = agent.openFds();
    ASSERT_GT(fdsBefore, 0);

    // More players than the peer range has ports.
    constexpr int kPlayers = 150;
    std::vector<std::unique_ptr<WsTestClient>> players;
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < kPlayers; ++i) {
        const bool tls = i % 5 == 4;
        players.push_back(tls ? std::make_unique<WsTestClient>(true, agent.certFile())
                              : std::make_unique<WsTestClient>(false));
        std::string failure;
        if (auto ec = players.back()->connect(tls ? agent.wssPort() : agent.wsPort(), tls ? "" : "agent", 20s))
            failure = "connect: " + ec.message();
        else
            failure = userInfo(*players.back(), i);
        if (!failure.empty() && failures++ == 0) firstFailure = std::to_string(i) + ": " + failure;
    }
    EXPECT_EQ(failures, 0) << firstFailure;
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return countOf(agent.out(), "createBroad 실행") >= static_cast<size_t>(kPlayers + 1); }, 20s));

    // One descriptor each: the player's own connection. Sessions still
    // settling may hold a descriptor a little longer.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            const long perPlayer = agent.openFds() - fdsBefore;
            return perPlayer >= kPlayers - 2 && perPlayer <= kPlayers + 2;
        },
        10s))
        << "fds " << fdsBefore << " -> " << agent.openFds();

    // Idle: no retry loop, nothing more to log.
    const size_t linesBefore = countOf(agent.out(), "\n");
    const double cpuBefore = agent.cpuSeconds();
    std::this_thread::sleep_for(2s);  // a counted window: the idle agent's CPU time and lines over it
    EXPECT_LT(agent.cpuSeconds() - cpuBefore, 0.2);
    EXPECT_LE(countOf(agent.out(), "\n") - linesBefore, 5u);
    EXPECT_EQ(countOf(agent.out(), "ListenSocket 시작 실패"), 0u);

    for (auto& p : players) p->close(10s);
    players.clear();
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(agent.out(), "모든 세션이 제거됨") >= 2; }, 30s));
    EXPECT_TRUE(testsupport::waitFor([&] { return agent.openFds() <= fdsBefore + 2; }, 20s))
        << "fds before " << fdsBefore << ", now " << agent.openFds();

    auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
    // The whole log is there once the agent has ended: no leaving called a
    // server.
    EXPECT_EQ(countOf(result.out, "AliveCheck 호출"), 0u);
    EXPECT_EQ(countOf(result.out, "Center 연결 끊김"), 0u);
}
