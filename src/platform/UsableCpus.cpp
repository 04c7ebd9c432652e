#include "platform/UsableCpus.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace platform {

namespace {

namespace fs = std::filesystem;

// The files read here are the kernel's, small and of a known form; the
// bounds keep a surprise (a huge or endless file) from costing more.
constexpr std::size_t kMaxSmallFile = 4096;
constexpr std::size_t kMaxMountInfo = std::size_t{1} << 20;
// cpu.max's period when it is left out.
constexpr uint64_t kDefaultPeriod = 100000;

// The whole file, or nothing when it cannot be read or is above maxBytes.
std::optional<std::string> readBounded(const fs::path& path, std::size_t maxBytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > maxBytes || in.bad()) return std::nullopt;
    text.resize(got);
    return text;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A whole decimal number without sign; nothing for anything else.
std::optional<uint64_t> parseCount(std::string_view s) {
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = s.find(by);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto w : split(s, ' '))
        if (!w.empty()) out.push_back(w);
    return out;
}

bool listHas(std::string_view list, std::string_view item) {
    for (auto entry : split(list, ','))
        if (entry == item) return true;
    return false;
}

// Mount points escape blanks and backslashes as octal (\040).
std::string unescapeMountPath(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string_view digits = s.substr(i + 1, 3);
            if (digits[0] <= '3' &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// A cgroup path as the kernel writes it: absolute, no "." or "..".
bool plainAbsolute(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    for (auto part : split(path.substr(1), '/'))
        if (part == "." || part == "..") return false;
    return true;
}

struct Hierarchy {
    bool v2 = false;
    std::string path;  // the process's cgroup in it
};

struct Mount {
    std::string root;   // the part of the hierarchy mounted
    std::string point;  // where
};

// The hierarchies of /proc/self/cgroup that can carry a CPU quota.
std::vector<Hierarchy> cpuHierarchies(std::string_view text) {
    std::vector<Hierarchy> out;
    for (auto line : split(text, '\n')) {
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (!plainAbsolute(path)) continue;
        if (id == "0" && controllers.empty())
            out.push_back(Hierarchy{true, std::string(path)});
        else if (listHas(controllers, "cpu"))
            out.push_back(Hierarchy{false, std::string(path)});
    }
    return out;
}

// The mount of the v2 hierarchy, or of the v1 hierarchy holding "cpu".
std::optional<Mount> findMount(std::string_view mountInfo, bool v2) {
    for (auto line : split(mountInfo, '\n')) {
        const auto fields = words(line);
        // id parent dev root point options [optional...] - type source super
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
        const std::string_view type = *(dash + 1);
        const std::string_view super = *(dash + 3);
        const bool match = v2 ? type == "cgroup2" : (type == "cgroup" && listHas(super, "cpu"));
        if (!match) continue;
        Mount mount{unescapeMountPath(fields[3]), unescapeMountPath(fields[4])};
        if (!plainAbsolute(mount.root) || !plainAbsolute(mount.point)) continue;
        return mount;
    }
    return std::nullopt;
}

// A path inside root (its leading slash dropped, so it does not replace root).
fs::path under(const fs::path& root, std::string_view absolute) {
    return root / fs::path(std::string(absolute.substr(1)));
}

std::optional<double> quotaAt(const fs::path& dir, bool v2) {
    if (v2) {
        const auto text = readBounded(dir / "cpu.max", kMaxSmallFile);
        return text ? parseCpuMax(*text) : std::nullopt;
    }
    const auto quota = readBounded(dir / "cpu.cfs_quota_us", kMaxSmallFile);
    const auto period = readBounded(dir / "cpu.cfs_period_us", kMaxSmallFile);
    return quota && period ? parseCfsQuota(*quota, *period) : std::nullopt;
}

std::optional<double> smaller(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The smallest quota from the process's cgroup up to the mount's top.
std::optional<double> hierarchyQuota(const fs::path& root, const Hierarchy& h, const Mount& mount) {
    const fs::path top = under(root, mount.point);
    // The cgroup path is relative to the hierarchy's root; a cgroup outside
    // the mounted part (another namespace's view) leaves only the top to read.
    std::string_view rel = h.path;
    const std::string_view mountRoot = mount.root == "/" ? std::string_view() : std::string_view(mount.root);
    if (rel.substr(0, mountRoot.size()) == mountRoot &&
        (rel.size() == mountRoot.size() || rel[mountRoot.size()] == '/')) {
        rel.remove_prefix(mountRoot.size());
    } else {
        rel = "/";
    }
    std::vector<std::string_view> parts;
    for (auto part : split(rel.substr(rel.empty() ? 0 : 1), '/'))
        if (!part.empty()) parts.push_back(part);

    std::optional<double> quota = quotaAt(top, h.v2);
    fs::path dir = top;
    for (auto part : parts) {
        dir /= std::string(part);
        quota = smaller(quota, quotaAt(dir, h.v2));
    }
    return quota;
}

unsigned affinityCount() {
#if defined(__linux__)
    // The mask may be wider than the default set on large machines.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        if (::sched_getaffinity(0, bytes, set) == 0) {
            const int count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 0;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
#elif defined(__APPLE__)
    int count = 0;
    std::size_t size = sizeof count;
    if (::sysctlbyname("hw.activecpu", &count, &size, nullptr, 0) == 0 && count > 0)
        return static_cast<unsigned>(count);
    return 0;
#else
    return 0;
#endif
}

}  // namespace

std::optional<double> parseCpuMax(std::string_view text) {
    const auto fields = words(trim(text));
    if (fields.empty() || fields.size() > 2) return std::nullopt;
    uint64_t period = kDefaultPeriod;
    if (fields.size() == 2) {
        const auto p = parseCount(fields[1]);
        if (!p || *p == 0) return std::nullopt;
        period = *p;
    }
    if (fields[0] == "max") return std::nullopt;
    const auto quota = parseCount(fields[0]);
    if (!quota || *quota == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(period);
}

std::optional<double> parseCfsQuota(std::string_view quotaText, std::string_view periodText) {
    const std::string_view q = trim(quotaText);
    if (q == "-1") return std::nullopt;
    const auto quota = parseCount(q);
    const auto period = parseCount(trim(periodText));
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cgroupCpuQuota(const fs::path& root) {
    const auto cgroups = readBounded(under(root, "/proc/self/cgroup"), kMaxMountInfo);
    if (!cgroups) return std::nullopt;
    std::optional<std::string> mountInfo;
    std::optional<double> quota;
    for (const Hierarchy& h : cpuHierarchies(*cgroups)) {
        if (!mountInfo) mountInfo = readBounded(under(root, "/proc/self/mountinfo"), kMaxMountInfo);
        if (!mountInfo) return std::nullopt;
        const auto mount = findMount(*mountInfo, h.v2);
        if (!mount) continue;
        quota = smaller(quota, hierarchyQuota(root, h, *mount));
    }
    return quota;
}

unsigned usableCpuCount() {
    unsigned cpus = affinityCount();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (const auto quota = cgroupCpuQuota(); quota && *quota > 0) {
        // Part of a CPU still needs a thread to run on.
        const double whole = std::ceil(*quota);
        const unsigned byQuota = whole >= 4096.0 ? 4096u : static_cast<unsigned>(std::max(1.0, whole));
        cpus = cpus == 0 ? byQuota : std::min(cpus, byQuota);
    }
    return cpus;
}

}  // namespace platform
