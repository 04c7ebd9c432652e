#pragma once

#include <cstdint>

// Milliseconds on a clock that never steps and keeps counting while the
// machine sleeps: a time correction or a user setting the clock does not
// move it, and an hour asleep is an hour on it. On macOS this is
// mach_continuous_time; the Linux build reads CLOCK_BOOTTIME.
namespace platform {

int64_t continuousMs();

}  // namespace platform
