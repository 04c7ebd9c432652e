// Heavy and hostile players against the real agent binary: floods of large
// messages, players that leave after an oversized message, and a stop with
// players that never answer the close frame.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "fakes/WsFlooder.h"
#include "fakes/WsTestClient.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::countOf;
using testsupport::WsTestClient;

namespace {

constexpr bool kPressureSanitized = testsupport::kAddressSanitizer;

const json kPressureUserInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");
const std::string kPressureUserInfo = R"({"SVC":30,"DATA":{"UID":"steady"}})";

AgentProcess::Options quietOptions() {
    AgentProcess::Options options;
    options.idleTimeoutSeconds = 600;
    // A small quarantine: under AddressSanitizer freed memory otherwise
    // stays resident and hides what the agent really holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.extraEnv["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
    return options;
}

// Empty text when the player's request is answered within the bound.
std::string served(WsTestClient& c, std::chrono::milliseconds bound = 5s) {
    if (auto ec = c.send(kPressureUserInfo, true, bound)) return "send: " + ec.message();
    auto r = c.read(bound);
    if (r.ec) return "read: " + r.ec.message();
    if (json::parse(r.data, nullptr, false) != kPressureUserInfoAck) return "reply: " + r.data;
    return {};
}

// How the agent ended, with the end of its output, for a failed check.
std::string ended(const testsupport::ProcessResult& r) {
    auto tail = [](const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); };
    return "timed out: " + std::to_string(r.timedOut) + ", signal " + std::to_string(r.signal) + "\n" +
           tail(r.out) + "\n" + tail(r.err);
}

std::unique_ptr<WsTestClient> connected(const AgentProcess& agent, bool tls) {
    auto c = tls ? std::make_unique<WsTestClient>(true, agent.certFile()) : std::make_unique<WsTestClient>(false);
    EXPECT_FALSE(c->connect(tls ? agent.wssPort() : agent.wsPort(), tls ? "" : "agent"));
    return c;
}

class MessageFlood : public ::testing::TestWithParam<size_t> {};

// A player floods messages as fast as the agent takes them. The agent reads
// no faster than it handles, so its memory stays near where it started,
// another player keeps being answered, and once the flood ends the agent
// has no backlog left to chew on.
TEST_P(MessageFlood, MemoryStaysBoundedOthersAreServedAndTheAgentIdlesAfterwards) {
    const size_t messageBytes = GetParam();
    AgentProcess agent(quietOptions());
    ASSERT_TRUE(agent.start()) << agent.out();
    auto steady = connected(agent, false);
    ASSERT_EQ(served(*steady), "");
    // The baseline once the start-up work is done.
    ASSERT_TRUE(agent.waitUntilIdle(10s));
    const long rssBefore = agent.residentKiB();
    ASSERT_GT(rssBefore, 0);

    // Well-formed requests that the agent must parse whole and then ignores
    // (SVC 1), written by a client that costs next to nothing.
    std::string message = R"({"SVC":1,"DATA":{"PAD":")";
    message += std::string(messageBytes - message.size() - 3, 'x') + "\"}}";
    testsupport::WsFlooder::Options options;
    options.messagesPerWrite = messageBytes >= (1u << 20) ? 1 : 16;
    auto flooder = std::make_unique<testsupport::WsFlooder>(agent.wsPort(), message, options);

    long rssPeak = rssBefore;
    int unanswered = 0;
    std::string firstFailure;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        auto failure = served(*steady, 10s);
        if (!failure.empty() && unanswered++ == 0) firstFailure = failure;
        rssPeak = std::max(rssPeak, agent.residentKiB());
        std::this_thread::sleep_for(100ms);  // the sampling pace
    }
    EXPECT_TRUE(flooder->upgraded());
    EXPECT_FALSE(flooder->done()) << "the agent cut the flooder";
    flooder->stop();
    const long sent = flooder->messagesWritten();
    flooder.reset();
    EXPECT_EQ(unanswered, 0) << firstFailure;
    EXPECT_GT(sent, 4) << "the flood never got going";

    // What was read and not yet handled is small: once the flood ends the
    // agent works through what the read bound and the kernel's buffers held
    // and then idles, instead of chewing on a backlog. Counted in CPU time,
    // which a busy machine does not stretch as it does the wall clock.
    const auto flooded = std::chrono::steady_clock::now();
    const double cpuAtEnd = agent.cpuSeconds();
    double busy = 0;
    const bool idle = agent.waitUntilIdle(60s, &busy);
    const double backlogCpu = agent.cpuSeconds() - cpuAtEnd;
    const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flooded);
    EXPECT_TRUE(idle) << "still " << busy << " CPU-seconds in half a second after " << settled.count() << " ms";
    // 1 to 6 CPU-seconds here under the sanitizers, more on a busy machine
    // (what the read bound and the kernel's buffers held: up to some 16 MiB
    // of a 1 MiB flood); a backlog as large as the memory bound allows would
    // take 16 or more.
    EXPECT_LT(backlogCpu, kPressureSanitized ? 12.0 : 4.0) << "CPU-seconds spent after the flood";

    // Tens of MiB: the read bound, a message in the stream's buffer and the
    // allocator's caches; the sanitizer's quarantine on top under ASan.
    const long allowedKiB = (kPressureSanitized ? 96 : 40) * 1024;
    EXPECT_LT(rssPeak - rssBefore, allowedKiB) << "VmRSS " << rssBefore << " KiB -> peak " << rssPeak << " KiB";
    std::printf("%zu-byte flood: %ld messages, VmRSS %ld KiB -> peak %ld KiB, idle %lld ms (%.2f CPU-seconds) after "
                "the flood\n",
                messageBytes, sent, rssBefore, rssPeak, static_cast<long long>(settled.count()), backlogCpu);

    ASSERT_EQ(served(*steady), "");
    auto result = agent.stop();
    EXPECT_EQ(result.exitCode, 0) << ended(result);
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MessageFlood, ::testing::Values(size_t{1048576}, size_t{60000}),
                         [](const auto& info) { return std::to_string(info.param) + "Bytes"; });

class SilentPlayersAtStop : public ::testing::TestWithParam<int> {};

// Players that keep their connection but never answer the close frame: the
// stop closes them all at once and waits once, so SIGINT still ends the
// agent within about one close bound, however many there are.
TEST_P(SilentPlayersAtStop, SigintEndsTheAgentWithinFiveSeconds) {
    const int players = GetParam();
    AgentProcess agent(quietOptions());
    ASSERT_TRUE(agent.start()) << agent.out();
    std::vector<std::unique_ptr<WsTestClient>> silent;
    for (int i = 0; i < players; ++i) silent.push_back(connected(agent, i % 4 == 3));
    // Every session is registered before the signal.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return countOf(agent.out(), "createBroad 실행") >= static_cast<size_t>(players); }, 20s));
    ASSERT_EQ(served(*silent.front()), "");

    const auto start = std::chrono::steady_clock::now();
    auto result = agent.stop(15s, SIGINT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << ended(result);
    // One close bound and the rest of the stop. Under the sanitizers on a
    // loaded machine the rest is slower; a close after close would still
    // take three seconds per player.
    const auto bound = kPressureSanitized ? 10s : 5s;
    EXPECT_LT(elapsed, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
    std::printf("%d silent players: stopped in %lld ms\n", players,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

INSTANTIATE_TEST_SUITE_P(Counts, SilentPlayersAtStop, ::testing::Values(5, 100));

// After a message over 1 MiB the agent hands nothing more on but still sees
// the player leave: closing or resetting, every such session goes, and so do
// its descriptors.
TEST(OversizedThenGone, EverySessionAndDescriptorIsReleased) {
    AgentProcess agent(quietOptions());
    ASSERT_TRUE(agent.start()) << agent.out();
    {
        auto warm = connected(agent, false);
        ASSERT_EQ(served(*warm), "");
        warm->close(5s);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(agent.out(), "모든 세션이 제거됨") >= 1; }, 10s));
    ASSERT_TRUE(agent.waitUntilIdle(10s));  // the session's end is through
    const long fdsBefore = agent.openFds();
    ASSERT_GT(fdsBefore, 0);

    constexpr int kPlayers = 200, kAtOnce = 20;
    std::atomic<int> closedCleanly{0}, failures{0};
    for (int first = 0; first < kPlayers; first += kAtOnce) {
        std::vector<std::thread> batch;
        for (int i = first; i < first + kAtOnce; ++i)
            batch.emplace_back([&, i] {
                auto player = connected(agent, i % 5 == 4);
                if (player->send(std::string(1048577 + i, 'o'), i % 3 == 0, 20s)) {
                    ++failures;
                    return;
                }
                if (i % 2) {
                    if (!player->close(10s)) ++closedCleanly;
                } else {
                    player->dropConnection(/*reset=*/true);
                }
            });
        for (auto& t : batch) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The agent answered every close handshake: it was still reading.
    EXPECT_EQ(closedCleanly.load(), kPlayers / 2);
    EXPECT_TRUE(testsupport::waitFor([&] { return agent.openFds() <= fdsBefore + 4; }, 30s))
        << "fds before " << fdsBefore << ", now " << agent.openFds();
    EXPECT_GE(countOf(agent.out(), "버퍼 크기 초과: "), static_cast<size_t>(kPlayers / 2));
    EXPECT_GE(countOf(agent.out(), "WebSocket 연결 종료"), static_cast<size_t>(kPlayers));

    auto after = connected(agent, false);
    EXPECT_EQ(served(*after), "");
    after->close(5s);
    auto result = agent.stop();
    EXPECT_EQ(result.exitCode, 0) << ended(result);
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}

}  // namespace
