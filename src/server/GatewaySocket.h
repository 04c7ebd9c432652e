#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "server/ServerLinkSocket.h"

// The TCP connection of one gateway link. write(svc, body, len) sends one
// gateway packet; while the keep-alive runs, an empty GW_SVC_KEEPALIVE goes
// out every interval.
class GatewaySocket : public ServerLinkSocket {
public:
    static constexpr std::chrono::milliseconds kKeepAliveInterval{std::chrono::seconds(30)};

    GatewaySocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                  std::chrono::milliseconds keepAliveInterval = kKeepAliveInterval);

    std::string socketTag() const override { return "GatewaySocket"; }
};
