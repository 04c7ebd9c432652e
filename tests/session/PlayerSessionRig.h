#pragma once

// One player session in process: the real BroadManager with the handlers a
// test chooses, on an I/O context of its own, and a player on a real
// WebSocket handed over as the web listener does it; plus the 30 fps test
// stream that fake parents serve and the player's view of its frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/LoopbackServers.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/StreamPacketBuilder.h"
#include "fakes/WsTestClient.h"
#include "session/BroadInfo.h"
#include "session/BroadManager.h"
#include "session/RecordingActors.h"

namespace testsupport {

// The messages a player has read, in order: binary ones and texts apart.
class PlayerReader {
public:
    explicit PlayerReader(WsTestClient& client) : client_(client) {}
    // Reads until `n` binary messages have arrived in all; false when a read
    // fails or the bound passes first.
    bool readUntil(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return readWhile([&] { return binary.size() < n; }, bound);
    }
    // Reads until a text holding `needle` has arrived.
    bool readText(const std::string& needle, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto has = [&] {
            for (const auto& t : texts)
                if (t.find(needle) != std::string::npos) return true;
            return false;
        };
        return readWhile([&] { return !has(); }, bound);
    }
    std::vector<std::vector<uint8_t>> binary;
    std::vector<std::string> texts;

private:
    bool readWhile(const std::function<bool()>& more, std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (more()) {
            if (std::chrono::steady_clock::now() > end) return false;
            auto r = client_.read(std::chrono::seconds(5));
            if (r.ec) return false;
            if (r.text)
                texts.push_back(r.data);
            else
                binary.emplace_back(r.data.begin(), r.data.end());
        }
        return true;
    }
    WsTestClient& client_;
};

class PlayerSessionRig {
public:
    static constexpr int32_t kSessionKey = 42;

    PlayerSessionRig() = default;
    PlayerSessionRig(const PlayerSessionRig&) = delete;
    PlayerSessionRig& operator=(const PlayerSessionRig&) = delete;
    ~PlayerSessionRig() { stop(); }

    // Starts the session with these parts (prepare fills its BroadInfo
    // first) and connects the player.
    ::testing::AssertionResult start(BroadManager::Parts parts, int32_t broadNo,
                                     const std::function<void(BroadInfo&)>& prepare = {}) {
        session = std::make_shared<RecordingManager>(io.ioc);
        broad = std::make_shared<BroadManager>(io.ioc, session, std::move(parts));
        auto& info = *broad->broadInfo();
        info.broadNo = broadNo;
        info.broadNoUuid = kSessionKey;
        if (prepare) prepare(info);
        broad->post(Message(MsgTarget::BroadManager, MsgAction::Start));

        namespace ip = boost::asio::ip;
        acceptor = std::make_unique<ip::tcp::acceptor>(io.ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
        acceptor->async_accept(boost::asio::make_strand(io.ioc),
                               [b = std::weak_ptr<BroadManager>(broad)](boost::system::error_code ec, ip::tcp::socket s) {
                                   auto broad = b.lock();
                                   if (ec || !broad) return;
                                   broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted,
                                                       kSessionKey, 0, std::make_shared<ip::tcp::socket>(std::move(s))));
                                   broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start,
                                                       kSessionKey, -1));
                               });
        player = std::make_unique<WsTestClient>(false);
        if (auto ec = player->connect(acceptor->local_endpoint().port(), "agent"))
            return ::testing::AssertionFailure() << "player connect: " << ec.message();
        reader = std::make_unique<PlayerReader>(*player);
        return ::testing::AssertionSuccess();
    }

    // Drops the player and stops the session (bounded).
    void stop() {
        reader.reset();
        player.reset();
        if (!broad) return;
        std::promise<void> stopped;
        boost::asio::post(broad->strand(), [&] {
            broad->stop();
            stopped.set_value();
        });
        stopped.get_future().wait_for(std::chrono::seconds(5));
        broad.reset();
    }

    // Whether the session has the stream intake of this quality.
    bool qualityWatched(int quality) {
        std::promise<bool> has;
        boost::asio::post(broad->strand(), [&] { has.set_value(broad->p2pManagers().count(quality) == 1); });
        auto f = has.get_future();
        return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready && f.get();
    }

    // The session's peer port, which the player's first join opens (waits
    // for it, bounded; 0 when it did not come).
    uint16_t peerPort() const {
        const auto& port = broad->broadInfo()->childTcpPort;
        waitFor([&] { return port.load() != 0; }, std::chrono::seconds(5));
        return static_cast<uint16_t>(port.load());
    }

    LoopbackServers loopback;  // first made, last gone
    IoRunner io{4};
    std::shared_ptr<RecordingManager> session;
    std::shared_ptr<BroadManager> broad;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<WsTestClient> player;
    std::unique_ptr<PlayerReader> reader;
};

}  // namespace testsupport
