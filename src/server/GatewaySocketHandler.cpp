#include "server/GatewaySocketHandler.h"

#include "core/Logger.h"
#include "session/BroadInfo.h"

GatewaySocketHandler::GatewaySocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

GatewaySocketHandler::~GatewaySocketHandler() = default;

void GatewaySocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::GatewaySocketHandler) {
        LOG_ERROR("잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectGWServer:
        case MsgAction::SendAgentGwSvcModeChange:
        case MsgAction::SendAgentGwSvcCertTicketx:
        case MsgAction::SendGwSvcRegOpeningBroadNoti:
        case MsgAction::SendAgentSvcSvrUtc:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void GatewaySocketHandler::start() {}
void GatewaySocketHandler::stop() {}

void GatewaySocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }
