#include "session/PlayerOrigin.h"

#include <algorithm>
#include <cctype>

#include <boost/beast/http/field.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"

namespace http = boost::beast::http;

namespace playerorigin {

namespace {

// Longest origin text written to the log; it comes from the client.
constexpr std::size_t kLoggedOriginBytes = 256;

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool allowed(std::string_view origin, const std::vector<std::string>& allowedOrigins) {
    return std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                       [&](const std::string& entry) { return sameText(origin, entry); });
}

std::optional<std::string> refusedOrigin(const Request& req, const std::vector<std::string>& allowedOrigins) {
    if (allowedOrigins.empty()) return std::nullopt;
    const auto count = req.count(http::field::origin);
    if (count == 0) return std::string("(Origin 없음)");
    const std::string_view origin = req[http::field::origin];
    if (count == 1 && allowed(origin, allowedOrigins)) return std::nullopt;
    return std::string(origin.substr(0, kLoggedOriginBytes));
}

const std::vector<std::string>& configuredOrigins() { return DefaultConfig::values.wsAllowedOrigins; }

void logRefusal(const std::string& origin) { LOG_WARN("허용되지 않은 Origin의 플레이어 연결을 거부합니다: {}", origin); }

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
    socket.set_option(boost::asio::socket_base::linger(false, 0), ignored);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace playerorigin
