#include "core/YamlConfig.h"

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
#define CONFIG_ERROR(...) CONFIG_LOG_AT(::spdlog::level::err, __VA_ARGS__)

namespace {

// True when something (file, folder, anything) lies at the path. Probing
// never throws: an error other than "not found" is logged and the candidate
// counts as absent, so a stray unreadable folder cannot end the start.
bool pathPresent(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::status(p, ec);
    const auto type = st.type();
    if (type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found) return true;
    if (ec && type == std::filesystem::file_type::none)
        LOG_WARN("설정 파일 경로 확인 실패: {} ({})", p.string(), ec.message());
    return false;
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

        if (!root_.IsMap()) {
            LOG_ERROR("YAML 파일이 올바른 형식이 아닙니다");
            useDefaultConfig();
            return;
        }
        const YAML::Node& root = root_;
        const YAML::Node server = root["server"];
        if (server.IsDefined()) {
            LOG_INFO("server 섹션 찾음:");
            LOG_INFO("{}", YAML::Dump(server));
        } else {
            LOG_ERROR("server 섹션이 없거나 잘못되었습니다");
            LOG_INFO("현재 설정 전체 내용:");
            LOG_INFO("{}", YAML::Dump(root_));
        }
        loaded_ = true;
    } catch (const YAML::Exception& e) {
        LOG_ERROR("YAML 파싱 오류: {}", e.what());
        useDefaultConfig();
    }
}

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

    if (const char* home = std::getenv("HOME")) paths.emplace_back(home);
    return paths;
}

std::string YamlConfig::findConfigFile(const std::string& name) const {
    for (const auto& folder : getSearchPaths()) {
        const auto candidate = folder / name;
        if (pathPresent(candidate)) return candidate.string();
    }
    return std::string();
}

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
            CONFIG_INFO("설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다");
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

void YamlConfig::useDefaultConfig() {
    const DefaultConfig& v = DefaultConfig::values;
    YAML::Node root(YAML::NodeType::Map);
    root["ws"]["port"] = v.wsPort;
    root["ws"]["handshake_timeout_seconds"] = v.wsHandshakeTimeoutSeconds;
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
    root["logging"]["use_file"] = std::string(v.logging.useFile ? "true" : "false");
    root_ = root;
}

YAML::Node YamlConfig::getNode(const std::string& key) const {
    if (!root_.IsDefined()) return YAML::Node();
    if (key.empty()) return root_;

    if (auto it = nodeCache_.find(key); it != nodeCache_.end()) return it->second;

    std::vector<std::string> parts;
    std::string::size_type start = 0;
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
                return YAML::Node();
            }
            current.reset(next);
        }
        nodeCache_[key] = current;
        return current;
    } catch (const std::exception& e) {
        CONFIG_ERROR("설정값 접근 중 오류 발생: {} ({})", key, e.what());
        return YAML::Node();
    }
}

std::string YamlConfig::getString(const std::string& key, const std::string_view& def) const {
    const YAML::Node node = getNode(key);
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
    if (!node.IsDefined() || !node.IsScalar()) return def;
    try {
        return node.as<int>();
    } catch (const std::exception& e) {
        LOG_WARN("getInt 실패 - key: {}, error: {}, 기본값 사용: {}", key, e.what(), def);
        return def;
    }
}

bool YamlConfig::getBool(const std::string& key, bool def) const {
    const YAML::Node node = getNode(key);
    if (!node.IsDefined() || !node.IsScalar()) return def;
    try {
        return node.as<bool>();
    } catch (const std::exception& e) {
        LOG_ERROR("getBool 실패 - path: {}, error: {}", key, e.what());
        return def;
    }
}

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
