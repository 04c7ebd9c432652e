/*
 * Keeps sockets from leaking into started programs, either by creating them with the close-on-exec
 * flag or by adding it later, and lists those that still lack it. Setting the flag at creation
 * leaves no gap in which another thread could start a program that inherits the descriptor.
 */
#include "fakes/CloseOnExec.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>


namespace testsupport {

void closeOnExec(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int openTcpCloseOnExec(const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        ec.assign(errno, boost::system::system_category());
    else
        ec.clear();
    return fd;
}

std::vector<int> inheritableSockets() {
    std::vector<int> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::stoi(it->path().filename().string());
        struct stat st{};
        // The descriptor used for this directory listing appears in it too, but is skipped because
        // it is not a socket.
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(fd);
    }
    return found;
}

}  // namespace testsupport
