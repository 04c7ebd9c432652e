#include "server/GatewaySocketFactory.h"

namespace asio = boost::asio;

std::shared_ptr<GatewaySocket> GatewaySocketFactory::createGatewaySocket(asio::io_context& ioc,
                                                                        std::weak_ptr<BaseHandler> handler,
                                                                        std::chrono::milliseconds keepAliveInterval) {
    return std::make_shared<GatewaySocket>(ioc, std::move(handler), keepAliveInterval);
}
