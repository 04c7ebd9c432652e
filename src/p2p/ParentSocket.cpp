/*
 * Supplies the parent link's sockets with their name and keep-alive interval, and logs failed
 * opens.
 */
#include "p2p/ParentSocket.h"

#include <utility>

#include "core/Logger.h"

namespace {

// The interval is only a starting value: ParentSocketHandler::start() overrides it with
// timing_.keepAlive.
const StreamSourceSocket::Kind kParentKind{"ParentSocket", ParentSocket::kKeepAliveInterval};

}  // namespace

ParentSocket::ParentSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : StreamSourceSocket(ioc, std::move(handler), kParentKind) {}

void ParentSocketFactory::logOpenFailure(const boost::system::error_code& ec) const {
    LOG_ERROR("Parent 소켓 오픈 실패: {} (code: {})", ec.message(), ec.value());
}
