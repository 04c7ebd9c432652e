// The join sequence after the connect: CONNECT, GETCONIP, net control,
// NETSPEED, AUTH and JOINCH.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/DefaultConfig.h"
#include "core/Logger.h"
#include "core/TextEncoding.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "server/CenterSocketHandler.h"
#include "server/TarvineTvP2AES.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "session/SessionInfo.h"

namespace {

// The center sends the address most significant byte first in a
// little-endian word: 04 03 02 01 is 1.2.3.4.
std::string dottedAddress(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
           std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

constexpr size_t kPasswordInputBytes = 12;  // of the UTF-8 text
constexpr size_t kPasswordCp949Bytes = 12;  // of a 13-byte buffer with its NUL
constexpr size_t kMaxOptionText = 1023;
constexpr uint32_t kJoinTextOffset = 20;

// "quality" = "ori", then "passwd" = the password in CP949.
std::string joinOptionText(const std::string& password) {
    std::string option;
    CCPPacketUtils::appendPair(option, "quality", "ori");
    // A cut through a character or an unconvertible one keeps what came
    // before it; without a converter the value is empty.
    const Cp949Result converted =
        utf8ToCp949(std::string_view(password).substr(0, kPasswordInputBytes), kPasswordCp949Bytes);
    std::string pair;
    CCPPacketUtils::appendPair(pair, "passwd", converted.bytes);
    if (option.size() + pair.size() <= kMaxOptionText) option += pair;
    return option;
}

}  // namespace

int64_t CenterLinkTiming::currentTimeMillis() { return linkClockMs(); }

void CenterSocketHandler::handleConnect(const uint8_t* body, size_t) {
    if (!socket_ || !socket_->isOpen()) {
        LOG_BN_ERROR(broadNo(), "center CONNECT: 소켓이 준비되지 않음");
        return;
    }
    socket_->startKeepAlive();
    // The center's interval is only logged: the beat has its own period.
    LOG_BN_INFO(broadNo(), "center KeepAlive 시작 (간격 {}초)", wire::readI32(body));
    centerInfo_.oneWayDelayMs = timing_.nowMs();
    writeCenter(CCP_SVC_GETCONIP, nullptr, 0);
    awaitReply(CCP_SVC_GETCONIP);
}

void CenterSocketHandler::handleGetConIp(const uint8_t* body, size_t) {
    if (!peerSetupDone_) {
        centerInfo_.externalIp = dottedAddress(wire::readU32(body));
        centerInfo_.localIp = platform::localIpAddress(timing_.interfaces);
        auto addresses = std::make_shared<nlohmann::json>(
            nlohmann::json{{"externalIp", centerInfo_.externalIp}, {"localIp", centerInfo_.localIp}});
        routeToManager(
            Message(MsgTarget::UPnPSocketHandler, MsgAction::StartPeerHit, broadNo(), 0, std::move(addresses)));
        routeToManager(Message(MsgTarget::SpeedChkSocketHandler, MsgAction::StartSpeedCheck, -1, -1));
        // A reconnect repeats the rest of the sequence, not these.
        peerSetupDone_ = true;
    }

    // Half the round trip since GETCONIP went out.
    const auto elapsed = static_cast<uint64_t>(timing_.nowMs() - centerInfo_.oneWayDelayMs);
    centerInfo_.oneWayDelayMs = static_cast<int64_t>(elapsed >> 1);
    uint8_t netControl[8] = {};
    wire::writeU16(netControl, 4);
    wire::writeU16(netControl + 2, static_cast<uint16_t>(centerInfo_.oneWayDelayMs));
    writeCenter(CCP_SVC_NETCONTROL, netControl, sizeof netControl);

    const int32_t sess = wire::readI32(body + 4);
    if (broadInfo_) broadInfo_->mySess.exchange(sess);
    nlohmann::ordered_json data;
    data["SESS"] = sess;
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_GET_CON_IP, 0, std::move(data)));

    sendUpdateUploadSpeed();
    sendCcpSvcAuth();
    joinWhenListening(0);
}

namespace {
// A listener binds within moments of the session's start; a center that
// answers sooner waits this long at most, looking this often.
constexpr int64_t kPeerPortWaitMs = 1000;
constexpr int64_t kPeerPortPollMs = 20;
}  // namespace

void CenterSocketHandler::joinWhenListening(int64_t waitedMs) {
    const int32_t port = broadInfo_ ? broadInfo_->childTcpPort.load() : 1;
    if (port <= 0 && waitedMs < kPeerPortWaitMs) {
        if (waitedMs == 0) LOG_BN_INFO(broadNo(), "피어 포트 대기 후 방송 참여 요청 (최대 {}ms)", kPeerPortWaitMs);
        std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
        peerPortTimer_.arm(std::chrono::milliseconds(kPeerPortPollMs), [weak, waitedMs] {
            auto self = std::static_pointer_cast<CenterSocketHandler>(weak.lock());
            if (self && self->linkUp_) self->joinWhenListening(waitedMs + kPeerPortPollMs);
        });
        return;
    }
    sendJoinch();
    awaitReply(CCP_SVC_JOINCH);
}

void CenterSocketHandler::handleJoinchCommon(const uint8_t* body, size_t len) {
    if (awaitedReply_ == CCP_SVC_JOINCH) settleReply();
    initUnanswered_ = false;
    nlohmann::ordered_json data;
    data["BNO"] = wire::readU32(body);
    data["ADVTIME"] = wire::readU32(body + 4);
    data["ADVCNT"] = wire::readU32(body + 8);
    // The text ends at its NUL or at the end of the body, never beyond.
    data["ADDINFO"] = std::string(CCPPacketUtils::textUntilNul(body + 20, len - 20));
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_INIT_BROAD, 0, std::move(data)));

    nlohmann::ordered_json uac;
    uac["uac_time"] = 0;
    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_UAC_TIME, 0, std::move(uac)));
    centerInfo_.joinReplyTimeMs = timing_.nowMs();
}

void CenterSocketHandler::sendUpdateUploadSpeed() {
    if (!socket_ || !socket_->isConnected()) return;
    int32_t speed = 50;
    if (broadInfo_ && broadInfo_->sessionInfo) speed = broadInfo_->sessionInfo->uploadSpeed.load();
    if (DefaultConfig::values.forDebugUploadSpeed != 0) speed = DefaultConfig::values.forDebugUploadSpeed;
    if (DefaultConfig::values.forDebugIsNonP2P || uploadDisabled) speed = 0;
    const int32_t netType = broadInfo_ ? broadInfo_->netType.load() : 1;

    LOG_BN_INFO(broadNo(), "CCP_SVC_NETSPEED(20) 전송 - neType:{}, uploadSpeed:{}", netType, speed);
    uint8_t netSpeed[12] = {};
    wire::writeU32(netSpeed, static_cast<uint32_t>(netType));
    wire::writeU32(netSpeed + 4, static_cast<uint32_t>(speed));
    writeCenter(CCP_SVC_NETSPEED, netSpeed, sizeof netSpeed);
}

void CenterSocketHandler::sendCcpSvcAuth() {
    // The hardware address names the machine; it is hashed, never logged.
    const std::string mac = platform::authMacText(timing_.interfaces);
    if (mac.empty()) {
        LOG_BN_ERROR(broadNo(), "MAC 주소를 가져오지 못해 AUTH 건너뜀");
        return;
    }
    int hashResult = 0;
    const auto auth = makeP2AuthBody(2, 8, mac, hashResult);
    if (!auth) return;
    writeCenter(CCP_SVC_AUTH, auth->data(), auth->size());
}

void CenterSocketHandler::sendJoinch() {
    // The join text carries the player's login and ticket, the option text
    // its password: neither is logged.
    const std::string option = joinOptionText(centerInfo_.password);
    const size_t textLen = centerInfo_.joinText.size() + option.size();
    std::vector<uint8_t> body(kJoinTextOffset + textLen + 1, 0);
    const int32_t peerPort = broadInfo_ ? broadInfo_->childTcpPort.load() : 0;
    // The peer port alone goes in network byte order.
    body[4] = static_cast<uint8_t>(peerPort >> 8);
    body[5] = static_cast<uint8_t>(peerPort);
    wire::writeU32(body.data() + 8, static_cast<uint32_t>(broadNo()));
    wire::writeU32(body.data() + 12, kJoinTextOffset);
    wire::writeU32(body.data() + 16, static_cast<uint32_t>(textLen));
    std::memcpy(body.data() + kJoinTextOffset, centerInfo_.joinText.data(), centerInfo_.joinText.size());
    std::memcpy(body.data() + kJoinTextOffset + centerInfo_.joinText.size(), option.data(), option.size());

    centerInfo_.joinRequestTimeMs = timing_.nowMs();
    writeCenter(CCP_SVC_JOINCH, body.data(), body.size());
}
