#include "p2p/FeatureSocketHandler.h"

#include "core/Logger.h"
#include "session/P2PInfo.h"

FeatureSocketHandler::FeatureSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

FeatureSocketHandler::~FeatureSocketHandler() = default;

void FeatureSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::FeatureSocketHandler) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::HandleBufferLowLevel:
        case MsgAction::ChangeParent:
        case MsgAction::HandleEmergencyMode:
        case MsgAction::ReqCacheStop:
            break;
        default: break;
    }
}

void FeatureSocketHandler::start() {}
void FeatureSocketHandler::stop() {}

void FeatureSocketHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }
