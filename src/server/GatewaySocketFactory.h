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
    // Opens it for IPv4 TCP and sets linger (5 s), keep-alive, no-delay and
    // address reuse; a failed option is logged and the next one still set.
    void configure(BaseSocket& socket) override;

private:
    GatewaySocketFactory() = default;
};
