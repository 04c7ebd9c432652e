#pragma once

#include <boost/beast/websocket/stream_base.hpp>

class BaseSocket;

// Socket, TLS session and stream options of a TLS player socket. Stateless.
class WebClientSSLSocketFactory {
public:
    static constexpr std::size_t kMaxIncomingMessage = 10485760;
    static constexpr std::size_t kWriteBufferBytes = 16384;
    static constexpr int kSocketBufferBytes = 262144;
    static constexpr int kIdleTimeoutSeconds = 300;

    // Does nothing unless the socket is a WebClientSSLSocket. A failing
    // option is logged and thrown on.
    static void configure(BaseSocket& socket);
    // Handshake limit (from the configuration), idle timeout and pings.
    static boost::beast::websocket::stream_base::timeout streamTimeouts();
};
