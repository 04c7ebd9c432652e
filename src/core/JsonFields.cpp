#include "core/JsonFields.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

using nlohmann::json;

namespace jsonfields {

namespace {

const json& member(const json& obj, const char* key) {
    requireObject(obj);
    const auto it = obj.find(key);
    if (it == obj.end()) throw JsonFieldError(fmt::format("key '{}' not found", key));
    return *it;
}

[[noreturn]] void wrongType(const char* key, const char* wanted, const json& value) {
    throw JsonFieldError(fmt::format("key '{}': type must be {}, but is {}", key, wanted, value.type_name()));
}

std::string asString(const char* key, const json& v) {
    if (!v.is_string()) wrongType(key, "string", v);
    return v.get<std::string>();
}

int32_t asInt(const char* key, const json& v) {
    if (!v.is_number()) wrongType(key, "number", v);
    // Refused rather than wrapped: a cast of an out-of-range value is
    // undefined (fractions) or silently wrong (integers).
    constexpr double lo = std::numeric_limits<int32_t>::min();
    constexpr double hi = std::numeric_limits<int32_t>::max();
    const double d = v.is_number_float() ? std::trunc(v.get<double>())
                     : v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                              : static_cast<double>(v.get<int64_t>());
    if (!std::isfinite(d) || d < lo || d > hi)
        throw JsonFieldError(fmt::format("key '{}': number out of range: {}", key, v.dump()));
    return static_cast<int32_t>(d);
}

}  // namespace

void requireObject(const json& j) {
    if (!j.is_object()) throw JsonFieldError(fmt::format("type must be object, but is {}", j.type_name()));
}

std::string getString(const json& obj, const char* key) { return asString(key, member(obj, key)); }

int32_t getInt(const json& obj, const char* key) { return asInt(key, member(obj, key)); }

bool getBool(const json& obj, const char* key) {
    const json& v = member(obj, key);
    if (!v.is_boolean()) wrongType(key, "boolean", v);
    return v.get<bool>();
}

std::string getString(const json& obj, const char* key, const std::string& fallback) {
    requireObject(obj);
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : asString(key, *it);
}

int32_t getInt(const json& obj, const char* key, int32_t fallback) {
    requireObject(obj);
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : asInt(key, *it);
}

}  // namespace jsonfields
