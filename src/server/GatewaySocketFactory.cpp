/*
 * Creates a gateway socket for GatewaySocketHandler, which connects it afterwards.
 */
#include "server/GatewaySocketFactory.h"

namespace asio = boost::asio;

std::shared_ptr<GatewaySocket> GatewaySocketFactory::orderSocket(asio::io_context& ioc,
                                                                 std::weak_ptr<BaseHandler> handler,
                                                                 std::chrono::milliseconds keepAliveInterval) {
    auto socket = std::make_shared<GatewaySocket>(ioc, std::move(handler), keepAliveInterval);
    // Done before the socket is handed out, so callers get it already configured.
    configure(*socket);
    return socket;
}
