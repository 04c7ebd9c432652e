/*
 * Runs the parent and feature sockets over real loopback connections and checks what reaches the
 * other end. The fixture makes sockets through their factories, connects them and waits for the
 * connect event recorded by the handler. Socket work runs on a strand served by three threads, so
 * the tests drain that strand before they move the manual clock or judge a result. Where a packet
 * must be shown not to have been sent, a later marker packet proves that everything before it has
 * arrived.
 */
#include "p2p/StreamSourceSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "TestSupport.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/RecordingSocketHandler.h"
#include "p2p/FeatureSocket.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/ParentSocket.h"
#include "LogCapture.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::FakeParentPeer;
using testsupport::RecordingSocketHandler;
using Kind = RecordingSocketHandler::Kind;

namespace {

// A parent socket that lets the test look at its descriptor.
class ProbeSocket : public ParentSocket {
public:
    using ParentSocket::ParentSocket;
    int fd() { return tcpSocket_.native_handle(); }
    // Bytes in the kernel's send queue not yet taken by the peer.
    int unsentBytes() {
        int n = 0;
        // A failed ioctl gives -1, which cannot satisfy a wait for more than 0 bytes.
        return ::ioctl(fd(), TIOCOUTQ, &n) == 0 ? n : -1;
    }
};

class StreamSourceSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = std::make_shared<testsupport::MessageRecordingManager>(ioc_);
        handler_ = std::make_shared<RecordingSocketHandler>(ioc_, manager_);
    }
    void TearDown() override {
        // Drops the fixture's references to the sockets before its reference to the handler they
        // were made with.
        sockets_.clear();
        handler_.reset();
    }

    // The factory cannot make a ProbeSocket, so that one is built by hand and then configured by
    // the same factory. For other types the cast is unchecked: Socket must be the kind the given
    // factory makes.
    template <typename Socket = ParentSocket>
    std::shared_ptr<Socket> connected(uint16_t port, StreamSourceSocketFactory& factory = ParentSocketFactory::instance()) {
        std::shared_ptr<Socket> socket;
        if constexpr (std::is_same_v<Socket, ProbeSocket>) {
            socket = std::make_shared<ProbeSocket>(ioc_, handler_);
            factory.configure(*socket);
        } else {
            socket = std::static_pointer_cast<Socket>(factory.orderSocket(ioc_, handler_));
        }
        sockets_.push_back(socket);
        // Counted before connecting, so a second call in one test waits for its own event and not
        // for an earlier one.
        const size_t before = handler_->count(Kind::Connect);
        socket->connect(Endpoint{"127.0.0.1", port});
        EXPECT_TRUE(handler_->waitForCount(Kind::Connect, before + 1, 5s));
        EXPECT_FALSE(handler_->eventsOf(Kind::Connect).back().ec);
        return socket;
    }

    // Waits until every job queued so far on the socket's strand has run;
    // returns how long that took.
    static std::chrono::steady_clock::duration drain(BaseSocket& socket) {
        // Measured on the real steady clock, so moving the manual clock does not change the
        // result.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(testsupport::drainStrand(socket.strand(), 10s));
        return std::chrono::steady_clock::now() - start;
    }

    testsupport::LogCapture log_;
    // Declared before the manager, handler and sockets, so it is destroyed after them.
    testsupport::IoContextThreads io_{3};
    asio::io_context& ioc_ = io_.ioc();
    // The beat's clock, for the tests that install it.
    testsupport::ManualClock clock_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_;
    std::shared_ptr<RecordingSocketHandler> handler_;
    std::vector<std::shared_ptr<BaseSocket>> sockets_;
};

TEST_F(StreamSourceSocketTest, KindsDifferOnlyInTheirValues) {
    auto parent = ParentSocketFactory::instance().orderSocket(ioc_, handler_);
    auto feature = FeatureSocketFactory::instance().orderSocket(ioc_, handler_);
    sockets_ = {parent, feature};
    EXPECT_EQ(parent->socketTag(), "ParentSocket");
    EXPECT_EQ(feature->socketTag(), "FeatureSocket");
    EXPECT_EQ(ParentSocket::kKeepAliveInterval, 30s);
    EXPECT_EQ(FeatureSocket::kKeepAliveInterval, 60s);
    EXPECT_EQ(&ParentSocketFactory::instance(), &ParentSocketFactory::instance());
}

TEST_F(StreamSourceSocketTest, TypedWriteFramesAndRefusesWhatTheProtocolCannotCarry) {
    FakeParentPeer peer;
    auto socket = connected(peer.port());
    const std::vector<uint8_t> body{1, 2, 3};
    // 0x10000 + 52015 is 117551; its low 16 bits are 52015 again, which is the service the peer
    // must see.
    socket->write(0x10000 + 52015, body.data(), body.size());  // cut to 16 bits
    std::vector<uint8_t> huge(P2P_MAX_BODY_LENGTH + 1);
    socket->write(7108, huge.data(), huge.size());
    socket->write(7212, body.data(), body.size());
    // Packets arrive in the order written, so once this last one is in, a 7108 packet would have
    // been counted too. Exactly two packets means the oversized body, one byte over the limit, was
    // dropped whole and the connection stayed usable.
    ASSERT_TRUE(peer.waitForPacket(7212, 1, 5s));
    const auto all = peer.received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].service, 52015);
    EXPECT_EQ(all[0].body, body);
    EXPECT_EQ(peer.badHeaders(), 0u);
    EXPECT_TRUE(log_.contains("BaseSocket write 건너뜀"));
}

TEST_F(StreamSourceSocketTest, KeepAliveBeatsWhileRunningAndRestartsAFullPeriodLater) {
    FakeParentPeer peer;
    auto socket = connected(peer.port());
    socket->setKeepAliveInterval(60ms);
    // A marker packet written after the beats arrives after them.
    size_t markers = 0;
    auto marker = [&] {
        socket->write(7111, "m", 1);
        ASSERT_TRUE(peer.waitForPacket(7111, ++markers, 5s));
    };
    // Installed before the beat starts, so that its first wait is already on the manual clock.
    clock_.install();
    socket->startKeepAlive();
    socket->startKeepAlive();
    // The beat must be armed before the clock moves; otherwise its period would be counted from a
    // later time.
    drain(*socket);
    EXPECT_EQ(log_.count("ParentSocket keepAlive가 이미 실행 중입니다."), 1u);
    // One beat armed, not two: three periods give three beats.
    ASSERT_TRUE(clock_.advance(180ms));
    ASSERT_NO_FATAL_FAILURE(marker());
    // Service 0 is the beat: 180 ms / 60 ms = 3.
    EXPECT_EQ(peer.count(0), 3u);

    socket->stopKeepAlive();
    drain(*socket);
    // Ten old periods pass, so a beat that survived the stop would show up before the marker.
    ASSERT_TRUE(clock_.advance(600ms));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(peer.count(0), 3u);

    socket->setKeepAliveInterval(300ms);
    socket->startKeepAlive();
    drain(*socket);
    // One millisecond short of the new 300 ms period; the next advance of 1 ms completes it and
    // brings the fourth beat.
    ASSERT_TRUE(clock_.advance(299ms));
    ASSERT_NO_FATAL_FAILURE(marker());
    EXPECT_EQ(peer.count(0), 3u) << "a restart waits a full period";
    ASSERT_TRUE(clock_.advance(1ms));
    ASSERT_TRUE(peer.waitForPacket(0, 4, 5s));

    // Closing stops the beat too.
    socket->close();
    drain(*socket);
    // More than three periods of 300 ms. No marker can follow on a closed socket, so only the
    // count is compared.
    ASSERT_TRUE(clock_.advance(1s));
    EXPECT_EQ(peer.count(0), 4u);
}

TEST_F(StreamSourceSocketTest, TheConnectedSocketCarriesTheOptionsAndClosesWithoutWaiting) {
    // A peer that accepts and never reads, with a small window, so unsent
    // data stays queued on our side.
    asio::io_context peerIoc;
    // This context is never run; the peer side uses blocking calls only.
    asio::ip::tcp::acceptor acceptor(peerIoc);
    acceptor.open(asio::ip::tcp::v4());
    // Set before listen, so the accepted connection inherits the small buffer from the start.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    asio::ip::tcp::socket accepted(peerIoc);
    // accept blocks, so it gets its own thread while this one connects; the join below ensures
    // that accepted is filled in.
    std::thread acceptThread([&] { acceptor.accept(accepted); });

    auto socket = connected<ProbeSocket>(acceptor.local_endpoint().port());
    acceptThread.join();

    linger lg{};
    socklen_t len = sizeof lg;
    ASSERT_EQ(getsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 5);
    int on = 0;
    // getsockopt writes the returned size into len, so it is set again for the smaller int.
    len = sizeof on;
    ASSERT_EQ(getsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
    ASSERT_EQ(getsockopt(socket->fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_NE(on, 0);

    // Far more than both buffers hold; then close while it is stuck.
    socket->write(GatherBuffer(makeSharedBytes(std::vector<uint8_t>(16 << 20, 0x5A))));
    // Waits until data is really queued in the kernel; closing earlier could find nothing to
    // linger over and the time limit would prove nothing.
    ASSERT_TRUE(testsupport::waitFor([&] { return socket->unsentBytes() > 0; }, 10s));
    socket->close();
    // A lingering close would hold the socket's strand (and a worker) for
    // the 5 s linger time.
    EXPECT_LT(drain(*socket), 4s);
}

}  // namespace
