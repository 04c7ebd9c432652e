/*
 * Sets the socket options of TCP links and acceptors through calls that report errors as codes, so
 * a refused option does not throw. openLinkSocket opens first and then runs applyTcpOptions with
 * the link set; applyTcpOptions passes each asio option through setOne, and warnFailed words the
 * warning.
 */
#include "core/TcpOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/Logger.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void warnFailed(const TcpOptions& options, const char* name, const std::string& why) {
    if (options.sayOption)
        LOG_WARN("{} 옵션 설정 실패: {}", name, why);
    else
        LOG_WARN("{} 설정 실패: {}", name, why);
}

template <typename Option>
void setOne(tcp::socket& socket, const TcpOptions& options, const Option& option, const char* name) {
    boost::system::error_code ec;
    socket.set_option(option, ec);
    if (ec) warnFailed(options, name, ec.message());
}

}  // namespace

void applyTcpOptions(tcp::socket& socket, const TcpOptions& options) {
    if (options.notOpenText != nullptr && !socket.is_open()) {
        LOG_WARN("{}", options.notOpenText);
        return;
    }
    setOne(socket, options, asio::socket_base::linger(true, options.lingerSeconds), "Linger");
    setOne(socket, options, asio::socket_base::keep_alive(true), "Keep-alive");
    setOne(socket, options, tcp::no_delay(true), "NoDelay");
    if (options.reuseAddress) setOne(socket, options, asio::socket_base::reuse_address(true), "ReuseAddress");
    if (options.bufferBytes) {
        setOne(socket, options, asio::socket_base::receive_buffer_size(*options.bufferBytes), "ReceiveBuffer");
        setOne(socket, options, asio::socket_base::send_buffer_size(*options.bufferBytes), "SendBuffer");
    }
#ifdef TCP_NOTSENT_LOWAT
    // This option goes through the raw descriptor, so the open check is made here; on a closed
    // socket it is skipped without a warning, unlike the options above.
    if (options.notSentLowat && socket.is_open()) {
        // What the kernel may hold unsent; the rest of a backlog waits with us.
        const int lowat = *options.notSentLowat;
        if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0)
            warnFailed(options, "NotSentLowat", std::strerror(errno));
    }
#endif
}

boost::system::error_code applyAcceptorOptions(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    return ec;
}

void releaseLinger(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(false, 0), ignored);
}

bool openLinkSocket(tcp::socket& socket, const char* openFailText) {
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) {
        LOG_ERROR(openFailText, ec.message());
        return false;
    }
    // Options need an open descriptor, so they come after open(). With kLinkTcpOptions the buffer
    // sizes and the unsent limit are left at the system's values. An option that fails here does
    // not change the result: the socket is open, so true is returned.
    applyTcpOptions(socket, kLinkTcpOptions);
    return true;
}
