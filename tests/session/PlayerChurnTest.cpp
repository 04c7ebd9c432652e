// Load against the real agent binary: many short player sessions one after
// the other, then many at once. Afterwards the agent still answers and its
// descriptors and resident memory are back near where they started.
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
using testsupport::WsTestClient;

namespace {

const json kChurnUserInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");

// Connects (every third player over wss), sends SVC 30 and reads the answer;
// empty text on success, else what went wrong.
std::string oneRequest(AgentProcess& agent, WsTestClient& client, int i, std::chrono::milliseconds bound = 10s) {
    const bool tls = i % 3 == 2;
    if (auto ec = client.connect(tls ? agent.wssPort() : agent.wsPort(), tls ? "" : "agent", bound))
        return "connect: " + ec.message();
    if (auto ec = client.send(R"({"SVC":30,"DATA":{"UID":"churn)" + std::to_string(i) + "\"}}", true, bound))
        return "send: " + ec.message();
    auto r = client.read(bound);
    if (r.ec) return "read: " + r.ec.message();
    if (json::parse(r.data, nullptr, false) != kChurnUserInfoAck) return "reply: " + r.data;
    return {};
}

std::unique_ptr<WsTestClient> makeClient(const AgentProcess& agent, int i) {
    return i % 3 == 2 ? std::make_unique<WsTestClient>(true, agent.certFile()) : std::make_unique<WsTestClient>(false);
}

// One short session; half end with a close handshake, half just drop.
std::string cycle(AgentProcess& agent, int i) {
    auto client = makeClient(agent, i);
    auto failure = oneRequest(agent, *client, i);
    if (i % 2)
        client->close(5s);
    else
        client->dropConnection();
    return failure;
}

}  // namespace

TEST(PlayerChurn, ShortSessionsAndAHundredAtOnceLeaveNothingBehind) {
    // A small quarantine: under AddressSanitizer freed memory otherwise stays
    // resident for hundreds of MiB and hides what the sessions leave behind.
    // Other builds ignore the variable.
    const char* asan = std::getenv("ASAN_OPTIONS");
    AgentProcess::Options options;
    options.idleTimeoutSeconds = 600;
    options.extraEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();
    auto sessionsGone = [&](size_t removedSoFar) {
        return testsupport::waitFor(
            [&] { return testsupport::countOf(agent.out(), "모든 세션이 제거됨") >= removedSoFar; }, 20s);
    };

    // Warm up pools, caches and lazily made singletons before the baseline.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(cycle(agent, i), "") << i;
    ASSERT_TRUE(sessionsGone(1)) << agent.out();
    ASSERT_TRUE(agent.waitUntilIdle(10s));  // the baseline once the sessions' ends are through
    const long fdsBefore = agent.openFds();
    const long rssBefore = agent.residentKiB();
    ASSERT_GT(fdsBefore, 0);
    ASSERT_GT(rssBefore, 0);

    constexpr int kCycles = 300;
    int failures = 0;
    std::string firstFailure;
    for (int i = 0; i < kCycles; ++i) {
        auto failure = cycle(agent, i);
        if (!failure.empty() && failures++ == 0) firstFailure = std::to_string(i) + ": " + failure;
    }
    EXPECT_EQ(failures, 0) << firstFailure;

    constexpr int kConcurrent = 100;
    std::vector<std::unique_ptr<WsTestClient>> players;
    for (int i = 0; i < kConcurrent; ++i) players.push_back(makeClient(agent, i));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i)
        threads.emplace_back([&, i] {
            if (oneRequest(agent, *players[i], i, 30s).empty()) ++answered;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), kConcurrent);
    // While all hundred are connected, every one of them is still served.
    EXPECT_EQ(oneRequest(agent, *makeClient(agent, 0), 0), "");
    threads.clear();
    for (int i = 0; i < kConcurrent; ++i)
        threads.emplace_back([&, i] {
            if (i % 2)
                players[i]->close(10s);
            else
                players[i]->dropConnection();
        });
    for (auto& t : threads) t.join();
    players.clear();

    // Every session ends and its descriptors go with it.
    EXPECT_TRUE(testsupport::waitFor([&] { return agent.openFds() <= fdsBefore + 4; }, 30s))
        << "fds before " << fdsBefore << ", now " << agent.openFds();
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(agent.waitUntilIdle(10s));  // the sessions' ends are through
    const long rssAfter = agent.residentKiB();
    // Generous: allocator caches and the sanitizer's quarantine keep some
    // freed memory (about 30 MiB here after 100 players at once); 200 KiB
    // kept per session (400 sessions) would exceed it. Lost objects are the
    // leak checker's to find at exit.
    EXPECT_LT(rssAfter, rssBefore + 64 * 1024) << "VmRSS before " << rssBefore << " KiB, after " << rssAfter << " KiB";
    RecordProperty("fds_before", static_cast<int>(fdsBefore));
    RecordProperty("fds_after", static_cast<int>(agent.openFds()));
    RecordProperty("rss_before_kib", static_cast<int>(rssBefore));
    RecordProperty("rss_after_kib", static_cast<int>(rssAfter));
    std::printf("fds %ld -> %ld, VmRSS %ld KiB -> %ld KiB\n", fdsBefore, agent.openFds(), rssBefore, rssAfter);

    // The agent still answers a new player.
    auto last = makeClient(agent, 1);
    EXPECT_EQ(oneRequest(agent, *last, 1), "");
    last->close(5s);

    auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}
