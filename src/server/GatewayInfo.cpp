#include "server/GatewayInfo.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/WireBytes.h"
#include "server/TarvineTvP2AES.h"

using nlohmann::json;

namespace gwjson {

namespace {
const json& member(const json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) throw GatewayInfoError(std::string("필수 키 누락: ") + key);
    return *it;
}

std::string stringValue(const json& v, const char* key) {
    if (!v.is_string()) throw GatewayInfoError(std::string("문자열이 아닌 값: ") + key);
    return v.get<std::string>();
}

int32_t intValue(const json& v, const char* key) {
    if (!v.is_number()) throw GatewayInfoError(std::string("숫자가 아닌 값: ") + key);
    if (v.is_number_float()) {
        // Converting a double outside the range is undefined: refuse it.
        const double d = v.get<double>();
        if (!(d > -2147483649.0 && d < 2147483648.0)) throw GatewayInfoError(std::string("숫자 범위 초과: ") + key);
    }
    return v.get<int32_t>();
}

// An optional member read by `read`, or the fallback when absent.
template <typename T, typename Read>
T optionalMember(const json& obj, const char* key, T fallback, Read read) {
    const auto it = obj.find(key);
    return it == obj.end() ? fallback : read(*it, key);
}
}  // namespace

std::string getString(const json& obj, const char* key) { return stringValue(member(obj, key), key); }
int32_t getInt(const json& obj, const char* key) { return intValue(member(obj, key), key); }
std::string getString(const json& obj, const char* key, const std::string& fallback) {
    return optionalMember(obj, key, fallback, stringValue);
}

int32_t getInt(const json& obj, const char* key, int32_t fallback) {
    return optionalMember(obj, key, fallback, intValue);
}

}  // namespace gwjson

GatewayInfo GatewayInfo::fromJson(const json& data) {
    if (!data.is_object()) throw GatewayInfoError("로그인 데이터가 JSON 객체가 아님");
    GatewayInfo info;
    using namespace gwjson;
    info.broadNo = getInt(data, "broadno");
    info.bjId = getString(data, "BJID");
    info.joinLog = getString(data, "JOINLOG");
    info.addInfo = getString(data, "addinfo");
    info.category = getString(data, "category");
    info.centerIp = getString(data, "center_ip");
    info.centerPort = getInt(data, "center_port");
    info.cliType = getInt(data, "cli_type");
    info.cookie = getString(data, "cookie");
    info.fanTicket = getString(data, "fanticket");
    info.gateIp = getString(data, "gate_ip");
    info.gatePort = getInt(data, "gate_port");
    info.guid = getString(data, "guid");
    info.passwd = getString(data, "passwd", std::string());
    info.updateInfo = getInt(data, "update_info");
    return info;
}

namespace GatewayLogin {

namespace {
constexpr char kKeySep = 0x11;
constexpr char kValueEnd = 0x12;

void appendPair(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += kKeySep;
    out += value;
    out += kValueEnd;
}
}  // namespace

std::string makeLoginText(const GatewayInfo& info) {
    if (!info.cookie.empty()) {
        std::string text;
        appendPair(text, "cookie", info.cookie);
        appendPair(text, "bj", info.bjId);
        text += info.addInfo;
        text += info.joinLog;
        return text;
    }
    if (!info.addInfo.empty()) return info.addInfo;
    return std::string(1, '\0');
}

std::optional<std::vector<uint8_t>> makeLoginBody(const GatewayInfo& info) {
    const std::string text = makeLoginText(info);
    if (text.size() > kMaxLoginText) return std::nullopt;
    std::vector<uint8_t> body(kLoginFixed + text.size(), 0);
    wire::writeU32(body.data(), kLoginMagic);
    // 33 bytes for the guid: at most 31 of them, then NUL.
    std::memcpy(body.data() + 4, info.guid.data(), std::min<std::size_t>(info.guid.size(), 31));
    wire::writeI32(body.data() + 37, static_cast<int32_t>(text.size()));
    std::memcpy(body.data() + kLoginFixed, text.data(), text.size());
    return body;
}

std::optional<std::vector<uint8_t>> makeAuthBody(const std::string& guid, int& hashResult) {
    return makeP2AuthBody(1, 45, guid, hashResult);
}

}  // namespace GatewayLogin
