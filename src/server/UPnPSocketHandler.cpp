#include "server/UPnPSocketHandler.h"

#include "core/Logger.h"
#include "server/MiniUPnPWrapper.h"
#include "session/BroadInfo.h"

UPnPSocketHandler::UPnPSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)), upnp_(std::make_shared<MiniUPnPWrapper>()) {}

UPnPSocketHandler::~UPnPSocketHandler() = default;

void UPnPSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::UPnPSocketHandler) {
        LOG_ERROR("잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectUPnPServer:
        case MsgAction::StartPeerHit:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void UPnPSocketHandler::start() {}
void UPnPSocketHandler::stop() {}

void UPnPSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }
