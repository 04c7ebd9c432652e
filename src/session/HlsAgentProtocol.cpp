#include "session/HlsAgentProtocol.h"

#include <cmath>
#include <limits>

const std::unordered_map<HLS_AGENT_SVC_DEF, std::vector<std::string>> svcRequiredFields = {
    {HLS_AGENT_GW_SVC_INIT,
     {"BJID", "JOINLOG", "addinfo", "broadno", "category", "cli_type", "cookie", "fanticket", "gate_ip", "gate_port",
      "guid"}},
    {HLS_AGENT_SVC_INIT_BROAD, {"APPDATA", "CIP", "CPORT", "PARENTBNO", "SSBUF", "QUALITY", "TICKET", "TICKETLEN"}},
    {HLS_AGENT_SVC_START, {}},
    {HLS_AGENT_SVC_QUALITY, {"BNO", "QUALITY"}},
    {HLS_AGENT_SVC_CHECK_CHANGE_QUALITY, {"BNO", "QUALITY"}},
    {HLS_AGENT_SVC_USER_INFO, {"UID"}},
    {HLS_AGENT_GW_SVC_MODE_CHANGE, {}},
    {HLS_AGENT_GW_SVC_CERT_TICKETX, {}},
    {HLS_AGENT_SVC_BUFFER_LEFT, {"BUFFER_LEFT"}},
    {static_cast<HLS_AGENT_SVC_DEF>(51), {}},
    {HLS_AGENT_GW_SVC_REG_OPENING_BROAD_NOTI, {"CenterIp", "CenterPort", "DevType"}},
    {HLS_AGENT_SVC_SVR_UTC, {}},
    {static_cast<HLS_AGENT_SVC_DEF>(1), {}},
};

const char* const base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char* const g_szHlsCoreErrStr[3] = {"", "System Error.", "이미 시청중인 방송입니다."};

namespace hls {

std::optional<int32_t> svcCodeOf(const nlohmann::json& svc) {
    constexpr auto lo = std::numeric_limits<int32_t>::min();
    constexpr auto hi = std::numeric_limits<int32_t>::max();
    switch (svc.type()) {
        case nlohmann::json::value_t::boolean: return svc.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::number_integer: {
            const auto v = svc.get<int64_t>();
            if (v < lo || v > hi) return std::nullopt;
            return static_cast<int32_t>(v);
        }
        case nlohmann::json::value_t::number_unsigned: {
            const auto v = svc.get<uint64_t>();
            if (v > static_cast<uint64_t>(hi)) return std::nullopt;
            return static_cast<int32_t>(v);
        }
        case nlohmann::json::value_t::number_float: {
            const double t = std::trunc(svc.get<double>());
            // A cast of an out-of-range double is undefined: refuse it.
            if (!std::isfinite(t) || t < static_cast<double>(lo) || t > static_cast<double>(hi)) return std::nullopt;
            return static_cast<int32_t>(t);
        }
        default: return std::nullopt;
    }
}

std::string dumpCompact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string makeReply(int32_t svc, int32_t result, const nlohmann::json& data) {
    nlohmann::ordered_json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = result;
    reply["DATA"] = data;
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string makeOrderedReply(int32_t svc, int32_t result, nlohmann::ordered_json data) {
    nlohmann::ordered_json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = result;
    reply["DATA"] = std::move(data);
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string makeErrorReply(int32_t svc, int32_t errCode) {
    nlohmann::ordered_json data;
    data["ERRCODE"] = errCode;
    data["ERRMSG"] = g_szHlsCoreErrStr[errCode == kErrAlreadyWatching ? 2 : 1];
    nlohmann::ordered_json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = errCode;
    reply["DATA"] = std::move(data);
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hls
