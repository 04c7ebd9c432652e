#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "socket/WebSocket.h"

struct PlayerUpgradeRequest;

// The player's wss connection: TLS handshake, then the WebSocket upgrade,
// each under a guard timer, then the read loop of WebSocket.
class WebClientSSLSocket : public WebSocket {
public:
    // The TLS session is made from ctx, the listener's server context.
    WebClientSSLSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                       boost::asio::ip::tcp::socket&& accepted, boost::asio::ssl::context& ctx);
    ~WebClientSSLSocket() override;

    void webSocketAccept() override;

    void sslHandShake();
    // Arms the handshake guard (strand_ only) for the given seconds, in
    // place of the previous step's. On expiry it closes the connection and
    // tells the managers.
    void setTimeout(int seconds);
    // Response headers and timeouts of the upgrade.
    void webSocketSetAdditionalOption();
    // Reads the upgrade request, checks its Origin, then answers it.
    void doAccept();

private:
    friend class WebClientSSLSocketFactory;
    void onHandshake(const boost::system::error_code& ec);
    void onUpgradeRequest(const boost::system::error_code& ec, const std::shared_ptr<PlayerUpgradeRequest>& upgrade);
    void onAccept(const boost::system::error_code& ec);
    // True (and the connection closed) when the session has let go of it.
    bool ownerGone();
};
