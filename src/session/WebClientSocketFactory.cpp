#include "session/WebClientSocketFactory.h"

#include <chrono>

#include <boost/beast/http/field.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "session/WebClientSocket.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

void WebClientSocketFactory::configure(BaseSocket& socket) {
    auto* ws = dynamic_cast<WebClientSocket*>(&socket);
    if (!ws) return;
    tcpConfigure(ws->getSocket());
    if (auto* stream = std::get_if<WebSocket::PlainStream>(&ws->ws_)) webSocketConfigure(*stream);
}

void WebClientSocketFactory::tcpConfigure(tcp::socket& socket) {
    if (!socket.is_open()) {
        LOG_WARN("소켓 설정 실패: 소켓이 닫혀있음");
        return;
    }
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    if (ec) LOG_WARN("Linger 옵션 설정 실패: {}", ec.message());
    ec.clear();
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) LOG_WARN("Keep-alive 옵션 설정 실패: {}", ec.message());
    ec.clear();
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) LOG_WARN("NoDelay 옵션 설정 실패: {}", ec.message());
}

void WebClientSocketFactory::webSocketConfigure(WebSocket::PlainStream& stream) {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(DefaultConfig::values.wsHandshakeTimeoutSeconds);
    timeouts.idle_timeout = std::chrono::seconds(kIdleTimeoutSeconds);
    timeouts.keep_alive_pings = true;
    stream.set_option(timeouts);
    stream.read_message_max(kMaxIncomingMessage);
    // A frame goes out as one WebSocket frame in one gathered write, not in
    // fragments of the write buffer's 4 KiB.
    stream.auto_fragment(false);
    stream.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(boost::beast::http::field::sec_websocket_protocol, "agent");
    }));
}
