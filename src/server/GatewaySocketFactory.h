#pragma once

#include <chrono>
#include <memory>

#include "server/GatewaySocket.h"
#include "socket/LinkSocketFactory.h"

// Makes and configures the sockets of the gateway links.
class GatewaySocketFactory : public LinkSocketFactory<GatewaySocketFactory, GatewaySocket> {
public:
    using LinkSocketFactory::orderSocket;
    // The same socket, typed, with its keep-alive period: made and
    // configured like every other.
    std::shared_ptr<GatewaySocket> orderSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                               std::chrono::milliseconds keepAliveInterval);

protected:
    GatewaySocketFactory() : LinkSocketFactory("gateway 소켓 오픈 실패: {}") {}
};
