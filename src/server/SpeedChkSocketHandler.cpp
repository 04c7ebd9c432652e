#include "server/SpeedChkSocketHandler.h"

#include "core/Logger.h"

SpeedChkSocketHandler::SpeedChkSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

SpeedChkSocketHandler::~SpeedChkSocketHandler() = default;

void SpeedChkSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::SpeedChkSocketHandler) {
        LOG_ERROR("잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectSpeedChkServer:
        case MsgAction::StartSpeedCheck: break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void SpeedChkSocketHandler::start() {}
void SpeedChkSocketHandler::stop() {}

void SpeedChkSocketHandler::setInfo(std::shared_ptr<SessionInfo> info) { sessionInfo_ = std::move(info); }
