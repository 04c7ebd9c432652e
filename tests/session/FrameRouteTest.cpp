// A media frame on its real way to the player: a stream source routes
// {1204, SendFrameToWeb} up to its quality's P2PManager, which hands it to
// the session's BroadManager, which gives it to the WebClientSocketHandler,
// which queues it on the player's socket. No hop copies the frame's bytes:
// the socket's queue holds the very bytes the source made.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/GatherBuffer.h"
#include "fakes/FrameRoute.h"
#include "fakes/WsTestClient.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "session/RecordingActors.h"
#include "socket/WebSocket.h"

using testsupport::LogCapture;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kKey = 42;
constexpr int kQuality = 2;

TEST(FrameRoute, TheSocketQueuesTheSourcesOwnBytes) {
    LogCapture logs;
    IoRunner io;
    auto top = std::make_shared<RecordingManager>(io.ioc);
    auto session = testsupport::makeFrameRouteSession(io.ioc, top, kKey, kQuality);
    auto& broad = session.broad;
    ASSERT_TRUE(session.source);

    // A player that does not read yet, behind a small send buffer: the
    // frames stay in the socket's queue.
    tcp::acceptor acceptor(io.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.async_accept(asio::make_strand(io.ioc), [&](boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        s.set_option(asio::socket_base::send_buffer_size(16 * 1024), ec);
        broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, kKey, 0,
                            std::make_shared<tcp::socket>(std::move(s))));
        broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, kKey, -1));
    });
    testsupport::WsTestClient player(false);
    ASSERT_FALSE(player.connect(acceptor.local_endpoint().port(), "agent"));

    std::vector<uint8_t> original(256 * 1024);
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i * 7);
    const SharedBytes bytes = makeSharedBytes(original);
    const uint8_t head[4] = {0xFF, 0xFF, 0xFF, 0x01};
    auto& source = session.source;
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
        FramePayload frame;
        frame.frameNo = i;
        frame.data = GatherBuffer(bytes, 0, bytes->size());
        frame.data.setHead(head, sizeof head);
        source->routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, kKey, kQuality,
                                       std::move(frame)));
    }

    // Every hop has passed the frames on (drained in the route's order);
    // those not yet written are held by the socket's queue, by reference to
    // the source's bytes.
    const auto web = std::static_pointer_cast<WebClientSocketHandler>(
        broad->handlers().at(MsgTarget::WebClientSocketHandler));
    ASSERT_TRUE(testsupport::drainActors(*broad->p2pManagers().at(kQuality), *broad, *web));
    const auto socket = testsupport::askOn(web->strand(), [web] { return web->socket(); });
    ASSERT_TRUE(socket && *socket);
    ASSERT_TRUE(testsupport::drainStrand((*socket)->strand()));
    EXPECT_GE(bytes.use_count(), kFrames / 2) << "the queue holds copies";

    std::string expected(reinterpret_cast<const char*>(head), sizeof head);
    expected.append(original.begin(), original.end());
    for (int i = 0; i < kFrames; ++i) {
        auto got = player.read(5s);
        ASSERT_FALSE(got.ec) << got.ec.message() << " at frame " << i;
        EXPECT_FALSE(got.text);
        EXPECT_TRUE(got.data == expected) << "frame " << i;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return bytes.use_count() == 1; }, 10s)) << bytes.use_count();
    EXPECT_TRUE(logs.text().empty()) << logs.text();
    player.close(2s);
    source.reset();
    broad.reset();
}

}  // namespace
