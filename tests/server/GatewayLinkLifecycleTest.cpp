// The gateway link when its gateway misbehaves: a connect given up for new
// login data, a connect that times out, and a login left unanswered.
#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "fakes/StuckTcpListener.h"
#include "server/GatewayTestFixture.h"

namespace gwtest {
namespace {

using nlohmann::json;
using testsupport::LogCapture;
using testsupport::waitFor;

const std::string kLoginFailure = R"({"SVC":41,"RESULT":-1,"DATA":{"ERRCODE":-1,"ERRMSG":"System Error."}})";

TEST_F(GatewayLinkTest, NewLoginDataWhileAConnectIsPendingTakesOverQuietly) {
    testsupport::StuckTcpListener stuck;
    if (!stuck.stuck()) GTEST_SKIP() << "the accept queue could not be filled here";
    LogCapture log;
    clock_.install();
    json data = loginData();
    data["gate_port"] = stuck.port();
    login(data);
    loginAndWait();
    // Past the time-out of the connect given up: it neither counts as a
    // failure nor leads to a reconnect.
    ASSERT_TRUE(clock_.advance(BaseSocket::kConnectTimeout + 1s));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_FALSE(log.contains("gateway 연결 실패")) << log.text();
    EXPECT_EQ(log.count("Gateway 재연결 시도"), 0u);
    EXPECT_EQ(gateway_.connectionCount(), 1u);
    EXPECT_FALSE(gateway_.peerClosed(0));
    EXPECT_EQ(collector_.requestCount(), 0u);
}

TEST_F(GatewayLinkTest, AConnectThatTimesOutIsRetriedLikeARefusedOne) {
    testsupport::StuckTcpListener stuck;
    if (!stuck.stuck()) GTEST_SKIP() << "the accept queue could not be filled here";
    LogCapture log;
    json data = loginData();
    data["gate_port"] = stuck.port();
    login(data);
    ASSERT_TRUE(waitFor([&] { return log.count("Gateway 재연결 시도 (127.0.0.1:") >= 1; }, 5s)) << log.text();
    ASSERT_TRUE(waitFor([&] { return log.count("Connect 타임아웃 발생") >= 2; }, 5s)) << log.text();
    EXPECT_TRUE(log.contains("gateway 연결 실패 (127.0.0.1:" + std::to_string(stuck.port()) + "): Connection timed out"));
}

// A gateway that accepts and then does not answer the login, or drops the
// connection before it answers: within the bound the player gets its
// failure answer, once, the connection counts as lost, and the link logs in
// again.
TEST_F(GatewayLinkTest, ALoginLeftUnansweredOrLostFailsWithinTheBound) {
    enum class Drop { None, Close, Reset };
    struct Case {
        const char* name;
        std::string answer;
        Drop drop;
        const char* lossLine;
    };
    const Case cases[] = {
        {"silent", "", Drop::None, "Gateway 연결 끊김: Connection timed out, 0.2초 후 재연결"},
        {"a 2-byte record", std::string("\x29\x00", 2), Drop::None,
         "Gateway 연결 끊김: Connection timed out, 0.2초 후 재연결"},
        {"a body announced, never sent",
         testsupport::FakeGatewayServer::encode(GW_SVC_LOGIN, std::string(111, 'x')).substr(0, 16), Drop::None,
         "Gateway 연결 끊김: Connection timed out, 0.2초 후 재연결"},
        {"closed", "", Drop::Close, "Gateway 연결 끊김: End of file, 0.2초 후 재연결"},
        {"reset", "", Drop::Reset, "Gateway 연결 끊김: Connection reset by peer, 0.2초 후 재연결"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testsupport::FakeGatewayServer gateway;
        gateway.replyTo(GW_SVC_LOGIN, c.answer);
        timings_.loginTimeout = c.drop == Drop::None ? 300ms : 30s;
        makeHandler();
        json data = loginData();
        data["gate_port"] = gateway.port();
        login(data);
        ASSERT_TRUE(gateway.waitForService(GW_SVC_LOGIN, 1, 5s));
        const auto sent = std::chrono::steady_clock::now();
        const auto failures = [&] {
            size_t n = 0;
            for (const auto& text : playerTexts()) n += text == kLoginFailure;
            return n;
        };
        const size_t before = failures();
        if (c.drop != Drop::None) gateway.close(0, c.drop == Drop::Reset);
        ASSERT_TRUE(waitFor([&] { return failures() == before + 1; }, 5s)) << log.text();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
        EXPECT_TRUE(gateway.waitForPeerClosed(0, 2s));
        // The loss path: recorded, then a new connection logs in again.
        ASSERT_TRUE(gateway.waitForService(GW_SVC_LOGIN, 2, 5s));
        EXPECT_EQ(log.contains("gateway 로그인 응답 시간 초과"), c.drop == Drop::None);
        EXPECT_EQ(log.count(c.lossLine), 1u) << log.text();
        EXPECT_EQ(failures(), before + 1) << "one answer per login";
        handler_.reset();
    }
}

}  // namespace
}  // namespace gwtest
