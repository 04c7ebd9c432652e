/*
 * Decides from the Origin header whether an upgrade request may open a player session, and
 * supplies the steps of a refusal. refusedOrigin accepts a missing header, a loopback page or a
 * listed origin; anything else comes back as text for logRefusal. The 403 is then written by
 * admit, and closeRefused runs once that write has ended. The only state kept between requests is
 * the set of refusals already explained, which has its own lock.
 */
#include "session/PlayerOrigin.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/field.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/TcpOptions.h"

namespace http = boost::beast::http;

namespace playerorigin {

namespace {

// Longest origin text written to the log; it comes from the client.
constexpr std::size_t kLoggedOriginBytes = 256;

// Origins whose refusal has been explained once; a client can make up any
// number of them, so only this many are remembered.
constexpr std::size_t kExplainedOrigins = 256;

// The casts matter: tolower is undefined for a negative char, and a client can send bytes above
// 127.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (text.size() < prefix.size() || !sameText(text.substr(0, prefix.size()), prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Five digits at most keep the value under 100000, so it can't overflow; "0" and "65536" fail the
// range, "00080" passes as 80.
bool validPort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// True the first time an origin is seen (while there is room to remember).
bool firstRefusal(const std::string& origin) {
    static std::mutex mutex;
    static std::unordered_set<std::string> explained;
    std::lock_guard lock(mutex);
    // Once 256 origins are stored, a new one also gets false and so the short log line.
    if (explained.count(origin) || explained.size() >= kExplainedOrigins) return false;
    explained.insert(origin);
    return true;
}

}  // namespace

bool allowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
    return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                       [&](const std::string& entry) { return sameText(origin, entry); });
}

bool isLoopback(std::string_view origin) {
    std::string_view rest = origin;
    if (!takePrefix(rest, "http://") && !takePrefix(rest, "https://")) return false;
    // An origin is scheme://host[:port] and nothing more; `rest` ends up
    // holding ":port" or nothing.
    std::string_view host = rest;
    bool bracketed = false;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        bracketed = true;
        if (!rest.empty() && rest.front() != ':') return false;
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    // Both branches leave rest empty or starting with ':', so substr(1) is the port; "localhost:"
    // has no digits and is refused, as is "localhost:80/x".
    if (!rest.empty() && !validPort(rest.substr(1))) return false;
    if (host.empty()) return false;

    boost::system::error_code ec;
    if (bracketed) {
        const auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
        return !ec && address.is_loopback();
    }
    // The whole host must match: "localhost.example.com" goes on to the IPv4 parse and fails
    // there.
    if (sameText(host, "localhost")) return true;
    const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && (address.to_uint() >> 24) == 127;
}

std::optional<std::string> refusedOrigin(const Request& req, const std::vector<std::string>& allowedOrigins) {
    const auto count = req.count(http::field::origin);
    if (count == 0) return std::nullopt;
    const std::string_view origin = req[http::field::origin];
    if (count == 1 && (isLoopback(origin) || allowed(origin, allowedOrigins))) return std::nullopt;
    // Cut only after the full text was judged. An empty Origin header still returns a value, an
    // empty string, and so counts as refused.
    return std::string(origin.substr(0, kLoggedOriginBytes));
}

const std::vector<std::string>& configuredOrigins() { return DefaultConfig::values.wsAllowedOrigins; }

void logRefusal(const std::string& origin) {
    // The first refusal says how to let the page in; a page that keeps
    // retrying does not repeat it.
    if (firstRefusal(origin)) {
        LOG_WARN("허용되지 않은 Origin의 플레이어 연결을 거부합니다: {} (이 페이지를 허용하려면 config.yaml의 "
                 "ws.allowed_origins에 추가하세요)",
                 origin);
    } else {
        LOG_INFO("허용되지 않은 Origin의 플레이어 연결을 거부합니다: {}", origin);
    }
}

http::response<http::string_body> forbiddenResponse() {
    http::response<http::string_body> res{http::status::forbidden, 11};
    res.set(http::field::content_type, "text/plain");
    res.body() = "Forbidden";
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

void closeRefused(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // Must precede the close: a reset on close could discard a 403 not yet sent.
    releaseLinger(socket);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace playerorigin
