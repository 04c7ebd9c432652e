#include "p2p/ParentSocketHandler.h"

#include "core/Logger.h"
#include "session/P2PInfo.h"

ParentSocketHandler::ParentSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

ParentSocketHandler::~ParentSocketHandler() = default;

void ParentSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ParentSocketHandler) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectParent:
        case MsgAction::HandleAdaptive:
        case MsgAction::ReqNewParent:
        case MsgAction::ReqFrameCheck:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void ParentSocketHandler::start() {}
void ParentSocketHandler::stop() {}

void ParentSocketHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }
