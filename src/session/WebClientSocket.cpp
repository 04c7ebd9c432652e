/*
 * Takes an accepted plain TCP connection through the WebSocket upgrade on strand_.
 * webSocketAccept() arms the guard and reads the request, onUpgradeRequest() has it checked by
 * playerorigin::admit and answers it, and onAccept() starts the read loop or reports the failure.
 * One PlayerUpgradeRequest is shared by the guard and the completions; it carries the buffer, the
 * parser and the flag that tells a timeout from other read errors.
 */
#include "session/WebClientSocket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/BaseHandler.h"
#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "session/PlayerOrigin.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

WebClientSocket::WebClientSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                 asio::ip::tcp::socket&& accepted)
    : WebSocket(ioc, std::move(handler), std::move(accepted)) {}

WebClientSocket::~WebClientSocket() = default;

void WebClientSocket::webSocketAccept() {
    auto self = std::static_pointer_cast<WebClientSocket>(shared_from_this());
    // ws_ and the guard are worked on from the strand, so a call from another thread posts itself
    // there and returns.
    if (!strand_.running_in_this_thread()) {
        asio::post(strand_, [self]() { self->webSocketAccept(); });
        return;
    }
    auto* stream = std::get_if<PlainStream>(&ws_);
    if (!stream) return;
    auto upgrade = std::make_shared<PlayerUpgradeRequest>();
    // The guard ends a request that never comes by closing the connection;
    // the stream's own handshake timeout covers only the answer.
    std::weak_ptr<BaseSocket> weak = weak_from_this();
    handshakeGuard_.arm(std::chrono::seconds(DefaultConfig::values.wsHandshakeTimeoutSeconds), [weak, upgrade] {
        auto owner = std::static_pointer_cast<WebClientSocket>(weak.lock());
        if (!owner) return;
        // Set before the close: closing aborts the pending read, and its completion must find the
        // flag to report a timeout and not a bare abort.
        upgrade->timedOut = true;
        boost::system::error_code ignored;
        owner->getSocket().close(ignored);
    });
    // The completion keeps the socket alive: the stream must outlive the
    // pending read, which the guard always ends.
    http::async_read(stream->next_layer(), upgrade->buffer, upgrade->parser,
                     asio::bind_executor(strand_, [self, upgrade](const boost::system::error_code& ec, std::size_t) {
                         self->onUpgradeRequest(ec, upgrade);
                     }));
}

void WebClientSocket::onUpgradeRequest(const boost::system::error_code& ec,
                                       const std::shared_ptr<PlayerUpgradeRequest>& upgrade) {
    // A vanished handler takes this path even when the read succeeded; onAccept() tests the
    // handler before ec and then only closes the socket.
    if (ec || handlerPort_.expired()) {
        handshakeGuard_.cancel();
        onAccept(upgrade->timedOut ? boost::beast::error::timeout : ec);
        return;
    }
    auto* stream = std::get_if<PlainStream>(&ws_);
    if (!stream) return;
    auto self = std::static_pointer_cast<WebClientSocket>(shared_from_this());
    // The guard stays armed until a refusal is written.
    if (!playerorigin::admit(stream->next_layer(), getSocket(), upgrade, strand_, [self] {
            self->handshakeGuard_.cancel();
            if (!self->handlerPort_.expired()) self->sendDisconnectBroad();
        }))
        return;
    // The stream's own handshake timeout takes over for the answer, so the guard can go here,
    // unlike in the wss socket, which keeps it until onAccept().
    handshakeGuard_.cancel();
    stream->async_accept(upgrade->parser.get(),
                         asio::bind_executor(strand_, [self, upgrade](const boost::system::error_code& e) {
                             self->onAccept(e);
                         }));
}

void WebClientSocket::onAccept(const boost::system::error_code& ec) {
    if (handlerPort_.expired()) {
        // The session ended while the upgrade was pending.
        boost::system::error_code ignored;
        getSocket().close(ignored);
        return;
    }
    if (ec) {
        LOG_ERROR("WebSocket 연결 수락 실패: {}", ec.message());
        sendDisconnectBroad();
        return;
    }
    asyncRead();
}
