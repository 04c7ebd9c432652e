#include "server/AliveChkSocketHandler.h"

#include "core/Logger.h"
#include "session/BroadInfo.h"

AliveChkSocketHandler::AliveChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

AliveChkSocketHandler::~AliveChkSocketHandler() = default;

void AliveChkSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::AliveChkSocketHandler) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectAliveServer:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void AliveChkSocketHandler::start() {}
void AliveChkSocketHandler::stop() {}

void AliveChkSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }
