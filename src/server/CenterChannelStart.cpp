// Channel start and parent assignment: the GETCHINFO reply, parent requests
// and the GETNODE_EX reply.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/BoundedJson.h"
#include "core/DefaultConfig.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/StreamRecords.h"
#include "server/CenterSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"
#include "telemetry/CollectorLog.h"

using nlohmann::json;

namespace {

// The center's address numbers: the four bytes in network order read as a
// little-endian word. A text that is not an address gives inet_addr's
// 255.255.255.255.
uint32_t centerAddress(const std::string& ip) {
    const in_addr_t address = inet_addr(ip.c_str());
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return wire::readU32(bytes);
}

// A port as the center writes it: the two bytes swapped (both ways).
uint16_t swapPort(int64_t port) {
    const auto p = static_cast<uint16_t>(port);
    return static_cast<uint16_t>(p >> 8 | p << 8);
}

// A member of a parent entry as a 32-bit word (signed or unsigned as the
// center writes it): 0 when absent or not an integer, and when it does not
// fit in 32 bits (logged, naming the member).
uint32_t entryWord(const json& entry, const char* key, int32_t bno) {
    try {
        return static_cast<uint32_t>(jsonfields::findInt32(entry, key).value_or(0));
    } catch (const JsonFieldError& e) {
        LOG_BN_WARN(bno, "GetNodeEx: 항목 값 무시: {}", e.what());
        return 0;
    }
}

// The center's marker of an entry without a parent: go to the integration
// server.
bool isLiveFallback(uint32_t parentIp, int32_t parentPort, int32_t skipFrame) {
    return parentIp == 0 && parentPort == skipFrame && (parentPort == -98 || parentPort == -99);
}

}  // namespace

void CenterSocketHandler::handleGetChInfo(const uint8_t* body, size_t len) {
    const chinfo::ChInfoBody channel = chinfo::readBody(body, len);
    const ChInfo& ch = channel.info;
    int32_t mySess = 0;
    if (broadInfo_) {
        broadInfo_->support1440p.exchange(ch.support_1440p);
        broadInfo_->rate.exchange(ch.rate);
        broadInfo_->parentBroadNo.exchange(static_cast<int32_t>(ch.broadnopar));
        broadInfo_->devType.exchange(ch.devtype);
        mySess = broadInfo_->mySess.load();
    }

    // A reply that comes between a reconnect's JOINCH and its answer holds
    // the old reply time: that is no join time, so it counts as 0.
    const int64_t joinMs = centerInfo_.joinReplyTimeMs - centerInfo_.joinRequestTimeMs;
    CollectorLog::getInstance()->joinElapsedLog(centerInfo_.bjId, broadNo(), ch.broadnopar,
                                                joinMs > 0 ? static_cast<uint64_t>(joinMs) : 0, mySess);

    sendToPlayer(hls::makeOrderedReply(HLS_AGENT_SVC_START, 0, chinfo::makeData(ch, channel.hashTag)));

    const auto currentQuality = [this] { return broadInfo_ ? broadInfo_->qualitySwitch.current() : -1; };
    requestNewParent(1, currentQuality(), 0);
    relayQuality(currentQuality(), true);
}

void CenterSocketHandler::requestNewParent(int allocType, int quality, int detailReason, const std::string& parentIp,
                                           int parentPort) {
    if (!broadInfo_) {
        LOG_BN_ERROR(broadNo(), "BroadInfo 없음 -> 부모 재요청 건너뜀");
        return;
    }
    if (quality == 0) quality = broadInfo_->qualitySwitch.current();
    const uint32_t streamType = qualityToStreamType(quality);

    nlohmann::ordered_json entry;
    entry["parent_ip"] = centerAddress(parentIp);
    entry["parent_port"] = swapPort(parentPort);
    entry["quality"] = streamType;
    entry["alloc_type"] = allocType;
    nlohmann::ordered_json request;
    request["list"] = nlohmann::ordered_json::array({std::move(entry)});
    const std::vector<uint8_t> body = CCPPacketUtils::makeLengthPrefixed(request.dump());
    writeCenter(CCP_SVC_GETNODE_EX, body.data(), body.size());
    LOG_BN_INFO(broadNo(), "새 부모 요청 전송 완료 (streamType={}, allocType={}, detailReason={})", streamType,
                allocType, detailReason);
    if (linkUp_) {
        if (parentsAsked_.size() >= kMaxAskedParents) parentsAsked_.pop_front();
        parentsAsked_.push_back({quality, streamType});
    }

    const auto bjId = std::atomic_load(&broadInfo_->bjId);
    if (!bjId) {
        LOG_BN_WARN(broadNo(), "bjId가 없어서 reqParentLog를 건너뜁니다");
        return;
    }
    CollectorLog::getInstance()->reqParentLog(*bjId, broadNo(), static_cast<uint32_t>(broadInfo_->parentBroadNo.load()),
                                              quality, allocType, detailReason, broadInfo_->mySess.load());
}

void CenterSocketHandler::sendNewParent(const Message& msg) {
    const JsonPayload doc(msg.payload, "");
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "connectServer JsonPayload 없음 또는 비어있음");
        requestNewParent(6, msg.quality, -1);
        return;
    }
    int allocType = 0;
    int detailReason = 0;
    std::string parentIp;
    int parentPort = 0;
    try {
        allocType = jsonfields::getInt(*doc, "allocType", 0);
        detailReason = jsonfields::getInt(*doc, "detailReason", 0);
        parentIp = jsonfields::getString(*doc, "parentIp", "");
        parentPort = jsonfields::getPort(*doc, "parentPort", 0);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "NewParent payload 형식 오류: {}", e.what());
        return;
    }
    requestNewParent(allocType, msg.quality, detailReason, parentIp, parentPort);
}

void CenterSocketHandler::parentNamed(uint32_t streamType) {
    const auto it = std::find_if(parentsAsked_.begin(), parentsAsked_.end(),
                                 [streamType](const AskedParent& a) { return a.streamType == streamType; });
    if (it != parentsAsked_.end()) parentsAsked_.erase(it);
}

void CenterSocketHandler::noParentNamed() {
    if (parentsAsked_.empty()) return;
    const int quality = parentsAsked_.front().quality;
    parentsAsked_.pop_front();
    LOG_BQ_WARN(broadNo(), getQualityName(quality), "GetNodeEx: 부모 없는 응답 - 부모 링크에 알림");
    routeToManager(Message(MsgTarget::ParentSocketHandler, MsgAction::NewParent, broadNo(), quality));
}

void CenterSocketHandler::handleGetNodeEx(const uint8_t* body, size_t len) {
    if (broadInfo_ && broadInfo_->isNonStop.load()) {
        LOG_BN_ERROR(broadNo(), "무중단 상태 중 들어온 CCP_SVC_GETNODE_EX 이므로 무시");
        // It answered a request all the same.
        if (!parentsAsked_.empty()) parentsAsked_.pop_front();
        return;
    }
    const int32_t n = wire::readI32(body);
    if (n <= 0) {
        LOG_BN_WARN(broadNo(), "GetNodeEx: 데이터 비어있음 (len={})", n);
        noParentNamed();
        return;
    }
    // The length word is the center's: a text longer than the body is a
    // broken reply, never read past the body.
    const auto text = CCPPacketUtils::readLengthPrefixed(body, len);
    if (!text) {
        LOG_BN_ERROR(broadNo(), "GetNodeEx: 길이 오류 (len={}, 본문={})", n, len - 4);
        noParentNamed();
        return;
    }
    json reply;
    try {
        reply = BoundedJson::parse(*text);
    } catch (const json::exception& e) {
        LOG_BN_ERROR(broadNo(), "GetNodeEx JSON 파싱 실패: {}", e.what());
        noParentNamed();
        return;
    }
    if (!reply.is_object() || !reply.contains("list") || !reply["list"].is_array()) {
        LOG_BN_ERROR(broadNo(), "GetNodeEx: list 배열 없음");
        noParentNamed();
        return;
    }
    LOG_BN_INFO(broadNo(), "GetNodeEx 응답: {}", hls::dumpCompact(reply));
    if (reply["list"].empty()) {
        noParentNamed();
        return;
    }

    const auto& debug = DefaultConfig::values;
    for (const json& entry : reply["list"]) {
        const auto word = [&](const char* key) { return entryWord(entry, key, broadNo()); };
        const uint32_t parentIp = word("parent_ip");
        const auto parentPort = static_cast<int32_t>(word("parent_port"));
        const auto skipFrame = static_cast<int32_t>(word("skip_frame"));
        const uint32_t streamType = word("quality");
        const auto curFrameNo = static_cast<int32_t>(word("cur_frame_no"));
        const auto parentSess = static_cast<int32_t>(word("parent_sess"));

        if (curFrameNo != 0 && broadInfo_) broadInfo_->studioFrameNo.exchange(curFrameNo);
        parentNamed(streamType);
        const int quality = streamTypeToQuality(streamType);
        routeToManager(Message(MsgTarget::BroadManager, MsgAction::CreateChild, broadNo(), quality));

        if (debug.forDebugIsISSMode || isLiveFallback(parentIp, parentPort, skipFrame)) {
            LOG_BN_INFO(broadNo(), "GetNodeEx: Live fallback 조건 충족, ISS 연결 요청");
            routeToManager(
                Message(MsgTarget::IntegrationSocketHandler, MsgAction::ConnectIntegration, broadNo(), quality));
            return;
        }

        const uint16_t port = swapPort(parentPort);
        auto parent = std::make_shared<json>();
        json& p = *parent;
        p["parentSess"] = parentSess;
        // The parent link bounds how far ahead of the broadcast a parent may
        // put the stream by it (0: none given).
        p["curFrameNo"] = curFrameNo;
        if (debug.forDebugIsParentEndpoint) {
            p["parentIp"] = debug.forDebugParentIp;
            p["parentPort"] = debug.forDebugParentPort;
            p["parentType"] = 0;
        } else {
            p["parentIp"] = convertIpToString(parentIp);
            p["parentPort"] = port;
            p["parentType"] = (port >= 20200 && port <= 30500) || skipFrame < 0 ? 1 : 0;
        }
        routeToManager(
            Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, broadNo(), quality, std::move(parent)));
    }
}
