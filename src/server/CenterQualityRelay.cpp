// Quality relay: which qualities this agent fetches and relays besides the
// watched one, and the center's ADDCHILD_EX and STOPP2P_EX.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/BoundedJson.h"
#include "core/JsonFields.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/StreamRecords.h"
#include "server/CenterSocketHandler.h"
#include "session/BroadInfo.h"
#include "session/HlsAgentProtocol.h"

namespace {

// The relay qualities, in the order every run visits them: ORI, 8000K,
// 4000K, NORMAL, LOW. HD shares its intake flag with 4000K.
constexpr std::array<int, 5> kRelayOrder{2, 11, 10, 3, 4};

constexpr int32_t kRate8000K = 8001;
constexpr int32_t kRate4000K = 4001;
constexpr int32_t kRateNormal = 1001;
constexpr int32_t kRateLow = 501;

// Whether relay quality r belongs to the relay set of watched quality w.
bool inRelaySet(int w, int r, int32_t rate, int32_t support1440p) {
    // Both conditions are needed: a rate of 9000 with support1440p at 0 is judged by the second
    // switch. Here watching 2 takes all five relay qualities, while watching 10 leaves out 2 and
    // 11.
    if (rate >= kRate8000K && support1440p == 1) {
        switch (w) {
            case 1:
            case 10: return r == 10 || r == 3 || r == 4;
            case 2: return true;
            case 3: return r == 3;
            case 4: return r == 4;
            case 11: return r == 2 || r == 11;
            default: return false;
        }
    }
    // In this table 2 needs no minimum rate, the others do. Watching 2 at a rate of 3000 gives 2,
    // 3 and 4, and at 5000 it adds 10. Watching 11 gives an empty set, so a removing run then ends
    // every active relay quality.
    switch (w) {
        case 1:
        case 10: return r == 2 || (r == 10 && rate >= kRate4000K);
        case 2:
            return r == 2 || (r == 10 && rate >= kRate4000K) || (r == 3 && rate >= kRateNormal) ||
                   (r == 4 && rate >= kRateLow);
        case 3: return r == 3 && rate >= kRateNormal;
        case 4: return r == 4 && rate >= kRateLow;
        default: return false;
    }
}

}  // namespace

// Compares the intake flags with the relay set and acts in one direction per run: with create it
// asks for the missing qualities, without it it removes the surplus ones. Reaching the exact set
// takes both runs.
void CenterSocketHandler::relayQuality(int quality, bool create) {
    const int32_t rate = broadInfo_ ? broadInfo_->rate.load() : 0;
    const int32_t support1440p = broadInfo_ ? broadInfo_->support1440p.load() : 0;

    auto step = [&](int r, bool enabled) {
        // Without broadInfo_ nothing counts as active: a removing run then does nothing, and a
        // creating run for 2 still asks for 2, because the rate is taken as 0.
        const bool active = broadInfo_ && broadInfo_->checkQualityEnable(r);
        if (create) {
            if (enabled && !active) {
                LOG_BQ_INFO(broadNo(), getQualityName(r), "릴레이 조건 만족. 신규 P2P 세션 생성을 요청합니다.");
                requestNewParent(1, r, 0);
            }
            return;
        }
        if (active && !enabled) {
            LOG_BQ_INFO(broadNo(), getQualityName(r), "릴레이 조건 만족. 기존 P2P 세션 제거를 요청합니다.");
            sendStopP2P(r, 0);
            routeToManager(Message(MsgTarget::BroadManager, MsgAction::RemoveP2P, broadNo(), r));
        }
    };
    for (const int r : kRelayOrder) step(r, inRelaySet(quality, r, rate, support1440p));
}

// ordered_json keeps the keys as inserted, so stopping quality 10 from relayQuality sends
// {"quality":10,"cdn":0} behind its length.
void CenterSocketHandler::sendStopP2P(int quality, int cdn) {
    try {
        nlohmann::ordered_json request;
        request["quality"] = quality;
        request["cdn"] = cdn;
        const std::vector<uint8_t> body = CCPPacketUtils::makeLengthPrefixed(request.dump());
        writeCenter(CCP_SVC_STOPP2P_EX, body.data(), body.size());
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "sendStopP2P 처리 중 예외: {}", e.what());
    }
}

void CenterSocketHandler::handleAddChildEx(const uint8_t*, size_t) {
    // The dispatcher has checked the 4 bytes; the content carries nothing
    // the agent uses.
}

void CenterSocketHandler::handleStopP2PEx(const uint8_t* body, size_t len) {
    const int32_t n = wire::readI32(body);
    if (n <= 0) {
        LOG_BN_WARN(broadNo(), "StopP2PEx: 데이터 비어있음 (len={})", n);
        return;
    }
    // The dispatcher's minimum of 4 keeps len - 4 from wrapping, and n is positive by now. A body
    // of 20 holds at most 16 text bytes, so n = 17 drops the whole order.
    if (static_cast<size_t>(n) > len - 4) {
        LOG_BN_ERROR(broadNo(), "센터 패킷 텍스트 길이 오류: svc={}, 길이={}, 본문={}", CCP_SVC_STOPP2P_EX, n, len);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(body + 4);
    nlohmann::json order;
    try {
        order = BoundedJson::parse(std::string_view(text, static_cast<size_t>(n)));
    } catch (const nlohmann::json::exception& e) {
        LOG_BN_ERROR(broadNo(), "StopP2PEx JSON 파싱 실패: {}", e.what());
        return;
    }
    const auto list = order.is_object() ? order.find("list") : order.end();
    if (!order.is_object() || list == order.end() || !list->is_array()) {
        LOG_BN_ERROR(broadNo(), "StopP2PEx: list 배열 없음");
        return;
    }
    LOG_BN_INFO(broadNo(), "StopP2PEx 수신: data={}", hls::dumpCompact(order));

    for (const auto& entry : *list) {
        std::optional<int32_t> type;
        try {
            // A 32-bit word, signed or unsigned as the center writes it.
            type = jsonfields::findInt32(entry, "quality");
        } catch (const JsonFieldError& e) {
            LOG_BN_WARN(broadNo(), "StopP2PEx: {}, 스킵", e.what());
            continue;
        }
        if (!type) {
            LOG_BN_WARN(broadNo(), "StopP2PEx: quality 필드 없음 또는 잘못된 타입, 스킵");
            continue;
        }
        // The entry's number is a stream type, not yet the quality number that the intake flags
        // use.
        const int q = streamTypeToQuality(static_cast<uint32_t>(*type));
        if (!broadInfo_) continue;
        // The quality the player watches or asked for is never stopped.
        const QualitySwitch::State shown = broadInfo_->qualitySwitch.state();
        // With 2 on screen and 10 requested, orders for both are passed over, so a switch under
        // way keeps its old and its new source.
        if (q == shown.current || q == shown.requested) continue;
        if (!broadInfo_->checkQualityEnable(q)) continue;
        LOG_BQ_INFO(broadNo(), q, "StopP2PEx: 화질 P2P 중단 요청");
        // No sendStopP2P here, unlike relayQuality: the order came from the center itself.
        routeToManager(Message(MsgTarget::BroadManager, MsgAction::RemoveP2P, broadNo(), q));
    }
}
