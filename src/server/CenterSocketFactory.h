#pragma once

#include <chrono>
#include <memory>

#include "server/CenterSocket.h"
#include "socket/LinkSocketFactory.h"

// Makes and configures the sockets of the center links.
class CenterSocketFactory : public LinkSocketFactory<CenterSocketFactory, CenterSocket> {
public:
    using LinkSocketFactory::orderSocket;
    // The same socket, typed, with its keep-alive period: made and
    // configured like every other.
    std::shared_ptr<CenterSocket> orderSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                              std::chrono::milliseconds keepAliveInterval);

protected:
    CenterSocketFactory() : LinkSocketFactory("center 소켓 오픈 실패: {}") {}
};
