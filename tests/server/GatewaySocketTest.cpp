/*
 * Drives a gateway socket over loopback against a fake gateway and judges it by the packets that
 * arrive there, the events its handler records and the lines it logs. The keep-alive and write
 * tests order their socket from the factory and wait for the Connect event before they send. The
 * options test never connects: it builds a probe socket itself, has the factory configure it and
 * reads the options back.
 */
#include "server/GatewaySocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/FakeGatewayServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/RecordingSocketHandler.h"
#include "server/GatewayPacket.h"
#include "server/GatewaySocketFactory.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::FakeGatewayServer;
using testsupport::LogCapture;
using testsupport::RecordingSocketHandler;
using testsupport::waitFor;
using Kind = RecordingSocketHandler::Kind;

namespace {

// Reaches the TCP socket under a gateway socket, to read its options.
class ProbeSocket : public GatewaySocket {
public:
    using GatewaySocket::GatewaySocket;
    asio::ip::tcp::socket& tcp() { return tcpSocket_; }
};

class GatewaySocketTest : public ::testing::Test {
protected:
    testsupport::IoContextThreads io_{2};
    // Bound to io_, so it must be declared after it and before handler_, whose initializer uses
    // it. Destruction runs in reverse, so the fixture lets go of the handler while the context
    // still exists.
    asio::io_context& ioc_ = io_.ioc();
    FakeGatewayServer gateway_;
    std::shared_ptr<RecordingSocketHandler> handler_ =
        std::make_shared<RecordingSocketHandler>(ioc_, std::weak_ptr<BaseManager>());
};

}  // namespace

TEST_F(GatewaySocketTest, KeepAliveBeatsOncePerPeriodUntilClosed) {
    LogCapture log;
    auto socket = GatewaySocketFactory::instance().orderSocket(ioc_, handler_, 150ms);
    socket->connect({"127.0.0.1", gateway_.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 5s));
    // The recorded event carries an error code, so its arrival alone does not prove that the link
    // is up.
    ASSERT_FALSE(handler_->eventsOf(Kind::Connect)[0].ec);

    socket->startKeepAlive();
    socket->startKeepAlive();
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_KEEPALIVE, 3, 10s));
    EXPECT_EQ(log.count("GatewaySocket keepAlive가 이미 실행 중입니다."), 1u);

    // Every beat is the bare 16-byte header {1001, 0, 0, 1001}, and the
    // second start did not add a second cadence.
    const auto beats = gateway_.receivedService(GW_SVC_KEEPALIVE);
    // The explicit length is needed because the literal holds zero bytes. 1001 is 0x03E9, hence E9
    // 03 in little-endian order.
    const std::string beat("\xE9\x03\0\0\0\0\0\0\0\0\0\0\xE9\x03\0\0", 16);
    for (size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].header, beat);
        EXPECT_TRUE(beats[i].body.empty());
        if (i > 0) {
            // The bound sits below the 150 ms period to leave room for timer and thread jitter.
            EXPECT_GE(beats[i].at - beats[i - 1].at, 100ms);
        }
    }
    EXPECT_EQ(gateway_.receivedBytes(0).size(), 16 * gateway_.countService(GW_SVC_KEEPALIVE));

    socket->close();
    ASSERT_TRUE(gateway_.waitForPeerClosed(0, 5s));
}

TEST_F(GatewaySocketTest, ConfigureSetsTheLinkOptions) {
    auto socket = std::make_shared<ProbeSocket>(ioc_, handler_);
    GatewaySocketFactory::instance().configure(*socket);
    // Options can only be read from an open socket, and nothing here connects, so configure must
    // have opened it.
    ASSERT_TRUE(socket->tcp().is_open());
    asio::socket_base::linger linger;
    asio::socket_base::keep_alive keepAlive;
    asio::ip::tcp::no_delay noDelay;
    asio::socket_base::reuse_address reuse;
    socket->tcp().get_option(linger);
    socket->tcp().get_option(keepAlive);
    socket->tcp().get_option(noDelay);
    socket->tcp().get_option(reuse);
    EXPECT_TRUE(linger.enabled());
    EXPECT_EQ(linger.timeout(), 5);
    EXPECT_TRUE(keepAlive.value());
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(reuse.value());
    EXPECT_EQ(socket->socketTag(), "GatewaySocket");
}

TEST_F(GatewaySocketTest, WriteFramesOnePacketAndRefusesOversizedBodies) {
    LogCapture log;
    auto socket = GatewaySocketFactory::instance().orderSocket(ioc_, handler_, GatewaySocket::kKeepAliveInterval);
    socket->connect({"127.0.0.1", gateway_.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 1, 5s));

    const std::string body = "0123456789";
    socket->write(GW_SVC_MODE_CHANGE, body.data(), body.size());
    // The length given exceeds the ten bytes body holds, so the refusal must come before the data
    // is read.
    socket->write(GW_SVC_SVR_UTC, body.data(), PKT_HDR::kMaxDataLen + 1);
    // Written last as a marker: TCP keeps order, so once it arrives, whatever the earlier writes
    // sent is there too. The periodic beat is not started here, so this is the sole keep-alive.
    socket->write(GW_SVC_KEEPALIVE, nullptr, 0);
    ASSERT_TRUE(gateway_.waitForService(GW_SVC_KEEPALIVE, 1, 5s));
    const auto packets = gateway_.received(0);
    // The mode change and the marker; the refused write left no packet between them.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].svc, GW_SVC_MODE_CHANGE);
    EXPECT_EQ(packets[0].body, body);
    EXPECT_EQ(FakeGatewayServer::resultOf(packets[0]), 0);
    EXPECT_TRUE(log.contains("GW 패킷 크기 초과로 전송하지 않음"));
    EXPECT_EQ(gateway_.framingFaults(), 0u);
}
