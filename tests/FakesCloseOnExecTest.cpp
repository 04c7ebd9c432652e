// The fakes' sockets stay in the test process: an agent a test starts
// inherits none of them, so a fake that closes its listener to play a lost
// server really closes the port.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/ChildPeerClient.h"
#include "fakes/CloseOnExec.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/LoopbackTcpServer.h"
#include "fakes/RawTcpProbe.h"
#include "fakes/StuckTcpListener.h"
#include "fakes/WsFlooder.h"
#include "fakes/WsTestClient.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string describe(const std::vector<int>& fds) {
    std::string text;
    for (int fd : fds) text += std::to_string(fd) + " ";
    return text;
}

TEST(FakesCloseOnExec, EverySocketTheFakesMakeIsCloseOnExec) {
    ASSERT_EQ(testsupport::inheritableSockets(), std::vector<int>{});
    // Listeners with connections accepted on them, and every kind of client.
    testsupport::LoopbackTcpServer server;
    fakes::FakeHttpServer http;
    testsupport::StuckTcpListener stuck;
    testsupport::ChildPeerClient peerClient;
    ASSERT_TRUE(peerClient.connect(server.port()));
    testsupport::ChildPeerClient httpClient;
    ASSERT_TRUE(httpClient.connect(http.port()));
    testsupport::FakeChildPeer childPeer;
    ASSERT_TRUE(childPeer.connect(server.port()));
    asio::io_context ioc;
    testsupport::FakeChildPeer handedOver;
    auto accepted = testsupport::acceptChildPeer(ioc, handedOver);
    // Clients whose handshakes the raw server never answers: their sockets
    // are open before they connect.
    testsupport::WsTestClient ws(false);
    EXPECT_TRUE(ws.connect(server.port(), "agent", 300ms));
    testsupport::RawTlsClient tls(TLS1_2_VERSION);
    EXPECT_TRUE(tls.handshake(server.port(), 300ms));
    testsupport::WsFlooder flooder(server.port(), "x", {});
    ASSERT_TRUE(server.waitForConnections(5, 5s));

    EXPECT_EQ(testsupport::inheritableSockets(), std::vector<int>{})
        << describe(testsupport::inheritableSockets());
    flooder.stop();
}

TEST(FakesCloseOnExec, AServerItsFakeClosedRefusesConnectionsWhileAnAgentRuns) {
    auto server = std::make_unique<testsupport::LoopbackTcpServer>();
    auto http = std::make_unique<fakes::FakeHttpServer>();
    const uint16_t ports[] = {server->port(), http->port()};
    asio::io_context ioc;
    tcp::socket client(ioc);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    ASSERT_TRUE(server->waitForConnections(1, 5s));

    testsupport::AgentProcess agent;
    ASSERT_TRUE(agent.start()) << agent.out();
    server.reset();
    http.reset();
    for (uint16_t port : ports) {
        SCOPED_TRACE(port);
        tcp::socket probe(ioc);
        boost::system::error_code ec;
        probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    }
    // The accepted connection went with its fake: the client sees the end.
    EXPECT_TRUE(testsupport::peerClosedWithin(client, 5s));
    EXPECT_EQ(agent.stop().exitCode, 0);
}

}  // namespace
