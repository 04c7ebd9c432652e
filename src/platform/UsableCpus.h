#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// How many CPUs the process may actually run on: the CPUs of its affinity
// mask, fewer when a CPU quota of its control group allows less time than
// that. The machine's hardware thread count says neither: an agent pinned to
// two cores, or limited to two CPUs' worth of time, would otherwise start a
// worker per core of the machine. On macOS, which has neither, this is the
// active CPU count.
namespace platform {

// 0 when nothing could be learned.
unsigned usableCpuCount();

// The CPU quota in effect for this process (CPUs' worth of time, such as 1.5),
// the smallest quota of its cgroup and of every cgroup above it up to the
// hierarchy's mount; cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us and
// cpu.cfs_period_us). Nothing when there is none or it cannot be read. Every
// path is taken under `root` (tests lay out a tree of their own).
std::optional<double> cgroupCpuQuota(const std::filesystem::path& root = "/");

// One cpu.max: "max [period]" is no quota; "<quota> [<period>]" (period
// 100000 when left out) is quota / period. Nothing for anything else.
std::optional<double> parseCpuMax(std::string_view text);
// cgroup v1's pair: a quota of -1 is none; both must be positive numbers.
std::optional<double> parseCfsQuota(std::string_view quota, std::string_view period);

}  // namespace platform
