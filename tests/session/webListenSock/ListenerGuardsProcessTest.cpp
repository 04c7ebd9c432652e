// The real agent at its player door: descriptor limits, the origin list and
// the handshake time limit as configured in config.yaml.
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/WsTestClient.h"

namespace http = boost::beast::http;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::countOf;
using testsupport::waitFor;
using testsupport::WsTestClient;

namespace {

std::unique_ptr<WsTestClient> makeClient(const AgentProcess& agent, bool tls) {
    return tls ? std::make_unique<WsTestClient>(true, agent.certFile()) : std::make_unique<WsTestClient>(false);
}

boost::system::error_code connect(const AgentProcess& agent, WsTestClient& client, bool tls,
                                  std::chrono::milliseconds bound = 10s) {
    return client.connect(tls ? agent.wssPort() : agent.wsPort(), tls ? "" : "agent", bound);
}

// One player request and its answer over an open link; empty on success.
std::string userInfoRoundTrip(WsTestClient& client) {
    if (auto ec = client.send(R"({"SVC":30,"DATA":{"UID":"guard"}})", true)) return "send: " + ec.message();
    auto r = client.read();
    if (r.ec) return "read: " + r.ec.message();
    if (json::parse(r.data, nullptr, false) != json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})"))
        return "reply: " + r.data;
    return {};
}

// Soft and hard "Max open files" of the process.
std::pair<std::string, std::string> openFileLimits(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

void expectCleanExit(AgentProcess& agent) {
    auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
}

TEST(ListenerGuards, SoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
    AgentProcess::Options options;
    options.fileLimit = testsupport::ChildProcess::FileLimit{256, 4096};
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();
    EXPECT_EQ(openFileLimits(agent.pid()), std::make_pair(std::string("4096"), std::string("4096")));
    EXPECT_EQ(countOf(agent.out(), "파일 디스크립터 한도: 256 -> 4096"), 1u) << agent.out();
    expectCleanExit(agent);
}

TEST(ListenerGuards, ExhaustedDescriptorsAreRetriedQuietlyAndServingResumes) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.out();
    const auto limits = openFileLimits(agent.pid());
    ASSERT_FALSE(limits.first.empty());
    // The start-up threads (start-up record, crash harvest) are done first:
    // the sanitizers' checks of code seen for the first time need a pipe.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto text = agent.out();
            return countOf(text, "startCrashLog") >= 1 && countOf(text, "curl 요청 실패") >= 1;
        },
        10s))
        << agent.out();
    ASSERT_TRUE(agent.waitUntilIdle(10s));

    // No new descriptor at all: every accept fails with EMFILE and the
    // connections wait in the backlog.
    ASSERT_TRUE(agent.setSoftFileLimit(3));
    constexpr int kPlayers = 4;
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < kPlayers; ++i) clients.push_back(makeClient(agent, i % 2));
    std::atomic<int> connected{0};
    std::vector<std::jthread> threads;  // joined before the clients go
    for (int i = 0; i < kPlayers; ++i)
        threads.emplace_back([&, i] {
            if (!connect(agent, *clients[i], i % 2, 40s)) ++connected;
        });

    ASSERT_TRUE(waitFor(
        [&] {
            const auto text = agent.out();
            return countOf(text, "WS 수락 실패: ") >= 1 && countOf(text, "WSS 수락 실패: ") >= 1;
        },
        10s))
        << agent.out();
    // Past the first retries; from here the loops wait about a second each.
    std::this_thread::sleep_for(1s);
    const size_t linesBefore = countOf(agent.out(), "\n");
    const double cpuBefore = agent.cpuSeconds();
    std::this_thread::sleep_for(2s);  // a window in which the retries must stay quiet and cheap
    const std::string during = agent.out();
    EXPECT_LT(countOf(during, "\n") - linesBefore, 20u) << during.substr(during.size() > 4000 ? during.size() - 4000 : 0);
    EXPECT_LT(agent.cpuSeconds() - cpuBefore, 1.0);  // no core spinning
    EXPECT_LE(countOf(during, "WS 수락 실패: "), 2u);
    EXPECT_LE(countOf(during, "WSS 수락 실패: "), 2u);
    EXPECT_EQ(connected.load(), 0);

    // Descriptors free again: the waiting players are served.
    ASSERT_TRUE(agent.setSoftFileLimit(std::stoull(limits.first)));
    threads.clear();
    EXPECT_EQ(connected.load(), kPlayers) << agent.out();
    for (int i = 0; i < kPlayers; ++i) EXPECT_EQ(userInfoRoundTrip(*clients[i]), "") << i;
    EXPECT_GE(countOf(agent.out(), "WS 수락 재개 - 자원 부족으로 "), 1u);
    EXPECT_GE(countOf(agent.out(), "WSS 수락 재개 - 자원 부족으로 "), 1u);
    auto fresh = makeClient(agent, false);
    EXPECT_FALSE(connect(agent, *fresh, false));
    clients.clear();
    fresh.reset();
    expectCleanExit(agent);
}

TEST(ListenerGuards, OnlyListedOriginsOpenSessions) {
    AgentProcess::Options options;
    options.allowedOrigins = {"https://player.example", "http://localhost:8080"};
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();

    struct Case {
        const char* origin;  // "": no Origin header
        bool opens;
        const char* named;  // how the refusal line names it
    };
    const Case cases[] = {
        {"https://player.example", true, nullptr},
        {"HTTPS://Player.Example", true, nullptr},
        {"http://localhost:8080", true, nullptr},
        {"https://evil.example", false, "https://evil.example"},
        {"https://player.example.evil.example", false, "https://player.example.evil.example"},
        {"http://localhost:8081", false, "http://localhost:8081"},
        {"", false, "(Origin 없음)"},
    };
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.origin);
            const std::string line = std::string("허용되지 않은 Origin의 플레이어 연결을 거부합니다: ") + (c.named ? c.named : "");
            const size_t refusalsBefore = countOf(agent.out(), line);
            auto client = makeClient(agent, tls);
            client->setOrigin(c.origin);
            const auto ec = connect(agent, *client, tls);
            if (c.opens) {
                ASSERT_FALSE(ec) << ec.message();
                EXPECT_EQ(client->handshakeResponse().result(), http::status::switching_protocols);
                EXPECT_EQ(userInfoRoundTrip(*client), "");
            } else {
                EXPECT_TRUE(ec);
                EXPECT_EQ(client->handshakeResponse().result(), http::status::forbidden);
                EXPECT_TRUE(waitFor([&] { return countOf(agent.out(), line) == refusalsBefore + 1; }, 5s))
                    << agent.out();
                // The agent closed the refused connection.
                EXPECT_TRUE(client->read(5s).ec);
            }
        }
    }
    // Refused sessions are gone like any other.
    EXPECT_TRUE(waitFor([&] { return countOf(agent.out(), "모든 세션이 제거됨") >= 1; }, 10s)) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "플레이어 세션을 열 수 있는 Origin: https://player.example, http://localhost:8080"),
              1u);
    EXPECT_EQ(countOf(agent.out(), "ws.allowed_origins가 비어 있어"), 0u);
    expectCleanExit(agent);
}

TEST(ListenerGuards, WithoutAListAnyOriginOpensASessionAndTheStartWarns) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.out();
    for (bool tls : {false, true}) {
        for (const char* origin : {"https://anything.example", "null", ""}) {
            SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + origin);
            auto client = makeClient(agent, tls);
            client->setOrigin(origin);
            ASSERT_FALSE(connect(agent, *client, tls));
            EXPECT_EQ(userInfoRoundTrip(*client), "");
        }
    }
    EXPECT_EQ(countOf(agent.out(), "ws.allowed_origins가 비어 있어 모든 웹 페이지가 플레이어 세션을 열 수 있습니다"), 1u)
        << agent.out();
    EXPECT_EQ(countOf(agent.out(), "허용되지 않은 Origin"), 0u);
    expectCleanExit(agent);
}

TEST(ListenerGuards, HandshakeTimeoutOfZeroOrLessIsTheDefault) {
    for (int timeout : {0, -3}) {
        SCOPED_TRACE(timeout);
        AgentProcess::Options options;
        options.handshakeTimeoutSeconds = timeout;
        AgentProcess agent(options);
        ASSERT_TRUE(agent.start()) << agent.out();
        EXPECT_EQ(countOf(agent.out(), "ws.handshake_timeout_seconds " + std::to_string(timeout) +
                                           "은(는) 사용할 수 없어 기본값 30초를 사용합니다"),
                  1u)
            << agent.out();
        for (bool tls : {false, true}) {
            auto client = makeClient(agent, tls);
            ASSERT_FALSE(connect(agent, *client, tls)) << (tls ? "wss" : "ws");
            EXPECT_EQ(userInfoRoundTrip(*client), "") << (tls ? "wss" : "ws");
        }
        EXPECT_EQ(countOf(agent.out(), "WebSocket 연결 수락 실패"), 0u);
        EXPECT_EQ(countOf(agent.out(), "WSS 설정 중 타임아웃 발생"), 0u);
        expectCleanExit(agent);
    }
}

}  // namespace
