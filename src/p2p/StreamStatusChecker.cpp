#include "p2p/StreamStatusChecker.h"

#include "core/Logger.h"
#include "session/P2PInfo.h"

StreamStatusChecker::StreamStatusChecker(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseHandler(ioc, std::move(manager)) {}

StreamStatusChecker::~StreamStatusChecker() = default;

void StreamStatusChecker::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::StreamStatusChecker) {
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::CheckStreamStatus:
        case MsgAction::CheckEmergencyMode:
            break;
        default: break;
    }
}

void StreamStatusChecker::start() {}
void StreamStatusChecker::stop() {}

void StreamStatusChecker::setInfo(std::shared_ptr<P2PInfo> info) { info_ = std::move(info); }
