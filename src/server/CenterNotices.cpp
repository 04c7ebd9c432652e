// The center's notices about the channel: most of them go on to the player,
// a few change the session's state. The dispatcher has checked each body
// against its record's minimum; every count or offset inside a body is
// checked here before it is used.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "server/CenterSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"

namespace {

using nlohmann::ordered_json;

// Encoder sizes (terminating NUL included) of the texts passed on encoded.
constexpr size_t kCloseMsgSize = 961;
constexpr size_t kTitleSize = 961;
constexpr size_t kMemoSize = 361;
constexpr size_t kNoticeSize = 1021;
constexpr size_t kAppDataSize = 961;
constexpr size_t kAdDataSize = 4096;
// Service 77/85 data lengths taken at all.
constexpr int32_t kMaxAdDataLen = 4094;

constexpr size_t kBContTextArea = 84;
constexpr uint16_t kNetControlUpload = 4;
constexpr uint16_t kUploadAllowedFlag = 0x400;

// The text at offset up to its first NUL or the end of the body.
std::string_view textAt(const uint8_t* body, size_t len, size_t offset) {
    return CCPPacketUtils::textUntilNul(body + offset, len - offset);
}

// The text percent-encoded into at most size bytes (NUL included).
std::string urlEncoded(std::string_view text, size_t size) {
    std::string source(text);
    std::vector<char> out(size);
    urlEncode(source.data(), out.data(), out.size());
    return std::string(out.data());
}

// A reply whose DATA is one signed number.
std::string oneNumberReply(int32_t svc, const char* key, int32_t value) {
    ordered_json data;
    data[key] = value;
    return hls::makeOrderedReply(svc, 0, std::move(data));
}

}  // namespace

void CenterSocketHandler::handleSetChInfo(const uint8_t*, size_t) {
    // Nothing in this record is used; the length check was all.
}

void CenterSocketHandler::handleGetUserCount(const uint8_t* body, size_t) {
    ordered_json data;
    data["JOINCHUSER"] = wire::readU32(body + 4);
    data["JOINCHHIT"] = wire::readU32(body + 8);
    data["MBHIT"] = wire::readU32(body + 28);
    data["TOTCHUSER"] = wire::readU32(body + 12);
    data["TOTCHHIT"] = wire::readU32(body + 16);
    data["TOTCLONE"] = wire::readU32(body + 20);
    data["MBUSER"] = wire::readU32(body + 24);
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_GET_USER_COUNT, 0, std::move(data)));
}

void CenterSocketHandler::handleCloseCh(const uint8_t* body, size_t len) {
    ordered_json data;
    data["TYPE"] = wire::readI32(body + 4);
    data["MSGLEN"] = wire::readI32(body + 8);
    // The message ends at its NUL (or the body's end), whatever MSGLEN says.
    data["MSG"] = urlEncoded(textAt(body, len, 12), kCloseMsgSize);
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_CLOSE_CH, 0, std::move(data)));

    // The player learns of the close before the session goes.
    const int32_t sessionKey = broadInfo_ ? broadInfo_->broadNoUuid.load() : 0;
    routeToManager(Message(MsgTarget::SessionManager, MsgAction::RemoveBroad, sessionKey, -1));
}

void CenterSocketHandler::handleItemUsing(const uint8_t* body, size_t len) {
    ordered_json data;
    data["CODE"] = wire::readI32(body);
    data["LEN"] = wire::readU32(body + 4);
    // Passed on unencoded; bytes that are not UTF-8 are replaced when the
    // reply is written.
    data["APPDATA"] = std::string(textAt(body, len, 8));
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_ITEM_USING, 0, std::move(data)));
}

void CenterSocketHandler::handleBroadInfoAd(const uint8_t* body, size_t) {
    sendToPlayer(oneNumberReply(HLS_AGENT_SVC_BROAD_INFO_AD, "CPNO", wire::readI32(body)));
}

void CenterSocketHandler::handleNetControlNotify(const uint8_t* body, size_t) {
    if (wire::readU16(body) != kNetControlUpload) return;
    const uint16_t flags = wire::readU16(body + 2);
    centerInfo_.netControlFlags = flags;
    // Once the center forbids uploading, later notices do not allow it again.
    if ((flags & kUploadAllowedFlag) == 0) uploadDisabled = true;
}

void CenterSocketHandler::handleBContState(const uint8_t* body, size_t len) {
    struct Text {
        const char* key;
        size_t offsetAt;
        size_t encodedSize;
    };
    static constexpr Text kTexts[] = {{"TITLE", 68, kTitleSize},
                                      {"MEMO", 72, kMemoSize},
                                      {"NOTICE", 76, kNoticeSize},
                                      {"APPDATA", 80, kAppDataSize}};
    // Every text must start inside the text area. One that does not is
    // left out with a line of its own: the state change and the rest of the
    // notice still count.
    const size_t areaLen = len - kBContTextArea;
    auto textOffset = [&](const Text& t) -> std::optional<size_t> {
        const int32_t offset = wire::readI32(body + t.offsetAt);
        if (offset == -1) return std::nullopt;
        if (offset < 0 || static_cast<size_t>(offset) >= areaLen) {
            LOG_BN_ERROR(broadNo(), "센터 패킷 텍스트 위치 오류: svc={}, 필드={}, 위치={}, 본문={}", CCP_SVC_BCONT_STATE,
                         t.key, offset, len);
            return std::nullopt;
        }
        return kBContTextArea + static_cast<size_t>(offset);
    };

    ordered_json data;
    const int32_t state = wire::readI32(body);
    data["STATE"] = state;
    data["BNO"] = wire::readU32(body + 4);
    data["PARENTBNO"] = wire::readU32(body + 8);
    data["STREAMIP"] = convertIpToString(wire::readU32(body + 12));
    data["STREAMPORT"] = wire::readPortBE(body + 16);
    data["CHATIP"] = convertIpToString(wire::readU32(body + 20));
    data["CHATPORT"] = wire::readPortBE(body + 24);
    data["CHATNO"] = wire::readI32(body + 28);
    data["OPT"] = wire::readU32(body + 32);
    static constexpr const char* kShorts[] = {"RATE", "REALRATE", "WIDTH", "HEIGHT", "MAXUSER", "MINAGE"};
    for (size_t i = 0; i < std::size(kShorts); ++i) data[kShorts[i]] = wire::readI16(body + 36 + 2 * i);
    static constexpr const char* kInts[] = {"CATE", "SKINCODE", "BTYPE", "EXPIRED", "DELAY"};
    for (size_t i = 0; i < std::size(kInts); ++i) data[kInts[i]] = wire::readI32(body + 48 + 4 * i);
    for (const Text& t : kTexts)
        if (const auto at = textOffset(t)) data[t.key] = urlEncoded(textAt(body, len, *at), t.encodedSize);
    const std::string reply = hls::makeOrderedReply(HLS_AGENT_SVC_BCONT_STATE, 0, std::move(data));
    LOG_BN_INFO(broadNo(), "무중단패킷 플레이어 전달 {}", reply);
    sendToPlayer(reply);

    if (!broadInfo_) return;
    if (state == 0) {
        broadInfo_->isNonStop.exchange(true);
        // The non-stop stream replaces every P2P intake.
        routeToManager(Message(MsgTarget::BroadManager, MsgAction::RemoveAllP2P, -1, -1));
    } else {
        broadInfo_->isNonStop.exchange(false);
    }
}

void CenterSocketHandler::handleGetUserCountEx(const uint8_t* body, size_t) {
    static constexpr const char* kKeys[] = {"PARENTBNO", "BNO",      "TOTCLONE", "JOINCHPC", "JOINCHMB",
                                            "MAINCHPC",  "MAINCHMB", "SUBCHPC",  "SUBCHMB"};
    ordered_json data;
    for (size_t i = 0; i < std::size(kKeys); ++i) data[kKeys[i]] = wire::readU32(body + 4 * i);
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_GET_USER_COUNT_EX, 0, std::move(data)));
}

void CenterSocketHandler::handleGetBjAdCon(const uint8_t* body, size_t len) {
    sendItemSell(CCP_SVC_GETBJADCON, "CCP_SVC_GETBJADCON", body, len);
}

void CenterSocketHandler::handleGetItemSell(const uint8_t* body, size_t len) {
    sendItemSell(CCP_SVC_GETITEM_SELL, "CCP_SVC_GETITEM_SELL", body, len);
}

void CenterSocketHandler::sendItemSell(uint16_t svc, const char* name, const uint8_t* body, size_t len) {
    const int32_t n = wire::readI32(body + 4);
    std::string encoded;
    if (n >= 1 && n <= kMaxAdDataLen) {
        if (static_cast<size_t>(n) > len - 8) {
            LOG_BN_ERROR(broadNo(), "센터 패킷 텍스트 길이 오류: svc={}, 길이={}, 본문={}", svc, n, len);
            return;
        }
        LOG_BN_INFO(broadNo(), "{} 수신 - len: {}", name, n);
        // The copy ends at the first NUL inside the data, as the text would.
        encoded = urlEncoded(CCPPacketUtils::textUntilNul(body + 8, static_cast<size_t>(n)), kAdDataSize);
    } else {
        LOG_BN_INFO(broadNo(), "{} 수신 - len: {} (빈 데이터 또는 너무 큼)", name, n);
    }
    ordered_json data;
    data["BNO"] = broadNo();
    data["LEN"] = n;
    data["DATA"] = std::move(encoded);
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_GET_ITEM_SELL, 0, std::move(data)));
}

void CenterSocketHandler::handleWaitBjSess(const uint8_t* body, size_t) {
    sendToPlayer(oneNumberReply(HLS_AGENT_SVC_WAIT_BJ_SESS, "SESS", wire::readI32(body)));
}

void CenterSocketHandler::handleServerTime(const uint8_t* body, size_t) {
    centerInfo_.serverTimeMs = centerInfo_.oneWayDelayMs + wire::readI64(body);
    centerInfo_.serverTimeLocalMs = timing_.nowMs();
}

void CenterSocketHandler::handleAdInBroad(const uint8_t* body, size_t len) {
    const auto text = CCPPacketUtils::readLengthPrefixed(body, len);
    if (!text) {
        LOG_BN_ERROR(broadNo(), "센터 패킷 텍스트 길이 오류: svc={}, 길이={}, 본문={}", CCP_SVC_AD_IN_BROAD,
                     wire::readI32(body), len);
        return;
    }
    // Keys in alphabetical order (DATA, RESULT, SVC); the text goes as it
    // came, bytes that are not UTF-8 replaced.
    const nlohmann::json reply{{"DATA", std::string(*text)}, {"RESULT", 0}, {"SVC", HLS_AGENT_SVC_AD_IN_BROAD}};
    sendToPlayer(hls::dumpCompact(reply));
}
