#include "session/BroadManager.h"

#include <array>

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "session/P2PInfo.h"

namespace {

// The activity flag of a quality, or null for a quality the session cannot watch.
std::atomic<bool>* qualityFlag(BroadInfo& info, int quality) {
    switch (quality) {
        case 1:
        case 10: return &info.activeHd;
        case 2: return &info.activeOri;
        case 3: return &info.activeNormal;
        case 4: return &info.activeLow;
        case 11: return &info.active8000K;
        default: return nullptr;
    }
}

// Build order of the session's handlers. The player link is started by the
// listener once it holds the accepted socket, the peer listener by the first
// order that makes the center link join a channel: a session that never
// joins holds no peer port.
constexpr std::array<MsgTarget, 6> kStartOrder = {
    MsgTarget::AliveChkSocketHandler, MsgTarget::GatewaySocketHandler, MsgTarget::CenterSocketHandler,
    MsgTarget::UPnPSocketHandler,     MsgTarget::ListenSocket,         MsgTarget::WebClientSocketHandler,
};

// The center link's orders that lead to a channel join (the player's init,
// a gateway's reallocation or opening notice, a reconnect): each join
// announces the peer port.
bool ordersJoin(MsgAction action) {
    return action == MsgAction::ConnectCenterServer || action == MsgAction::DelayedReConnectServer ||
           action == MsgAction::ReConnectServer;
}

}  // namespace

BroadManager::BroadManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner, Parts parts)
    : BaseManager(ioc), broadInfo_(std::make_shared<BroadInfo>()), owner_(std::move(owner)), parts_(std::move(parts)) {}

BroadManager::~BroadManager() {
    stop();
    owner_.reset();
    broadInfo_.reset();
}

void BroadManager::onMessage(const Message& msg) {
    const auto t = msg.target;
    if (t == MsgTarget::BroadManager) {
        switch (msg.action) {
            case MsgAction::Start: start(); break;
            case MsgAction::CreateChild: createP2P(msg.quality); break;
            case MsgAction::RemoveP2P: removeP2P(msg.quality); break;
            case MsgAction::RemoveAllP2P: p2pManagers_.clear(); break;
            case MsgAction::updateBroadNo: forwardBroadNo(); break;
            default: break;
        }
        return;
    }
    if (isBroadGroup(t)) {
        if (t == MsgTarget::CenterSocketHandler && ordersJoin(msg.action)) openPeerListener();
        handlerMessage(msg);
        return;
    }
    if (isSessionGroup(t)) {
        routeToSession(Message(msg));
        return;
    }
    if (isP2PGroup(t)) {
        routeToP2P(Message(msg));
        return;
    }
    LOG_BN_WARN(tag(), "알 수 없는 MsgTarget={}", toString(t));
}

void BroadManager::start() {
    std::weak_ptr<BaseManager> self = std::static_pointer_cast<BaseManager>(shared_from_this());
    for (MsgTarget target : kStartOrder) {
        auto it = parts_.handlers.find(target);
        if (it == parts_.handlers.end() || !it->second) continue;
        auto handler = it->second(ioContext_, self);
        handlers_[target] = handler;
        handler->setInfo(broadInfo_);
        if (target != MsgTarget::WebClientSocketHandler && target != MsgTarget::ListenSocket)
            onMessage(Message(target, MsgAction::Start, -1, -1));
    }
}

void BroadManager::openPeerListener() {
    if (peerListenerOpened_) return;
    peerListenerOpened_ = true;
    // Queued ahead of the center's order, whose join (round trips to the
    // center later) reads the port; a listener that finds no free port
    // leaves it at 0 and the join goes on without one.
    auto it = handlers_.find(MsgTarget::ListenSocket);
    if (it != handlers_.end() && it->second) it->second->post(Message(MsgTarget::ListenSocket, MsgAction::Start, -1, -1));
}

void BroadManager::stop() {
    // The peer port must be free when the session ends, whoever else still
    // holds the listener.
    if (auto it = handlers_.find(MsgTarget::ListenSocket); it != handlers_.end() && it->second) it->second->stop();
    handlers_.clear();
    p2pManagers_.clear();
}

void BroadManager::createP2P(int quality) {
    if (p2pManagers_.count(quality)) return;
    auto* flag = broadInfo_ ? qualityFlag(*broadInfo_, quality) : nullptr;
    if (!flag) {
        LOG_BN_ERROR(tag(), "잘못된 화질 번호 : {}", quality);
        return;
    }
    flag->store(true);

    auto info = std::make_shared<P2PInfo>(quality);
    info->broadInfo = broadInfo_;
    if (parts_.makeQualityState) parts_.makeQualityState(*info);
    if (auto it = handlers_.find(MsgTarget::WebClientSocketHandler); it != handlers_.end()) info->player = it->second;

    std::weak_ptr<BaseManager> self = std::static_pointer_cast<BaseManager>(shared_from_this());
    auto manager = parts_.makeP2PManager(ioContext_, self, std::move(info));
    if (!manager) return;
    p2pManagers_[quality] = std::move(manager);
    routeToP2P(Message(MsgTarget::P2PManager, MsgAction::Start, broadInfo_->broadNo.load(), quality));
}

void BroadManager::removeP2P(int quality) {
    if (auto* flag = broadInfo_ ? qualityFlag(*broadInfo_, quality) : nullptr)
        flag->store(false);
    else
        LOG_BN_ERROR(tag(), "잘못된 화질 번호 : {}", quality);
    p2pManagers_.erase(quality);
}

void BroadManager::forwardBroadNo() {
    const int32_t broadNo = broadInfo_->broadNo.load();
    if (broadNo <= 0) return;
    auto j = std::make_shared<nlohmann::json>(
        nlohmann::json{{"broadNo", broadNo}, {"broadNoToUuid", broadInfo_->broadNoUuid.load()}});
    routeToSession(Message(MsgTarget::SessionManager, MsgAction::updateBroadNo, broadNo, 0, std::move(j)));
}

void BroadManager::routeToSession(Message msg) {
    // The session's end passes through the player's strand: a text queued
    // for the player before it (a goodbye, a reason) reaches the socket
    // ahead of the close, instead of being dropped with its handler.
    if (msg.action == MsgAction::RemoveBroad) {
        auto it = handlers_.find(MsgTarget::WebClientSocketHandler);
        if (it != handlers_.end() && it->second) {
            boost::asio::post(it->second->strand(), [owner = owner_, msg = std::move(msg)]() mutable {
                if (auto o = owner.lock()) o->post(std::move(msg));
            });
            return;
        }
    }
    if (auto owner = owner_.lock()) owner->post(std::move(msg));
}

void BroadManager::routeToP2P(Message msg) {
    auto it = p2pManagers_.find(msg.quality);
    if (it == p2pManagers_.end() || !it->second) return;
    it->second->post(std::move(msg));
}

void BroadManager::handlerMessage(const Message& msg) {
    auto it = handlers_.find(msg.target);
    if (it == handlers_.end() || !it->second) {
        LOG_BN_WARN(tag(), "그룹에서 처리되지 않은 target={}, action={}", toString(msg.target), toString(msg.action));
        return;
    }
    it->second->post(Message(msg));
}
