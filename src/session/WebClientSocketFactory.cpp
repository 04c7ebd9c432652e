/*
 * Sets up a plain player connection in two layers: TCP options on the accepted socket, then time
 * limits, size limit, framing and the answer's header on the WebSocket stream. It has to run
 * before the upgrade starts, because the handshake timeout and the response decorator take effect
 * while the upgrade is answered.
 */
#include "session/WebClientSocketFactory.h"

#include <chrono>

#include <boost/beast/http/field.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/TcpOptions.h"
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
    applyTcpOptions(socket, {.lingerSeconds = 0,
                             .reuseAddress = false,
                             .notSentLowat = std::nullopt,
                             .notOpenText = "소켓 설정 실패: 소켓이 닫혀있음",
                             .sayOption = true});
}

void WebClientSocketFactory::webSocketConfigure(WebSocket::PlainStream& stream) {
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::seconds(DefaultConfig::values.wsHandshakeTimeoutSeconds);
    timeouts.idle_timeout = std::chrono::seconds(kIdleTimeoutSeconds);
    // With pings on, Beast pings a quiet peer after half the idle time, here 150 of 300 s, so a
    // player that is silent but alive is not dropped.
    timeouts.keep_alive_pings = true;
    stream.set_option(timeouts);
    stream.read_message_max(kMaxIncomingMessage);
    // A frame goes out as one WebSocket frame in one gathered write, not in
    // fragments of the write buffer's 4 KiB.
    stream.auto_fragment(false);
    stream.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        // Set on the answer whatever the request offered; a browser accepts it only if its page
        // asked for this protocol.
        res.set(boost::beast::http::field::sec_websocket_protocol, "agent");
    }));
}
