#pragma once

#include <unistd.h>

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace testsupport {

// The fakes' sockets are close-on-exec: an agent process a test starts must
// not inherit them, or a fake that closes its listener to play a lost server
// leaves the port held by the agent.

// Marks a descriptor close-on-exec.
void closeOnExec(int fd);

// Marks an Asio socket or acceptor (e.g. one just accepted) close-on-exec.
template <class Socket>
void closeOnExec(Socket& socket) {
    closeOnExec(socket.native_handle());
}

// A TCP descriptor made close-on-exec from the start; -1 and ec set when
// none can be made.
int openTcpCloseOnExec(const boost::asio::ip::tcp& protocol, boost::system::error_code& ec);

// Opens an Asio socket or acceptor on a descriptor that is close-on-exec
// from the start (Asio's own open leaves it inheritable).
template <class Socket>
void openCloseOnExec(Socket& socket, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    const int fd = openTcpCloseOnExec(protocol, ec);
    if (fd < 0) return;
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// The same; throws boost::system::system_error as Asio's open would.
template <class Socket>
void openCloseOnExec(Socket& socket, const boost::asio::ip::tcp& protocol = boost::asio::ip::tcp::v4()) {
    boost::system::error_code ec;
    openCloseOnExec(socket, protocol, ec);
    if (ec) throw boost::system::system_error(ec, "open");
}

// The descriptors of this process that are sockets a started program would
// inherit.
std::vector<int> inheritableSockets();

}  // namespace testsupport
