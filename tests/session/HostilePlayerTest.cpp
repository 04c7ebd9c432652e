// Hostile clients against the real agent binary: each costs at most its own
// connection, leaves a clear log line, and a well-behaved player connected
// the whole time keeps being served.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/RawTcpProbe.h"
#include "fakes/WsTestClient.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::countOf;
using testsupport::WsTestClient;

namespace {

const json kUserInfoAck = json::parse(R"({"SVC":45,"RESULT":0,"DATA":{"CHECK":1}})");
const std::string kUserInfo = R"({"SVC":30,"DATA":{"UID":"steady"}})";

class HostilePlayers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(agent.start()) << agent.out();
        steady = std::make_unique<WsTestClient>(false);
        ASSERT_FALSE(steady->connect(agent.wsPort(), "agent"));
        expectServed(*steady);
    }
    void TearDown() override {
        // The steady player was served to the end and its session is intact.
        if (steady) {
            expectServed(*steady);
            steady->close();
        }
        EXPECT_TRUE(agent.running());
        auto result = agent.stop();
        EXPECT_FALSE(result.timedOut);
        EXPECT_FALSE(testsupport::hasSanitizerReport(result.err)) << result.err;
    }

    static void expectServed(WsTestClient& c) {
        ASSERT_FALSE(c.send(kUserInfo, true));
        auto r = c.read(10s);
        ASSERT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(json::parse(r.data, nullptr, false), kUserInfoAck);
    }
    bool logged(const std::string& line, size_t times = 1) {
        return testsupport::waitFor([&] { return countOf(agent.out(), line) >= times; }, 10s);
    }

    AgentProcess agent;
    std::unique_ptr<WsTestClient> steady;
};

// Bytes written on a raw TCP connection to 127.0.0.1:port; true when the
// agent then ends the connection within the bound.
bool rawBytesEndTheConnection(uint16_t port, const std::string& bytes) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(bytes));
    return testsupport::peerClosedWithin(s, 10s);
}

}  // namespace

TEST_F(HostilePlayers, AMessageOverOneMebibyteIsDroppedAndThatPlayerIsNoLongerRead) {
    WsTestClient big(false);
    ASSERT_FALSE(big.connect(agent.wsPort(), "agent"));
    ASSERT_FALSE(big.send(std::string(1048577, 'x'), true, 20s));
    EXPECT_TRUE(logged("버퍼 크기 초과: 1048577")) << agent.out();
    // Its reading has stopped: a request is no longer answered.
    ASSERT_FALSE(big.send(kUserInfo, true));
    EXPECT_TRUE(big.read(1s).ec);
    expectServed(*steady);
}

TEST_F(HostilePlayers, AMessageOverTheStreamLimitEndsOnlyThatConnection) {
    // Beyond the stream's own limit (10 MiB on wss) the connection fails.
    WsTestClient huge(true, agent.certFile());
    ASSERT_FALSE(huge.connect(agent.wssPort()));
    huge.send(std::string(10485761, 'x'), false, 30s);  // may fail half-way: the agent cuts it
    auto r = huge.read(10s);
    EXPECT_TRUE(r.ec) << "no error after an oversized message";
    EXPECT_TRUE(logged("WebSocket 연결 종료")) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "버퍼 크기 초과"), 0u);
    expectServed(*steady);
}

TEST_F(HostilePlayers, BinaryMessagesAreReadAsTheirText) {
    WsTestClient binary(false);
    ASSERT_FALSE(binary.connect(agent.wsPort(), "agent"));
    // A well-formed request sent as binary is served like text ...
    ASSERT_FALSE(binary.send(kUserInfo, false));
    auto r = binary.read(10s);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(json::parse(r.data, nullptr, false), kUserInfoAck);
    // ... and bytes that are no JSON at all are logged and dropped.
    ASSERT_FALSE(binary.send(std::string("\x00\xff\xfe garbage\x01", 13), false));
    EXPECT_TRUE(logged("JSON 파싱 오류: ")) << agent.out();
    ASSERT_FALSE(binary.send(kUserInfo, true));
    r = binary.read(10s);
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(json::parse(r.data, nullptr, false), kUserInfoAck);
    EXPECT_FALSE(binary.close());
}

TEST_F(HostilePlayers, PlainHttpOnTheWsPortIsRefused) {
    EXPECT_TRUE(rawBytesEndTheConnection(agent.wsPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(logged("WebSocket 연결 수락 실패: ")) << agent.out();
    EXPECT_TRUE(rawBytesEndTheConnection(agent.wsPort(), "not http at all\r\n\r\n"));
    EXPECT_TRUE(logged("WebSocket 연결 수락 실패: ", 2)) << agent.out();
    expectServed(*steady);
}

TEST_F(HostilePlayers, GarbageOnTheWssPortFailsTheTlsHandshake) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    EXPECT_TRUE(rawBytesEndTheConnection(agent.wssPort(), garbage));
    EXPECT_TRUE(rawBytesEndTheConnection(agent.wssPort(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(logged("SSL 핸드셰이크 실패: ", 2)) << agent.out();
    expectServed(*steady);
    // The wss endpoint still serves a real client.
    WsTestClient secure(true, agent.certFile());
    ASSERT_FALSE(secure.connect(agent.wssPort()));
    expectServed(secure);
    EXPECT_FALSE(secure.close());
}
