#include "session/WebClientSocket.h"

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "LogCapture.h"
#include "fakes/IoContextThreads.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/RawTcpProbe.h"
#include "fakes/RecordingSocketHandler.h"
#include "fakes/TestCert.h"
#include "fakes/WsTestClient.h"
#include "session/WebClientSSLSocket.h"
#include "session/WebClientSSLSocketFactory.h"
#include "session/WebClientSocketFactory.h"
#include "session/webListenSock/CertificateManager.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::RecordingSocketHandler;
using testsupport::waitFor;

namespace {

// A player connection closes with a reset, probes an idle peer and sends
// small messages at once.
void expectAbortiveKeepAliveNoDelay(tcp::socket& s) {
    asio::socket_base::linger lg;
    tcp::no_delay nd;
    asio::socket_base::keep_alive ka;
    s.get_option(lg);
    s.get_option(nd);
    s.get_option(ka);
    EXPECT_TRUE(lg.enabled());
    EXPECT_EQ(lg.timeout(), 0);
    EXPECT_TRUE(nd.value());
    EXPECT_TRUE(ka.value());
}

class WebClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::makeCertPair(certDir_.path()));
        CertificateManager::applyTlsSettings(serverCtx_);
        CertificateManager::applyCredentials(serverCtx_, {(certDir_.path() / "localhost.crt").string(),
                                                          (certDir_.path() / "localhost.key").string()});
        savedTimeout_ = DefaultConfig::values.wsHandshakeTimeoutSeconds;
        freshSession();
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            server_.reset();
        }
        handler_.reset();
        io_.stop();
        DefaultConfig::values.wsHandshakeTimeoutSeconds = savedTimeout_;
    }

    // Accepts one connection, wraps it as the handler would and starts the
    // opening handshake.
    void serveOne(bool tls) {
        acceptor_.async_accept(asio::make_strand(ioc_), [this, tls](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            std::shared_ptr<WebSocket> socket;
            if (tls) {
                socket = std::make_shared<WebClientSSLSocket>(ioc_, handler_, std::move(s), serverCtx_);
                WebClientSSLSocketFactory::configure(*socket);
            } else {
                socket = std::make_shared<WebClientSocket>(ioc_, handler_, std::move(s));
                WebClientSocketFactory::configure(*socket);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                server_ = socket;
            }
            socket->webSocketAccept();
        });
    }
    // Accepts one connection and starts nothing on it.
    std::optional<tcp::socket> acceptBare() {
        auto accepted = std::make_shared<std::promise<tcp::socket>>();
        auto result = accepted->get_future();
        acceptor_.async_accept(asio::make_strand(ioc_), [accepted](boost::system::error_code ec, tcp::socket s) {
            if (!ec) accepted->set_value(std::move(s));
        });
        if (result.wait_for(5s) != std::future_status::ready) return std::nullopt;
        return result.get();
    }
    // Runs job on the socket's strand and waits (bounded) until it has run.
    static bool runOnStrand(WebSocket& socket, std::function<void()> job) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        asio::post(socket.strand(), [job = std::move(job), done] {
            job();
            done->set_value();
        });
        return finished.wait_for(10s) == std::future_status::ready;
    }
    // A new recording manager and handler, so each case counts its own notices.
    void freshSession() {
        manager_ = std::make_shared<testsupport::MessageRecordingManager>(ioc_);
        handler_ = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
        handler_->sessionKey = 7;
        handler_->broadNo = 70;
    }
    std::shared_ptr<WebSocket> server() {
        std::lock_guard<std::mutex> lock(mutex_);
        return server_;
    }
    // The notice of a lost connection: quit the channel, then remove the
    // session, once.
    void expectOneDisconnectNotice() {
        ASSERT_TRUE(manager_->waitForCount(2, 5s));
        // What the socket has set off so far has reached the manager.
        if (auto socket = server()) {
            ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
        }
        ASSERT_TRUE(testsupport::drainActors(*handler_, *manager_));
        auto msgs = manager_->messages();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].action, MsgAction::SendQuitChannel);
        EXPECT_EQ(msgs[0].broadNo, 70);
        EXPECT_EQ(msgs[1].action, MsgAction::RemoveBroad);
        EXPECT_EQ(msgs[1].broadNo, 7);
    }

    testsupport::LogCapture log_;
    testsupport::TempDir certDir_;
    ssl::context serverCtx_{ssl::context::tls_server};
    int savedTimeout_ = 30;
    testsupport::IoContextThreads io_{3};
    asio::io_context& ioc_ = io_.ioc();
    tcp::acceptor acceptor_{ioc_};
    uint16_t port_ = 0;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_;
    std::shared_ptr<RecordingSocketHandler> handler_;
    std::mutex mutex_;
    std::shared_ptr<WebSocket> server_;
};

TEST_F(WebClientSocketTest, PlainUpgradeAnswersWithAgentSubprotocol) {
    serveOne(false);
    testsupport::WsTestClient client(false);
    ASSERT_FALSE(client.connect(port_, "agent"));
    const auto& res = client.handshakeResponse();
    EXPECT_EQ(res[boost::beast::http::field::sec_websocket_protocol], "agent");
    EXPECT_EQ(res.count(boost::beast::http::field::access_control_allow_origin), 0u);

    ASSERT_FALSE(client.send("hello", true));
    ASSERT_TRUE(handler_->waitForCount(RecordingSocketHandler::Kind::Text, 1, 5s));
    EXPECT_EQ(handler_->eventsOf(RecordingSocketHandler::Kind::Text)[0].bytes, "hello");

    expectAbortiveKeepAliveNoDelay(server()->getSocket());
    EXPECT_EQ(log_.count("클라이언트 연결됨"), 0u);
}

TEST_F(WebClientSocketTest, TlsUpgradeAnswersWithServerHeaders) {
    serveOne(true);
    testsupport::WsTestClient client(true, certDir_.path() / "localhost.crt");
    ASSERT_FALSE(client.connect(port_));
    const auto& res = client.handshakeResponse();
    EXPECT_EQ(res[boost::beast::http::field::server], "VOZARUV Aroduzez");
    EXPECT_EQ(res[boost::beast::http::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[boost::beast::http::field::access_control_allow_credentials], "true");
    EXPECT_EQ(res.count(boost::beast::http::field::sec_websocket_protocol), 0u);

    ASSERT_FALSE(client.send("hi", true));
    ASSERT_TRUE(handler_->waitForCount(RecordingSocketHandler::Kind::Text, 1, 5s));
    EXPECT_EQ(handler_->eventsOf(RecordingSocketHandler::Kind::Text)[0].bytes, "hi");
    EXPECT_EQ(log_.count("클라이언트 연결됨: 127.0.0.1:"), 1u);
    EXPECT_TRUE(manager_->messages().empty());

    // One set of options: the close resets the connection, keep-alive, no
    // delay and 256 KiB buffers.
    auto& s = server()->getSocket();
    expectAbortiveKeepAliveNoDelay(s);
    asio::socket_base::receive_buffer_size rcv;
    asio::socket_base::send_buffer_size snd;
    s.get_option(rcv);
    s.get_option(snd);
    // Linux reports double what was set, capped by its maximum (the test's
    // network namespace has a low one): well above 32 KiB either way.
    EXPECT_GT(rcv.value(), 4 * 32768);
    EXPECT_GT(snd.value(), 4 * 32768);
    EXPECT_EQ(log_.count("설정 실패"), 0u);
}

TEST_F(WebClientSocketTest, OnlyModernTlsIsServed) {
    struct Case {
        const char* name;
        int version;
        bool accepted;
    };
    for (const Case c : {Case{"TLS 1.1", TLS1_1_VERSION, false}, Case{"TLS 1.2", TLS1_2_VERSION, true},
                         Case{"TLS 1.3", TLS1_3_VERSION, true}}) {
        SCOPED_TRACE(c.name);
        freshSession();
        serveOne(true);
        testsupport::RawTlsClient client(c.version);
        auto ec = client.handshake(port_);
        EXPECT_EQ(!ec, c.accepted) << ec.message();
        if (!c.accepted) {
            EXPECT_TRUE(waitFor([&] { return log_.count("SSL 핸드셰이크 실패") == 1; }, 5s)) << log_.text();
            expectOneDisconnectNotice();
        }
    }
}

TEST_F(WebClientSocketTest, SilentClientsAreDroppedAtTheTimeLimit) {
    DefaultConfig::values.wsHandshakeTimeoutSeconds = 1;
    struct Case {
        const char* name;
        bool tls;
        bool completeTls;
        const char* logLine;
    };
    for (const Case c : {Case{"ws", false, false, "WebSocket 연결 수락 실패"},
                         Case{"wss before TLS", true, false, "WSS 설정 중 타임아웃 발생"},
                         Case{"wss after TLS", true, true, nullptr}}) {
        SCOPED_TRACE(c.name);
        freshSession();
        const size_t linesBefore = c.logLine ? log_.count(c.logLine) : 0;
        serveOne(c.tls);
        testsupport::RawTlsClient tlsClient(TLS1_3_VERSION);
        asio::io_context clientIoc;
        tcp::socket raw(clientIoc);
        tcp::socket* conn = &raw;
        const auto started = std::chrono::steady_clock::now();
        if (c.completeTls) {
            ASSERT_FALSE(tlsClient.handshake(port_));
            conn = &tlsClient.socket();
        } else {
            raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        }
        EXPECT_TRUE(testsupport::peerClosedWithin(*conn, 5s));
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 800ms);
        expectOneDisconnectNotice();
        if (c.logLine) {
            EXPECT_EQ(log_.count(c.logLine), linesBefore + 1) << log_.text();
        }
    }
}

// The upgrade request is read just as the guard's time comes, while the
// strand is busy: the guard's completion is queued behind the read's, and
// the cancel that follows the read cannot reach it. It must not close the
// connection the upgrade goes on with.
TEST_F(WebClientSocketTest, AGuardDueAsTheUpgradeRequestIsReadDoesNotCloseTheConnection) {
    DefaultConfig::values.wsHandshakeTimeoutSeconds = 1;
    testsupport::WsTestClient client(false);
    auto connected = std::async(std::launch::async, [&] { return client.connect(port_, "agent"); });
    auto accepted = acceptBare();
    ASSERT_TRUE(accepted);
    auto socket = std::make_shared<WebClientSocket>(ioc_, handler_, std::move(*accepted));
    WebClientSocketFactory::configure(*socket);
    ASSERT_TRUE(runOnStrand(*socket, [socket] {
        tcp::socket& tcpSocket = socket->getSocket();
        // The whole request is there before the read starts.
        waitFor(
            [&] {
                std::array<char, 4096> head{};
                boost::system::error_code ec;
                if (tcpSocket.available(ec) == 0 || ec) return false;
                const std::size_t n = tcpSocket.receive(asio::buffer(head), tcp::socket::message_peek, ec);
                return !ec && std::string_view(head.data(), n).find("\r\n\r\n") != std::string_view::npos;
            },
            5s);
        socket->webSocketAccept();
        std::this_thread::sleep_for(1500ms);  // the guard's time comes behind the read's completion
    }));
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    ASSERT_FALSE(connected.get());
    ASSERT_FALSE(client.send("hello", true));
    ASSERT_TRUE(handler_->waitForCount(RecordingSocketHandler::Kind::Text, 1, 5s));
    // The guard's completion ran on the socket's strand before the message
    // was read; a notice it sent has reached the manager once both drain.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*manager_));
    EXPECT_TRUE(manager_->messages().empty());
}

// The TLS handshake's guard is let go, not cancelled, when the handshake ends
// and the upgrade arms its own. A guard whose time came just before must not
// close the connection.
TEST_F(WebClientSocketTest, ATlsGuardDueAsTheHandshakeEndsDoesNotCloseTheConnection) {
    asio::io_context clientIoc;
    tcp::socket raw(clientIoc);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    auto accepted = acceptBare();
    ASSERT_TRUE(accepted);
    auto socket = std::make_shared<WebClientSSLSocket>(ioc_, handler_, std::move(*accepted), serverCtx_);
    ASSERT_TRUE(runOnStrand(*socket, [socket] {
        socket->setTimeout(0);
        std::this_thread::sleep_for(100ms);  // its completion is queued behind this job
        socket->setTimeout(30);
    }));
    EXPECT_FALSE(testsupport::peerClosedWithin(raw, 500ms)) << log_.text();
    EXPECT_EQ(log_.count("WSS 설정 중 타임아웃 발생"), 0u);
    EXPECT_TRUE(manager_->messages().empty());
}

TEST_F(WebClientSocketTest, SocketReleasedMidHandshakeEndsSafely) {
    DefaultConfig::values.wsHandshakeTimeoutSeconds = 1;
    serveOne(true);
    asio::io_context clientIoc;
    tcp::socket raw(clientIoc);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(waitFor([&] { return server() != nullptr; }, 5s));
    std::weak_ptr<WebSocket> weak = server();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server_.reset();
    }
    handler_.reset();  // the session is gone while the handshake is pending
    EXPECT_TRUE(testsupport::peerClosedWithin(raw, 5s));
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }, 5s));
    EXPECT_TRUE(manager_->messages().empty());
}

TEST_F(WebClientSocketTest, FactoriesOnAClosedSocket) {
    auto plain = std::make_shared<WebClientSocket>(ioc_, handler_, tcp::socket(ioc_));
    auto tls = std::make_shared<WebClientSSLSocket>(ioc_, handler_, tcp::socket(ioc_), serverCtx_);

    // Each factory leaves the other kind alone.
    WebClientSocketFactory::configure(*tls);
    EXPECT_NO_THROW(WebClientSSLSocketFactory::configure(*plain));
    EXPECT_EQ(log_.count("소켓 설정 실패"), 0u);
    EXPECT_EQ(log_.count("WSS 설정 중 오류"), 0u);

    // ws: the TCP options are skipped with a warning, nothing is thrown.
    EXPECT_NO_THROW(WebClientSocketFactory::configure(*plain));
    EXPECT_EQ(log_.count("소켓 설정 실패: 소켓이 닫혀있음"), 1u);
    // wss: the failure is logged and passed on to the caller.
    EXPECT_ANY_THROW(WebClientSSLSocketFactory::configure(*tls));
    EXPECT_EQ(log_.count("WSS 설정 중 오류: "), 1u);
}

}  // namespace
