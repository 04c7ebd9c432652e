#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

// Service codes of the player protocol. One number space for both
// directions: a code names a request from the player or a reply/notice to it.
enum HLS_AGENT_SVC_DEF : int32_t {
    HLS_AGENT_SVC_INIT_BROAD = 4,
    HLS_AGENT_SVC_START = 5,
    HLS_AGENT_SVC_CLOSE_CH = 6,
    HLS_AGENT_SVC_GET_USER_COUNT = 8,
    HLS_AGENT_SVC_ITEM_USING = 10,
    HLS_AGENT_SVC_BROAD_INFO_AD = 13,
    HLS_AGENT_SVC_BCONT_STATE = 14,
    HLS_AGENT_SVC_GET_USER_COUNT_EX = 17,
    HLS_AGENT_SVC_QUALITY = 18,
    HLS_AGENT_SVC_GET_ITEM_SELL = 19,
    HLS_AGENT_SVC_SET_CH_INFO_EX = 20,
    HLS_AGENT_SVC_GET_CON_IP = 23,
    HLS_AGENT_SVC_SERVER_ERROR = 27,
    HLS_AGENT_SVC_USER_INFO = 30,
    HLS_AGENT_SVC_PARENT_LOG = 32,
    HLS_AGENT_SVC_UAC_TIME = 34,
    HLS_AGENT_GW_SVC_MODE_CHANGE = 35,
    HLS_AGENT_GW_SVC_QUERY_POST_ADV = 36,
    HLS_AGENT_GW_SVC_GET_SOLESVR = 37,
    HLS_AGENT_GW_SVC_REG_OPENING_BROAD_NOTI = 38,
    HLS_AGENT_GW_SVC_CERT_TICKETX = 39,
    HLS_AGENT_GW_SVC_INIT = 40,
    HLS_AGENT_GW_SVC_LOGIN = 41,
    HLS_AGENT_GW_SVC_NOTIFY = 43,
    HLS_AGENT_SVC_WAIT_BJ_SESS = 44,
    HLS_AGENT_SVC_USER_INFO_ACK = 45,
    HLS_AGENT_SVC_AD_IN_BROAD = 48,
    HLS_AGENT_SVC_CHECK_CHANGE_QUALITY = 49,
    HLS_AGENT_SVC_PUSH_FRAME_STATUS = 50,
    HLS_AGENT_SVC_BUFFER_LEFT = 52,
    HLS_AGENT_SVC_CENTER_FIRST = 102,
    HLS_AGENT_SVC_SVR_UTC = 500,
};

// Standard Base64 alphabet (RFC 4648), used by the gateway link for the
// ticket's appended bytes.
extern const char* const base64Chars;

// Error texts of outbound error replies: 0 none, 1 generic, 2 already watching.
extern const char* const g_szHlsCoreErrStr[3];
inline constexpr int32_t kErrAlreadyWatching = -39998;
// A message refused before it was read (nested past the bound); carries the
// generic text.
inline constexpr int32_t kErrTooDeep = -1;

namespace hls {

// Reads an inbound "SVC" value as a signed 32-bit code: integers unchanged,
// fractions truncated towards zero, booleans as 1/0. Strings, null, arrays,
// objects and numbers outside the 32-bit range give nothing.
std::optional<int32_t> svcCodeOf(const nlohmann::json& svc);

// Compact dump that never throws on invalid UTF-8 (bad bytes are replaced).
std::string dumpCompact(const nlohmann::json& j);

// {"SVC":svc,"RESULT":result,"DATA":data} as compact text.
std::string makeReply(int32_t svc, int32_t result, const nlohmann::json& data);
// The same with DATA's keys in the order they were inserted.
std::string makeOrderedReply(int32_t svc, int32_t result, nlohmann::ordered_json data);

// The error reply of a code: "ERRCODE" and "ERRMSG" inside "DATA".
std::string makeErrorReply(int32_t svc, int32_t errCode);

}  // namespace hls
