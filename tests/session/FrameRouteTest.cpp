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
#include "fakes/WsTestClient.h"
#include "p2p/P2PManager.h"
#include "session/BroadManager.h"
#include "session/LogCapture.h"
#include "session/P2PInfo.h"
#include "session/RecordingActors.h"
#include "session/WebClientSocketHandler.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr int kKey = 42;
constexpr int kQuality = 2;

// The quality's manager without its peers and servers: only its routing.
class RoutingOnlyP2PManager : public P2PManager {
public:
    using P2PManager::P2PManager;
    void start() override {}
};

// Stands for the stream intake: a handler of the quality's P2PManager.
class FrameSource : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

TEST(FrameRoute, TheSocketQueuesTheSourcesOwnBytes) {
    LogCapture logs;
    IoRunner io;
    auto top = std::make_shared<RecordingManager>(io.ioc);
    BroadManager::Parts parts;
    parts.handlers[MsgTarget::WebClientSocketHandler] = [](asio::io_context& c, std::weak_ptr<BaseManager> m) {
        return std::static_pointer_cast<BaseHandler>(std::make_shared<WebClientSocketHandler>(c, std::move(m)));
    };
    parts.makeP2PManager = [](asio::io_context& c, std::weak_ptr<BaseManager> owner, std::shared_ptr<P2PInfo> info) {
        return std::static_pointer_cast<P2PManager>(
            std::make_shared<RoutingOnlyP2PManager>(c, std::move(owner), std::move(info)));
    };
    auto broad = std::make_shared<BroadManager>(io.ioc, top, std::move(parts));
    broad->broadInfo()->broadNoUuid = kKey;
    broad->broadInfo()->broadNo = kKey;
    broad->post(Message(MsgTarget::BroadManager, MsgAction::Start, kKey, -1));
    broad->post(Message(MsgTarget::BroadManager, MsgAction::CreateChild, kKey, kQuality));
    io.drain(*broad);
    ASSERT_EQ(broad->p2pManagers().count(kQuality), 1u);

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
    auto source = std::make_shared<FrameSource>(io.ioc, broad->p2pManagers().at(kQuality));
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) {
        FramePayload frame;
        frame.frameNo = i;
        frame.data = GatherBuffer(bytes, 0, bytes->size());
        frame.data.setHead(head, sizeof head);
        source->routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, kKey, kQuality,
                                       std::move(frame)));
    }

    // Every hop has passed the frames on; those not yet written are held by
    // the socket's queue, by reference to the source's bytes.
    ASSERT_TRUE(testsupport::waitFor([&] { return bytes.use_count() >= kFrames / 2; }, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(bytes.use_count(), kFrames / 2) << "the queue holds copies";

    std::string expected(reinterpret_cast<const char*>(head), sizeof head);
    expected.append(original.begin(), original.end());
    for (int i = 0; i < kFrames; ++i) {
        auto got = player.read(5s);
        ASSERT_FALSE(got.ec) << got.ec.message() << " at frame " << i;
        EXPECT_FALSE(got.text);
        EXPECT_TRUE(got.data == expected) << "frame " << i;
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return bytes.use_count() == 1; }, 2s)) << bytes.use_count();
    EXPECT_TRUE(logs.text().empty()) << logs.text();
    player.close(2s);
    source.reset();
    broad.reset();
}

}  // namespace
