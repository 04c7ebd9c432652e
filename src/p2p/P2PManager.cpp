/*
 * Builds the actors of one watched quality from the makers in Parts and routes messages for them.
 * Messages for the session or broadcast go up to the owner, a Start for the manager itself builds
 * the group, and group targets are posted to the handler registered for them. The handlers share
 * one P2PInfo, and the owner is held weakly, so the group does not keep it alive.
 */
#include "p2p/P2PManager.h"

#include "core/Logger.h"
#include "core/Utils.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

P2PManager::P2PManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner, std::shared_ptr<P2PInfo> info,
                       Parts parts)
    : BaseManager(ioc), info_(std::move(info)), owner_(std::move(owner)), parts_(std::move(parts)) {}

P2PManager::~P2PManager() {
    // Drops the handlers while this object still holds the info they were given.
    stop();
    info_.reset();
    owner_.reset();
}

int32_t P2PManager::broadNo() const { return info_ && info_->broadInfo ? info_->broadInfo->broadNo.load() : 0; }
int32_t P2PManager::quality() const { return info_ ? info_->quality.load() : -1; }

void P2PManager::onMessage(const Message& msg) {
    const auto t = msg.target;
    if (t == MsgTarget::SignalManager || isSessionGroup(t) || isBroadGroup(t)) {
        // Once the owner is gone the message is dropped without a log line.
        if (auto owner = owner_.lock()) owner->post(Message(msg));
        return;
    }
    if (t == MsgTarget::P2PManager) {
        if (msg.action == MsgAction::Start) start();
        return;
    }
    if (t == MsgTarget::P2PGroupBegin || isP2PGroup(t)) {
        auto it = handlers_.find(t);
        if (it == handlers_.end() || !it->second) {
            LOG_BQ_WARN(broadNo(), getQualityName(static_cast<unsigned>(quality())),
                        "그룹에서 처리되지 않은 target={}, action={}", toString(t), toString(msg.action));
            return;
        }
        it->second->post(Message(msg));
        return;
    }
    LOG_BQ_WARN(broadNo(), getQualityName(static_cast<unsigned>(quality())), "알 수 없는 MsgTarget={}", toString(t));
}

// Returns silently when the target has no maker or the maker yields null; later messages to that
// target then end in the warning of onMessage.
void P2PManager::addHandler(MsgTarget target, const std::weak_ptr<BaseManager>& self, bool startIt) {
    auto it = parts_.handlers.find(target);
    if (it == parts_.handlers.end() || !it->second) return;
    auto handler = it->second(ioContext_, self);
    if (!handler) return;
    // Registered before the Start below, because onMessage finds the handler through this map.
    handlers_[target] = handler;
    handler->setInfo(info_);
    if (info_) handler->setDirectRoute(MsgTarget::WebClientSocketHandler, info_->player);
    if (startIt) onMessage(Message(target, MsgAction::Start, -1, -1));
}

void P2PManager::start() {
    // Needs a shared_ptr that already owns the manager, so start() cannot run from the
    // constructor.
    std::weak_ptr<BaseManager> self = std::static_pointer_cast<BaseManager>(shared_from_this());
    // Each handler has its P2PInfo before its Start runs; they start in this
    // order, each on its own strand.
    for (MsgTarget target : {MsgTarget::FeatureSocketHandler, MsgTarget::ParentSocketHandler,
                             MsgTarget::ChildSocketHandler, MsgTarget::IntegrationSocketHandler})
        addHandler(target, self, true);
    // The sources start the checker when their stream begins.
    addHandler(MsgTarget::StreamStatusChecker, self, false);
    LOG_BQ_INFO(broadNo(), getQualityName(static_cast<unsigned>(quality())), "P2P 그룹 시작");
}

// Sends nothing and calls no handler: it also runs from the destructor, where
// the handlers' own destructors stop their links.
void P2PManager::stop() { handlers_.clear(); }
