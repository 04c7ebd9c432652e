/*
 * Finds a YAML settings file, parses it into root_ and answers typed lookups by dotted key, with a
 * built-in tree in root_ when no usable file is found. The typed getters go through getNode, which
 * walks a copy of root_, caches what it finds and records the key asked for. warnUnknownKeys
 * compares the file with those records, so it belongs after the settings have been read: a key not
 * asked for yet is reported as unknown unless alsoKnown names it.
 */
#include "core/YamlConfig.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "platform/ExecutablePath.h"

// The default constructor, loadConfig and getNode stay silent in production
// mode; everything else uses the call-site gate alone.
#define CONFIG_LOG_AT(lvl, ...)                                           \
    do {                                                                  \
        if (!::Logger::productionMode.load()) AGENT_LOG_AT(lvl, __VA_ARGS__); \
    } while (0)
#define CONFIG_INFO(...) CONFIG_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define CONFIG_WARN(...) CONFIG_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define CONFIG_ERROR(...) CONFIG_LOG_AT(::spdlog::level::err, __VA_ARGS__)

namespace {

// True when something (file, folder, anything) lies at the path. Probing
// never throws: an error other than "not found" is logged and the candidate
// counts as absent, so a stray unreadable folder cannot end the start.
bool pathPresent(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    const auto type = st.type();
    // A plain "not found" is the normal miss of a search and stays quiet. Any other known or
    // unknown type counts as present, folders included, so opening the path can still fail later.
    if (type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found) return true;
    if (ec && type == std::filesystem::file_type::none)
        LOG_WARN("설정 파일 경로 확인 실패: {} ({})", p.string(), ec.message());
    return false;
}

// Edit distance with swaps of neighbours counted once, for naming the key a
// typo was probably meant as.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are the pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Without this step a swap would cost two substitutions: "prot" against "port" gives 1
            // here instead of 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// " (혹시 'ws.port'?)" for the nearest known key or section, or "".
std::string closestKey(const std::string& path, const std::set<std::string>& known) {
    constexpr std::size_t kMaxTypo = 2;
    // Sections count too: "shutdwn" is meant as "shutdown".
    std::set<std::string> candidates;
    for (const auto& key : known) {
        candidates.insert(key);
        // Adds each prefix that ends before a dot: "a.b.c" also brings in "a" and "a.b".
        for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1))
            candidates.insert(key.substr(0, dot));
    }
    std::string best;
    // Starting one above the limit lets only distances of 0 to 2 win. The comparison is strict and
    // the set is sorted, so of equally near candidates the alphabetically first one stays.
    std::size_t bestDistance = kMaxTypo + 1;
    for (const auto& candidate : candidates) {
        // A name of one or two characters lies within two edits of any other text that short, so a
        // hint naming it would mean nothing; "ws" itself is therefore never suggested, while
        // "ws.port" can be.
        if (candidate.size() <= kMaxTypo) continue;
        if (const std::size_t distance = editDistance(path, candidate); distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best.empty() ? std::string() : " (혹시 '" + best + "'?)";
}

}  // namespace

YamlConfig::YamlConfig() {
    const std::string path = findConfigFile("config.yaml");
    if (path.empty()) {
        CONFIG_INFO("설정 파일을 찾을 수 없어 기본값을 사용합니다");
        useDefaultConfig();
        return;
    }
    CONFIG_INFO("설정 파일을 찾았습니다: {}", path);
    loadConfig(path);
}

// Tries the path as given, relative to the working directory, and then looks for it under the
// search folders. Each way out that finds no usable map ends in useDefaultConfig(), so the getters
// have a tree to read either way.
YamlConfig::YamlConfig(const std::string& path) {
    LOG_INFO("YamlConfig 생성자 시작 - 설정 파일 경로: {}", path);
    std::string found = pathPresent(path) ? path : findConfigFile(path);
    if (found.empty()) {
        LOG_ERROR("설정 파일을 찾을 수 없습니다. 기본 설정을 사용합니다.");
        useDefaultConfig();
        return;
    }
    try {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(found, ec);
        // Without an absolute form the path found is still usable, so the load goes on with it.
        if (ec) absolute = found;
        const std::string absText = absolute.string();
        LOG_INFO("설정 파일 절대 경로: {}", absText);

        std::ifstream in(absolute, std::ios::binary);
        if (!in) {
            LOG_ERROR("파일을 열 수 없습니다: {}", absText);
            useDefaultConfig();
            return;
        }
        std::stringstream content;
        content << in.rdbuf();
        in.close();
        LOG_INFO("파일 원본 내용:");
        LOG_INFO("{}", content.str());

        LOG_INFO("YAML 파일 로드 시도...");
        root_ = YAML::LoadFile(absText);
        LOG_INFO("YAML 파일 로드 성공");
        LOG_INFO("파싱된 YAML 내용:");
        LOG_INFO("{}", YAML::Dump(root_));

        // An empty file parses as null, not as a map, and so ends up with the defaults too.
        if (!root_.IsMap()) {
            LOG_ERROR("YAML 파일이 올바른 형식이 아닙니다");
            useDefaultConfig();
            return;
        }
        // The const reference selects the subscript that only looks up; the mutable one could add
        // the missing key to root_.
        const YAML::Node& root = root_;
        const YAML::Node server = root["server"];
        if (server.IsDefined()) {
            LOG_INFO("server 섹션 찾음:");
            LOG_INFO("{}", YAML::Dump(server));
        } else {
            // A missing server section is only logged. The file still counts as loaded and its
            // other settings apply.
            LOG_ERROR("server 섹션이 없거나 잘못되었습니다");
            LOG_INFO("현재 설정 전체 내용:");
            LOG_INFO("{}", YAML::Dump(root_));
        }
        // Set only once the file has proved to be a map. useDefaultConfig() leaves the flag alone,
        // which keeps warnUnknownKeys away from the built-in tree.
        loaded_ = true;
    } catch (const YAML::Exception& e) {
        LOG_ERROR("YAML 파싱 오류: {}", e.what());
        useDefaultConfig();
    }
}

// Builds the folders in order of priority, since findConfigFile takes the first hit: the
// executable's folder, the Resources folder beside it, the bundle's resources, the working
// directory, then HOME. A file next to the executable therefore wins over one in HOME. A folder
// may appear twice, which only repeats a probe.
std::vector<std::filesystem::path> YamlConfig::getSearchPaths() const {
    std::vector<std::filesystem::path> paths;
    if (auto exe = platform::executablePath(); exe && !exe->empty()) {
        const std::filesystem::path exeDir = std::filesystem::path(*exe).parent_path();
        paths.push_back(exeDir);
        paths.push_back(exeDir.parent_path() / "Resources");
    }
    if (auto resources = platform::bundleResourcesPath(); resources && !resources->empty()) paths.emplace_back(*resources);

    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
        LOG_WARN("현재 작업 디렉토리 접근 실패: {}", ec.message());
        cwd = ".";
    }
    paths.push_back(cwd);

    // getenv returns null when HOME is not set, and a path must not be built from null.
    if (const char* home = std::getenv("HOME")) paths.emplace_back(home);
    return paths;
}

std::string YamlConfig::findConfigFile(const std::string& name) const {
    for (const auto& folder : getSearchPaths()) {
        // Joining with an absolute name drops the folder, so an absolute path gives the same
        // candidate in each round.
        const auto candidate = folder / name;
        if (pathPresent(candidate)) return candidate.string();
    }
    return std::string();
}

// A parse error passes two handlers: the inner one logs it with the path and rethrows, the outer
// one logs it again and installs the defaults. No std::exception from loading leaves this method,
// so a broken file does not stop construction.
void YamlConfig::loadConfig(const std::string& path) {
    try {
        if (!pathPresent(path)) {
            CONFIG_INFO("설정 파일을 찾을 수 없어 기본값을 사용합니다: {}", path);
            useDefaultConfig();
            return;
        }
        try {
            root_ = YAML::LoadFile(path);
            CONFIG_INFO("설정 파일을 성공적으로 로드했습니다: {}", path);
            if (root_.IsMap()) {
                loaded_ = true;
                CONFIG_INFO("YAML 설정 파일 로드 완료: {}", path);
                return;
            }
            // An empty file (or one of comments only) sets nothing; anything
            // else that is not a map is a mistake worth a warning.
            if (root_.IsNull())
                CONFIG_INFO("설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다");
            else
                CONFIG_WARN("설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다");
            useDefaultConfig();
        } catch (const YAML::Exception& e) {
            CONFIG_ERROR("YAML 파일 로드 실패: {} ({})", path, e.what());
            throw;
        }
    } catch (const std::exception& e) {
        CONFIG_ERROR("설정 파일 로드 실패: {}", e.what());
        useDefaultConfig();
    }
}

// Replaces root_ with a tree that has the same sections a file would have, so getNode needs no
// special case for defaults. A key not listed here falls back to the default its getter is given.
// A new built-in setting needs a line here under the dotted key its reader uses.
void YamlConfig::useDefaultConfig() {
    const DefaultConfig& v = DefaultConfig::values;
    YAML::Node root(YAML::NodeType::Map);
    root["ws"]["port"] = v.wsPort;
    root["ws"]["handshake_timeout_seconds"] = v.wsHandshakeTimeoutSeconds;
    // Made a sequence from the start: with no origins it stays an empty list, where a plain node
    // would be null and make getStringList return the caller's default instead.
    YAML::Node origins(YAML::NodeType::Sequence);
    for (const auto& origin : v.wsAllowedOrigins) origins.push_back(origin);
    root["ws"]["allowed_origins"] = origins;
    root["wss"]["port"] = v.wssPort;
    root["cert"]["cert_path"] = v.certificate.certPath;
    root["cert"]["key_path"] = v.certificate.keyPath;
    root["featureLoadBalancer"]["domain"] = v.featureLoadBalancerDomain;
    root["featureLoadBalancer"]["port"] = v.featureLoadBalancerPort;
    root["shutdown"]["idle_timeout_seconds"] = v.shutdownIdleTimeoutSeconds;
    root["peer"]["first_packet_timeout_seconds"] = v.peerFirstPacketTimeoutSeconds;
    root["logging"]["level"] = v.logging.level;
    root["logging"]["file"] = v.logging.file;
    // Stored as text, as a scalar from a file would be; getBool converts it when it is read.
    root["logging"]["use_file"] = std::string(v.logging.useFile ? "true" : "false");
    root_ = root;
}

// Returns the node at a dotted key, or a null node when a part is missing or the walk fails.
// Though const, a lookup writes askedKeys_ and, on a hit, nodeCache_. Misses are not cached, so
// each one walks and logs again.
YAML::Node YamlConfig::getNode(const std::string& key) const {
    if (!root_.IsDefined()) return YAML::Node();
    if (key.empty()) return root_;
    // Recorded before the lookup, so a key the file does not set still counts as known to
    // warnUnknownKeys.
    askedKeys_.insert(key);

    if (auto it = nodeCache_.find(key); it != nodeCache_.end()) return it->second;

    std::vector<std::string> parts;
    std::string::size_type start = 0;
    // "ws.port" splits into "ws" and "port". The loop also runs with start at the end of the key,
    // where the inner check drops the empty part: "ws." gives just "ws".
    while (start <= key.size()) {
        const auto dot = key.find('.', start);
        if (dot == std::string::npos) {
            if (start < key.size()) parts.push_back(key.substr(start));
            break;
        }
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }

    try {
        // The walk uses the mutable subscript (a numeric part then picks a
        // sequence element), so it runs on a copy and root_ stays untouched.
        YAML::Node current = YAML::Clone(root_);
        std::string walked;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            if (i > 0) walked += ".";
            walked += part;
            YAML::Node next = current[part];
            if (!next.IsDefined()) {
                CONFIG_INFO("설정 '{}' 찾을 수 없어 기본값 사용", walked);
                // A default-made node is null but still counts as defined, so the getters need
                // their IsScalar() or IsNull() check, not IsDefined() alone, to notice a miss.
                return YAML::Node();
            }
            // reset() points the handle at the child. A plain assignment would instead write the
            // child's content over the current node, because yaml-cpp nodes are references into
            // the tree.
            current.reset(next);
        }
        nodeCache_[key] = current;
        return current;
    } catch (const std::exception& e) {
        // Reached, for example, when a key goes on below a single value: asking for "ws.port.x"
        // while ws.port is a number makes the subscript throw.
        CONFIG_ERROR("설정값 접근 중 오류 발생: {} ({})", key, e.what());
        return YAML::Node();
    }
}

namespace {

// A list or a section where one value belongs: said once, with the value
// that stays. An empty value (null) counts as not set.
bool wrongShape(const YAML::Node& node, const std::string& key, std::string_view kept) {
    if (!node.IsDefined() || node.IsNull() || node.IsScalar()) return false;
    LOG_WARN("설정 '{}' 값이 하나의 값이 아니어서(목록 또는 섹션) 기본값 {}을(를) 사용합니다", key, kept);
    return true;
}

}  // namespace

// A number is a scalar as well, so a value written as 8080 comes back as the text "8080". A list
// or section is warned about by wrongShape and then gives def; a missing or null value gives def
// without that warning.
std::string YamlConfig::getString(const std::string& key, const std::string_view& def) const {
    const YAML::Node node = getNode(key);
    wrongShape(node, key, def);
    if (!node.IsDefined() || !node.IsScalar()) return std::string(def);
    try {
        return node.as<std::string>();
    } catch (const std::exception& e) {
        LOG_WARN("getString 실패 - key: {}, error: {}, 기본값 사용: {}", key, e.what(), def);
        return std::string(def);
    }
}

int YamlConfig::getInt(const std::string& key, const int& def) const {
    const YAML::Node node = getNode(key);
    wrongShape(node, key, std::to_string(def));
    if (!node.IsDefined() || !node.IsScalar()) return def;
    try {
        // Throws when the text is not a whole number in int's range, such as "80a"; the default
        // then stands.
        return node.as<int>();
    } catch (const std::exception& e) {
        LOG_WARN("getInt 실패 - key: {}, error: {}, 기본값 사용: {}", key, e.what(), def);
        return def;
    }
}

bool YamlConfig::getBool(const std::string& key, bool def) const {
    const YAML::Node node = getNode(key);
    wrongShape(node, key, def ? "true" : "false");
    if (!node.IsDefined() || !node.IsScalar()) return def;
    try {
        // yaml-cpp takes words such as true/false, yes/no and on/off. A number such as 1 is not
        // among them and falls back to def.
        return node.as<bool>();
    } catch (const std::exception& e) {
        LOG_ERROR("getBool 실패 - path: {}, error: {}", key, e.what());
        return def;
    }
}

// A missing or null value gives def, but a list written as empty stays empty, so a file can switch
// a default list off. A single value is read as a list of one.
std::vector<std::string> YamlConfig::getStringList(const std::string& key, const std::vector<std::string>& def) const {
    const YAML::Node node = getNode(key);
    if (!node.IsDefined() || node.IsNull()) return def;
    try {
        if (node.IsScalar()) {
            std::string value = node.as<std::string>();
            if (value.empty()) return {};
            return {std::move(value)};
        }
        if (!node.IsSequence()) {
            LOG_WARN("getStringList 실패 - key: {}, 목록이 아닙니다. 기본값 사용", key);
            return def;
        }
        std::vector<std::string> out;
        for (std::size_t i = 0; i < node.size(); ++i) {
            const YAML::Node item = node[i];
            // Only the bad item is dropped, and the warning counts items from 0. When all items
            // are dropped the result is an empty list, not def.
            if (!item.IsScalar() || item.as<std::string>().empty()) {
                LOG_WARN("getStringList - key: {}, {}번째 항목은 문자열이 아니어서 건너뜁니다", key, i);
                continue;
            }
            out.push_back(item.as<std::string>());
        }
        return out;
    } catch (const std::exception& e) {
        LOG_WARN("getStringList 실패 - key: {}, error: {}, 기본값 사용", key, e.what());
        return def;
    }
}

void YamlConfig::warnUnknownKeys(const std::vector<std::string>& alsoKnown) const {
    // The built-in tree has no typing mistakes to report, so only a loaded file is checked.
    if (!loaded_ || !root_.IsMap()) return;
    std::set<std::string> known = askedKeys_;
    known.insert(alsoKnown.begin(), alsoKnown.end());
    const auto isSection = [&](const std::string& path) {
        const std::string prefix = path + ".";
        // The set is sorted, so if any known key starts with the prefix, the first one not below
        // it does. For "ws" the prefix is "ws.", which matches "ws.port" but not "wss.port".
        const auto it = known.lower_bound(prefix);
        return it != known.end() && it->compare(0, prefix.size(), prefix) == 0;
    };
    // A lambda cannot name itself, so it receives itself as self; the recursion also needs the
    // return type written out.
    const auto walk = [&](const auto& self, const YAML::Node& map, const std::string& prefix) -> void {
        for (const auto& entry : map) {
            const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : YAML::Dump(entry.first);
            const std::string path = prefix.empty() ? name : prefix + "." + name;
            // Only known sections are entered. An unknown section is reported once under its own
            // name and its children are not listed one by one. A section left empty is accepted
            // quietly.
            if (isSection(path)) {
                if (entry.second.IsMap())
                    self(self, entry.second, path);
                else if (!entry.second.IsNull())
                    LOG_WARN("설정 '{}'은(는) 하위 키를 담은 섹션이어야 해서 무시합니다", path);
            } else if (!known.count(path)) {
                LOG_WARN("알 수 없는 설정 '{}'은(는) 무시합니다{}", path, closestKey(path, known));
            }
        }
    };
    walk(walk, root_, "");
}
