#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

// Which web pages may open a player session. The player's messages decide
// which servers the agent connects to, so the upgrade request's Origin is
// checked before the WebSocket opens: pages served from this machine, and
// those of ws.allowed_origins, may; any other site may not.
//
// The request is read by the player socket itself (instead of inside the
// stream's accept) so that it can be refused with 403. A client sends
// nothing before the upgrade is answered, so no bytes are left behind in
// the request's buffer.
struct PlayerUpgradeRequest {
    boost::beast::flat_buffer buffer;
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    boost::beast::http::response<boost::beast::http::string_body> refusal;
    // Set by the socket's guard timer when it ended the read.
    bool timedOut = false;
};

namespace playerorigin {

using Request = boost::beast::http::request<boost::beast::http::empty_body>;

// Case-insensitive match of one Origin against the list.
bool allowed(std::string_view origin, const std::vector<std::string>& allowedOrigins);

// An http or https origin whose host is localhost, in 127.0.0.0/8 or [::1],
// with any port: a page served from this machine.
bool isLoopback(std::string_view origin);

// Nothing when the request may open a session; otherwise the origin to
// name in the refusal line. A request without Origin comes from a program,
// not a web page (every browser sends one), and is let through: the
// endpoints listen on loopback only, so it runs on this machine. A page
// from this machine may; one from another site only when listed. Two
// Origin headers are refused: no browser sends them.
std::optional<std::string> refusedOrigin(const Request& req, const std::vector<std::string>& allowedOrigins);

// True when the request may open a session. Otherwise logs the refusal,
// writes "403 Forbidden" on stream (the layer below the WebSocket), closes
// socket (its lowest layer) and then calls refused() on executor. socket
// must live until then: refused should hold its owner.
template <class Stream, class Executor, class Refused>
bool admit(Stream& stream, boost::asio::ip::tcp::socket& socket, const std::shared_ptr<PlayerUpgradeRequest>& upgrade,
           const Executor& executor, Refused refused);

// Implementation details of admit.
void logRefusal(const std::string& origin);
boost::beast::http::response<boost::beast::http::string_body> forbiddenResponse();
// Closes a refused connection so that the 403 still reaches the client: the
// player sockets are set to reset on close.
void closeRefused(boost::asio::ip::tcp::socket& socket);
const std::vector<std::string>& configuredOrigins();

template <class Stream, class Executor, class Refused>
bool admit(Stream& stream, boost::asio::ip::tcp::socket& socket, const std::shared_ptr<PlayerUpgradeRequest>& upgrade,
           const Executor& executor, Refused refused) {
    const auto origin = refusedOrigin(upgrade->parser.get(), configuredOrigins());
    if (!origin) return true;
    logRefusal(*origin);
    upgrade->refusal = forbiddenResponse();
    boost::beast::http::async_write(
        stream, upgrade->refusal,
        boost::asio::bind_executor(executor, [upgrade, &socket, refused = std::move(refused)](
                                                 const boost::system::error_code&, std::size_t) mutable {
            closeRefused(socket);
            refused();
        }));
    return false;
}

}  // namespace playerorigin
