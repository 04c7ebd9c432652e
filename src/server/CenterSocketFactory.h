#pragma once

#include <chrono>
#include <memory>

#include "server/CenterSocket.h"
#include "socket/BaseSocketFactory.h"

// Makes and configures the sockets of the center links.
class CenterSocketFactory : public BaseSocketFactory {
public:
    static CenterSocketFactory& instance();

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override;
    // The same socket, typed, with its keep-alive period.
    std::shared_ptr<CenterSocket> createCenterSocket(
        boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
        std::chrono::milliseconds keepAliveInterval = CenterSocket::kKeepAliveInterval);
    // Opens it for IPv4 TCP with the server links' options.
    void configure(BaseSocket& socket) override;

private:
    CenterSocketFactory() = default;
};
