#include "session/WebClientSSLSocketFactory.h"

#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/TcpOptions.h"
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

void WebClientSSLSocketFactory::upgradeOptions(WebSocket::TlsStream& stream) {
    stream.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(boost::beast::http::field::server, "VOZARUV Aroduzez");
        res.set(boost::beast::http::field::access_control_allow_origin, "*");
        res.set(boost::beast::http::field::access_control_allow_credentials, "true");
    }));
    stream.set_option(streamTimeouts());
}

void WebClientSSLSocketFactory::configure(BaseSocket& socket) {
    auto* wss = dynamic_cast<WebClientSSLSocket*>(&socket);
    if (!wss) return;
    try {
        tcp::socket& sock = wss->getSocket();
        // A connection that is gone already is not handed on.
        if (!sock.is_open()) throw std::runtime_error("소켓이 닫혀있음");
        // The accepted connection's one set of options: linger of 0 s (the
        // close resets it), keep-alive, no delay, 256 KiB buffers. SIGPIPE
        // is ignored for the whole process (no SO_NOSIGPIPE on Linux).
        applyTcpOptions(sock, {.lingerSeconds = 0,
                               .reuseAddress = false,
                               .bufferBytes = kSocketBufferBytes,
                               .notSentLowat = std::nullopt,
                               .notOpenText = nullptr,
                               .sayOption = true});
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
