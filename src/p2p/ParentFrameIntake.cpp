// The frame intake of the parent link: every frame the parent sends is
// checked (its record, the broadcast's reference number, the stream's pace
// and numbers, a late time), stored and delivered; a parent left for what
// it sent hands back what it brought alone.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/Logger.h"
#include "core/Utils.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/PlayerFrameDelivery.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(broadNo(), qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(broadNo(), qualityName(), __VA_ARGS__)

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
        refuseFrame("떠나는 부모의 프레임", frameNo, 0, nullptr);
        return;
    }
    BroadInfo& broad = *info_->broadInfo;
    StreamPace::Declared declared;
    int32_t fps = 0;
    if (info_->streamHeader) {
        const StreamHeaderFields header = info_->streamHeader->getFields();
        declared = {header.fFrame_rate, header.uAudioSampling};
        fps = info_->streamHeader->getFramesPerSecond();
    }
    // The queue before this frame, read without a lock: the frame's one lock
    // section is its store.
    const StreamQueue::Newest before = info_->streamQueue->newest();
    const int64_t newestNo = before.frameNo;
    const int64_t studioNo = broad.studioFrameNo.load();
    if (fps > 0) frameNoRange_ = (int64_t{fps} + 2) * 600;
    const int64_t now = nowMs();
    const StreamPace::Position position{before.count, before.oldestFrameNo, before.frameNo, declared};

    // A parent serving the wrong point of the broadcast: far behind the
    // reference (it moves with every frame taken), or far beyond it and
    // beyond what the agent vouches for on its own clock (the broadcast went
    // on while nothing came: the machine slept, the process stood still).
    if (studioNo != 0) {
        const int64_t reference = std::max(studioNo, pace_.vouchedAt(position, now));
        // Differences taken unsigned, where they always fit.
        const auto apart = [](int64_t high, int64_t low) {
            return static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
        };
        const auto range = static_cast<uint64_t>(frameNoRange_);
        const bool behind = frameNo < studioNo && apart(studioNo, frameNo) >= range;
        const bool ahead = frameNo > reference && apart(frameNo, reference) >= range;
        if (behind || ahead) {
            // A parent at the wrong point sends nothing else: one line a
            // second tells it.
            if (now - lastFrameNoErrorMs_ >= 1000 || lastFrameNoErrorMs_ == 0) {
                const int64_t against = ahead ? reference : studioNo;
                const auto drift = static_cast<int64_t>(apart(against, frameNo));
                PARENT_LOG_ERROR("ERR FrameGap: {} (Range: {}), cur_fno: {}, studio_fno: {}", drift, frameNoRange_,
                                 frameNo, against);
                lastFrameNoErrorMs_ = now;
            }
            pace_.refusedAt(frameNo, position, now);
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

    // A stranger's numbers: a frame that puts the stream too far ahead of the
    // broadcast would stall every reader after it.
    const StreamPace::Judgement paced = pace_.judge(frameNo, position, now);
    switch (paced.verdict) {
        case StreamPace::Verdict::Usable: break;
        // Useless, but no sign of a parent at the wrong point: a stream of
        // them brings nothing on and is left by the stall rule.
        case StreamPace::Verdict::BelowQueue:
            refuseFrame("큐보다 오래된 프레임 번호", frameNo, before.oldestFrameNo, nullptr);
            return;
        case StreamPace::Verdict::Ahead:
            refuseFrame("실시간보다 앞선 프레임", frameNo, paced.leadMs, &position);
            return;
    }
    if (studioNo != 0) broad.studioFrameNo.exchange(frameNo);

    if (!checkFrameGap(frame.llPts, before.pts)) return;
    sendBuffilledEx(before.count);
    const PlayerFrameDelivery::Outcome outcome = PlayerFrameDelivery::storeAndDeliver(*this, info_, body);
    if (outcome == PlayerFrameDelivery::Outcome::Refused) return;
    pace_.taken(frameNo, frame.cFrameType == 'A', position, now);
    gapAskedLast_ = false;
    if (resumeAfter_ && frameNo > *resumeAfter_) resumeAfter_.reset();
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

// The parent is left for what it sent: where it stood counts for the next,
// other parent; the frames it alone brought (past the point the agent
// vouches for) leave the queue, the player and the children keep what they
// were given and go on after it, and the next parent is asked from the frame
// after the last one held.
void ParentSocketHandler::leaveSource(int64_t frameNo, const StreamPace::Position& position) {
    if (sourceLeft_) return;
    const int64_t now = nowMs();
    pace_.refusedAt(frameNo, position, now);
    const std::optional<int64_t> sound = pace_.abandonSource(now);
    if (!sound || !info_ || !info_->streamQueue || !info_->broadInfo) return;
    sourceLeft_ = true;
    const std::size_t dropped = info_->streamQueue->dropAfter(*sound);
    resumeAfter_ = *sound;
    BroadInfo& broad = *info_->broadInfo;
    if (broad.studioFrameNo.load() != 0) broad.studioFrameNo.store(*sound);
    PARENT_LOG_WARN("부모가 홀로 보낸 미확인 프레임 {}개 제거 - 프레임 {} 다음부터 다시 받음", dropped, *sound);
}

void ParentSocketHandler::refuseFrame(const char* why, int64_t frameNo, int64_t detail,
                                      const StreamPace::Position* leaving) {
    const int64_t now = nowMs();
    ++refusedSinceLog_;
    if (now - lastRefusalLogMs_ >= 1000 || lastRefusalLogMs_ == 0) {
        PARENT_LOG_WARN("{} - 프레임 거부 (frameNo: {}, 기준: {}, 최근 거부 {}개)", why, frameNo, detail,
                        refusedSinceLog_);
        lastRefusalLogMs_ = now;
        refusedSinceLog_ = 0;
    }
    if (!leaving) return;
    // The parent serves the wrong point of the broadcast: the center hears
    // of it now, or the moment the spacing of these requests allows.
    leaveSource(frameNo, *leaving);
    askToLeave();
}

void ParentSocketHandler::askToLeave() {
    const int64_t now = nowMs();
    const int64_t wait = lastFrameCheckRequestMs_ + kFrameCheckRequestSpacingMs - now;
    if (lastFrameCheckRequestMs_ == 0 || wait <= 0) {
        leaveTimer_.cancel();
        lastFrameCheckRequestMs_ = now;
        sendRequestNewParent(4, 6);
        return;
    }
    if (leaveTimer_.armed()) return;
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    leaveTimer_.arm(std::chrono::milliseconds(wait), [weak] {
        if (auto self = std::static_pointer_cast<ParentSocketHandler>(weak.lock())) self->askToLeave();
    });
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

#undef PARENT_LOG_INFO
#undef PARENT_LOG_WARN
#undef PARENT_LOG_ERROR
