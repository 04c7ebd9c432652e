#include "session/WebClientSSLSocketFactory.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "session/WebClientSSLSocket.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

websocket::stream_base::timeout WebClientSSLSocketFactory::streamTimeouts() {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(DefaultConfig::values.wsHandshakeTimeoutSeconds);
    timeouts.idle_timeout = std::chrono::seconds(kIdleTimeoutSeconds);
    timeouts.keep_alive_pings = true;
    return timeouts;
}

void WebClientSSLSocketFactory::configure(BaseSocket& socket) {
    auto* wss = dynamic_cast<WebClientSSLSocket*>(&socket);
    if (!wss) return;
    try {
        tcp::socket& sock = wss->getSocket();
        sock.set_option(asio::socket_base::keep_alive(true));
        sock.set_option(tcp::no_delay(true));
        if (sock.is_open()) {
            // Set directly; results are not checked. SO_NOSIGPIPE has no
            // Linux form: SIGPIPE is ignored for the whole process.
            const int fd = sock.native_handle();
            const int on = 1;
            const int bytes = kSocketBufferBytes;
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        }
        if (auto* stream = std::get_if<WebSocket::TlsStream>(&wss->ws_)) {
            ::SSL_set_mode(stream->next_layer().native_handle(), SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
            stream->set_option(streamTimeouts());
            stream->read_message_max(kMaxIncomingMessage);
            // A frame goes out as one WebSocket frame, its bytes unfragmented
            // (the TLS layer cuts its records anyway).
            stream->auto_fragment(false);
            stream->write_buffer_bytes(kWriteBufferBytes);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("WSS 설정 중 오류: {}", e.what());
        throw;
    }
}
