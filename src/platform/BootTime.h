#pragma once

#include <ctime>
#include <optional>

// When the machine booted, as calendar time. On macOS this is the
// kern.boottime sysctl; the Linux build reads /proc/stat (btime) and falls
// back to the realtime clock minus CLOCK_BOOTTIME.
namespace platform {

std::optional<std::time_t> bootTime();

}  // namespace platform
