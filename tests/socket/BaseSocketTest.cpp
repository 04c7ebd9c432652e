#include "socket/BaseSocket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackTcpServer.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/RecordingSocketHandler.h"
#include "fakes/StuckTcpListener.h"
#include "socket/BaseSocketFactory.h"
#include "socket/ReadGate.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::LoopbackTcpServer;
using testsupport::RecordingSocketHandler;
using Kind = RecordingSocketHandler::Kind;

namespace {

// A protocol socket as the later links write them: a typed writer that
// frames a 4-byte little-endian service code before the body, and keep-alive
// hooks that note whether they ran on the socket's strand.
class TestSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;

    std::string socketTag() const override { return "TestSocket"; }
    void write(int svc, const void* data, std::size_t len) override {
        std::vector<uint8_t> packet(4 + len);
        const auto code = static_cast<uint32_t>(svc);
        for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(code >> (8 * i));
        if (len) std::memcpy(packet.data() + 4, data, len);
        write(packet.data(), packet.size());
    }

    boost::asio::ip::tcp::socket& tcp() { return tcpSocket_; }
    // Size of the write queue, read on the socket's strand.
    size_t queued() {
        auto size = std::make_shared<std::promise<size_t>>();
        auto result = size->get_future();
        asio::post(strand_, [this, size] { size->set_value(writeQueue_.size()); });
        return result.wait_for(2s) == std::future_status::ready ? result.get() : SIZE_MAX;
    }

    std::atomic<int> starts{0}, stops{0}, sends{0};
    std::atomic<int> offStrand{0};

protected:
    void keepAliveStart() override { note(starts); }
    void keepAliveStop() override { note(stops); }
    void keepAliveSend() override { note(sends); }

private:
    void note(std::atomic<int>& counter) {
        if (!strand_.running_in_this_thread()) ++offStrand;
        ++counter;
    }
};

class TestSocketFactory : public BaseSocketFactory {
public:
    static TestSocketFactory& instance() {
        static TestSocketFactory factory;
        return factory;
    }
    std::shared_ptr<BaseSocket> createSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override {
        return std::make_shared<TestSocket>(ioc, std::move(handler));
    }
    void configure(BaseSocket& socket) override {
        auto& tcp = tcpSocketOf(socket);
        tcp.open(asio::ip::tcp::v4());
        tcp.set_option(asio::ip::tcp::no_delay(true));
    }

private:
    TestSocketFactory() = default;
};

class BaseSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_shared<testsupport::MessageRecordingManager>(ioc_);
        handler_ = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
    }
    void TearDown() override {
        sockets_.clear();
        handler_.reset();
    }

    std::shared_ptr<TestSocket> makeSocket(std::weak_ptr<BaseHandler> handler = {}) {
        if (handler.expired()) handler = handler_;
        auto socket = std::static_pointer_cast<TestSocket>(TestSocketFactory::instance().orderSocket(ioc_, handler));
        sockets_.push_back(socket);
        return socket;
    }

    // A socket whose connect to `port` is pending, its time-out armed on the
    // test clock.
    void connectPending(uint16_t port, std::shared_ptr<TestSocket>& socket) {
        clock_.install();
        socket = makeSocket();
        socket->connect(Endpoint{"127.0.0.1", port});
        ASSERT_TRUE(testsupport::waitFor([&] { return clock_.pendingWaits() == 1; }, 5s));
    }

    // Connects to the server and starts reading; returns the socket.
    std::shared_ptr<TestSocket> connected(LoopbackTcpServer& server) {
        auto socket = makeSocket();
        const size_t before = handler_->count(Kind::Connect);
        socket->connect(Endpoint{"127.0.0.1", server.port()});
        EXPECT_TRUE(handler_->waitForCount(Kind::Connect, before + 1, 10s));
        EXPECT_FALSE(handler_->eventsOf(Kind::Connect).back().ec);
        socket->asyncRead();
        return socket;
    }

    // Connected and reading, its read gate bounded at `limit`, the handler
    // held.
    std::shared_ptr<TestSocket> heldBehindItsGate(LoopbackTcpServer& server, size_t limit) {
        auto socket = connected(server);
        socket->readGate().setLimit(limit);
        EXPECT_TRUE(server.waitForConnections(1, 10s));
        handler_->hold();
        return socket;
    }

    testsupport::LogCapture log_;
    testsupport::IoContextThreads io_{3};
    asio::io_context& ioc_ = io_.ioc();
    // The connect timer's clock, for the tests that install it.
    testsupport::ManualClock clock_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_;
    std::shared_ptr<RecordingSocketHandler> handler_;
    std::vector<std::shared_ptr<TestSocket>> sockets_;
};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 31);
    return s;
}

TEST_F(BaseSocketTest, ConnectsThenExchangesBytesInOrderOnTheHandlersStrand) {
    LoopbackTcpServer server;
    auto socket = makeSocket();
    EXPECT_FALSE(socket->isConnected());
    socket->connect(Endpoint{"127.0.0.1", server.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
    const auto connect = handler_->eventsOf(Kind::Connect).front();
    EXPECT_FALSE(connect.ec) << connect.ec.message();
    EXPECT_TRUE(connect.onOwnStrand);
    EXPECT_TRUE(socket->isConnected());
    socket->asyncRead();

    // Back-to-back writes, one large enough to need many sends, one from
    // another thread while the others are in flight, and a typed one.
    const std::string a = pattern(100, 'a'), b = pattern(4 << 20, 'b'), c = pattern(7, 'c');
    socket->write(a.data(), a.size());
    socket->write(b.data(), b.size());
    std::thread([&] { socket->write(c.data(), c.size()); }).join();
    socket->write(0x01020304, "xy", 2);
    const std::string expected = a + b + c + std::string("\x04\x03\x02\x01xy", 6);
    ASSERT_TRUE(server.waitForReceived(0, expected.size(), 10s));
    EXPECT_TRUE(server.received(0) == expected);
    EXPECT_EQ(socket->queued(), 0u);

    // Incoming bytes arrive in chunks of at most 8,192, each on the handler's
    // strand with its own length.
    const std::string incoming = pattern(50000, 'k');
    server.send(0, incoming);
    ASSERT_TRUE(handler_->waitForBytes(incoming.size(), 5s));
    EXPECT_TRUE(handler_->receivedBytes() == incoming);
    for (const auto& e : handler_->eventsOf(Kind::Data)) {
        EXPECT_LE(e.bytes.size(), BaseSocket::kReadBufferSize);
        EXPECT_EQ(e.length, e.bytes.size());
        EXPECT_TRUE(e.onOwnStrand);
    }
    EXPECT_EQ(handler_->count(Kind::Error), 0u);
}

// A handler that has fallen behind: the read loop stops at the gate's
// bound instead of buffering what the peer sends, and resumes without loss.
TEST_F(BaseSocketTest, ReadingWaitsWhileTheHandlerIsBehind) {
    LoopbackTcpServer server;
    constexpr size_t kLimit = 64 * 1024;
    auto socket = heldBehindItsGate(server, kLimit);

    const std::string incoming = pattern(8 << 20, 'q');
    server.send(0, incoming);
    // The loop pauses once what waits for the handler reaches the bound.
    ASSERT_TRUE(testsupport::waitFor([&] { return socket->readGate().pending() >= kLimit; }, 20s))
        << socket->readGate().pending();
    const size_t pending = socket->readGate().pending();
    EXPECT_GT(pending, 0u);
    EXPECT_LE(pending, kLimit + BaseSocket::kReadBufferSize + ReadGate::kPerHandOverCost);
    // The hand-over that reached the bound paused the loop in the same job:
    // no read is outstanding, so nothing more can be handed on.
    EXPECT_EQ(testsupport::askOn(socket->strand(), [&] { return socket->readPaused(); }), true)
        << "reading went on past the bound";
    EXPECT_EQ(socket->readGate().pending(), pending) << "reading went on past the bound";

    handler_->release();
    ASSERT_TRUE(handler_->waitForBytes(incoming.size(), 20s));
    EXPECT_TRUE(handler_->receivedBytes() == incoming);
    EXPECT_TRUE(testsupport::waitFor([&] { return socket->readGate().pending() == 0; }, 10s));
    EXPECT_EQ(handler_->count(Kind::Error), 0u);
}

// A peer sending tiny segments while the handler is behind: each read holds
// a whole read buffer, so the gate counts the buffers, and the loop pauses
// after a bound's worth of them, not after a bound's worth of tiny reads.
TEST_F(BaseSocketTest, TinySegmentsPauseReadingAfterABoundsWorthOfReadBuffers) {
    LoopbackTcpServer server;
    constexpr size_t kLimit = 64 * 1024;
    auto socket = heldBehindItsGate(server, kLimit);

    const auto paused = [&] {
        return testsupport::askOn(socket->strand(), [&] { return socket->readPaused(); }).value_or(false);
    };
    std::string sent;
    // Before the gate counted buffers, 180 reads of 100 bytes waited here.
    for (int segment = 0; segment < 400 && !paused(); ++segment) {
        const size_t before = socket->readGate().pending();
        const std::string piece = pattern(100, static_cast<char>('a' + segment % 20));
        server.send(0, piece);
        sent += piece;
        ASSERT_TRUE(testsupport::waitFor([&] { return socket->readGate().pending() > before; }, 10s))
            << "segment " << segment;
    }
    ASSERT_TRUE(paused());
    const size_t handOvers = handler_->count(Kind::Data);
    EXPECT_LE(socket->readGate().pending(), kLimit + BaseSocket::kReadBufferSize + ReadGate::kPerHandOverCost);

    handler_->release();
    ASSERT_TRUE(handler_->waitForBytes(sent.size(), 20s));
    EXPECT_TRUE(handler_->receivedBytes() == sent);
    EXPECT_LE(handler_->count(Kind::Data) - handOvers, kLimit / BaseSocket::kReadBufferSize + 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return socket->readGate().pending() == 0; }, 10s));
}

TEST_F(BaseSocketTest, PeerClosingGivesOneEndOfStreamError) {
    LoopbackTcpServer server;
    auto socket = connected(server);
    ASSERT_TRUE(server.waitForConnections(1, 10s));
    server.close(0);
    ASSERT_TRUE(handler_->waitForCount(Kind::Error, 1, 10s));
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    const auto errors = handler_->eventsOf(Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].ec, asio::error::eof);
    EXPECT_TRUE(errors[0].onOwnStrand);
    EXPECT_EQ(log_.count("async read 에러 발생: "), 1u);
    EXPECT_TRUE(log_.contains("tag=TestSocket"));
}

TEST_F(BaseSocketTest, AddressTextThatIsNotNumericFailsAtOnceWithoutTimer) {
    clock_.install();
    const std::vector<std::string> bad = {"not-an-ip", "256.1.1.1", "localhost", "", "127.0.0.1:80"};
    for (const auto& text : bad) makeSocket()->connect(Endpoint{text, 80});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, bad.size(), 2s));
    for (const auto& e : handler_->eventsOf(Kind::Connect)) {
        EXPECT_EQ(e.ec, asio::error::invalid_argument) << e.ec.message();
        EXPECT_TRUE(e.onOwnStrand);
    }
    EXPECT_TRUE(log_.contains("잘못된 IP 주소: not-an-ip - "));
    EXPECT_EQ(log_.count("잘못된 IP 주소: "), bad.size());
    // No timer was armed: nothing fires after the connect timeout either.
    EXPECT_EQ(clock_.pendingWaits(), 0u);
    ASSERT_TRUE(clock_.advance(BaseSocket::kConnectTimeout + 1s));
    for (const auto& socket : sockets_) ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_FALSE(log_.contains("타임아웃"));
    EXPECT_EQ(handler_->count(Kind::Connect), bad.size());
}

TEST_F(BaseSocketTest, ConnectToListenerThatNeverAnswersTimesOutAfterOnePointEightSeconds) {
    // Reported as a time-out: operation aborted would read as a close by the
    // owner, which retries nothing.
    testsupport::StuckTcpListener listener;
    if (!listener.stuck()) GTEST_SKIP() << "the accept queue could not be filled on this machine";
    std::shared_ptr<TestSocket> socket;
    ASSERT_NO_FATAL_FAILURE(connectPending(listener.port(), socket));
    ASSERT_TRUE(clock_.advance(BaseSocket::kConnectTimeout - 1ms));
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainActors(*handler_));
    EXPECT_EQ(handler_->count(Kind::Connect), 0u);
    ASSERT_TRUE(clock_.advance(1ms));
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
    const auto e = handler_->eventsOf(Kind::Connect).front();
    EXPECT_EQ(e.ec, asio::error::timed_out) << e.ec.message();
    EXPECT_TRUE(log_.contains("Connect 타임아웃 발생 (1.8초 경과) - 소켓 강제 종료. tag=TestSocket"));
    EXPECT_FALSE(socket->isConnected());
    EXPECT_FALSE(socket->tcp().is_open());
}

TEST_F(BaseSocketTest, AConnectThatReplacesAPendingOneKeepsItsOwnTimeOut) {
    // The first attempt's end (aborted by the second connect) comes after
    // the second has armed its timer: it must not disarm it.
    testsupport::StuckTcpListener listener;
    if (!listener.stuck()) GTEST_SKIP() << "the accept queue could not be filled on this machine";
    std::shared_ptr<TestSocket> socket;
    ASSERT_NO_FATAL_FAILURE(connectPending(listener.port(), socket));
    socket->connect(Endpoint{"127.0.0.1", listener.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
    EXPECT_EQ(handler_->eventsOf(Kind::Connect).front().ec, asio::error::operation_aborted);
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(clock_.advance(BaseSocket::kConnectTimeout));
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 2, 10s));
    EXPECT_EQ(handler_->eventsOf(Kind::Connect).back().ec, asio::error::timed_out);
    EXPECT_EQ(log_.count("Connect 타임아웃 발생"), 1u);
}

TEST_F(BaseSocketTest, ConnectsByHostName) {
    LoopbackTcpServer server;  // 127.0.0.1 only: a ::1 answer for localhost is refused, then the next tried
    auto socket = makeSocket();
    socket->connectWithDNS("localhost", server.port());
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
    const auto e = handler_->eventsOf(Kind::Connect).front();
    ASSERT_FALSE(e.ec) << e.ec.message();
    EXPECT_TRUE(e.onOwnStrand);
    socket->write("dns", 3);
    ASSERT_TRUE(server.waitForReceived(0, 3, 10s));
    EXPECT_EQ(server.received(0), "dns");
    EXPECT_FALSE(log_.contains("타임아웃"));
}

TEST_F(BaseSocketTest, PortUsesItsLowSixteenBits) {
    LoopbackTcpServer server;
    auto socket = makeSocket();
    socket->connect(Endpoint{"127.0.0.1", 65536 + server.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
    EXPECT_FALSE(handler_->eventsOf(Kind::Connect).front().ec);
    EXPECT_TRUE(server.waitForConnections(1, 10s));
}

TEST_F(BaseSocketTest, NewConnectOnTheSameSocketEndsTheOldReadQuietly) {
    LoopbackTcpServer first, second;
    auto socket = connected(first);
    socket->connect(Endpoint{"127.0.0.1", second.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 2, 10s));
    EXPECT_FALSE(handler_->eventsOf(Kind::Connect).back().ec);
    ASSERT_TRUE(handler_->waitForCount(Kind::Error, 1, 10s));
    EXPECT_EQ(handler_->eventsOf(Kind::Error).front().ec, asio::error::operation_aborted);
    EXPECT_FALSE(log_.contains("async read 에러 발생"));
    EXPECT_TRUE(first.waitForPeerClosed(0, 10s));

    socket->asyncRead();
    socket->write("again", 5);
    ASSERT_TRUE(second.waitForReceived(0, 5, 10s));
    second.send(0, "back");
    EXPECT_TRUE(handler_->waitForBytes(4, 10s));
}

TEST_F(BaseSocketTest, CloseEndsTheReadAndLaterWritesAreDropped) {
    LoopbackTcpServer server;
    auto socket = connected(server);
    EXPECT_TRUE(socket->isConnected());
    socket->close();
    ASSERT_TRUE(handler_->waitForCount(Kind::Error, 1, 10s));
    EXPECT_EQ(handler_->eventsOf(Kind::Error).front().ec, asio::error::operation_aborted);
    EXPECT_FALSE(socket->isConnected());
    EXPECT_TRUE(server.waitForPeerClosed(0, 10s));
    EXPECT_EQ(socket->stops.load(), 1);  // close stops the keep-alive

    socket->write("late", 4);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return log_.contains("소켓이 이미 닫혀있어 쓰기 작업을 취소합니다. (Tag: TestSocket)"); }, 10s));
    EXPECT_EQ(socket->queued(), 0u);
    EXPECT_FALSE(log_.contains("async read 에러 발생"));
    EXPECT_FALSE(log_.contains("socket cancel fail"));
}

TEST_F(BaseSocketTest, WritesWithoutDataOnlyLogAndClosesOfAClosedSocketAreQuiet) {
    auto socket = std::make_shared<TestSocket>(ioc_, handler_);  // never configured: closed
    socket->write(nullptr, 10);
    const char byte = 'x';
    socket->write(&byte, 0);
    EXPECT_TRUE(log_.contains("BaseSocket write 건너뜀: 전송할 데이터가 없습니다 (dataLen=10)"));
    EXPECT_TRUE(log_.contains("BaseSocket write 건너뜀: 전송할 데이터가 없습니다 (dataLen=0)"));

    socket->write("never", 5);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return log_.contains("소켓이 이미 닫혀있어 쓰기 작업을 취소합니다."); }, 10s));
    // Closing a socket that is not open is the normal course (a second
    // close, a connect that failed): nothing to cancel, nothing logged.
    log_.clear();
    socket->close();
    socket->close();
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    EXPECT_TRUE(log_.text().empty()) << log_.text();
    EXPECT_EQ(socket->queued(), 0u);
    EXPECT_TRUE(handler_->events().empty());
}

TEST_F(BaseSocketTest, SendFailureReachesTheHandler) {
    LoopbackTcpServer server;
    auto socket = connected(server);
    ASSERT_TRUE(server.waitForConnections(1, 10s));
    server.close(0, /*reset=*/true);
    const std::string chunk = pattern(64 << 10, 'w');
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            socket->write(chunk.data(), chunk.size());
            return log_.contains("async write 에러 발생: ");
        },
        3s));
    // The error reaches the handler on its own strand, after the log line.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            for (const auto& e : handler_->eventsOf(Kind::Error))
                if (e.ec == asio::error::connection_reset || e.ec == asio::error::broken_pipe) return true;
            return false;
        },
        2s));
    // A write queued after the error may still wait on the dead connection
    // (the loop above does not stop at once); close() lets it go.
    socket->close();
    EXPECT_TRUE(testsupport::waitFor([&] { return socket->queued() == 0; }, 10s));
}

TEST_F(BaseSocketTest, HandlerGoneWhenTheConnectCompletesClosesTheSocket) {
    LoopbackTcpServer server;
    auto gone = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
    auto socket = makeSocket(gone);
    gone.reset();
    socket->connect(Endpoint{"127.0.0.1", server.port()});
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return log_.contains("connect() 완료 후 handlerPort_가 더 이상 유효하지 않습니다. tag=TestSocket"); },
        10s));
    EXPECT_TRUE(testsupport::waitFor([&] { return !socket->tcp().is_open(); }, 10s));
}

TEST_F(BaseSocketTest, KeepAliveHooksRunOnTheSocketStrand) {
    auto socket = makeSocket();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            socket->startKeepAlive();
            socket->sendKeepAlive();
            socket->stopKeepAlive();
        });
    for (auto& t : callers) t.join();
    asio::post(handler_->strand(), [socket] { socket->startKeepAlive(); });
    socket->close();
    ASSERT_TRUE(
        testsupport::waitFor([&] { return socket->starts == 5 && socket->sends == 4 && socket->stops == 5; }, 10s));
    EXPECT_EQ(socket->offStrand.load(), 0);
}

TEST_F(BaseSocketTest, FactoryIsOneObjectAndConfiguresWhatItMakes) {
    EXPECT_EQ(&TestSocketFactory::instance(), &TestSocketFactory::instance());
    auto socket = makeSocket();
    ASSERT_TRUE(socket->tcp().is_open());
    asio::ip::tcp::no_delay noDelay;
    socket->tcp().get_option(noDelay);
    EXPECT_TRUE(noDelay.value());
    EXPECT_FALSE(socket->isConnected());
}

}  // namespace

namespace {

// The events a replaced socket still reports (its connect result, its last
// chunks, its end) never reach a handler that has moved on to another one.
TEST_F(BaseSocketTest, EventsOfASocketThatIsNotTheHandlersCurrentOneAreDropped) {
    const auto drainHandler = [&] {
        std::promise<void> done;
        asio::post(handler_->strand(), [&] { done.set_value(); });
        done.get_future().wait_for(3s);
    };
    for (const bool lateConnect : {false, true}) {
        SCOPED_TRACE(lateConnect ? "connect result" : "chunk and end");
        LoopbackTcpServer oldServer, newServer;
        auto old = lateConnect ? makeSocket() : connected(oldServer);
        auto current = makeSocket();
        handler_->follow(current);
        const size_t connects = handler_->count(Kind::Connect);
        const size_t errors = handler_->count(Kind::Error);
        const std::string before = handler_->receivedBytes();
        if (lateConnect) {
            old->connect(Endpoint{"127.0.0.1", oldServer.port()});
            ASSERT_TRUE(testsupport::waitFor([&] { return old->isConnected(); }, 3s));
        } else {
            const size_t ends = log_.count("async read 에러 발생: ");
            // The client's connect can complete before the server's accept.
            ASSERT_TRUE(oldServer.waitForConnections(1, 3s));
            oldServer.send(0, "stale");
            oldServer.close(0);
            // Logged just before the end is handed over, after the chunk.
            ASSERT_TRUE(testsupport::waitFor([&] { return log_.count("async read 에러 발생: ") > ends; }, 3s));
        }
        // The old socket has handed its events over by now.
        drainHandler();
        current->connect(Endpoint{"127.0.0.1", newServer.port()});
        ASSERT_TRUE(handler_->waitForCount(Kind::Connect, connects + 1, 3s));
        current->asyncRead();
        ASSERT_TRUE(newServer.waitForConnections(1, 3s));
        newServer.send(0, "fresh");
        ASSERT_TRUE(handler_->waitForBytes(before.size() + 5, 3s));
        drainHandler();
        EXPECT_EQ(handler_->receivedBytes(), before + "fresh");
        EXPECT_EQ(handler_->count(Kind::Connect), connects + 1);
        EXPECT_EQ(handler_->count(Kind::Error), errors);
    }
}

TEST_F(BaseSocketTest, AFailedWriteDropsWhatWasQueuedAndTheNextConnectionStartsEmpty) {
    LoopbackTcpServer first, second;
    auto socket = connected(first);
    ASSERT_TRUE(first.waitForConnections(1, 2s));
    first.close(0, true);
    ASSERT_TRUE(handler_->waitForCount(Kind::Error, 1, 3s));
    // Writes into the dead connection until one fails; what was queued for
    // it goes with it.
    const size_t errorsBefore = handler_->count(Kind::Error);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            socket->write("stale", 5);
            return handler_->count(Kind::Error) > errorsBefore;
        },
        5s));
    socket->write("stale", 5);
    socket->connect(Endpoint{"127.0.0.1", second.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 2, 3s));
    EXPECT_FALSE(handler_->eventsOf(Kind::Connect).back().ec);
    socket->write("fresh", 5);
    socket->write("!", 1);  // behind anything queued before it
    ASSERT_TRUE(second.waitForReceived(0, 6, 3s));
    EXPECT_EQ(second.received(0), "fresh!");
    // The last write's completion may run after its bytes have arrived.
    EXPECT_TRUE(testsupport::waitFor([&] { return socket->queued() == 0u; }, 3s));
}

}  // namespace
