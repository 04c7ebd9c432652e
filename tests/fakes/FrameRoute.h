#pragma once

// A session with the real route of a media frame to the player, and nothing
// else: a stream source routes {1204, SendFrameToWeb} up to its quality's
// P2PManager, which hands it to the session's BroadManager, which gives it to
// the real WebClientSocketHandler. Header-only, so the benchmarks use it too.

#include <future>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "AgentParts.h"
#include "core/BaseHandler.h"
#include "core/BaseManager.h"
#include "p2p/P2PManager.h"
#include "session/BroadManager.h"
#include "session/P2PInfo.h"
#include "session/WebClientSocketHandler.h"

namespace testsupport {

// The quality's manager without its peers and servers: only its routing.
class RoutingOnlyP2PManager : public P2PManager {
public:
    using P2PManager::P2PManager;
    void start() override {}
};

// Stands for the stream intake: a handler of the quality's P2PManager that
// sends what the test gives it through routeToManager.
class FrameSource : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

struct FrameRouteSession {
    std::shared_ptr<BroadManager> broad;
    std::shared_ptr<FrameSource> source;
};

// A started session under owner with the real player handler and one
// watched quality; the player's connection is still to be handed over
// (WsSocketAccepted, then Start, both to the BroadManager).
inline FrameRouteSession makeFrameRouteSession(boost::asio::io_context& ioc, const std::shared_ptr<BaseManager>& owner,
                                               int key, int quality) {
    BroadManager::Parts parts;
    parts.handlers[MsgTarget::WebClientSocketHandler] = [](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) {
        return std::static_pointer_cast<BaseHandler>(std::make_shared<WebClientSocketHandler>(c, std::move(m)));
    };
    parts.makeP2PManager = [](boost::asio::io_context& c, std::weak_ptr<BaseManager> up, std::shared_ptr<P2PInfo> info) {
        return std::static_pointer_cast<P2PManager>(
            std::make_shared<RoutingOnlyP2PManager>(c, std::move(up), std::move(info), P2PManager::Parts{}));
    };
    parts.makeQualityState = AgentParts::qualityState;
    FrameRouteSession s;
    s.broad = std::make_shared<BroadManager>(ioc, owner, std::move(parts));
    s.broad->broadInfo()->broadNoUuid = key;
    s.broad->broadInfo()->broadNo = key;
    s.broad->post(Message(MsgTarget::BroadManager, MsgAction::Start, key, -1));
    s.broad->post(Message(MsgTarget::BroadManager, MsgAction::CreateChild, key, quality));
    // Bounded: the session's strand runs on the caller's workers.
    std::promise<void> started;
    boost::asio::post(s.broad->strand(), [&] { started.set_value(); });
    started.get_future().wait_for(std::chrono::seconds(5));
    auto it = s.broad->p2pManagers().find(quality);
    if (it != s.broad->p2pManagers().end()) s.source = std::make_shared<FrameSource>(ioc, it->second);
    return s;
}

}  // namespace testsupport
