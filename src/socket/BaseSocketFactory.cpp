/*
 * Runs a concrete factory's two steps in order, creation then configuration.
 */
#include "socket/BaseSocketFactory.h"

BaseSocketFactory::~BaseSocketFactory() = default;

std::shared_ptr<BaseSocket> BaseSocketFactory::orderSocket(boost::asio::io_context& ioc,
                                                           std::weak_ptr<BaseHandler> handler) {
    auto socket = createSocket(ioc, std::move(handler));
    // A null from createSocket skips configure and reaches the caller as null.
    if (socket) configure(*socket);
    return socket;
}
