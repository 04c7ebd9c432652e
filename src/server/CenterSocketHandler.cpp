#include "server/CenterSocketHandler.h"

#include "core/Logger.h"
#include "session/BroadInfo.h"

CenterSocketHandler::CenterSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

CenterSocketHandler::~CenterSocketHandler() = default;

void CenterSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::CenterSocketHandler) {
        LOG_ERROR("잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectCenterServer:
        case MsgAction::SendGetChInfoEx:
        case MsgAction::CheckQuality:
        case MsgAction::HandleSendCenter:
        case MsgAction::SendQuitChannel:
        case MsgAction::UpdateUploadSpeed:
        case MsgAction::NewParent:
        case MsgAction::WritePacket:
        case MsgAction::ReConnectServer:
        case MsgAction::DelayedReConnectServer:
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void CenterSocketHandler::start() {}
void CenterSocketHandler::stop() {}

void CenterSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }
