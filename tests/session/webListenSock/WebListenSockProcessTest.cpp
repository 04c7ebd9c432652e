// The real agent binary, started in a temp folder with a generated
// certificate pair and a config with free ports, answering ws and wss.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/RawTcpProbe.h"
#include "fakes/TestCert.h"
#include "fakes/WsTestClient.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::waitFor;

using testsupport::countOf;
using testsupport::freePort;

namespace {

// Fixture that gives each test its own folder, ports and config but does not start the agent:
// tests call startAgent() themselves, so one can rewrite the config first or run the binary
// directly and expect it to exit. TearDown() then stops the agent and inspects its stderr.
class AgentEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeCertPair(work_.path()));
        std::filesystem::create_directories(work_.path() / "home");
        wsPort_ = freePort();
        wssPort_ = freePort();
        writeConfig();
    }
    void TearDown() override {
        // Tests that run the binary through runProcess() never set agent_, so there is nothing to
        // stop and no pointer to follow.
        if (!agent_) return;
        agent_->sendSignal(SIGTERM);
        auto result = agent_->wait(15s);
        EXPECT_FALSE(result.timedOut);
        // Connections torn down mid-handshake must leave no memory fault behind.
        EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
        // UndefinedBehaviorSanitizer words its reports as "runtime error: ...", which the
        // AddressSanitizer search above would not find.
        EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    }
    // A TLS handshake under the sanitizers on a loaded machine can take
    // more than a second; the handshake limit test sets its own.
    void writeConfig(int handshakeSeconds = 10) {
        // The collector points at a closed loopback port: its requests fail
        // at once and never leave the machine.
        testsupport::writeFile(work_.path() / "config.yaml",
                               "ws:\n  port: " + std::to_string(wsPort_) +
                                   "\n  handshake_timeout_seconds: " + std::to_string(handshakeSeconds) +
                                   "\n"
                                   "wss:\n  port: " + std::to_string(wssPort_) +
                                   "\nshutdown:\n  idle_timeout_seconds: 60\n"
                                   "collector:\n  production_domain: http://127.0.0.1:1\n"
                                   "  test_domain: http://127.0.0.1:1\n" +
                                   testsupport::loopbackServersConfig());
    }
    // HOME points into the temp folder, so whatever the agent looks up through it stays apart from
    // the real user's home.
    std::map<std::string, std::string> env() const {
        return {{"HOME", (work_.path() / "home").string()}, {"APP_FORCE_DEBUG", "1"}};
    }
    // Starts the agent and waits until both acceptors run.
    void startAgent() {
        agent_ = std::make_unique<ChildProcess>(testsupport::agentBinary(), work_.path(), env());
        // Ends on the start line or on the agent's exit, so a start that fails is reported at once
        // instead of after 20 seconds. The running() check below then tells the two outcomes
        // apart.
        ASSERT_TRUE(waitFor(
            [&] {
                return agent_->currentOut().find("Starting WebSocket and Secure WebSocket server...") !=
                           std::string::npos ||
                       !agent_->running();
            },
            20s));
        ASSERT_TRUE(agent_->running()) << agent_->currentOut();
    }
    std::string out() { return agent_->currentOut(); }

    // Members are destroyed in reverse order, so agent_ goes before work_, the folder the process
    // runs in.
    testsupport::TempDir work_;
    uint16_t wsPort_ = 0;
    uint16_t wssPort_ = 0;
    std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentEndpointTest, WsUpgradeWithAgentSubprotocol) {
    startAgent();
    testsupport::WsTestClient client(false);
    // connect() returns an error code, so false means the upgrade succeeded.
    ASSERT_FALSE(client.connect(wsPort_, "agent"));
    const auto& res = client.handshakeResponse();
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "agent");
    EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u);
    // Polled because the agent's output comes from another process and may lag behind the finished
    // handshake.
    EXPECT_TRUE(waitFor([&] { return out().find("WS 수락 - 127.0.0.1:") != std::string::npos; }, 5s)) << out();
}

TEST_F(AgentEndpointTest, WssUpgradeWithServerHeaders) {
    startAgent();
    testsupport::WsTestClient client(true, work_.path() / "localhost.crt");
    ASSERT_FALSE(client.connect(wssPort_));
    const auto& res = client.handshakeResponse();
    EXPECT_EQ(res.result(), http::status::switching_protocols);
    EXPECT_EQ(res[http::field::server], "VOZARUV Aroduzez");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[http::field::access_control_allow_credentials], "true");
    EXPECT_EQ(res.count(http::field::sec_websocket_protocol), 0u);
    EXPECT_TRUE(waitFor([&] { return out().find("클라이언트 연결됨: 127.0.0.1:") != std::string::npos; }, 5s))
        << out();
}

TEST_F(AgentEndpointTest, OldTlsIsRefusedAndTheEndpointKeepsAccepting) {
    startAgent();
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        testsupport::RawTlsClient old(version);
        EXPECT_TRUE(old.handshake(wssPort_)) << "version " << version;
    }
    EXPECT_TRUE(waitFor([&] { return countOf(out(), "SSL 핸드셰이크 실패") == 2; }, 5s)) << out();
    // A TLS 1.2 handshake after the two refusals shows that a failed one does not end the accept
    // loop.
    testsupport::RawTlsClient modern(TLS1_2_VERSION);
    EXPECT_FALSE(modern.handshake(wssPort_));
}

TEST_F(AgentEndpointTest, SilentClientsAreDroppedAtTheConfiguredLimit) {
    // Has to come before startAgent(): it replaces the 10 second limit from SetUp() with 1 second
    // in the file the agent starts with.
    writeConfig(1);
    startAgent();
    for (uint16_t port : {wsPort_, wssPort_}) {
        SCOPED_TRACE(port == wsPort_ ? "ws" : "wss");
        asio::io_context ioc;
        tcp::socket silent(ioc);
        // Taken before connect(), so the measured time covers the whole server-side wait and
        // cannot come out shorter than it.
        const auto started = std::chrono::steady_clock::now();
        silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        EXPECT_TRUE(testsupport::peerClosedWithin(silent, 10s));
        // Lower bound with 200 ms of slack under the 1 second limit: a drop after 50 ms, say,
        // would mean the server closed for some other reason than the time-out.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    }
    EXPECT_EQ(countOf(out(), "WebSocket 연결 수락 실패"), 1u) << out();
    EXPECT_EQ(countOf(out(), "WSS 설정 중 타임아웃 발생"), 1u) << out();
}

TEST_F(AgentEndpointTest, FiftyClientsAtOnceGetDistinctSessions) {
    startAgent();
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<testsupport::WsTestClient>> clients;
    // Even indexes are ws and odd ones wss, 25 of each. The vector is complete before a thread
    // starts, so no reallocation can move an element a thread is using.
    for (int i = 0; i < kClients; ++i)
        clients.push_back(i % 2 ? std::make_unique<testsupport::WsTestClient>(true, work_.path() / "localhost.crt")
                                : std::make_unique<testsupport::WsTestClient>(false));
    std::atomic<int> upgraded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            auto ec = (i % 2) ? clients[i]->connect(wssPort_, {}, 15s) : clients[i]->connect(wsPort_, "agent", 15s);
            if (!ec) ++upgraded;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(upgraded.load(), kClients);

    ASSERT_TRUE(waitFor([&] { return countOf(out(), "createBroad 실행 ") >= kClients; }, 10s)) << out();
    const std::string text = out();
    std::set<int> keys;
    // The optional minus sign lets a negative key match, so that it fails the range check below
    // instead of going unseen.
    const std::regex line("createBroad 실행 (-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        keys.insert(std::stoi((*it)[1]));
    // The set folds duplicates: two sessions sharing a key would leave 49 entries.
    EXPECT_EQ(keys.size(), static_cast<size_t>(kClients));
    for (int key : keys) {
        EXPECT_GE(key, 1);
        EXPECT_LE(key, 10000);
    }
    EXPECT_EQ(countOf(text, "이미 존재하는 방송번호입니다"), 0u);
}

TEST_F(AgentEndpointTest, StartFailsWithExitOne) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string cause;  // a line naming what went wrong, or ""
        const char* logLine;  // the line after it
    };
    asio::io_context ioc;
    std::unique_ptr<tcp::acceptor> squatter;
    // The acceptor's constructor binds and listens, so the port is really in use when the agent
    // tries it.
    const auto takePort = [&](uint16_t port) {
        squatter = std::make_unique<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    };
    const std::string inUse = "이(가) 이미 사용 중입니다 - 그 포트를 쓰는 프로그램을 끝내거나 config.yaml의 ";
    const Case cases[] = {
        {"ws port busy", [&] { takePort(wsPort_); },
         "ws 포트 127.0.0.1:" + std::to_string(wsPort_) + inUse + "ws.port를 바꾸세요", "SSL 컨텍스트 설정 오류: bind"},
        {"wss port busy", [&] { takePort(wssPort_); },
         "wss 포트 127.0.0.1:" + std::to_string(wssPort_) + inUse + "wss.port를 바꾸세요", "SSL 컨텍스트 설정 오류: bind"},
        {"no certificate", [&] { std::filesystem::remove(work_.path() / "localhost.crt"); }, "",
         "인증서 파일을 찾을 수 없습니다"},
        {"no key", [&] { std::filesystem::remove(work_.path() / "localhost.key"); }, "", "인증서 파일을 찾을 수 없습니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case because the previous one may have removed a file. Without it the
        // "no key" case would run with the certificate missing too and could pass for the wrong
        // reason.
        ASSERT_TRUE(testsupport::makeCertPair(work_.path()));
        // Frees the port taken by the case before; otherwise the wss case would still fail on the
        // ws port.
        squatter.reset();
        c.prepare();
        auto result = testsupport::runProcess(testsupport::agentBinary(), work_.path(), env(), 20s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
        const auto at = result.out.find(c.logLine);
        EXPECT_NE(at, std::string::npos) << result.out;
        if (!c.cause.empty()) {
            // find() gives npos, the largest size_t, for a missing text, so this fails both when
            // the cause is absent and when it comes after the log line.
            EXPECT_LT(result.out.find(c.cause), at) << result.out;
        }
        EXPECT_EQ(result.out.find("Starting WebSocket and Secure WebSocket server..."), std::string::npos);
    }
}

}  // namespace
