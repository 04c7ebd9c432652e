#include "server/GatewaySocketFactory.h"

#include "socket/TcpOptions.h"

namespace asio = boost::asio;

GatewaySocketFactory& GatewaySocketFactory::instance() {
    static GatewaySocketFactory factory;
    return factory;
}

std::shared_ptr<BaseSocket> GatewaySocketFactory::createSocket(asio::io_context& ioc,
                                                              std::weak_ptr<BaseHandler> handler) {
    return createGatewaySocket(ioc, std::move(handler));
}

std::shared_ptr<GatewaySocket> GatewaySocketFactory::createGatewaySocket(asio::io_context& ioc,
                                                                        std::weak_ptr<BaseHandler> handler,
                                                                        std::chrono::milliseconds keepAliveInterval) {
    return std::make_shared<GatewaySocket>(ioc, std::move(handler), keepAliveInterval);
}

void GatewaySocketFactory::configure(BaseSocket& socket) {
    openLinkSocket(tcpSocketOf(socket), "gateway 소켓 오픈 실패: {}");
}
