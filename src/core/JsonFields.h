#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Typed reads of the members of a JSON object taken from another actor or a
// peer. Every refusal throws JsonFieldError, whose text names the key and
// what was wrong, so the caller's one catch can log which key failed.
class JsonFieldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace jsonfields {

// Throws unless j is an object.
void requireObject(const nlohmann::json& j);

// Required members: missing or of another JSON type throws. Numbers accept
// any JSON number (fractions are cut); booleans are not numbers.
std::string getString(const nlohmann::json& obj, const char* key);
int32_t getInt(const nlohmann::json& obj, const char* key);
bool getBool(const nlohmann::json& obj, const char* key);

// Optional members: the fallback when absent; present with another JSON
// type throws.
std::string getString(const nlohmann::json& obj, const char* key, const std::string& fallback);
int32_t getInt(const nlohmann::json& obj, const char* key, int32_t fallback);

}  // namespace jsonfields
