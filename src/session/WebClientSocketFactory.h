#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "socket/WebSocket.h"

class BaseSocket;

// Socket and stream options of a plain player socket. Stateless.
class WebClientSocketFactory {
public:
    static constexpr std::size_t kMaxIncomingMessage = 16777216;
    static constexpr int kIdleTimeoutSeconds = 300;

    // Does nothing unless the socket is a WebClientSocket.
    static void configure(BaseSocket& socket);
    // Each failing option is logged and the next one still tried.
    static void tcpConfigure(boost::asio::ip::tcp::socket& socket);
    static void webSocketConfigure(WebSocket::PlainStream& stream);
};
