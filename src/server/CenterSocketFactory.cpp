/*
 * Builds a center socket for one handler and runs the configure step on it before returning it;
 * the caller still has to connect it.
 */
#include "server/CenterSocketFactory.h"

namespace asio = boost::asio;

std::shared_ptr<CenterSocket> CenterSocketFactory::orderSocket(asio::io_context& ioc,
                                                               std::weak_ptr<BaseHandler> handler,
                                                               std::chrono::milliseconds keepAliveInterval) {
    auto socket = std::make_shared<CenterSocket>(ioc, std::move(handler), keepAliveInterval);
    configure(*socket);
    return socket;
}
