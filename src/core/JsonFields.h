#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// The one reader of typed members of a JSON object that came from a player,
// a server, a peer or another actor. Every refusal throws JsonFieldError,
// whose text names the key and what was wrong ("key 'gate_port': number out
// of range -2147483648..2147483647: 4295005107"), never a text value (those
// may be cookies or tickets): the caller's one catch logs it under its own
// guard text and drops the message.
class JsonFieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace jsonfields {

// Throws unless j is an object.
void requireObject(const nlohmann::json& j);

// Required members: missing, of another JSON type or out of range throws.
// Numbers accept any JSON number whose integer part fits (a fraction is cut
// off); booleans are not numbers.
std::string getString(const nlohmann::json& obj, const char* key);
int32_t getInt(const nlohmann::json& obj, const char* key);
// A TCP port: 0..65535 (0 meaning none, as the links treat it).
int32_t getPort(const nlohmann::json& obj, const char* key);
bool getBool(const nlohmann::json& obj, const char* key);
// Any JSON number, fraction kept.
double getNumber(const nlohmann::json& obj, const char* key);

// Optional members: the fallback when absent; present with another JSON
// type or out of range throws.
std::string getString(const nlohmann::json& obj, const char* key, const std::string& fallback);
int32_t getInt(const nlohmann::json& obj, const char* key, int32_t fallback);
int32_t getPort(const nlohmann::json& obj, const char* key, int32_t fallback);

// Members of a server's list entries, which count an absent member and one
// that is no integer (a fraction included) as not given: nothing then, also
// when obj is no object. An integer outside lo..hi throws.
std::optional<int64_t> findInteger(const nlohmann::json& obj, const char* key, int64_t lo, int64_t hi);

// A value (not a member) as a signed 32-bit integer: a number whose integer
// part fits, the fraction cut off; nothing for anything else.
std::optional<int32_t> int32Value(const nlohmann::json& v);

}  // namespace jsonfields
