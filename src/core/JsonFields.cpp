/*
 * Reads typed values out of JSON objects, refusing what does not fit with a JsonFieldError.
 * Required getters look the key up through member(), optional ones through optionalMember(), and
 * both pass the value to the same converters, so type and range rules agree between them. The kept
 * getters wrap a converter in keptValue(), which turns its refusal into a note and a neutral
 * value. findInt32() and int32Value() answer with an empty optional instead, though findInt32()
 * still throws for an integer beyond 32 bits.
 */
#include "core/JsonFields.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

using nlohmann::json;

namespace jsonfields {

namespace {

// What 32 bits carry, read signed or unsigned.
constexpr int64_t kInt32Lo = std::numeric_limits<int32_t>::min();
// The unsigned maximum, 4294967295, not the signed one: inRange() lets both readings through and
// wrap32() then settles the sign.
constexpr int64_t kInt32Hi = std::numeric_limits<uint32_t>::max();
constexpr int64_t kPortHi = 65535;

// The result refers into obj, so obj must outlive it unchanged. The object check comes first so
// that an array or null is reported as a wrong type, not as a missing key.
const json& member(const json& obj, const char* key) {
    requireObject(obj);
    const auto it = obj.find(key);
    if (it == obj.end()) throw JsonFieldError(fmt::format("key '{}' not found", key));
    return *it;
}

[[noreturn]] void wrongType(const char* key, const char* wanted, const json& value) {
    throw JsonFieldError(fmt::format("key '{}': type must be {}, but is {}", key, wanted, value.type_name()));
}

// Reached only after asInteger() has found a number, so the dump cannot carry a message's text
// into the error.
[[noreturn]] void outOfRange(const char* key, int64_t lo, int64_t hi, const json& value) {
    throw JsonFieldError(fmt::format("key '{}': number out of range {}..{}: {}", key, lo, hi, value.dump()));
}

// The integer part of a JSON number when it lies in lo..hi. Compared before
// any narrowing: a cast of an out-of-range value is undefined (fractions) or
// silently wraps (integers).
std::optional<int64_t> inRange(const json& v, int64_t lo, int64_t hi) {
    // Tested before is_number_integer(), which is true for unsigned values as well. The comparison
    // stays unsigned because a value above 2^63 - 1 would turn negative as int64_t and pass the
    // upper bound.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (hi < 0 || u > static_cast<uint64_t>(hi)) return std::nullopt;
        const auto i = static_cast<int64_t>(u);
        return i < lo ? std::nullopt : std::optional<int64_t>(i);
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        return i < lo || i > hi ? std::nullopt : std::optional<int64_t>(i);
    }
    // Cut toward zero before comparing, so for a port 65535.9 passes as 65535 and -0.5 as 0, while
    // 65536.0 is refused.
    const double d = std::trunc(v.get<double>());
    // NaN needs the isfinite() test, since both comparisons are false for it.
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) return std::nullopt;
    return static_cast<int64_t>(d);
}

int64_t asInteger(const char* key, const json& v, int64_t lo, int64_t hi) {
    if (!v.is_number()) wrongType(key, "number", v);
    const auto i = inRange(v, lo, hi);
    if (!i) outOfRange(key, lo, hi, v);
    return *i;
}

// 32 bits as the sender wrote them, signed or unsigned: the same bits.
int32_t wrap32(int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(i)); }

int32_t asInt32(const char* key, const json& v) { return wrap32(asInteger(key, v, kInt32Lo, kInt32Hi)); }

std::string asString(const char* key, const json& v) {
    if (!v.is_string()) wrongType(key, "string", v);
    return v.get<std::string>();
}

bool asBool(const char* key, const json& v) {
    if (!v.is_boolean()) wrongType(key, "boolean", v);
    return v.get<bool>();
}

// An optional member read by `read`, or the fallback when absent.
template <typename T, typename Read>
T optionalMember(const json& obj, const char* key, T fallback, Read read) {
    // A member that is present but null does not get the fallback; it goes to read like any other
    // value.
    requireObject(obj);
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : read(*it);
}

// A value kept without use: what does not fit is noted and read as `none`.
template <typename T, typename Read>
T keptValue(const json& v, T none, std::vector<std::string>& ignored, Read read) {
    try {
        return read(v);
    } catch (const JsonFieldError& e) {
        ignored.emplace_back(e.what());
        return none;
    }
}

}  // namespace

void requireObject(const json& j) {
    if (!j.is_object()) throw JsonFieldError(fmt::format("type must be object, but is {}", j.type_name()));
}

std::string getString(const json& obj, const char* key) { return asString(key, member(obj, key)); }

int32_t getInt(const json& obj, const char* key) { return asInt32(key, member(obj, key)); }

int32_t getPort(const json& obj, const char* key) {
    return static_cast<int32_t>(asInteger(key, member(obj, key), 0, kPortHi));
}

bool getBool(const json& obj, const char* key) { return asBool(key, member(obj, key)); }

double getNumber(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_number()) wrongType(key, "number", v);
    return v.get<double>();
}

std::string getString(const json& obj, const char* key, const std::string& fallback) {
    return optionalMember(obj, key, fallback, [key](const json& v) { return asString(key, v); });
}

int32_t getInt(const json& obj, const char* key, int32_t fallback) {
    return optionalMember(obj, key, fallback, [key](const json& v) { return asInt32(key, v); });
}

int32_t getPort(const json& obj, const char* key, int32_t fallback) {
    return optionalMember(obj, key, fallback,
                          [key](const json& v) { return static_cast<int32_t>(asInteger(key, v, 0, kPortHi)); });
}

int32_t getKeptInt(const json& obj, const char* key, std::vector<std::string>& ignored) {
    // member() runs while the arguments are evaluated, outside keptValue()'s try, so a missing key
    // still throws and only a bad value is forgiven.
    return keptValue(member(obj, key), 0, ignored, [key](const json& v) { return asInt32(key, v); });
}

std::string getKeptString(const json& obj, const char* key, std::vector<std::string>& ignored) {
    return keptValue(member(obj, key), std::string(), ignored, [key](const json& v) { return asString(key, v); });
}

bool getKeptBool(const json& obj, const char* key, std::vector<std::string>& ignored) {
    return keptValue(member(obj, key), false, ignored, [key](const json& v) { return asBool(key, v); });
}

std::string getKeptString(const json& obj, const char* key, const std::string& fallback,
                          std::vector<std::string>& ignored) {
    // The fallback is for absence only: a number under this key gives an empty string and one note
    // in ignored.
    return optionalMember(obj, key, fallback, [&](const json& v) {
        return keptValue(v, std::string(), ignored, [key](const json& value) { return asString(key, value); });
    });
}

std::optional<int32_t> findInt32(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    // A number written as 5.0 is held as floating point and so counts as not given here, although
    // getInt() would read it as 5.
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return asInt32(key, *it);
}

std::optional<int32_t> int32Value(const json& v) {
    // Unlike findInt32(), this cuts off a fraction (7.9 gives 7) and returns nothing for a number
    // beyond 32 bits.
    if (!v.is_number()) return std::nullopt;
    const auto i = inRange(v, kInt32Lo, kInt32Hi);
    return i ? std::optional<int32_t>(wrap32(*i)) : std::nullopt;
}

}  // namespace jsonfields
