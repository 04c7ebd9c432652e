#pragma once

#include <boost/beast/websocket/stream_base.hpp>

#include "socket/WebSocket.h"

class BaseSocket;

// Socket, TLS session and stream options of a TLS player socket. Stateless.
class WebClientSSLSocketFactory {
public:
    static constexpr std::size_t kMaxIncomingMessage = 10485760;
    static constexpr std::size_t kWriteBufferBytes = 16384;
    static constexpr int kSocketBufferBytes = 262144;
    static constexpr int kIdleTimeoutSeconds = 300;

    // Does nothing unless the socket is a WebClientSSLSocket. A socket that
    // is not open, or a failing TLS or stream option, is logged and thrown
    // on; a failing socket option is warned (applyTcpOptions).
    static void configure(BaseSocket& socket);
    // Handshake limit (from the configuration), idle timeout and pings.
    static boost::beast::websocket::stream_base::timeout streamTimeouts();
    // The upgrade answer's headers and the time limits again, set when the
    // upgrade starts.
    static void upgradeOptions(WebSocket::TlsStream& stream);
};
