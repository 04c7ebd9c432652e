/*
 * Detaches the caller into a new network namespace and then raises its loopback interface through
 * an ioctl, because a new namespace starts with it down. Errors travel back as text built from
 * errno, and an empty string means success.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

bool entered = false;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errnoText("socket");
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) < 0) {
        problem = errnoText("SIOCGIFFLAGS lo");
    } else {
        // The flags read above are kept and only added to.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &req) < 0) problem = errnoText("SIOCSIFFLAGS lo");
    }
    ::close(fd);
    return problem;
}

}  // namespace

std::string enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return errnoText("unshare(CLONE_NEWNET)");
    // Set before loopback is tried: if that step fails, the caller gets an error text although
    // inPrivateNetwork() is already true.
    entered = true;
    return bringLoopbackUp();
}

bool inPrivateNetwork() { return entered; }

}  // namespace testsupport
