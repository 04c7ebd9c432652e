/*
 * Brings an accepted TCP connection up to a working wss player connection in steps that run on
 * strand_: TLS handshake, reading the HTTP upgrade request, the origin check by
 * playerorigin::admit, the WebSocket answer, then the read loop. Each completion starts the next
 * step, and a pending step holds the socket through a shared pointer. The steps share
 * handshakeGuard_, which closes a connection that stalls. A failed handshake or upgrade ends in
 * sendDisconnectBroad(), whereas a connection whose handler is gone is just closed.
 */
#include "session/WebClientSSLSocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/BaseHandler.h"
#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "session/PlayerOrigin.h"
#include "session/WebClientSSLSocketFactory.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

WebClientSSLSocket::WebClientSSLSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                       asio::ip::tcp::socket&& accepted, asio::ssl::context& ctx)
    : WebSocket(ioc, std::move(handler), std::move(accepted), ctx) {}

WebClientSSLSocket::~WebClientSSLSocket() = default;

void WebClientSSLSocket::webSocketAccept() { sslHandShake(); }

// handlerPort_ is a weak reference to the handler. Once it has expired nobody is left to be told,
// so a caller that gets true must return without routing or starting another step.
bool WebClientSSLSocket::ownerGone() {
    if (!handlerPort_.expired()) return false;
    error_code ignored;
    getSocket().close(ignored);
    return true;
}

void WebClientSSLSocket::setTimeout(int seconds) {
    // The timer holds the socket weakly, so an armed guard does not keep a finished connection
    // alive; if the socket is gone at expiry, the callback does nothing.
    std::weak_ptr<BaseSocket> weak = weak_from_this();
    // The TLS handshake's guard is not cancelled when the handshake ends:
    // the upgrade's guard, armed next, takes its place.
    handshakeGuard_.arm(std::chrono::seconds(seconds), [weak] {
        auto self = std::static_pointer_cast<WebClientSSLSocket>(weak.lock());
        if (!self) return;
        LOG_ERROR("WSS 설정 중 타임아웃 발생");
        // Closing the connection ends the pending step, whose completion
        // holds the socket until then.
        error_code ignored;
        self->getSocket().close(ignored);
        self->sendDisconnectBroad();
    });
}

void WebClientSSLSocket::sslHandShake() {
    auto self = std::static_pointer_cast<WebClientSSLSocket>(shared_from_this());
    // The guard may be armed on the strand only, so a call from elsewhere posts itself there and
    // returns; the second pass falls through to the handshake.
    if (!strand_.running_in_this_thread()) {
        asio::post(strand_, [self]() { self->sslHandShake(); });
        return;
    }
    auto* stream = std::get_if<TlsStream>(&ws_);
    if (!stream) return;
    try {
        // Armed before the handshake starts, so that a peer that connects and then stays silent is
        // bounded too.
        setTimeout(DefaultConfig::values.wsHandshakeTimeoutSeconds);
        // The completion holds the socket: the TLS stream must outlive the
        // pending handshake.
        stream->next_layer().async_handshake(asio::ssl::stream_base::server,
                                             asio::bind_executor(strand_, [self](const error_code& ec) {
                                                 self->onHandshake(ec);
                                             }));
    } catch (const std::exception& e) {
        LOG_ERROR("세션 시작 중 오류: {}", e.what());
        sendDisconnectBroad();
    }
}

void WebClientSSLSocket::onHandshake(const error_code& ec) {
    // The step is over; on success the upgrade arms a guard of its own.
    handshakeGuard_.cancel();
    // Checked before ec, because without a handler neither success nor failure has anywhere to go.
    if (ownerGone()) return;
    auto* stream = std::get_if<TlsStream>(&ws_);
    if (!stream) return;
    SSL* ssl = stream->next_layer().native_handle();
    if (!ec) {
        ::SSL_set_read_ahead(ssl, 1);
        // The options must be in place before the upgrade is answered: Beast applies the response
        // decorator while it builds that answer.
        webSocketSetAdditionalOption();
        doAccept();
        return;
    }
    LOG_ERROR("SSL 핸드셰이크 실패: {}", ec.message());
    // OpenSSL keeps its error queue per thread, and this call takes the oldest entry off it. 0
    // means the queue is empty, as after a plain socket error, and then there is no detail to log.
    if (const unsigned long err = ::ERR_get_error(); err != 0) {
        char text[256];
        ::ERR_error_string_n(err, text, sizeof(text));
        LOG_ERROR("SSL 핸드셰이크 오류 세부 정보: 코드=0x{:x}, 설명={}", err, text);
    }
    // A handshake cut off by the guard normally lands here and not under timed_out: the guard
    // closes the socket, and asio completes the pending operation with operation_aborted.
    if (ec == asio::error::operation_aborted) {
        LOG_ERROR("핸드셰이크 작업이 취소됨");
    } else if (ec == asio::error::timed_out) {
        LOG_ERROR("핸드셰이크 타임아웃");
    } else {
        LOG_ERROR("SSL 상태: 0x{:x}, 에러 코드: {}, 메시지: {}", static_cast<unsigned>(::SSL_get_state(ssl)), ec.value(),
                  ec.message());
    }
    sendDisconnectBroad();
}

void WebClientSSLSocket::webSocketSetAdditionalOption() {
    auto* stream = std::get_if<TlsStream>(&ws_);
    if (!stream) return;
    WebClientSSLSocketFactory::upgradeOptions(*stream);
}

void WebClientSSLSocket::doAccept() {
    auto* stream = std::get_if<TlsStream>(&ws_);
    if (!stream) return;
    auto self = std::static_pointer_cast<WebClientSSLSocket>(shared_from_this());
    setTimeout(DefaultConfig::values.wsHandshakeTimeoutSeconds);
    // Buffer and parser are shared with the completion because async_read works on them until it
    // ends, long after this function has returned.
    auto upgrade = std::make_shared<PlayerUpgradeRequest>();
    http::async_read(stream->next_layer(), upgrade->buffer, upgrade->parser,
                     asio::bind_executor(strand_, [self, upgrade](const error_code& ec, std::size_t) {
                         self->onUpgradeRequest(ec, upgrade);
                     }));
}

void WebClientSSLSocket::onUpgradeRequest(const error_code& ec, const std::shared_ptr<PlayerUpgradeRequest>& upgrade) {
    // A failed read skips the origin check and goes to onAccept(), which cancels the guard and
    // reports the disconnect.
    if (ec) {
        onAccept(ec);
        return;
    }
    if (ownerGone()) {
        handshakeGuard_.cancel();
        return;
    }
    auto* stream = std::get_if<TlsStream>(&ws_);
    if (!stream) return;
    auto self = std::static_pointer_cast<WebClientSSLSocket>(shared_from_this());
    // The guard stays armed until a refusal is written.
    if (!playerorigin::admit(stream->next_layer(), getSocket(), upgrade, strand_, [self] {
            // Ends a refused request: the guard is no longer needed, and the managers are told
            // only if the handler still exists. When admit() returns false, this function must not
            // answer the request itself.
            self->handshakeGuard_.cancel();
            if (!self->handlerPort_.expired()) self->sendDisconnectBroad();
        }))
        return;
    // The request has already been read off the stream, so the parsed form is handed in. The
    // completion holds upgrade until the answer is out, and the guard keeps running until
    // onAccept().
    stream->async_accept(upgrade->parser.get(),
                         asio::bind_executor(strand_, [self, upgrade](const error_code& e) {
                             self->onAccept(e);
                         }));
}

void WebClientSSLSocket::onAccept(const error_code& ec) {
    handshakeGuard_.cancel();
    if (ownerGone()) return;
    if (ec) {
        sendDisconnectBroad();
        return;
    }
    try {
        std::string address = "알 수 없음";
        unsigned short port = 0;
        error_code epEc;
        // The error_code form does not throw if the peer has already gone; the log line then shows
        // the placeholder address and port 0, and reading still starts.
        const auto peer = getSocket().remote_endpoint(epEc);
        if (!epEc) {
            address = peer.address().to_string();
            port = peer.port();
        }
        LOG_INFO("클라이언트 연결됨: {}:{}", address, port);
        asyncRead();
    } catch (const std::exception& e) {
        LOG_ERROR("예외 발생 : {}", e.what());
    }
}
