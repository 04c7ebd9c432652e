#pragma once

#include <chrono>
#include <memory>

#include "server/GatewaySocket.h"
#include "socket/BaseSocketFactory.h"

// Makes and configures the sockets of the gateway links.
class GatewaySocketFactory : public BaseSocketFactory {
public:
    static GatewaySocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;
    // The same socket with another keep-alive period.
    std::shared_ptr<GatewaySocket> createGatewaySocket(
        boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
        std::chrono::milliseconds keepAliveInterval = GatewaySocket::kKeepAliveInterval);
    // Opens it for IPv4 TCP with the server links' options.
    void configure(BaseSocket& socket) override;

private:
    GatewaySocketFactory() = default;
};
