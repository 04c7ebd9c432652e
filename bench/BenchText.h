#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Reading agents' logs and the benchmarks' command lines, and printing figures.
namespace benchtext {

// Lines of an agent's log written by `where` (class::function) that say `what`.
inline size_t logLines(std::string_view log, std::string_view where, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string_view::npos) end = log.size();
        const std::string_view line = log.substr(at, end - at);
        if (line.find(where) != std::string_view::npos && line.find(what) != std::string_view::npos) ++n;
        at = end + 1;
    }
    return n;
}

// Children cut: a child's send queue over its bound, or a child that took
// nothing for the stall bound.
inline size_t childCuts(std::string_view log) {
    return logLines(log, "[ChildSocket::", "한계 초과") + logLines(log, "[ChildSocket::", "받지 않음");
}

// The p-th fraction (0-1) of the values; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Milliseconds as "12.3 ms", or "1.23 s" from a second up.
inline std::string fmtMs(double v) {
    char b[32];
    if (v >= 1000)
        std::snprintf(b, sizeof b, "%.2f s", v / 1000);
    else
        std::snprintf(b, sizeof b, "%.1f ms", v);
    return b;
}

// One new-parent request an agent logged ("새 부모 요청 전송 완료").
struct LoggedRequest {
    int allocType = 0, detailReason = 0;
    std::string time;    // the log line's clock
    std::string reason;  // the warning before it
};

// The new-parent requests in an agent's log, each with the last warning of
// the parent link or the status checker before it.
inline std::vector<LoggedRequest> loggedRequests(std::string_view log) {
    std::vector<LoggedRequest> out;
    std::string lastWarn;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string_view::npos) end = log.size();
        const std::string_view line = log.substr(at, end - at);
        at = end + 1;
        if (line.find("[warning]") != std::string_view::npos &&
            (line.find("ParentSocketHandler") != std::string_view::npos ||
             line.find("ParentHealthChecks") != std::string_view::npos ||
             line.find("StreamStatusChecker") != std::string_view::npos)) {
            const auto text = line.rfind("] ");
            lastWarn = std::string(text == std::string_view::npos ? line : line.substr(text + 2));
            continue;
        }
        const auto sent = line.find("새 부모 요청 전송 완료");
        if (sent == std::string_view::npos) continue;
        LoggedRequest r;
        const auto field = [&](std::string_view key) {
            const auto k = line.find(key, sent);
            return k == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(k + key.size(), 8)).c_str());
        };
        r.allocType = field("allocType=");
        r.detailReason = field("detailReason=");
        r.time = std::string(line.substr(1, std::min<size_t>(23, line.size() > 1 ? line.size() - 1 : 0)));
        r.reason = lastWarn;
        lastWarn.clear();
        out.push_back(std::move(r));
    }
    return out;
}

// The non-empty items of a comma-separated list.
inline std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The --key=value options of a command line ("--flag" alone is "1").
inline std::map<std::string, std::string> parseArgs(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) continue;
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            out[a.substr(2)] = "1";
        else
            out[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
    return out;
}

inline std::string arg(const std::map<std::string, std::string>& args, const std::string& key, const std::string& def) {
    const auto it = args.find(key);
    return it == args.end() ? def : it->second;
}

}  // namespace benchtext
