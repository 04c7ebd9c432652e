/*
 * Turns the login JSON into a GatewayInfo and builds the two record bodies that open a gateway
 * session. GatewaySocketHandler parses the data once per login order, then makes both bodies again
 * from the stored copy after each successful connect. The auth body needs only the guid. The login
 * body wraps the text chosen by makeLoginText, whose length decides the body's size.
 */
#include "server/GatewayInfo.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/JsonFields.h"
#include "core/WireBytes.h"
#include "server/TarvineTvP2AES.h"

using nlohmann::json;

GatewayInfo GatewayInfo::fromJson(const json& data, std::vector<std::string>& ignored) {
    using namespace jsonfields;
    requireObject(data);
    GatewayInfo info;
    info.broadNo = getInt(data, "broadno");
    info.bjId = getString(data, "BJID");
    info.joinLog = getString(data, "JOINLOG");
    info.addInfo = getString(data, "addinfo");
    info.category = getString(data, "category");
    info.centerIp = getKeptString(data, "center_ip", ignored);
    info.centerPort = getKeptInt(data, "center_port", ignored);
    info.cliType = getKeptInt(data, "cli_type", ignored);
    info.cookie = getString(data, "cookie");
    info.fanTicket = getString(data, "fanticket");
    info.gateIp = getString(data, "gate_ip");
    info.gatePort = getPort(data, "gate_port");
    info.guid = getString(data, "guid");
    info.passwd = getKeptString(data, "passwd", std::string(), ignored);
    info.updateInfo = getKeptInt(data, "update_info", ignored);
    return info;
}

namespace GatewayLogin {

namespace {
constexpr char kKeySep = 0x11;
constexpr char kValueEnd = 0x12;

// Cookie "a" and bj "b" become cookie 0x11 a 0x12 bj 0x11 b 0x12; addInfo and joinLog follow as
// they are.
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
    // The limit is 4096 - 41 - 1 = 4054 bytes.
    if (text.size() > kMaxLoginText) return std::nullopt;
    // The zero fill supplies the guid's padding: its bytes end at offset 34 at the latest, so 35
    // and 36 stay 0 before the length word at 37.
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
