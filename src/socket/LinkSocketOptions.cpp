/*
 * Opens the socket before setting options, since those need an open descriptor; only a failed open
 * makes the result false.
 */
#include "socket/LinkSocketOptions.h"

#include "core/Logger.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool openLinkSocket(tcp::socket& socket, const char* openFailText) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) {
        LOG_ERROR(openFailText, ec.message());
        return false;
    }
    // With a nonzero time, closing still tries to deliver queued bytes; a zero time would reset
    // the connection instead.
    socket.set_option(asio::socket_base::linger(true, 5), ec);
    if (ec) LOG_WARN("Linger 설정 실패: {}", ec.message());
    ec.clear();
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec) LOG_WARN("Keep-alive 설정 실패: {}", ec.message());
    ec.clear();
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) LOG_WARN("NoDelay 설정 실패: {}", ec.message());
    ec.clear();
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) LOG_WARN("ReuseAddress 설정 실패: {}", ec.message());
    return true;
}
