#include "p2p/IntegrationSocketHandler.h"

#include "core/Logger.h"
#include "session/P2PInfo.h"

IntegrationSocketHandler::IntegrationSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

IntegrationSocketHandler::~IntegrationSocketHandler() = default;

void IntegrationSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::IntegrationSocketHandler) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectIntegration:
            break;
        default: break;
    }
}

void IntegrationSocketHandler::start() {}
void IntegrationSocketHandler::stop() {}

void IntegrationSocketHandler::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }
