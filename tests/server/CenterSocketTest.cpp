// The center socket on its own: the packet writer, the keep-alive beat and
// the options its factory sets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/RecordingSocketHandler.h"
#include "server/CCPPacket.h"
#include "server/CenterSocketFactory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::RecordingSocketHandler;
using testsupport::waitFor;
using Kind = RecordingSocketHandler::Kind;

// The TCP socket under a BaseSocket, for reading its options.
struct SocketPeek : BaseSocketFactory {
    // Returns a reference, so the options are read from the live socket the BaseSocket uses. The
    // name tcpSocketOf is found through the base class.
    static boost::asio::ip::tcp::socket& of(BaseSocket& s) { return tcpSocketOf(s); }
};

// Whether a boolean socket option is set.
template <typename Option>
bool isOn(boost::asio::ip::tcp::socket& tcp) {
    Option option;
    // This overload throws on failure, so an unreadable option ends the test instead of passing
    // for one that is off.
    tcp.get_option(option);
    return option.value();
}

// Each test gets its own fake center, io threads and handler. The socket stays null until
// connect() fills it, and the factory options test never calls that.
class CenterSocketTest : public ::testing::Test {
protected:
    // Drops the test's references while the io threads still run, then stops the threads. The
    // members are destroyed only after this body.
    ~CenterSocketTest() override {
        socket.reset();
        handler.reset();
        io_.stop(3s);
    }

    // A configured center socket connected to the fake center.
    void connect(std::chrono::milliseconds keepAlive = CenterSocket::kKeepAliveInterval) {
        socket = CenterSocketFactory::instance().orderSocket(ioc, handler, keepAlive);
        socket->connect(Endpoint{"127.0.0.1", center.port()});
        ASSERT_TRUE(handler->waitForCount(Kind::Connect, 1, 5s));
        // The Connect event carries an error code, so its arrival alone does not prove success.
        ASSERT_FALSE(handler->eventsOf(Kind::Connect)[0].ec);
        // The client side can finish connecting before the center has accepted, and the tests read
        // connection 0 by index.
        ASSERT_TRUE(center.waitForConnections(1, 5s));
    }

    testsupport::LogCapture logs;
    FakeCenterServer center;
    testsupport::IoContextThreads io_{2};
    // Bound to io_, so it must be declared after it; handler in turn needs ioc.
    boost::asio::io_context& ioc = io_.ioc();
    // The beat's clock, for the tests that install it.
    testsupport::ManualClock clock;
    std::shared_ptr<RecordingSocketHandler> handler = std::make_shared<RecordingSocketHandler>(ioc, std::weak_ptr<BaseManager>());
    std::shared_ptr<CenterSocket> socket;
};

TEST_F(CenterSocketTest, WritesOnePacketPerCallAndRefusesBodiesAboveTheLimit) {
    connect();
    EXPECT_EQ(socket->socketTag(), "CenterSocket");
    const std::vector<uint8_t> tooLong(CCP_MAX_DATA_LEN + 1, 0x55);
    socket->write(150, tooLong.data(), tooLong.size());
    socket->write(1, nullptr, 0);
    socket->write(70, "abc", 3);
    // Exactly at the limit still goes.
    const std::vector<uint8_t> atLimit(CCP_MAX_DATA_LEN, 0x66);
    socket->write(151, atLimit.data(), atLimit.size());
    // TCP keeps the order of the writes, so once this last packet is in, everything sent before it
    // is too.
    ASSERT_TRUE(center.waitForService(151, 1, 30s));

    const std::string bytes = center.receivedBytes(0);
    // A header is 20 bytes: 20 for the empty packet, 20 + 3 for "abc", 20 + 10485760 for the body
    // at the limit. The refused packet adds nothing.
    EXPECT_EQ(bytes.size(), 20u + 23u + 20u + CCP_MAX_DATA_LEN);
    EXPECT_EQ(bytes.substr(0, 43), encodeCenterPacket(1) + encodeCenterPacket(70, "abc"));
    EXPECT_EQ(center.countService(150), 0u);
    EXPECT_EQ(center.framingFaults(), 0u);
    EXPECT_EQ(logs.count("CCP 패킷 크기 초과로 전송하지 않음: svc=150, dataLen=10485761"), 1u);
}

TEST_F(CenterSocketTest, KeepAliveBeatsAtItsIntervalUntilStopped) {
    // Installed before the socket is created, so the beat runs on manual time from the start.
    clock.install();
    connect(40ms);
    socket->startKeepAlive();
    socket->startKeepAlive();  // already running: logged, the beat unchanged
    // Lets the work queued on the strand finish, so the beat is armed before the clock moves.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    EXPECT_EQ(logs.count("CenterSocket keepAlive가 이미 실행 중입니다."), 1u);
    ASSERT_TRUE(clock.advance(39ms));
    // 39 + 1 reaches the 40ms interval and the first beat; the 80ms that follow bring the beats at
    // 80 and 120, three in all.
    ASSERT_TRUE(clock.advance(1ms));
    ASSERT_TRUE(center.waitForService(CCP_SVC_KEEPALIVE, 1, 5s));
    ASSERT_TRUE(clock.advance(80ms));
    ASSERT_TRUE(center.waitForService(CCP_SVC_KEEPALIVE, 3, 5s));

    // Stopped: ten intervals pass without a beat; a packet written after
    // them follows the three beats directly.
    socket->stopKeepAlive();
    // The stop must have taken effect before time advances, or the beat due at 160ms could still
    // go out.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(clock.advance(400ms));
    socket->write(70, "abc", 3);
    ASSERT_TRUE(center.waitForService(70, 1, 5s));
    // A second beat started by the repeated startKeepAlive would show here as a higher count.
    EXPECT_EQ(center.countService(CCP_SVC_KEEPALIVE), 3u);

    // Started again, then ended by close.
    socket->startKeepAlive();
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(clock.advance(40ms));
    ASSERT_TRUE(center.waitForService(CCP_SVC_KEEPALIVE, 4, 5s));
    socket->close();
    // With the connection seen closed, the count read below can be compared with the four beats so
    // far.
    ASSERT_TRUE(center.waitForPeerClosed(0, 5s));
    ASSERT_TRUE(clock.advance(400ms));
    EXPECT_EQ(center.countService(CCP_SVC_KEEPALIVE), 4u);

    // Every beat is an empty packet of service 1.
    const std::string beat = encodeCenterPacket(1);
    EXPECT_EQ(center.receivedBytes(0), beat + beat + beat + encodeCenterPacket(70, "abc") + beat);
}

TEST_F(CenterSocketTest, FactoryOpensTheSocketWithItsOptions) {
    auto made = CenterSocketFactory::instance().createSocket(ioc, handler);
    ASSERT_TRUE(std::dynamic_pointer_cast<CenterSocket>(made));
    CenterSocketFactory::instance().configure(*made);
    auto& tcp = SocketPeek::of(*made);
    // Options can be read only from an open descriptor; no connection is needed.
    ASSERT_TRUE(tcp.is_open());

    boost::asio::socket_base::linger linger;
    tcp.get_option(linger);
    EXPECT_TRUE(linger.enabled());
    EXPECT_EQ(linger.timeout(), 5);
    EXPECT_TRUE(isOn<boost::asio::socket_base::keep_alive>(tcp));
    EXPECT_TRUE(isOn<boost::asio::ip::tcp::no_delay>(tcp));
    EXPECT_TRUE(isOn<boost::asio::socket_base::reuse_address>(tcp));
    EXPECT_TRUE(std::static_pointer_cast<CenterSocket>(made)->isOpen());
}

// Reads the options again after connecting, which would expose a connect that replaced the
// configured descriptor with a fresh one.
TEST_F(CenterSocketTest, TheFactorysOptionsHoldOnTheConnectedLink) {
    connect();
    auto& tcp = SocketPeek::of(*socket);
    EXPECT_TRUE(isOn<boost::asio::ip::tcp::no_delay>(tcp));
    EXPECT_TRUE(isOn<boost::asio::socket_base::keep_alive>(tcp));
}

}  // namespace
