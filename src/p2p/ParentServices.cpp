// The parent's services, one row each, and the frame intake: what the
// parent sends once the link is up.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <iterator>

#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "p2p/ParentSocket.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/PlayerFrameDelivery.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "telemetry/CollectorLog.h"

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), qualityName(), __VA_ARGS__)

namespace {

constexpr size_t kBuffilledFrames = 61;
constexpr uint32_t CCP_SVC_BUFFILLED_EX = 108;

// The integer part of a frame rate from a peer's stream header; 0 for what
// is no usable rate (NaN, negative, absurdly large).
int32_t framesPerSecond(float rate) {
    if (!(rate >= 0.0f) || rate >= 100000.0f) return 0;
    return static_cast<int32_t>(rate);
}

}  // namespace

// ---- the parent's services --------------------------------------------------

const ParentSocketHandler::ParentService* ParentSocketHandler::findParentService(uint16_t service) {
    using H = ParentSocketHandler;
    static const ParentService services[] = {
        {P2P_KEEP_ALIVE_MESSAGE, 0, nullptr},
        {P2P_IGNORED_7110, 0, nullptr},
        {P2P_ACK_BROADCAST_STREAM_RIGHT, 0, &H::handleBroadcastStreamRight},
        {S2V_ACK_BROADCAST_STREAM_RIGHT, 0, &H::handleBroadcastStreamRight},
        {P2P_ACK_BROADCAST_STREAM_NONE, 0, &H::handleBroadcastStreamNone},
        {S2V_ACK_BROADCAST_STREAM_NONE, 0, &H::handleBroadcastStreamNone},
        {P2P_REP_LIVE_CACHE_HEADER, LIVE_INIT_HEADER::kMinSize, &H::handleLiveCacheHeader},
        {S2V_REP_LIVE_CACHE_HEADER, LIVE_INIT_HEADER::kMinSize, &H::handleLiveCacheHeader},
        // A reply of any other length is dropped without a word.
        {P2P_HEALTH_CHECK, 0, &H::handleHealthCheck},
        {P2P_REP_BROADCAST_STREAM_VER2, BROADCAST_STREAM_RESULT_VER2::kSize, &H::handleBroadcastStreamVer2},
        {S2V_REP_BROADCAST_STREAM_VER2, 4, &H::handleBroadcastStreamVer2},
        {S2V_ACK_BROADCAST_STREAM_FULL, 0, &H::handleBroadcastStreamFull},
        {S2V_REP_PUSH_FRAME, 0, &H::handlePushFrame},
        {S2V_REP_CACHE_HEADER_VER2, LIVE_INIT_HEADER_VER2::kSize, &H::handleCacheHeaderVer2},
        // The frame checks its own record.
        {S2V_REP_CACHE_DATA_VER2, 0, &H::handleCacheDataVer2},
        {S2V_REP_STREAM_STATUS, 0, &H::handleStreamStatus},
        {V2S_REQ_BROADCAST_STREAM, 0, &H::handleBroadcastStreamRequest},
    };
    const auto it = std::find_if(std::begin(services), std::end(services),
                                 [service](const ParentService& s) { return s.service == service; });
    return it == std::end(services) ? nullptr : it;
}

void ParentSocketHandler::handleParentService(uint16_t service, const SharedBytes& body) {
    const ParentService* entry = findParentService(service);
    if (!entry) {
        PARENT_LOG_ERROR("처리되지 않은 패킷 서비스 코드 {}", service);
        return;
    }
    const size_t len = body ? body->size() : 0;
    if (len < entry->minimum) {
        PARENT_LOG_ERROR("패킷 크기 부족: {} < {}", len, entry->minimum);
        return;
    }
    if (entry->handle) (this->*entry->handle)(service, body);
}

void ParentSocketHandler::handleBroadcastStreamRight(uint16_t service, const SharedBytes&) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    if (!socket_) return;
    try {
        const std::array<uint8_t, 4> header{};
        socket_->write(V2S_REQ_CACHE_HEADER, header.data(), header.size());
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("V2S_REQ_CACHE_HEADER 전송 실패: {}", e.what());
        return;
    }
    try {
        // llFrameNo 0, iPushTime 0.
        const std::array<uint8_t, 12> ignoreFrame{};
        socket_->write(V2S_REQ_CACHE_DATA_IGNORE_FRAME, ignoreFrame.data(), ignoreFrame.size());
        PARENT_LOG_INFO("V2S_REQ_CACHE_DATA_IGNORE_FRAME 전송 완료. llFrameNo: {}, iPushTime: {}", 0, 0);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("V2S_REQ_CACHE_DATA_IGNORE_FRAME 전송 실패: {}", e.what());
    }
}

void ParentSocketHandler::handleBroadcastStreamNone(uint16_t service, const SharedBytes&) {
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    PARENT_LOG_WARN("BROADCAST_STREAM 수신으로 인한 부모 재요청");
    sendRequestNewParent(6, 0);
}

void ParentSocketHandler::handleBroadcastStreamFull(uint16_t, const SharedBytes&) {
    PARENT_LOG_WARN("S2V_ACK_BROADCAST_STREAM_FULL 수신으로 인한 부모 재요청");
    sendRequestNewParent(7, -1);
}

void ParentSocketHandler::handleLiveCacheHeader(uint16_t service, const SharedBytes& bytes) {
    const auto header = LIVE_INIT_HEADER::read(bytes->data(), bytes->size());
    if (!header) return;
    PARENT_LOG_INFO("REP_LIVE_CACHE_HEADER({}) 수신", service);
    PARENT_LOG_INFO(
        "\n\n스트림스펙 -----------------\n - uWidth: {}\n - uHeight: {}\n - uBits_per_pixel: {}\n - uColor_space: {}\n"
        " - fFrame_rate: {}\n - uAudioChannels: {}\n - uAudioBit: {}\n - uAudioSampling: {}\n - uAudioBitRate: {}\n",
        header->uWidth, header->uHeight, header->uBits_per_pixel, header->uColor_space, header->fFrame_rate,
        header->uAudioChannels, header->uAudioBit, header->uAudioSampling / 10000, header->uAudioSampling % 10000);
}

void ParentSocketHandler::handleBroadcastStreamVer2(uint16_t service, const SharedBytes& bytes) {
    const uint8_t* body = bytes->data();
    const size_t len = bytes->size();
    PARENT_LOG_INFO("BROADCAST_STREAM({}) 수신", service);
    const uint32_t offered = wire::readU32(body);
    const uint32_t own = qualityToStreamType(quality());
    if ((offered & own) == 0) {
        PARENT_LOG_ERROR("스트림 타입 불일치 - 응답 StreamType: {}, quality: {}, 요청 StreamType: {}", offered,
                         quality(), own);
        return;
    }

    // The gap between the parent's newest frame and ours; a short answer
    // (51014 below 20 bytes) carries no time to compare.
    constexpr size_t kLastPtsEnd = 20;
    if (parentType_ == 0 && len >= kLastPtsEnd && info_ && info_->streamQueue) {
        const int64_t parentPts = wire::readI64(body + 12);
        // Our newest time, but never past the live point by our clock: a
        // stream that ran ahead of it must not turn every honest parent away.
        int64_t ownPts = info_->streamQueue->getFrameRange().lastPts;
        if (const auto live = pace_.livePts(nowMs())) ownPts = std::min(ownPts, *live);
        // Unsigned: the difference of two 64-bit times always fits there.
        if (ownPts > 0 && ownPts > parentPts) {
            const uint64_t gapMs = (static_cast<uint64_t>(ownPts) - static_cast<uint64_t>(parentPts)) / 10000;
            if (gapMs > frameGapLimitMs_) {
                if (frameGapViolations_ >= 11) {
                    frameGapViolations_ = 0;
                    frameGapLimitMs_ += 1200;
                    PARENT_LOG_WARN("시차 기준 자동 완화: {}", frameGapLimitMs_);
                }
                ++frameGapViolations_;
                PARENT_LOG_WARN("시차 과다 발생 (Gap: {}, Limit: {}). 부모 재요청 시도", gapMs, frameGapLimitMs_);
                sendRequestNewParent(3, 4);
                return;
            }
        }
    }

    uint8_t request[4];
    wire::writeU32(request, own);
    if (socket_) socket_->write(V2S_REQ_CACHE_HEADER_VER2, request, sizeof request);
}

void ParentSocketHandler::handleCacheHeaderVer2(uint16_t, const SharedBytes& bytes) {
    const uint8_t* body = bytes->data();
    const size_t len = bytes->size();
    PARENT_LOG_INFO("S2V_REP_CACHE_HEADER_VER2(51015) 수신");
    // Takes the codec codes only when the body holds them.
    if (info_ && info_->streamHeader) info_->streamHeader->setHeader(body, len);
    const auto header = LIVE_INIT_HEADER_VER2::read(body, len);
    if (!header) return;
    PARENT_LOG_INFO(
        "\n\nLIVE_INIT_HEADER_VER2 정보[{}] -----------------\n[비디오]\n - 가로: {}\n - 세로: {}\n - 비트수: {}\n"
        " - 컬러스페이스: {}\n - 프레임레이트: {:.2f}\n[오디오]\n - 채널: {}\n - 비트: {}\n - 샘플링: {}\n"
        " - 헤더크기: {}\n\n",
        header->StreamType, header->uWidth, header->uHeight, header->uBits_per_pixel, header->uColor_space,
        header->fFrame_rate, header->uAudioChannels, header->uAudioBit, header->uAudioSampling,
        header->uAudioHeaderSize);

    CACHE_DATA_REQ_VER2 request;
    request.StreamType = header->StreamType;
    const BroadInfo* broad = info_ ? info_->broadInfo.get() : nullptr;
    const int64_t last = broad ? broad->qualitySwitch.lastFrameNo() : 0;
    if (last != 0) {
        request.FrNo = last + 1;
        request.PushTime = -1;
    } else {
        request.FrNo = 0;
        request.PushTime = broad ? broad->ssBuf.load() : 0;
    }
    PARENT_LOG_INFO("캐시 데이터 요청 정보: 프레임 번호: {}, 푸시 시간: {}, 스트림 타입: {}", request.FrNo,
                    request.PushTime, request.StreamType);
    try {
        const std::vector<uint8_t> bytes = request.toBytes();
        if (socket_) socket_->write(V2S_REQ_CACHE_DATA_VER2, bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("패킷 전송 중 오류 발생: {}", e.what());
        return;
    }
    if (servesPlayer())
        PlayerFrameDelivery::sendPushFrameStatus(*this, 0, 0, 0, streamTypeToQuality(header->StreamType));
}

void ParentSocketHandler::handlePushFrame(uint16_t, const SharedBytes&) {
    PARENT_LOG_INFO("S2V_REP_PUSH_FRAME(51010) 수신");
    if (!servesPlayer()) return;
    try {
        info_->broadInfo->pushFrameSent.exchange(true);
        PlayerFrameDelivery::sendPushFrameStatus(*this, broadNo(), quality(), 1, quality());
        PARENT_LOG_INFO("ParentPushFrameStatus 패킷 전송");
        route(MsgTarget::FeatureSocketHandler, MsgAction::ReqCacheStop);
    } catch (const std::exception& e) {
        PARENT_LOG_ERROR("handlePushFrame 오류 발생: {}", e.what());
    }
}

void ParentSocketHandler::handleStreamStatus(uint16_t, const SharedBytes& body) {
    if (!PlayerFrameDelivery::storeStreamStatus(info_, body)) return;
    route(MsgTarget::StreamStatusChecker, MsgAction::CheckStreamStatus);
}

void ParentSocketHandler::handleHealthCheck(uint16_t, const SharedBytes& body) {
    if (body && body->size() == 4) checks_.onHealthReply(body->data());
}

// Answered at once, without a log line.
void ParentSocketHandler::handleBroadcastStreamRequest(uint16_t, const SharedBytes&) {
    const std::array<uint8_t, 20> zeros{};
    if (socket_) socket_->write(P2P_ACK_BROADCAST_STREAM_RIGHT, zeros.data(), zeros.size());
}

// ---- frames -----------------------------------------------------------------

void ParentSocketHandler::handleCacheDataVer2(uint16_t, const SharedBytes& body) {
    const uint8_t* data = body ? body->data() : nullptr;
    const size_t len = body ? body->size() : 0;
    const LiveCache2State state = checkLiveCache2State(data, len);
    if (state != LIVE_CACHE2_OK) {
        PARENT_LOG_ERROR("이상있는 LIVE_CACHE2 패킷 수신 - LiveCache2State: {}", static_cast<int>(state));
        sendRequestNewParent(5, 10);
        return;
    }
    if (!info_ || !info_->broadInfo || !info_->streamQueue) return;
    if (!info_->streamReceived.load()) info_->streamReceived.exchange(true);

    const auto frame = *LIVE_CACHE2::read(data, len);
    const int64_t frameNo = frame.llFrameNo;  // never negative: checked above
    // What the link took from this parent is given back: nothing more of it.
    if (sourceLeft_) {
        refuseFrame("떠나는 부모의 프레임", frameNo, 0, false);
        return;
    }
    BroadInfo& broad = *info_->broadInfo;
    const int32_t fps = info_->streamHeader ? framesPerSecond(info_->streamHeader->getFrameRate()) : 0;
    // The queue before this frame, read without a lock: the frame's one lock
    // section is its store.
    const StreamQueue::Newest before = info_->streamQueue->newest();
    const int64_t newestNo = before.frameNo;
    const int64_t studioNo = broad.studioFrameNo.load();
    if (fps > 0) frameNoRange_ = (int64_t{fps} + 2) * 600;
    const int64_t now = nowMs();
    const StreamPace::Position position{before.count,     before.oldestFrameNo, before.frameNo,
                                        before.oldestPts, before.pts,           fps};

    // A parent serving the wrong point of the broadcast. The reference
    // moves with every frame taken; when none came for longer than a window
    // (the machine slept, the link stood still) the broadcast went on
    // meanwhile at its own rate of numbers.
    if (studioNo != 0) {
        if (studioNo != studioSeenNo_) {
            studioSeenNo_ = studioNo;
            studioSeenMs_ = now;
        }
        const uint64_t distance = studioNo > frameNo ? static_cast<uint64_t>(studioNo) - static_cast<uint64_t>(frameNo)
                                                     : static_cast<uint64_t>(frameNo) - static_cast<uint64_t>(studioNo);
        const int64_t stoodMs = now - studioSeenMs_;
        double range = static_cast<double>(frameNoRange_);
        if (frameNo > studioNo && stoodMs >= pace_.bounds().windowMs)
            range += pace_.numbersPerSecond(position) * static_cast<double>(stoodMs) / 1000.0;
        if (static_cast<double>(distance) >= range) {
            const auto drift = static_cast<int64_t>(static_cast<uint64_t>(studioNo) - static_cast<uint64_t>(frameNo));
            PARENT_LOG_ERROR("ERR FrameGap: {} (Range: {}), cur_fno: {}, studio_fno: {}", drift, frameNoRange_, frameNo,
                             studioNo);
            if (now - lastFrameCheckRequestMs_ >= kFrameCheckRequestSpacingMs) {
                lastFrameCheckRequestMs_ = now;
                sendRequestNewParent(4, 6);
            }
            return;
        }
    }

    // More than five minutes of frames ahead of the queue: reported (rarely).
    if (newestNo != 0 && fps != 0 && frameNo > newestNo && frameNo - newestNo > int64_t{fps} * 300) {
        if (now - lastFrameGapLogMs_ >= kFrameJumpReportSpacingMs) reportFrameJump(frame, fps, newestNo, now);
    }

    // A stranger's numbers and clock: a frame far from the stream's position
    // or ahead of real time would stall every reader after it.
    const StreamPace::Judgement paced = pace_.judge(frameNo, frame.llPts, position, now);
    switch (paced.verdict) {
        case StreamPace::Verdict::Usable: break;
        // Useless, but no sign of a parent at the wrong point: a stream of
        // them brings nothing on and is left by the stall rule.
        case StreamPace::Verdict::BelowQueue:
            refuseFrame("큐보다 오래된 프레임 번호", frameNo, before.oldestFrameNo, false);
            return;
        case StreamPace::Verdict::FarNumber:
            refuseFrame("스트림 위치에서 먼 프레임 번호", frameNo, before.frameNo, true);
            return;
        case StreamPace::Verdict::Ahead: refuseFrame("실시간보다 앞선 프레임", frameNo, paced.leadMs, true); return;
    }
    if (studioNo != 0) {
        broad.studioFrameNo.exchange(frameNo);
        studioSeenNo_ = frameNo;
        studioSeenMs_ = now;
    }

    if (!checkFrameGap(frame.llPts, before.pts)) return;
    sendBuffilledEx(before.count);
    const PlayerFrameDelivery::Outcome outcome = PlayerFrameDelivery::storeAndDeliver(*this, info_, body);
    if (outcome == PlayerFrameDelivery::Outcome::Refused) return;
    pace_.taken(frameNo, frame.llPts, position, now);
    // What the player can use: how far this frame moved the newest time on
    // (the first frame of an empty queue starts the stream).
    constexpr uint64_t kMostMs = uint64_t{1} << 40;
    int64_t advanceMs = 0;
    if (before.count == 0) {
        advanceMs = static_cast<int64_t>(kMostMs);
    } else if (frame.llPts > before.pts) {
        advanceMs = static_cast<int64_t>(
            std::min((static_cast<uint64_t>(frame.llPts) - static_cast<uint64_t>(before.pts)) / 10000, kMostMs));
    }
    checks_.onProgress(now, advanceMs);
    if (const uint64_t failures = budget_.usable(advanceMs); failures > 1)
        PARENT_LOG_INFO("부모 수신 재개 - 연속 실패 {}회 후", failures);
}

// The parent is left for what it sent: the frames it alone brought (past the
// last point the stream was confirmed) leave the queue and the player's
// position, so the next parent is asked from there and its frames are taken.
void ParentSocketHandler::leaveSource() {
    if (sourceLeft_) return;
    const std::optional<int64_t> sound = pace_.abandonSource();
    if (!sound || !info_ || !info_->streamQueue || !info_->broadInfo) return;
    sourceLeft_ = true;
    StreamQueue& queue = *info_->streamQueue;
    const std::size_t dropped = queue.dropAfter(*sound);
    BroadInfo& broad = *info_->broadInfo;
    broad.qualitySwitch.rewind(*sound, queue.getLastIFrameNo());
    if (broad.studioFrameNo.load() != 0) {
        broad.studioFrameNo.store(*sound);
        studioSeenNo_ = *sound;
    }
    PARENT_LOG_WARN("부모가 홀로 보낸 미확인 프레임 {}개 제거 - 프레임 {} 다음부터 다시 받음", dropped, *sound);
}

void ParentSocketHandler::refuseFrame(const char* why, int64_t frameNo, int64_t detail, bool leave) {
    const int64_t now = nowMs();
    ++refusedSinceLog_;
    if (now - lastRefusalLogMs_ >= 1000 || lastRefusalLogMs_ == 0) {
        PARENT_LOG_WARN("{} - 프레임 거부 (frameNo: {}, 기준: {}, 최근 거부 {}개)", why, frameNo, detail,
                        refusedSinceLog_);
        lastRefusalLogMs_ = now;
        refusedSinceLog_ = 0;
    }
    // The parent serves the wrong point of the broadcast.
    if (leave) leaveSource();
    if (leave && now - lastFrameCheckRequestMs_ >= kFrameCheckRequestSpacingMs) {
        lastFrameCheckRequestMs_ = now;
        sendRequestNewParent(4, 6);
    }
}

void ParentSocketHandler::reportFrameJump(const LIVE_CACHE2& frame, int32_t fps, int64_t lastFrameNo, int64_t now) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[fps:%d, last_fno:%llu, cur_fno:%lld, parent:%u], [%d, %d, %d, %d, %lld, %lld, %u, %c, %lld, %lld, "
                  "%d, %.3f]",
                  fps, static_cast<unsigned long long>(lastFrameNo), static_cast<long long>(frame.llFrameNo),
                  NetworkUtils::convertIpStringToUintHost(parentIp_), static_cast<int>(frame.usType),
                  static_cast<int>(frame.usHeaderSize), static_cast<int>(frame.uExtSize),
                  static_cast<int>(frame.uRawSize), static_cast<long long>(frame.llSeq),
                  static_cast<long long>(frame.llAux1), frame.uAux2, frame.cFrameType,
                  static_cast<long long>(frame.llPts), static_cast<long long>(frame.llAux3),
                  static_cast<int>(frame.uAux4), frame.dAux5);
    const int32_t mySess = info_->broadInfo->mySess.load();
    sendFrameGapRecord(mySess, text);
    PARENT_LOG_WARN("[BUG_FIND] p2pStatus:306(5MinGap), sess:{} {}", mySess, text);
    lastFrameGapLogMs_ = now;
    if (socket_) writeFrameCheck(mySess);
}

bool ParentSocketHandler::checkFrameGap(int64_t pts) {
    return checkFrameGap(pts, info_ && info_->streamQueue ? info_->streamQueue->newest().pts : 0);
}

bool ParentSocketHandler::checkFrameGap(int64_t pts, int64_t newest) {
    // Three seconds (in 100 ns) older than the newest queued frame; the
    // difference taken unsigned, where it always fits.
    const bool late =
        newest > pts && static_cast<uint64_t>(newest) - static_cast<uint64_t>(pts) >= uint64_t{30'000'000};
    if (!late) return true;
    const int64_t now = nowMs();
    if (now - lastFrameCheckRequestMs_ < kFrameCheckRequestSpacingMs) return true;
    lastFrameCheckRequestMs_ = now;
    PARENT_LOG_WARN("3초 이상 차이나는 프레임 수신 - lastFrameTime : {}, recvframeTime: {}", newest, pts);
    sendRequestNewParent(3, 3);
    return false;
}

// ---- a child's frame check ----------------------------------------------------

void ParentSocketHandler::sendReqFrameCheck(int32_t sess) {
    // The collector record at most once per spacing: a child that floods
    // frame checks cannot start request after request. The packet to the
    // parent goes out every time.
    const int64_t now = nowMs();
    if (lastFrameCheckReportMs_ == 0 || now - lastFrameCheckReportMs_ >= kFrameCheckReportSpacingMs) {
        lastFrameCheckReportMs_ = now;
        const int32_t fps = info_ && info_->streamHeader ? framesPerSecond(info_->streamHeader->getFrameRate()) : 0;
        const int64_t lastFno = info_ && info_->streamQueue ? info_->streamQueue->getLastFrameNo() : 0;
        const uint32_t parent = NetworkUtils::convertIpStringToUintHost(parentIp_);
        char text[1024];
        std::snprintf(text, sizeof text, "[fps:%d, last_fno:%llu, parent:%u]", fps,
                      static_cast<unsigned long long>(lastFno), parent);
        sendFrameGapRecord(sess, text);
        PARENT_LOG_WARN("[BUG_FIND] p2pStatus:ReqFrameCheck, sess:{} {}", sess, text);
    }
    if (parentType_ != 1 && socket_) writeFrameCheck(sess);
}

void ParentSocketHandler::sendFrameGapRecord(int32_t childCnt, const std::string& text) {
    if (!info_ || !info_->broadInfo) return;
    const BroadInfo& broad = *info_->broadInfo;
    const auto bj = std::atomic_load(&broad.bjId);
    CollectorLog::getInstance()->sendP2PStatusLog(bj ? *bj : std::string(), broad.broadNo.load(),
                                                  broad.parentBroadNo.load(), quality(), broad.mySess.load(),
                                                  P2P_STATUS_FRAME_GAP, info_->parentSess.load(), childCnt, 12, text);
}

void ParentSocketHandler::writeFrameCheck(int32_t sess) {
    uint8_t body[4];
    wire::writeU32(body, static_cast<uint32_t>(sess));
    socket_->write(P2P_REQ_FRAME_CHECK, body, sizeof body);
}

// ---- buffer filled ------------------------------------------------------------

void ParentSocketHandler::sendBuffilledEx() {
    sendBuffilledEx(info_ && info_->streamQueue ? info_->streamQueue->frameCount() : 0);
}

void ParentSocketHandler::sendBuffilledEx(std::size_t queuedFrames) {
    if (buffilledSent_ || !info_ || !info_->streamQueue || queuedFrames < kBuffilledFrames) return;
    buffilledSent_ = true;

    // The address in network byte order read as a number; all ones when the
    // text is no address.
    const uint32_t parentIp = inet_addr(parentIp_.c_str());
    char text[256];
    const int n = std::snprintf(text, sizeof text, "{\"quality\":%u,\"parent_ip\":%u,\"is_reverse\":0}",
                                qualityToStreamType(quality()), parentIp);
    if (n < 1 || n > 255) {
        PARENT_LOG_ERROR("JSON 생성 실패 또는 버퍼 오버플로우");
        return;
    }
    auto packet = std::make_shared<writePacketPayload>();
    packet->svc = CCP_SVC_BUFFILLED_EX;
    packet->data.resize(4 + static_cast<size_t>(n));
    wire::writeU32(packet->data.data(), static_cast<uint32_t>(n));
    std::copy_n(text, n, packet->data.begin() + 4);
    route(MsgTarget::CenterSocketHandler, MsgAction::WritePacket, std::move(packet));
    PARENT_LOG_INFO("CCP_SVC_BUFFILLED_EX 전송: {}", text);
}

#undef PARENT_LOG_INFO
#undef PARENT_LOG_WARN
#undef PARENT_LOG_ERROR
