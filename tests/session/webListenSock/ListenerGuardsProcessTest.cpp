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

#include "PrivateNetwork.h"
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
    // The window takes the loops' first retries too (100 ms, doubling to a
    // second): they are as quiet as the later ones.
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

// Connects with the Origin (empty: none) and checks the outcome: 101 and a
// working link, or 403 with the refusal logged and the connection closed.
void expectOrigin(AgentProcess& agent, bool tls, const std::string& origin, bool opens) {
    SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + (origin.empty() ? "(no Origin)" : origin));
    const std::string line = "허용되지 않은 Origin의 플레이어 연결을 거부합니다: " + origin;
    const size_t refusalsBefore = countOf(agent.out(), line);
    auto client = makeClient(agent, tls);
    client->setOrigin(origin);
    const auto ec = connect(agent, *client, tls);
    if (opens) {
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(client->handshakeResponse().result(), http::status::switching_protocols);
        EXPECT_EQ(userInfoRoundTrip(*client), "");
        return;
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(client->handshakeResponse().result(), http::status::forbidden);
    EXPECT_TRUE(waitFor([&] { return countOf(agent.out(), line) == refusalsBefore + 1; }, 5s)) << agent.out();
    // The agent closed the refused connection.
    EXPECT_TRUE(client->read(5s).ec);
}

TEST(ListenerGuards, ByDefaultOnlyThisMachinesPagesOpenSessions) {
    AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.out();
    struct Case {
        const char* origin;  // "": no Origin header
        bool opens;
    };
    const Case cases[] = {
        {"https://example.com", false},
        {"http://127.0.0.1:8080", true},
        {"", true},
        {"http://localhost:3000", true},
        {"https://[::1]", true},
        {"null", false},
    };
    for (bool tls : {false, true})
        for (const auto& c : cases) expectOrigin(agent, tls, c.origin, c.opens);

    // How to let a site in is said once per site, however often it knocks.
    const std::string hint = "거부합니다: https://example.com (이 페이지를 허용하려면 config.yaml의 ws.allowed_origins에 추가하세요)";
    EXPECT_EQ(countOf(agent.out(), hint), 1u) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "거부합니다: null (이 페이지를 허용하려면"), 1u);
    EXPECT_EQ(countOf(agent.out(), "거부합니다: https://example.com"), 2u);
    EXPECT_EQ(countOf(agent.out(), "플레이어 세션을 열 수 있는 Origin: 이 컴퓨터의 페이지(localhost, 127.0.0.0/8, [::1])\n"),
              1u)
        << agent.out();
    expectCleanExit(agent);
}

TEST(ListenerGuards, ListedSitesOpenSessionsBesideThisMachinesPages) {
    AgentProcess::Options options;
    options.allowedOrigins = {"https://player.example", "http://site.example:8080"};
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();
    struct Case {
        const char* origin;
        bool opens;
    };
    const Case cases[] = {
        {"https://player.example", true},
        {"HTTPS://Player.Example", true},
        {"http://site.example:8080", true},
        {"http://127.0.0.1:8080", true},
        {"", true},
        {"https://evil.example", false},
        {"https://player.example.evil.example", false},
        {"http://site.example:8081", false},
    };
    for (bool tls : {false, true})
        for (const auto& c : cases) expectOrigin(agent, tls, c.origin, c.opens);
    // Refused sessions are gone like any other.
    EXPECT_TRUE(waitFor([&] { return countOf(agent.out(), "모든 세션이 제거됨") >= 1; }, 10s)) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "플레이어 세션을 열 수 있는 Origin: 이 컴퓨터의 페이지(localhost, 127.0.0.0/8, [::1]), "
                                   "https://player.example, http://site.example:8080"),
              1u)
        << agent.out();
    expectCleanExit(agent);
}

TEST(ListenerGuards, PortsOutsideTheRangeAndUnknownKeysAreNamedAndTheDefaultsServe) {
    // The defaults are the fixed player ports: only in a network of our own.
    if (!testsupport::inPrivateNetwork()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    struct Case {
        const char* ws;
        const char* wss;
    };
    const Case cases[] = {{"70000", "-1"}, {"0", "65536"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ws.port ") + c.ws + ", wss.port " + c.wss);
        AgentProcess::Options options;
        options.wsPortSetting = c.ws;
        options.wssPortSetting = c.wss;
        // Typos beside them: each named once, with the key it was likely meant as.
        options.extraWsConfig = "  prot: 4000\n";
        options.extraConfig = "shutdwn:\n  idle_timeout_seconds: 5\n";
        AgentProcess agent(options);
        ASSERT_TRUE(agent.start()) << agent.out();
        const std::string out = agent.out();
        EXPECT_EQ(countOf(out, std::string("설정 'ws.port' 값 ") + c.ws +
                                   "은(는) 허용 범위(1~65535)를 벗어나 기본값 33234을(를) 사용합니다"),
                  1u)
            << out;
        EXPECT_EQ(countOf(out, std::string("설정 'wss.port' 값 ") + c.wss +
                                   "은(는) 허용 범위(1~65535)를 벗어나 기본값 33235을(를) 사용합니다"),
                  1u);
        EXPECT_EQ(countOf(out, "플레이어 포트 - ws: 127.0.0.1:33234, wss: 127.0.0.1:33235"), 1u);
        EXPECT_EQ(countOf(out, "알 수 없는 설정 'ws.prot'은(는) 무시합니다 (혹시 'ws.port'?)"), 1u);
        EXPECT_EQ(countOf(out, "알 수 없는 설정 'shutdwn'은(는) 무시합니다 (혹시 'shutdown'?)"), 1u);
        for (bool tls : {false, true}) {
            auto client = makeClient(agent, tls);
            ASSERT_FALSE(client->connect(tls ? 33235 : 33234, tls ? "" : "agent")) << (tls ? "wss" : "ws");
            EXPECT_EQ(userInfoRoundTrip(*client), "") << (tls ? "wss" : "ws");
        }
        expectCleanExit(agent);
    }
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
