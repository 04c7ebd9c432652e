#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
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

    // Reads every key, "broadno" first; a missing key or a value of another
    // JSON type throws GatewayInfoError naming the key (never the value).
    static GatewayInfo fromJson(const nlohmann::json& data);
};

class GatewayInfoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads of the members of a JSON object for the gateway link. Each
// refusal throws GatewayInfoError naming the key (never the value).
namespace gwjson {
// Required members. Numbers accept any JSON number within 32 bits
// (fractions are cut).
std::string getString(const nlohmann::json& obj, const char* key);
int32_t getInt(const nlohmann::json& obj, const char* key);
// Optional members: the fallback when absent; another JSON type throws.
std::string getString(const nlohmann::json& obj, const char* key, const std::string& fallback);
int32_t getInt(const nlohmann::json& obj, const char* key, int32_t fallback);
}  // namespace gwjson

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
