/*
 * Runs the listener inside the test process over real loopback connections and checks what it
 * hands on, logs and releases. Constructing it binds both ports, and a Start message sets the
 * accepting going; for an accepted connection it draws a key from the manager and passes on
 * messages, which the recording manager stores for the test thread to poll. Clients are blocking
 * sockets on an io_context of their own. The fixture swaps process-wide state (working directory,
 * DefaultConfig::values, Logger::logger), so set-up has to precede construction and tear-down has
 * to stop the io threads before putting things back.
 */
#include "session/webListenSock/WebListenSock.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "fakes/IoContextThreads.h"
#include "fakes/TestCert.h"
#include "session/SessionManager.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::waitFor;

using testsupport::freePort;

namespace {

// The real SessionManager (its keys are the listener's), recording what
// reaches it instead of building sessions.
class RecordingSessionManager : public SessionManager {
public:
    explicit RecordingSessionManager(asio::io_context& ioc) : SessionManager(ioc, Parts{}) {}
    void onMessage(const Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(msg);
    }
    // Hands out a copy, so callers can walk it without the lock while more messages arrive.
    std::vector<Message> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<Message> messages;
};

class WebListenSockTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldCwd_ = std::filesystem::current_path();
        ASSERT_TRUE(testsupport::makeCertPair(dir_.path()));
        // The certificate pair is picked up from the working directory, so this has to happen
        // before a listener is built.
        std::filesystem::current_path(dir_.path());
        savedConfig_ = DefaultConfig::values;
        DefaultConfig::values.wsPort = freePort();
        DefaultConfig::values.wssPort = freePort();
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%v");
        Logger::logger.store(std::make_shared<spdlog::logger>("captured", sink_));
        manager_ = std::make_shared<RecordingSessionManager>(ioc_);
    }
    void TearDown() override {
        if (listener_) {
            // stop() runs on the listener's strand, not on the test thread, and the captured
            // shared_ptr keeps the listener alive until then.
            asio::post(listener_->strand(), [l = listener_] { l->stop(); });
            listener_.reset();
        }
        // Stopped before the manager, the logger and the config that running handlers may still
        // use are taken away.
        io_.stop();
        manager_.reset();
        Logger::logger.store(nullptr);
        DefaultConfig::values = savedConfig_;
        std::filesystem::current_path(oldCwd_);
    }
    std::shared_ptr<WebListenSock> makeListener() {
        // Captured weakly so the listener's key source does not keep the manager alive; once it is
        // gone the source answers -1, no key.
        std::weak_ptr<RecordingSessionManager> keys = manager_;
        // If the constructor throws, listener_ stays null and TearDown() has nothing to stop.
        listener_ = std::make_shared<WebListenSock>(ioc_, manager_, [keys] {
            auto manager = keys.lock();
            return manager ? manager->allocateBroadNumber() : -1;
        });
        return listener_;
    }
    std::string logText() {
        sink_->flush();
        return log_.str();
    }
    size_t count(const std::string& needle) {
        auto text = logText();
        size_t n = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }
    tcp::endpoint wsEndpoint() const {
        return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(DefaultConfig::values.wsPort)};
    }
    tcp::endpoint wssEndpoint() const {
        return {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(DefaultConfig::values.wssPort)};
    }

    testsupport::TempDir dir_;
    std::filesystem::path oldCwd_;
    DefaultConfig savedConfig_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    testsupport::IoContextThreads io_{4};
    // Refers into io_, which therefore has to be declared first.
    asio::io_context& ioc_ = io_.ioc();
    std::shared_ptr<RecordingSessionManager> manager_;
    std::shared_ptr<WebListenSock> listener_;
};

TEST_F(WebListenSockTest, ListensOnLoopbackOnly) {
    makeListener();
    // Nothing listens on the wildcard address for these ports.
    asio::io_context ioc;
    for (auto port : {DefaultConfig::values.wsPort, DefaultConfig::values.wssPort}) {
        tcp::acceptor probe(ioc);
        probe.open(tcp::v4());
        boost::system::error_code ec;
        probe.bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), static_cast<uint16_t>(port)), ec);
        EXPECT_FALSE(ec) << "port " << port << " is taken beyond 127.0.0.1: " << ec.message();
    }
}

TEST_F(WebListenSockTest, EachConnectionYieldsThreeMessagesInOrderWithDistinctKeys) {
    makeListener()->post(Message(MsgTarget::WebListenSock, MsgAction::Start));
    listener_->post(Message(MsgTarget::WebListenSock, MsgAction::Start));  // second start: no effect

    constexpr int kPerKind = 25;
    asio::io_context clientIoc;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kPerKind; ++i) {
        for (auto ep : {wsEndpoint(), wssEndpoint()}) {
            clients.emplace_back(clientIoc);
            clients.back().connect(ep);
        }
    }
    // Two kinds of 25 connections with 3 messages each make 150.
    ASSERT_TRUE(waitFor([&] { return manager_->snapshot().size() == 3u * 2 * kPerKind; }, 10s))
        << manager_->snapshot().size();

    std::map<int, std::vector<Message>> byKey;
    // Messages of different connections may interleave; grouping by key keeps the arrival order
    // within one connection, which is the order asserted.
    for (auto& m : manager_->snapshot()) byKey[m.broadNo].push_back(m);
    ASSERT_EQ(byKey.size(), 2u * kPerKind);
    int ws = 0, wss = 0;
    for (auto& [key, msgs] : byKey) {
        ASSERT_GE(key, 1);
        ASSERT_LE(key, 10000);
        ASSERT_EQ(msgs.size(), 3u);
        EXPECT_EQ(msgs[0].target, MsgTarget::SessionManager);
        EXPECT_EQ(msgs[0].action, MsgAction::CreateChild);
        EXPECT_EQ(msgs[0].quality, -1);
        EXPECT_EQ(msgs[1].target, MsgTarget::WebClientSocketHandler);
        EXPECT_EQ(msgs[1].quality, 0);
        EXPECT_EQ(msgs[2].target, MsgTarget::WebClientSocketHandler);
        EXPECT_EQ(msgs[2].action, MsgAction::Start);
        EXPECT_EQ(msgs[2].quality, -1);
        if (msgs[1].action == MsgAction::WsSocketAccepted) {
            ++ws;
            // get_if yields null when the payload holds another type, so the checks go from the
            // variant to the pointer to the open socket.
            auto* sock = std::get_if<std::shared_ptr<tcp::socket>>(&msgs[1].payload);
            ASSERT_TRUE(sock && *sock && (*sock)->is_open());
        } else {
            ASSERT_EQ(msgs[1].action, MsgAction::WssSocketAccepted);
            ++wss;
            auto* p = std::get_if<SSLSocketPayload>(&msgs[1].payload);
            // Handed on as accepted, like a ws one: the player socket it
            // becomes sets its options (WebClientSocketTest).
            ASSERT_TRUE(p && p->socket && p->sslContext);
            EXPECT_TRUE(p->socket->is_open());
        }
    }
    EXPECT_EQ(ws, kPerKind);
    EXPECT_EQ(wss, kPerKind);
    EXPECT_EQ(count("Starting WebSocket and Secure WebSocket server..."), 1u);
    EXPECT_EQ(count("WS 수락 - 127.0.0.1:"), static_cast<size_t>(kPerKind));
    EXPECT_EQ(count("WSS 수락 - 127.0.0.1:"), static_cast<size_t>(kPerKind));
    EXPECT_EQ(count("WSS 세션 시작 - 127.0.0.1"), static_cast<size_t>(kPerKind));
}

TEST_F(WebListenSockTest, RefusesWhenEveryKeyIsTaken) {
    makeListener()->post(Message(MsgTarget::WebListenSock, MsgAction::Start));
    // The recorder never registers sessions, so drawn keys stay taken.
    for (int i = 0; i < 10000; ++i) ASSERT_GE(manager_->allocateBroadNumber(), 1);

    asio::io_context clientIoc;
    for (auto ep : {wsEndpoint(), wssEndpoint()}) {
        tcp::socket client(clientIoc);
        client.connect(ep);
        // The refused connection is closed at once: the read ends.
        char byte;
        boost::system::error_code ec;
        client.read_some(asio::buffer(&byte, 1), ec);
        // A close reaches the client as eof or as a reset, depending on timing and unread data;
        // both count as refused.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    EXPECT_TRUE(manager_->snapshot().empty());
    EXPECT_TRUE(waitFor([&] { return count("세션 키를 할당할 수 없어 연결을 거부합니다") == 2; }, 10s)) << logText();
}

TEST_F(WebListenSockTest, StopEndsBothLoopsSilently) {
    makeListener()->post(Message(MsgTarget::WebListenSock, MsgAction::Start));
    // Waits for the start line, so that Stop meets a listener that is already accepting.
    ASSERT_TRUE(waitFor([&] { return count("Starting WebSocket") == 1; }, 10s));
    // An action the listener does not handle: it only logs it, which the count below expects once.
    listener_->post(Message(MsgTarget::WebListenSock, MsgAction::CreateChild));
    listener_->post(Message(MsgTarget::SessionManager, MsgAction::Stop));  // not ours: ignored
    listener_->post(Message(MsgTarget::WebListenSock, MsgAction::Stop));
    std::weak_ptr<WebListenSock> weak = listener_;
    // Drops the test's own reference; from here only the listener's pending work can keep it
    // alive, and TearDown() skips its stop.
    listener_.reset();
    // With both accepts ended nothing holds the listener any more.
    ASSERT_TRUE(waitFor([&] { return weak.expired(); }, 10s));
    asio::io_context clientIoc;
    tcp::socket client(clientIoc);
    boost::system::error_code ec;
    client.connect(wsEndpoint(), ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(count("처리되지않은 onMessage : action=CreateChild"), 1u);
    // Closing the acceptors aborts the pending accepts, which must not be logged as failures.
    EXPECT_EQ(count("수락 실패"), 0u);
    EXPECT_EQ(count("acceptor close 실패"), 0u);
}

TEST_F(WebListenSockTest, ConstructionFailsOnBusyPortAndReleasesTheOther) {
    asio::io_context other;
    // Taking the wss port lets the ws one be opened first, so the failure comes half way and there
    // is something to release.
    tcp::acceptor squatter(other, wssEndpoint());
    try {
        makeListener();
        FAIL() << "construction must fail";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::address_in_use);
    }
    EXPECT_EQ(count("SSL 컨텍스트 설정 오류: bind"), 1u) << logText();
    // The ws socket opened before the failure is closed again.
    tcp::acceptor again(other);
    again.open(tcp::v4());
    boost::system::error_code ec;
    again.bind(wsEndpoint(), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(WebListenSockTest, ConstructionFailsWithoutCertificate) {
    std::filesystem::remove(dir_.path() / "localhost.key");
    EXPECT_THROW(makeListener(), std::runtime_error);
    // boost::system::system_error is a std::runtime_error too, so EXPECT_THROW alone would accept
    // a failed bind; the log line pins the cause.
    EXPECT_EQ(count("SSL 컨텍스트 예외 발생: 인증서 파일을 찾을 수 없습니다"), 1u) << logText();
}

TEST_F(WebListenSockTest, ConnectionWithoutSessionManagerIsClosed) {
    // The key source always gives 1, so the connection gets past key allocation and fails on the
    // missing manager alone.
    auto orphan = std::make_shared<WebListenSock>(ioc_, std::weak_ptr<BaseManager>{}, [] { return 1; });
    // Stored so that TearDown() stops it like one from makeListener().
    listener_ = orphan;
    orphan->post(Message(MsgTarget::WebListenSock, MsgAction::Start));
    asio::io_context clientIoc;
    tcp::socket client(clientIoc);
    client.connect(wsEndpoint());
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(waitFor([&] { return count("SessionManager unavailable...") == 1; }, 10s));
}

}  // namespace
