#include "platform/ContinuousClock.h"

#include <time.h>

namespace platform {

int64_t continuousMs() {
    timespec now{};
    // CLOCK_BOOTTIME exists on every kernel this runs on; the monotonic
    // clock is the fallback, which only loses the time asleep.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace platform
