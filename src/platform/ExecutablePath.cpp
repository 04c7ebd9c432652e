/*
 * Locates the running binary, the Resources folder of the app bundle around it, and the user's
 * home. The bundle lookup builds on the canonical path, which builds on the raw link; a failure at
 * any step gives nothing.
 */
#include "platform/ExecutablePath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {
constexpr std::size_t kPathBufferSize = 1024;
constexpr const char* kBundleMarker = ".app/Contents/MacOS";
}  // namespace

std::optional<std::string> executablePath() {
    char buffer[kPathBufferSize];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    // A path that fills the buffer may have been cut short: treat as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) return std::nullopt;
    // readlink adds no terminating zero, so the length must come from n.
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> canonicalExecutablePath() {
    auto raw = executablePath();
    if (!raw) return std::nullopt;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*raw, ec);
    if (ec) return std::nullopt;
    return canonical.string();
}

std::optional<std::string> bundleResourcesPath() {
    auto exe = canonicalExecutablePath();
    if (!exe) return std::nullopt;
    auto pos = exe->rfind(kBundleMarker);
    if (pos == std::string::npos) return std::nullopt;
    // The marker must be a whole folder: X.app/Contents/MacOS/<binary>.
    std::string bundleContents = exe->substr(0, pos + std::string(".app/Contents").size());
    std::string rest = exe->substr(pos + std::string(kBundleMarker).size());
    // For /A/X.app/Contents/MacOS/x the rest is "/x" and the result /A/X.app/Contents/Resources; a
    // rest of "/sub/x" or "2/x" is refused.
    if (rest.empty() || rest[0] != '/' || rest.find('/', 1) != std::string::npos) return std::nullopt;
    return bundleContents + "/Resources";
}

std::optional<std::string> homeDirectory() {
    if (const char* home = std::getenv("HOME")) return std::string(home);
    struct passwd pwd {};
    struct passwd* result = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the user has no entry, leaving result null. pw_dir points
    // into buf, so it is copied before returning.
    if (::getpwuid_r(::getuid(), &pwd, buf, sizeof(buf), &result) == 0 && result && result->pw_dir)
        return std::string(result->pw_dir);
    return std::nullopt;
}

}  // namespace platform
