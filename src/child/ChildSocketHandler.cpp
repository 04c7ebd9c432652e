#include "child/ChildSocketHandler.h"

#include "core/Logger.h"
#include "session/P2PInfo.h"

ChildSocketHandler::ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

ChildSocketHandler::~ChildSocketHandler() = default;

void ChildSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ChildSocketHandler) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::CreateChild:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void ChildSocketHandler::start() {}
void ChildSocketHandler::stop() {}

void ChildSocketHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }
