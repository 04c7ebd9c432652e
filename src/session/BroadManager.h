#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include "core/BaseHandler.h"
#include "core/BaseManager.h"
#include "session/BroadInfo.h"

class P2PInfo;

// Manager of one player session (target 1201): owns the session's player,
// gateway, alive-check, center, peer-listener and UPnP handlers and one
// P2PManager per watched quality, and routes messages between them, up to
// the session manager and down by quality.
class BroadManager : public BaseManager {
public:
    using HandlerMaker = std::function<std::shared_ptr<BaseHandler>(boost::asio::io_context&, std::weak_ptr<BaseManager>)>;
    // A quality's group; this manager only routes to it.
    using P2PMaker = std::function<std::shared_ptr<BaseManager>(boost::asio::io_context&, std::weak_ptr<BaseManager>,
                                                                std::shared_ptr<P2PInfo>)>;

    // What start() and createP2P() build: the agent's real parts come from
    // the program (AgentParts), tests put recording stand-ins here.
    struct Parts {
        std::unordered_map<MsgTarget, HandlerMaker> handlers;  // by target, 1204-1209
        P2PMaker makeP2PManager;
        // Gives a new quality its own stream state (queue, header) before
        // its group is built.
        std::function<void(P2PInfo&)> makeQualityState;
    };

    BroadManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner, Parts parts);
    ~BroadManager() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;

    void createP2P(int quality);
    void removeP2P(int quality);
    void routeToSession(Message msg);
    void routeToP2P(Message msg);
    void handlerMessage(const Message& msg);

    const std::shared_ptr<BroadInfo>& broadInfo() const { return broadInfo_; }
    const std::unordered_map<int, std::shared_ptr<BaseManager>>& p2pManagers() const { return p2pManagers_; }
    const std::unordered_map<MsgTarget, std::shared_ptr<BaseHandler>>& handlers() const { return handlers_; }

protected:
    std::shared_ptr<BroadInfo> broadInfo_;
    std::weak_ptr<BaseManager> owner_;
    std::unordered_map<int, std::shared_ptr<BaseManager>> p2pManagers_;
    std::unordered_map<MsgTarget, std::shared_ptr<BaseHandler>> handlers_;

private:
    Parts parts_;
    bool peerListenerOpened_ = false;

    void forwardBroadNo();
    // Starts the peer listener, once: ahead of the first join, whoever
    // orders it.
    void openPeerListener();
    int32_t tag() const { return broadInfo_ ? broadInfo_->broadNo.load() : 0; }
};
