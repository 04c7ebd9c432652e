#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket/WebSocket.h"

// The player's plain ws connection: the WebSocket upgrade, then the read
// loop of WebSocket. The stream's own handshake timeout limits the upgrade.
class WebClientSocket : public WebSocket {
public:
    WebClientSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                    boost::asio::ip::tcp::socket&& accepted);
    ~WebClientSocket() override;

    void webSocketAccept() override;

private:
    friend class WebClientSocketFactory;
    void onAccept(const boost::system::error_code& ec);
};
