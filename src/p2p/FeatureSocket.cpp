/*
 * Gives the shared stream source socket the feature link's name and 60 s keep-alive interval, and
 * logs a socket that could not be opened.
 */
#include "p2p/FeatureSocket.h"

#include <utility>

#include "core/Logger.h"

namespace {

const StreamSourceSocket::Kind kFeatureKind{"FeatureSocket", FeatureSocket::kKeepAliveInterval};

}  // namespace

FeatureSocket::FeatureSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : StreamSourceSocket(ioc, std::move(handler), kFeatureKind) {}

void FeatureSocketFactory::logOpenFailure(const boost::system::error_code& ec) const {
    LOG_ERROR("feature 소켓 오픈 실패: {}", ec.message());
}
