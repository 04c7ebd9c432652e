/*
 * Finds the boot time in whole seconds, first from the btime line of /proc/stat and, when that
 * gives nothing usable, from the difference of two clocks.
 */
#include "platform/BootTime.h"

#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

std::optional<std::time_t> bootTimeFromProcStat() {
    std::ifstream in("/proc/stat");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("btime ", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        long long value = 0;
        if (fields >> value && value > 0) return static_cast<std::time_t>(value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::time_t> bootTimeFromClocks() {
    timespec now{};
    timespec sinceBoot{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    if (::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) return std::nullopt;
    // Fractions are dropped before subtracting, so the result can be a second off: 1000.2 minus
    // 100.9 gives 900, not 899.
    return static_cast<std::time_t>(now.tv_sec - sinceBoot.tv_sec);
}

}  // namespace

std::optional<std::time_t> bootTime() {
    if (auto t = bootTimeFromProcStat()) return t;
    return bootTimeFromClocks();
}

}  // namespace platform
