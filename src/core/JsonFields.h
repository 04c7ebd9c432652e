#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The one reader of typed members of a JSON object that came from a player,
// a server, a peer or another actor. Every refusal throws JsonFieldError,
// whose text names the key and what was wrong ("key 'gate_port': number out
// of range 0..65535: 4295005107"), never a text value (those may be cookies
// or tickets): the caller's one catch logs it under its own guard text and
// drops the message.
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
//
// A 32-bit integer takes whatever 32 bits carry, signed or unsigned:
// -2^31 .. 2^32 - 1, a value above 2^31 - 1 wrapping as two's complement
// (4294967295 reads as -1); only a number that needs more bits is refused.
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

// Members a message must carry but the agent keeps without using: a missing
// one throws like any required member, but no value refuses the message.
// One that does not fit (another JSON type, a number beyond 32 bits) reads
// as 0, empty or false, and what was wrong with it is added to `ignored`
// for the caller's log line.
int32_t getKeptInt(const nlohmann::json& obj, const char* key, std::vector<std::string>& ignored);
std::string getKeptString(const nlohmann::json& obj, const char* key, std::vector<std::string>& ignored);
bool getKeptBool(const nlohmann::json& obj, const char* key, std::vector<std::string>& ignored);
// The same for an optional member: the fallback when absent.
std::string getKeptString(const nlohmann::json& obj, const char* key, const std::string& fallback,
                          std::vector<std::string>& ignored);

// A 32-bit member of a server's list entries, which count an absent member
// and one that is no integer (a fraction included) as not given: nothing
// then, also when obj is no object. An integer beyond 32 bits throws.
std::optional<int32_t> findInt32(const nlohmann::json& obj, const char* key);

// A value (not a member) as a 32-bit integer, as getInt reads it; nothing
// for anything else.
std::optional<int32_t> int32Value(const nlohmann::json& v);

}  // namespace jsonfields
