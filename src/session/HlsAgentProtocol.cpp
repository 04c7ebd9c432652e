#include "session/HlsAgentProtocol.h"

#include <cmath>
#include <limits>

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
