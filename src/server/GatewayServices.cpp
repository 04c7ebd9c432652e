// The gateway's services (replies and notices) and the player's gateway
// requests of GatewaySocketHandler.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "server/GatewaySocketHandler.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A text field: up to its first NUL, never past width bytes.
std::string fieldText(const uint8_t* p, size_t width) {
    // Handlers pass len minus their fixed part as the width, which can be 0; memchr then finds
    // nothing and the text is empty.
    const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, width));
    return std::string(reinterpret_cast<const char*>(p), end ? static_cast<size_t>(end - p) : width);
}

// Like atoi, without its undefined overflow: clamped to 32 bits.
int32_t atoiClamped(const std::string& text) {
    // strtoll saturates at the 64-bit limits by itself, and the clamp then narrows the value:
    // "99999999999" gives 2147483647. Text that does not start with a number gives 0.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

std::string base64(const uint8_t* p, size_t n) {
    std::string out;
    // Four characters for each group of three bytes begun: 20 bytes make 7 groups, so 28
    // characters.
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t a = p[i];
        // Bytes past the end count as 0 here and show up as '=' below. With n = 20 the last group
        // starts at 18 and holds two bytes, so the output ends in one '='.
        const uint32_t b = i + 1 < n ? p[i + 1] : 0;
        const uint32_t c = i + 2 < n ? p[i + 2] : 0;
        const uint32_t triple = a << 16 | b << 8 | c;
        out += base64Chars[triple >> 18 & 63];
        out += base64Chars[triple >> 12 & 63];
        out += i + 1 < n ? base64Chars[triple >> 6 & 63] : '=';
        out += i + 2 < n ? base64Chars[triple & 63] : '=';
    }
    return out;
}

// Player replies: insertion order, or keys sorted where the reply fixes it.
std::string orderedReply(int32_t svc, int32_t result, ordered_json data) {
    return hls::makeOrderedReply(svc, result, std::move(data));
}

std::string sortedReply(int32_t svc, int32_t result, json data) {
    // A plain json object sorts its keys, so the reply reads DATA, RESULT, SVC whatever the order
    // written here, and the keys inside data are sorted too.
    return hls::dumpCompact(json{{"SVC", svc}, {"RESULT", result}, {"DATA", std::move(data)}});
}

constexpr const char* kGoodbye = "참여해 주셔서 감사합니다!\n다음 방송시간에 또 만나요.";
// The bj id fields written below are 26 bytes wide; 25 leaves room for the closing NUL.
constexpr size_t kBjIdMax = 25;

}  // namespace

// Must pass before a handler reads at fixed offsets, since the wire reads get a bare pointer and
// no length. On false the handler returns: the packet is dropped and the connection stays.
bool GatewaySocketHandler::checkSize(size_t len, size_t min) const {
    if (len >= min) return true;
    LOG_BN_ERROR(broadNo(), "패킷 크기 부족: {} < {}", len, min);
    return false;
}

void GatewaySocketHandler::sendToPlayer(std::string text) {
    routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb, broadNo(), 0,
                           std::make_shared<std::string>(std::move(text))));
}

// The header is a local of the callback in handleReceiveData, so a handler copies whatever it
// wants to keep. A service without a case, GW_SVC_AUTH and GW_SVC_KEEPALIVE among them, is only
// logged.
void GatewaySocketHandler::handleGatewayService(const PKT_HDR* header, const uint8_t* body, size_t len) {
    switch (header->svc) {
        case GW_SVC_LOGIN: handleLoginAndSendCertTicket(header, body, len); break;
        case GW_SVC_NOTIFY: handleNotify(header, body, len); break;
        case GW_SVC_UINF_TICKET: handleUinfTicket(header, body, len); break;
        case GW_SVC_GET_SOLESVR: handleGetSolesvr(header, body, len); break;
        case GW_SVC_MODE_CHANGE: handleModeChange(header, body, len); break;
        case GW_SVC_QUERY_POST_ADV: handleQueryPostAdv(header, body, len); break;
        case GW_SVC_CERT_TICKETX: handleCertTicket(header, body, len); break;
        case GW_SVC_REG_OPENING_BROAD_NOTI:
        case GW_SVC_OPENING_BROAD_NOTI: handleNotiOpeningBroad(header, body, len); break;
        case GW_SVC_SVR_UTC: handleSvrUtc(header, body, len); break;
        default: LOG_BN_ERROR(broadNo(), "처리되지 않은 패킷 서비스 코드 {}", header->svc); break;
    }
}

namespace {
// The login texts reach the player as plain ASCII only.
std::string asciiOrPlaceholder(std::string text, int32_t bno) {
    // The cast matters where char is signed: byte 0xEA would be negative there and pass as below
    // 0x80.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
    if (ascii) return text;
    LOG_BN_WARN(bno, "유효하지 않은 UTF-8 문자열 감지: 안전한 값으로 대체");
    return "(인코딩 오류)";
}
}  // namespace

void GatewaySocketHandler::handleLoginAndSendCertTicket(const PKT_HDR* header, const uint8_t* body, size_t len) {
    // The fixed fields end at 46, so cSkinFile has at least 65 bytes. A shorter reply returns
    // before the timer is cancelled: the login still counts as unanswered, and onLoginTimeout will
    // drop the connection.
    if (!checkSize(len, 111)) return;
    // The login is answered: the player has its reply, and a run of losses
    // is over.
    loginTimer_.cancel();
    // A single failure before this login is not worth a line; the recovery is logged from two on.
    if (const uint64_t failures = reconnects_.onSuccess(); failures > 1)
        LOG_BN_INFO(broadNo(), "Gateway 로그인 복구 - 연속 실패 {}회 후", failures);
    ordered_json data;
    data["cUserId"] = asciiOrPlaceholder(fieldText(body, 26), broadNo());
    data["iKeepAliveTime"] = wire::readI32(body + 26);
    data["iMode"] = wire::readI32(body + 30);
    data["iExpireTime"] = wire::readI32(body + 34);
    data["iIpAddr"] = wire::readI32(body + 38);
    data["iFreeEventType"] = wire::readI32(body + 42);
    data["cSkinFile"] = asciiOrPlaceholder(fieldText(body + 46, len - 46), broadNo());
    sendToPlayer(orderedReply(HLS_AGENT_GW_SVC_LOGIN, header->result, std::move(data)));

    // The second step of the login: the ticket request uses the stored login data, and its answer
    // arrives in handleCertTicket. The category is kept as text and becomes a number only here.
    writeCertTicketRequest(1, gatewayInfo_.bjId, atoiClamped(gatewayInfo_.category), gatewayInfo_.fanTicket);
}

void GatewaySocketHandler::handleNotify(const PKT_HDR* header, const uint8_t* body, size_t len) {
    if (!checkSize(len, 12)) return;
    ordered_json data;
    // The order of these lines is the order of the keys in the reply, not that of the wire: iErr
    // comes first in the body, iAction second.
    data["iAction"] = wire::readI32(body + 4);
    data["iErr"] = wire::readI32(body);
    data["nLenApp"] = wire::readI32(body + 8);
    data["pAppData"] = fieldText(body + 12, len - 12);
    sendToPlayer(orderedReply(HLS_AGENT_GW_SVC_NOTIFY, header->result, std::move(data)));
}

void GatewaySocketHandler::handleUinfTicket(const PKT_HDR*, const uint8_t* body, size_t len) {
    if (!checkSize(len, 8)) return;
    // Nothing goes to the player. The ticket stays in gatewayInfo_, which stop() clears.
    gatewayInfo_.uinfTicket = fieldText(body + 8, len - 8);
}

void GatewaySocketHandler::handleGetSolesvr(const PKT_HDR* header, const uint8_t* body, size_t len) {
    // A 4-byte type and a 24-byte address field make up the 28.
    if (!checkSize(len, 28)) return;
    ordered_json data;
    data["iType"] = wire::readI32(body);
    data["cAddr"] = fieldText(body + 4, 24);
    sendToPlayer(orderedReply(HLS_AGENT_GW_SVC_GET_SOLESVR, header->result, std::move(data)));
}

void GatewaySocketHandler::handleModeChange(const PKT_HDR*, const uint8_t* body, size_t len) {
    if (!checkSize(len, 16)) return;
    json data;
    data["iMode"] = wire::readI32(body);
    data["iExpireTime"] = wire::readI32(body + 4);
    data["iIpAddr"] = wire::readI32(body + 8);
    data["iFreeEventType"] = wire::readI32(body + 12);
    // Unlike most replies here, this one has sorted keys and a RESULT of 0 in place of the
    // header's.
    sendToPlayer(sortedReply(HLS_AGENT_GW_SVC_MODE_CHANGE, 0, std::move(data)));
}

void GatewaySocketHandler::handleQueryPostAdv(const PKT_HDR* header, const uint8_t* body, size_t len) {
    if (!checkSize(len, 4)) return;
    ordered_json data;
    data["iViewAdv"] = wire::readI32(body);
    sendToPlayer(orderedReply(HLS_AGENT_GW_SVC_QUERY_POST_ADV, header->result, std::move(data)));
}

void GatewaySocketHandler::handleCertTicket(const PKT_HDR* header, const uint8_t* body, size_t len) {
    if (!checkSize(len, 16)) return;
    const uint32_t uiBroadId = wire::readU32(body);
    // Seen as signed, both 0 and numbers from 0x80000000 up are refused.
    if (static_cast<int32_t>(uiBroadId) < 1) {
        LOG_BN_ERROR(broadNo(), "잘못된 ticketBroadNo: {}", static_cast<int32_t>(uiBroadId));
        return;
    }
    // The variable part: the ticket, 20 bytes of append data, the address
    // and the port word; it must lie inside the body.
    const int32_t n = wire::readI32(body + 12);
    // 28 is 20 append bytes plus 4 for the address and 4 for the port. The first test also stops
    // negative lengths before the cast would make them huge, and len - 16 cannot wrap after
    // checkSize. With n = 128 the body needs 144 bytes: the ticket takes 16 to 115, the append
    // data starts at 116, the address at 136 and the port word at 140.
    if (n < 28 || static_cast<size_t>(n) > len - 16) {
        LOG_BN_ERROR(broadNo(), "잘못된 티켓 길이: {} (본문 {}바이트)", n, len);
        return;
    }
    const size_t ticketLen = static_cast<size_t>(n) - 28;
    const uint8_t* ticket = body + 16;
    const uint8_t* append = ticket + ticketLen;
    const uint32_t uiIpAddr = wire::readU32(append + 20);
    const uint8_t* portWord = append + 24;

    // Tickets also come after a reconnect or at the player's request; the flag keeps those from
    // ordering the speed check and UPnP connections again. Both messages share one json object, so
    // a change made by one receiver would show in the other.
    if (!serverInfoSent_) {
        auto server = std::make_shared<json>(
            json{{"serverIp", convertIpToString(uiIpAddr)}, {"serverPort", wire::readPortBE(portWord)}});
        routeToManager(
            Message(MsgTarget::SpeedChkSocketHandler, MsgAction::ConnectSpeedChkServer, broadNo(), 0, server));
        routeToManager(Message(MsgTarget::UPnPSocketHandler, MsgAction::ConnectUPnPServer, broadNo(), 0, server));
        serverInfoSent_ = true;
    }

    ordered_json data;
    data["iKeyIndex"] = wire::readI32(body + 8);
    // The length on the wire, which can exceed that of pcTicket, as that text stops at the first
    // NUL.
    data["iTicketLen"] = static_cast<uint32_t>(ticketLen);
    data["iTicketType"] = wire::readI32(body + 4);
    data["pcTicket"] = fieldText(ticket, ticketLen);
    data["uiBroadId"] = uiBroadId;
    data["uiIpAddr"] = uiIpAddr;
    // Here the whole 4-byte word is passed on as a little-endian number, not as the port given in
    // serverPort: the bytes 1F 90 00 00 become 36895.
    data["iPort"] = wire::readI32(portWord);
    // The append data is binary and could not stand in a JSON string as it is; its 20 bytes become
    // 28 characters.
    data["pcAppendDat"] = base64(append, 20);
    sendToPlayer(orderedReply(HLS_AGENT_GW_SVC_CERT_TICKETX, header->result, std::move(data)));
}

void GatewaySocketHandler::handleNotiOpeningBroad(const PKT_HDR*, const uint8_t* body, size_t len) {
    // The last field read, the delay at 46, ends at 50, within the 54 bytes required.
    if (!checkSize(len, 54)) return;
    const uint32_t noticeBroadNo = wire::readU32(body);
    // Broadcast number 0 announces the end of the broadcast, any other number a broadcast to move
    // to. The goodbye is routed before RemoveBroad, so it is on its way before the session is
    // taken down.
    if (noticeBroadNo == 0) {
        LOG_BN_INFO(broadNo(), "방송 종료 알림 수신 (BroadNo: 0). 종료 절차 진행.");
        sendToPlayer(sortedReply(HLS_AGENT_SVC_CLOSE_CH, 0,
                                 json{{"MSG", kGoodbye}, {"MSGLEN", std::strlen(kGoodbye)}, {"TYPE", 1}}));
        // RemoveBroad is addressed by broadNoUuid, not by the broadcast number used in the other
        // messages.
        const int32_t sessionKey = broadInfo_ ? broadInfo_->broadNoUuid.load() : 0;
        routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, sessionKey, -1));
        return;
    }
    const int32_t delay = wire::readI32(body + 46);
    // The center link gets the new address with the delay to wait before it connects; a delay of
    // zero or less becomes 0.
    auto order = std::make_shared<json>(json{{"bjId", fieldText(body + 4, 26)},
                                             {"broadNo", noticeBroadNo},
                                             {"centerIp", convertIpToString(wire::readU32(body + 38))},
                                             {"centerPort", wire::readPortBE(body + 42)},
                                             {"rejoinDelay", delay < 1 ? 0 : delay},
                                             {"ticket", ""}});
    routeToManager(
        Message(MsgTarget::CenterSocketHandler, MsgAction::DelayedReConnectServer, broadNo(), 0, std::move(order)));
}

// Only the size is checked, so a short answer is logged; the content goes nowhere.
void GatewaySocketHandler::handleSvrUtc(const PKT_HDR*, const uint8_t*, size_t len) { checkSize(len, 4); }

// ---------------------------------------------------------------------------
// Requests

void GatewaySocketHandler::writeCertTicketRequest(int32_t ticketType, const std::string& bjId, int32_t category,
                                                  const std::string& fanTicket) {
    // Layout: broadcast number at 0, ticket type at 4, bj id at 33, the constant at 59, category
    // at 63, ticket length at 67, ticket from 71. The zero fill covers the gaps and ends the bj
    // id; a 10-byte ticket makes an 81-byte body.
    std::vector<uint8_t> body(71 + fanTicket.size(), 0);
    wire::writeI32(body.data(), broadNo());
    wire::writeI32(body.data() + 4, ticketType);
    // A longer id is cut to 25 bytes here, while the opening-notice registration refuses it.
    // Without the bound it would run into the word at 59.
    std::memcpy(body.data() + 33, bjId.data(), std::min(bjId.size(), kBjIdMax));
    wire::writeI32(body.data() + 59, 45);
    wire::writeI32(body.data() + 63, category);
    wire::writeI32(body.data() + 67, static_cast<int32_t>(fanTicket.size()));
    if (!fanTicket.empty()) std::memcpy(body.data() + 71, fanTicket.data(), fanTicket.size());
    writeGateway(GW_SVC_CERT_TICKETX, body);
}

void GatewaySocketHandler::sendAgentGwSvcModeChange(const MessagePayload& payload) {
    const JsonPayload doc(payload, "payload 없음", JsonNull::Allowed);
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    // Kept outside the try so that two failures stay apart: an exception while reading the
    // document, and an empty result, which is logged as the missing iMode.
    std::optional<int32_t> found;
    try {
        found = jsonfields::findInt32(*doc, "iMode");
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "sendAgentGwSvcModeChange JSON 파싱 실패: {}", e.what());
        return;
    }
    if (!found) {
        LOG_BN_ERROR(broadNo(), "필수 필드가 누락되었습니다. : iMode");
        return;
    }
    const int32_t mode = *found;
    std::vector<uint8_t> body(4);
    wire::writeI32(body.data(), mode);
    writeGateway(GW_SVC_MODE_CHANGE, body);
    LOG_BN_INFO(broadNo(), "모드 변경 패킷 전송 완료 - mode: {}", mode);
}

void GatewaySocketHandler::sendAgentGwSvcCertTicketx(const MessagePayload& payload) {
    const JsonPayload doc(payload, "payload 없음", JsonNull::Allowed);
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    // Every field is read before anything is written, so a field that throws means no request is
    // sent at all. Category arrives as text, as in the login data.
    try {
        jsonfields::requireObject(*doc);
        const int32_t ticketType = jsonfields::getInt(*doc, "TicketType");
        const int32_t category = atoiClamped(jsonfields::getString(*doc, "Category"));
        const std::string bjId = jsonfields::getString(*doc, "BjId");
        const std::string fanTicket = jsonfields::getString(*doc, "FanTicket");
        writeCertTicketRequest(ticketType, bjId, category, fanTicket);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "sendAgentGwSvcCertTicketx JSON 파싱 실패: {}", e.what());
    }
}

void GatewaySocketHandler::sendGwSvcRegOpeningBraodNoti(const MessagePayload& payload) {
    const JsonPayload doc(payload, "sendGwSvcRegOpeningBraodNoti: JsonPayload 없음", JsonNull::Allowed);
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    // Layout: bj id at 0 (26 bytes), DevType at 26, Upband at 30, BroadNo at 34, center address at
    // 38, port at 42. The last two bytes stay 0.
    std::vector<uint8_t> body(46, 0);
    try {
        jsonfields::requireObject(*doc);
        const std::string bjId = jsonfields::getString(*doc, "BjId", std::string());
        // The body has a fixed size and the copy below takes the id's full length, so this test is
        // what keeps it inside its field.
        if (bjId.size() > kBjIdMax) {
            LOG_BN_ERROR(broadNo(), "BjId 길이 초과: {}", bjId.size());
            return;
        }
        std::memcpy(body.data(), bjId.data(), bjId.size());
        wire::writeI32(body.data() + 26, jsonfields::getInt(*doc, "DevType", 0));
        wire::writeI32(body.data() + 30, jsonfields::getInt(*doc, "Upband", 0));
        wire::writeI32(body.data() + 34, jsonfields::getInt(*doc, "BroadNo", 0));
        // inet_addr's result is already in network order: its bytes go as
        // they lie in memory.
        const in_addr_t centerIp = ::inet_addr(jsonfields::getString(*doc, "CenterIp", std::string()).c_str());
        std::memcpy(body.data() + 38, &centerIp, 4);
        const auto port = static_cast<uint16_t>(jsonfields::getPort(*doc, "CenterPort", 0));
        // The port goes high byte first, unlike the little-endian integers before it: 8080 is sent
        // as 1F 90.
        body[42] = static_cast<uint8_t>(port >> 8);
        body[43] = static_cast<uint8_t>(port & 0xFF);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "sendGwSvcRegOpeningBraodNoti JSON 파싱 실패: {}", e.what());
        return;
    }
    // Each entry waits the same delay, so the queue stays in due order and its front is the next
    // to go.
    registrations_.push_back({StrandTimer::now() + timings_.registrationDelay, std::move(body)});
    // An armed timer is already waiting for an earlier entry and will reach this one in turn.
    // Otherwise this call sends at once if the delay is zero, or arms the timer.
    if (!registrationTimer_.armed()) sendDueRegistrations();
}

void GatewaySocketHandler::sendDueRegistrations() {
    // One reading serves the whole pass: an entry left after the loop is due later than now, so
    // the wait computed below is above zero.
    const auto now = StrandTimer::now();
    while (!registrations_.empty() && registrations_.front().due <= now) {
        writeGateway(GW_SVC_REG_OPENING_BROAD_NOTI, registrations_.front().body);
        registrations_.pop_front();
    }
    if (registrations_.empty()) return;
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    // Each run arms the timer for the next entry only. With a delay of 100 ms and orders at 0 and
    // 40 ms, the run at 100 sends the first and waits another 40 for the second. The weak pointer
    // keeps a waiting timer from holding the handler alive.
    registrationTimer_.arm(registrations_.front().due - now, [weak] {
        if (auto self = std::static_pointer_cast<GatewaySocketHandler>(weak.lock())) self->sendDueRegistrations();
    });
}

void GatewaySocketHandler::sendAgentSvcSvrUtc(const MessagePayload& payload) {
    const JsonPayload doc(payload, "sendAgentSvcSvrUtc: JsonPayload 없음", JsonNull::Allowed);
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    const std::string text = hls::dumpCompact(*doc);
    // The player's document goes out whole as compact JSON behind a 4-byte length: 7 bytes of text
    // make an 11-byte body whose first word is 7.
    std::vector<uint8_t> body(4 + text.size());
    wire::writeU32(body.data(), static_cast<uint32_t>(text.size()));
    std::memcpy(body.data() + 4, text.data(), text.size());
    writeGateway(GW_SVC_SVR_UTC, body);
}
