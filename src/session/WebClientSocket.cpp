#include "session/WebClientSocket.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "core/BaseHandler.h"
#include "core/Logger.h"

namespace asio = boost::asio;

WebClientSocket::WebClientSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                 asio::ip::tcp::socket&& accepted)
    : WebSocket(ioc, std::move(handler), std::move(accepted)) {}

WebClientSocket::~WebClientSocket() = default;

void WebClientSocket::webSocketAccept() {
    auto self = std::static_pointer_cast<WebClientSocket>(shared_from_this());
    if (!strand_.running_in_this_thread()) {
        asio::post(strand_, [self]() { self->webSocketAccept(); });
        return;
    }
    auto* stream = std::get_if<PlainStream>(&ws_);
    if (!stream) return;
    // The completion keeps the socket alive: the stream must outlive the
    // pending upgrade, which the stream's handshake timeout always ends.
    stream->async_accept(asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
        self->onAccept(ec);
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
