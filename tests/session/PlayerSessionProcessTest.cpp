// A player session end to end: the real agent binary in a temp folder with a
// generated certificate pair, a config with free ports and a short idle
// timeout, and real ws / wss clients.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/TestCert.h"
#include "fakes/WsTestClient.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::waitFor;
using testsupport::WsTestClient;

using testsupport::countOf;
using testsupport::freePort;

namespace {

// Not valid JSON until initBroad() has replaced %Q%, which stands unquoted so that QUALITY becomes
// a number.
const char* kInitBroad =
    R"({"SVC":4,"DATA":{"APPDATA":"","CIP":"127.0.0.1","CPORT":1,"PARENTBNO":0,"SSBUF":3,"QUALITY":%Q%,"TICKET":"t","TICKETLEN":1}})";

// Swaps the three characters of %Q% for the digits: initBroad(2) yields "QUALITY":2, and the
// answer to it is expected to carry the same number.
std::string initBroad(int quality) {
    std::string s = kInitBroad;
    s.replace(s.find("%Q%"), 3, std::to_string(quality));
    return s;
}

// The parameter picks the transport: true for wss, false for ws. Each test runs against an agent
// process, folder and pair of ports of its own.
class PlayerSession : public ::testing::TestWithParam<bool> {
protected:
    // The certificates, home folder and config must be on disk before the agent is launched in
    // that folder. A failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeCertPair(work_.path()));
        std::filesystem::create_directories(work_.path() / "home");
        wsPort_ = freePort();
        wssPort_ = freePort();
        // The collector points at a closed loopback port: its requests fail
        // at once and never leave the machine.
        testsupport::writeFile(work_.path() / "config.yaml",
                               "ws:\n  port: " + std::to_string(wsPort_) +
                                   "\nwss:\n  port: " + std::to_string(wssPort_) +
                                   "\nshutdown:\n  idle_timeout_seconds: 1\n"
                                   "collector:\n  production_domain: http://127.0.0.1:1\n"
                                   "  test_domain: http://127.0.0.1:1\n" +
                                   testsupport::loopbackServersConfig());
        agent_ = std::make_unique<ChildProcess>(
            testsupport::agentBinary(), work_.path(),
            std::map<std::string, std::string>{{"HOME", (work_.path() / "home").string()}, {"APP_FORCE_DEBUG", "1"}});
        // The wait also ends when the process dies, so a failed start does not use up the 20
        // seconds; the check after it tells the two endings apart.
        ASSERT_TRUE(waitFor(
            [&] {
                return out().find("Starting WebSocket and Secure WebSocket server...") != std::string::npos ||
                       !agent_->running();
            },
            20s));
        ASSERT_TRUE(agent_->running()) << out();
    }
    // agent_ is empty when SetUp failed before the launch or when the test has already waited for
    // the exit itself. SIGTERM goes only to an agent that still runs.
    void TearDown() override {
        if (!agent_) return;
        if (agent_->running()) agent_->sendSignal(SIGTERM);
        auto result = agent_->wait(15s);
        EXPECT_FALSE(result.timedOut);
        // AddressSanitizer heads its reports with its name, UndefinedBehaviorSanitizer writes
        // "runtime error"; either one in stderr fails the test.
        EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    }

    bool tls() const { return GetParam(); }
    // Hands the client back even when connecting failed: a function that returns a value cannot
    // use ASSERT, so the test goes on and its first send or read has to stop it.
    std::unique_ptr<WsTestClient> connect() {
        auto c = tls() ? std::make_unique<WsTestClient>(true, work_.path() / "localhost.crt")
                       : std::make_unique<WsTestClient>(false);
        auto ec = c->connect(tls() ? wssPort_ : wsPort_, tls() ? "" : "agent");
        EXPECT_FALSE(ec) << ec.message();
        return c;
    }
    // Parsing runs with exceptions off, so malformed text gives a discarded value that fails the
    // caller's comparison instead of throwing.
    static json readJson(WsTestClient& c) {
        auto r = c.read(5s);
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_TRUE(r.text);
        return json::parse(r.data, nullptr, false);
    }
    std::string out() { return agent_->currentOut(); }

    // Declared before agent_, so it is destroyed after it and the folder object outlives the
    // process object.
    testsupport::TempDir work_;
    uint16_t wsPort_ = 0;
    uint16_t wssPort_ = 0;
    std::unique_ptr<ChildProcess> agent_;
};

// Compared as parsed JSON: key order and spacing do not matter, but an extra or missing field
// does.
const json kSessionUserInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");

}  // namespace

TEST_P(PlayerSession, RequestsAreAnsweredAndDisconnectEndsTheSessionAndTheAgent) {
    auto player = connect();
    ASSERT_FALSE(player->send(R"({"SVC":30,"DATA":{"UID":"viewer01"}})", true));
    EXPECT_EQ(readJson(*player), kSessionUserInfoAck);

    // Bad input is dropped and the link stays usable.
    ASSERT_FALSE(player->send("{broken", true));
    // Valid JSON without APPDATA, so it gets past the parser and is stopped by the required-field
    // check, whose log line is counted below.
    ASSERT_FALSE(player->send(R"({"SVC":4,"DATA":{"QUALITY":2}})", true));

    ASSERT_FALSE(player->send(initBroad(2), true));
    // Replies are read in order, so an answer to either bad message would turn up here and fail
    // the comparison.
    EXPECT_EQ(readJson(*player), json::parse(R"({"SVC":18,"RESULT":0,"DATA":{"QUALITY":2}})"));
    // The quality tag may open the bracket or follow a slash inside it; both spellings count.
    EXPECT_TRUE(waitFor([&] { return out().find("[QL:ORI] P2P 그룹 시작") != std::string::npos ||
                                     out().find("/QL:ORI] P2P 그룹 시작") != std::string::npos; },
                        5s))
        << out();
    EXPECT_EQ(countOf(out(), "JSON 파싱 오류: "), 1u);
    EXPECT_EQ(countOf(out(), "[4] 필수 필드 누락 : APPDATA"), 1u);

    ASSERT_FALSE(player->send(R"({"SVC":30,"DATA":{"UID":"viewer01"}})", true));
    EXPECT_EQ(readJson(*player), kSessionUserInfoAck);

    // The player goes away: its session ends, then the idle timeout ends the agent.
    player->dropConnection();
    EXPECT_TRUE(waitFor([&] { return out().find("모든 세션이 제거됨") != std::string::npos; }, 10s)) << out();
    // No signal is sent: the agent has to exit by itself, with code 0, after the configured idle
    // second.
    auto result = agent_->wait(20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    // Makes TearDown return early, since this exit has already been collected and checked.
    agent_.reset();
}

// Different qualities, 3 and 4, make an answer delivered to the wrong player visible.
TEST_P(PlayerSession, TwoPlayersAtOnceEachGetTheirOwnAnswers) {
    auto first = connect();
    auto second = connect();
    ASSERT_FALSE(first->send(initBroad(3), true));
    ASSERT_FALSE(second->send(initBroad(4), true));
    ASSERT_FALSE(second->send(R"({"SVC":30,"DATA":{"UID":"b"}})", true));
    ASSERT_FALSE(first->send(R"({"SVC":30,"DATA":{"UID":"a"}})", true));

    // Each player reads its init answer first and the user-info answer second, in the order it
    // sent the requests, whatever the other connection does.
    EXPECT_EQ(readJson(*first)["DATA"]["QUALITY"], 3);
    EXPECT_EQ(readJson(*first), kSessionUserInfoAck);
    EXPECT_EQ(readJson(*second)["DATA"]["QUALITY"], 4);
    EXPECT_EQ(readJson(*second), kSessionUserInfoAck);
    EXPECT_TRUE(waitFor([&] { return countOf(out(), "P2P 그룹 시작") == 2; }, 5s)) << out();

    // One leaves; the other is still served.
    first->dropConnection();
    ASSERT_FALSE(second->send(R"({"SVC":30,"DATA":{"UID":"b"}})", true));
    EXPECT_EQ(readJson(*second), kSessionUserInfoAck);
    // This line is logged once no session is left, so it must be absent while the second player is
    // connected.
    EXPECT_EQ(out().find("모든 세션이 제거됨"), std::string::npos);
    EXPECT_FALSE(second->close());
}

// Names the runs by transport, so a failure shows up as Ws or Wss.
INSTANTIATE_TEST_SUITE_P(WsAndWss, PlayerSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Wss") : std::string("Ws"); });
