#include "platform/CongestionRestart.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

int restartCongestionControl(int fd) {
#ifdef TCP_CONGESTION
    char name[32] = {};
    socklen_t len = sizeof name - 1;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return errno;
    const socklen_t n = static_cast<socklen_t>(::strnlen(name, sizeof name - 1));
    // Another algorithm every kernel has built in; a user may always choose
    // it, as the default one the socket has.
    const char* other = ::strcmp(name, "reno") == 0 ? "cubic" : "reno";
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, other, static_cast<socklen_t>(::strlen(other))) != 0) return errno;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, n) != 0) return errno;
    return 0;
#else
    (void)fd;
    return -1;
#endif
}

}  // namespace platform
