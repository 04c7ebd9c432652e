/*
 * Builds the compact JSON texts of the player protocol and reads its inbound service codes. Each
 * reply is an ordered_json, so SVC, RESULT and DATA leave in that order, and the replace handler
 * keeps one badly encoded string from turning a reply into an exception.
 */
#include "session/HlsAgentProtocol.h"

#include "core/JsonFields.h"

const char* const base64Chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char* const g_szHlsCoreErrStr[3] = {"", "System Error.", "이미 시청중인 방송입니다."};

namespace hls {

std::optional<int32_t> svcCodeOf(const nlohmann::json& svc) {
    if (svc.is_boolean()) return svc.get<bool>() ? 1 : 0;
    return jsonfields::int32Value(svc);
}

std::string dumpCompact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string makeReply(int32_t svc, int32_t result, const nlohmann::json& data) {
    nlohmann::ordered_json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = result;
    // A plain json object keeps its keys sorted, so DATA's members leave alphabetically here.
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
    // -39998 picks text 2; other codes, such as -1, get the generic text, while RESULT and ERRCODE
    // still carry the code.
    data["ERRMSG"] = g_szHlsCoreErrStr[errCode == kErrAlreadyWatching ? 2 : 1];
    nlohmann::ordered_json reply;
    reply["SVC"] = svc;
    reply["RESULT"] = errCode;
    reply["DATA"] = std::move(data);
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hls
