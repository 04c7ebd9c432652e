#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The gateway login data of one player session (the player's service-40
// data). Holds passwords, tickets and cookies: never logged.
struct GatewayInfo {
    std::string bjId;        // "BJID"
    std::string joinLog;     // "JOINLOG"
    std::string addInfo;     // "addinfo"
    int32_t broadNo = 0;     // "broadno"
    std::string category;    // "category"
    std::string centerIp;    // "center_ip"
    int32_t centerPort = 0;  // "center_port"
    int32_t cliType = 0;     // "cli_type"
    std::string cookie;      // "cookie"
    std::string fanTicket;   // "fanticket"
    std::string gateIp;      // "gate_ip"
    int32_t gatePort = 0;    // "gate_port"
    std::string guid;        // "guid"
    std::string passwd;      // "passwd" (optional)
    int32_t updateInfo = 0;  // "update_info"
    std::string uinfTicket;  // from the gateway's user-info ticket

    // Reads every key, "broadno" first; a missing key, or a value of another
    // JSON type or out of its range in a field the link uses, throws
    // JsonFieldError naming the key (never the value). The fields only kept
    // (center_ip, center_port, cli_type, passwd, update_info) refuse no
    // value: one that does not fit is left empty or 0 and named in
    // `ignored`.
    static GatewayInfo fromJson(const nlohmann::json& data, std::vector<std::string>& ignored);
};

// Login records of the gateway link.
namespace GatewayLogin {

// 0x0002002D: the first word of the GW_SVC_LOGIN record.
inline constexpr uint32_t kLoginMagic = 0x0002002D;
// The record is put together in a 4,096-byte area: 41 fixed bytes, the text
// and the NUL the formatting leaves behind it.
inline constexpr std::size_t kLoginArea = 4096;
inline constexpr std::size_t kLoginFixed = 41;
inline constexpr std::size_t kMaxLoginText = kLoginArea - kLoginFixed - 1;

// The key/value login text ("cookie", bj, addinfo, join log; addinfo alone;
// or one NUL).
std::string makeLoginText(const GatewayInfo& info);
// The GW_SVC_LOGIN body (41 + text length bytes); nothing when the text is
// longer than the record has room for.
std::optional<std::vector<uint8_t>> makeLoginBody(const GatewayInfo& info);
// The GW_SVC_AUTH body {6, n, P2 hash of the guid record}; nothing when the
// hash routine fails (its code in hashResult).
std::optional<std::vector<uint8_t>> makeAuthBody(const std::string& guid, int& hashResult);

}  // namespace GatewayLogin
