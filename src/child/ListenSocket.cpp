#include "child/ListenSocket.h"

#include "core/Logger.h"
#include "session/BroadInfo.h"

ListenSocket::ListenSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

ListenSocket::~ListenSocket() = default;

void ListenSocket::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::ListenSocket) return;
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void ListenSocket::start() {}
void ListenSocket::stop() {}

void ListenSocket::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }
