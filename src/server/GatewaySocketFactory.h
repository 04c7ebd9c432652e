#pragma once

#include <chrono>
#include <memory>

#include "server/GatewaySocket.h"
#include "socket/LinkSocketFactory.h"

// Makes and configures the sockets of the gateway links.
class GatewaySocketFactory : public LinkSocketFactory<GatewaySocketFactory, GatewaySocket> {
public:
    // The same socket, typed, with its keep-alive period.
    std::shared_ptr<GatewaySocket> createGatewaySocket(
        boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
        std::chrono::milliseconds keepAliveInterval = GatewaySocket::kKeepAliveInterval);

protected:
    GatewaySocketFactory() : LinkSocketFactory("gateway 소켓 오픈 실패: {}") {}
};
