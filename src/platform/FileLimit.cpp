#include "platform/FileLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace platform {

FileLimitChange raiseOpenFileLimit() {
    FileLimitChange change;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        change.error = errno;
        return change;
    }
    change.before = change.after = static_cast<uint64_t>(limit.rlim_cur);
    rlim_t target = limit.rlim_max;
#ifdef __APPLE__
    // setrlimit refuses a soft limit above OPEN_MAX, and the hard limit is
    // often unlimited there.
    if (target > static_cast<rlim_t>(OPEN_MAX)) target = OPEN_MAX;
#endif
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return change;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        change.error = errno;
        return change;
    }
    change.after = static_cast<uint64_t>(target);
    return change;
}

}  // namespace platform
