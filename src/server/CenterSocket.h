#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/ServerLinkSocket.h"

// The TCP connection of one center link. write(svc, body, len) frames the
// body as one center packet; the keep-alive sends an empty
// CCP_SVC_KEEPALIVE every interval while it runs.
class CenterSocket : public ServerLinkSocket {
public:
    static constexpr std::chrono::milliseconds kKeepAliveInterval{std::chrono::seconds(60)};

    CenterSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                 std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);

    std::string socketTag() const override { return "CenterSocket"; }

    // The descriptor is open: from the factory's configure (or a connect)
    // until close. Read from the link's strand it is a hint only: the
    // socket's own strand may be closing it at that moment.
    bool isOpen() const { return tcpSocket_.is_open(); }
};
