#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket/WebSocket.h"

struct PlayerUpgradeRequest;

// The player's plain ws connection: the WebSocket upgrade (its request read
// first, under a guard timer, so that its Origin can be checked), then the
// read loop of WebSocket.
class WebClientSocket : public WebSocket {
public:
    WebClientSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                    boost::asio::ip::tcp::socket&& accepted);
    ~WebClientSocket() override;

    void webSocketAccept() override;

private:
    friend class WebClientSocketFactory;
    void onUpgradeRequest(const boost::system::error_code& ec, const std::shared_ptr<PlayerUpgradeRequest>& upgrade);
    void onAccept(const boost::system::error_code& ec);
};
