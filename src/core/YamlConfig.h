#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

// Reads one YAML settings file found in a fixed list of folders and answers
// dotted keys ("ws.port") through typed getters with a default. Every
// failure ends in a log line and the caller's default. Not thread-safe: the
// const lookups fill the node cache. Used during start-up only.
class YamlConfig {
public:
    // Reader of "config.yaml".
    YamlConfig();
    // Reader of the given file (a path as passed, else searched by name).
    explicit YamlConfig(const std::string& path);

    std::vector<std::filesystem::path> getSearchPaths() const;
    std::string findConfigFile(const std::string& name) const;
    void loadConfig(const std::string& path);
    void useDefaultConfig();

    YAML::Node getNode(const std::string& key) const;
    std::string getString(const std::string& key, const std::string_view& def) const;
    int getInt(const std::string& key, const int& def) const;
    bool getBool(const std::string& key, bool def) const;
    // A sequence of scalars (a lone scalar counts as a list of one). Items
    // that are not scalars, or empty, are logged and skipped; a value of
    // another kind keeps the default.
    std::vector<std::string> getStringList(const std::string& key, const std::vector<std::string>& def) const;

    bool isLoaded() const { return loaded_; }

    // Warns once for every key of the loaded file that no getter has asked
    // for (a typo, or a setting this agent does not have), and for a section
    // that holds no keys; alsoKnown names sections taken as they are. Call
    // after every setting was read.
    void warnUnknownKeys(const std::vector<std::string>& alsoKnown = {}) const;

private:
    friend struct DefaultConfig;

    mutable std::unordered_map<std::string, YAML::Node> nodeCache_;
    // Every key a lookup was asked for.
    mutable std::set<std::string> askedKeys_;
    YAML::Node root_;
    bool loaded_ = false;
};
