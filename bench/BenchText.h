#pragma once

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Reading agents' logs and the benchmarks' command lines.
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
