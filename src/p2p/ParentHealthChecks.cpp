/*
 * Decides from timers and incoming replies when a parent should be given up and whether the
 * player's quality may change. After connected() and start(), each timer runs its tick and arms
 * itself again until stop() or until the parent is found disconnected. Health replies and audio
 * frame counts fill windows that rttTick and apsTick turn into the states read by
 * allowQualityChange. receiveTick drives the silence path, and holdsRequest enters it from
 * outside, so both share held_, silenceAsked_ and the StallJudge. Those fields have no lock: apart
 * from ticks(), calls belong on the link's strand.
 */
#include "p2p/ParentHealthChecks.h"

#include <algorithm>
#include <memory>

#include "core/BaseAsyncActor.h"
#include "core/Logger.h"
#include "core/WireBytes.h"

#define PARENT_LOG_INFO(...) LOG_BQ_INFO(link_.broadNo(), link_.qualityName(), __VA_ARGS__)
#define PARENT_LOG_WARN(...) LOG_BQ_WARN(link_.broadNo(), link_.qualityName(), __VA_ARGS__)
#define PARENT_LOG_ERROR(...) LOG_BQ_ERROR(link_.broadNo(), link_.qualityName(), __VA_ARGS__)

ParentHealthChecks::ParentHealthChecks(ParentLinkView& link, const StrandTimer::Strand& strand, Periods periods)
    : link_(link),
      periods_(periods),
      receiveTimer_(strand),
      healthTimer_(strand),
      apsTimer_(strand),
      rttTimer_(strand),
      stallJudge_(periods_.stall) {}

ParentHealthChecks::Ticks ParentHealthChecks::ticks() const {
    return Ticks{ticks_.health.load(), ticks_.rtt.load(), ticks_.aps.load(), ticks_.receive.load()};
}

void ParentHealthChecks::connected(int64_t now) {
    stallJudge_.reset(now);
    forgetSilence();
}

void ParentHealthChecks::forgetSilence() {
    held_.reset();
    recheckValue_.reset();
    silenceAsked_ = false;
    lateRecordsCheck_.reset();
}

void ParentHealthChecks::start() {
    if (started_.exchange(true)) return;
    if (link_.parentType() == 1) {
        // A server parent gets no rttTick, so this 1 stays until stop() and allowQualityChange
        // rests on the audio state alone.
        rttState_ = 1;
        link_.startKeepAlive();
    } else if (link_.parentType() == 0) {
        scheduleHealth();
        scheduleRtt();
    }
    scheduleAps();
    scheduleReceive();
}

void ParentHealthChecks::stop() {
    // Timers go first, then the state their ticks read. Clearing started_ lets start() work for
    // the next parent; a request still held is dropped, not sent.
    for (StrandTimer* timer : {&receiveTimer_, &healthTimer_, &apsTimer_, &rttTimer_}) timer->cancel();
    started_.store(false);
    stallJudge_.reset(0);
    forgetSilence();
    slowHealthReplies_ = 0;
    healthWindowStartMs_ = 0;
    healthWindowAudioCount_ = 0;
    lastHealthProbeMs_ = 0;
    apsLastAudioCount_ = 0;
    apsLastSampleMs_ = 0;
    apsRateSum_ = 0;
    apsSampleCount_ = 0;
    apsGoodStreak_ = 0;
    apsState_ = 0;
    rttSampleCount_ = 0;
    rttEvaluatedCount_ = 0;
    rttSumMs_ = 0;
    rttGoodStreak_ = 0;
    rttState_ = 0;
}

// A state of 0 means no verdict, and an audio state of 0 refuses whatever the round trips say.
bool ParentHealthChecks::allowQualityChange() const { return apsState_ == 1 || (apsState_ == 2 && rttState_ == 2); }

// ---- what the parent sends ------------------------------------------------------

void ParentHealthChecks::onProgress(int64_t now, int64_t advanceMs) {
    // A value here is the length of the silence just ended. Clearing silenceAsked_ lets
    // judgeSilence ask again in a later silence. recheckValue_ stays, so a re-check's answer that
    // arrives after the stream resumed is still kept out of the round trips.
    if (const auto silence = stallJudge_.progress(now, advanceMs)) {
        PARENT_LOG_INFO("부모로 부터 {}ms간 패킷 미수신 후 수신 재개", *silence);
        if (held_) PARENT_LOG_INFO("보류했던 새 부모 요청 취소 - 수신 재개 (detailReason={})", *held_);
        held_.reset();
        silenceAsked_ = false;
    }
}

void ParentHealthChecks::onHealthReply(const uint8_t* body) {
    const uint32_t sent = wire::readU32(body);
    const auto nowLow = static_cast<uint32_t>(static_cast<uint64_t>(link_.nowMs()));
    // Both numbers are the low 32 bits of the link's clock, and unsigned subtraction survives the
    // wrap: sent 0xFFFFFFF0 and now 0x00000014 give 0x24, 36 ms.
    const auto roundTrip = static_cast<int32_t>(nowLow - sent);
    // Passed to the judge before the filters below, so the answer to a re-check reaches it too.
    stallJudge_.answered(sent);
    // A re-check of a silent parent's life is no round-trip probe: its reply
    // judges neither the round trip nor the time difference.
    if (recheckValue_ == sent) return;
    if (lateRecordsCheck_ && lateRecordsCheck_->value == sent) {
        // However late: the parent answers and the stream flows, so the
        // records' lateness comes from above it.
        PARENT_LOG_INFO("부모 상태 확인 응답 ({}ms) - 상태 간격 지연으로 인한 새 부모 요청 취소", roundTrip);
        lateRecordsCheck_.reset();
    }
    ++rttSampleCount_;
    rttSumMs_ += roundTrip;
    if (roundTrip < kSlowReplyMs) return;
    // The first two slow replies only count; the third asks for another parent. Fast replies
    // between them do not clear the count: 150, 40, 130 and 200 ms ask at the 200. healthTick
    // takes marks away, one at a time.
    if (slowHealthReplies_ < 2) {
        ++slowHealthReplies_;
        return;
    }
    PARENT_LOG_WARN("부모와의 시간 차이로 인한 부모 재요청");
    slowHealthReplies_ = 0;
    link_.requestNewParent(11, 0);
}

// ---- scheduling -----------------------------------------------------------------

void ParentHealthChecks::arm(StrandTimer& timer, std::chrono::milliseconds period, bool align, const char* name,
                             void (ParentHealthChecks::*check)(), void (ParentHealthChecks::*reschedule)()) {
    // Arms one wait; its callback runs the check and then reschedule, which comes back here. A
    // parent found disconnected ends the chain, and it takes stop() and start() to begin a new
    // one.
    if (!link_.parentConnected()) {
        PARENT_LOG_ERROR("{} 설정이 제대로 이루어지지않았습니다.", name);
        return;
    }
    // No check in the first moments after a connect: a tick that would fall
    // there waits for their end (in steps of at most one period) and checks
    // nothing.
    std::chrono::milliseconds wait = period;
    bool aligning = false;
    if (align) {
        const int64_t connectedAt = link_.parentConnectedAtMs();
        const auto elapsed = static_cast<uint64_t>(link_.nowMs() - connectedAt);
        if (connectedAt != 0 && elapsed < static_cast<uint64_t>(kCheckSettleMs)) {
            aligning = true;
            // Connected 400 ms ago leaves 1100 ms to settle. The 1500 ms health period is cut to
            // 1100; the 1000 ms round-trip period waits 1000 and then 100. The first real check
            // follows a full period after that.
            wait = std::min(period, std::chrono::milliseconds(kCheckSettleMs - static_cast<int64_t>(elapsed)));
        }
    }
    // The link owns these checks: while it lives, so do they.
    std::weak_ptr<BaseAsyncActor> weak = link_.lifetime();
    // The callback keeps a raw this, so the weak pointer is locked first, and self holds the link
    // until both calls are done.
    timer.arm(wait, [this, weak, aligning, check, reschedule] {
        const auto self = weak.lock();
        if (!self) return;
        if (!aligning) (this->*check)();
        (this->*reschedule)();
    });
}

void ParentHealthChecks::scheduleHealth() {
    arm(healthTimer_, periods_.healthCheck, true, "scheduleHealthCheck", &ParentHealthChecks::healthTick,
        &ParentHealthChecks::scheduleHealth);
}

void ParentHealthChecks::scheduleRtt() {
    arm(rttTimer_, periods_.rttCheck, true, "scheduleRTTCheck", &ParentHealthChecks::rttTick,
        &ParentHealthChecks::scheduleRtt);
}

void ParentHealthChecks::scheduleAps() {
    arm(apsTimer_, periods_.apsCheck, true, "scheduleAPSCheck", &ParentHealthChecks::apsTick,
        &ParentHealthChecks::scheduleAps);
}

void ParentHealthChecks::scheduleReceive() {
    arm(receiveTimer_, periods_.receiveCheck, false, "scheduleReceiveCheck", &ParentHealthChecks::receiveTick,
        &ParentHealthChecks::scheduleReceive);
}

// ---- the checks -----------------------------------------------------------------

void ParentHealthChecks::healthTick() {
    const int64_t now = link_.nowMs();
    if (healthWindowStartMs_ == 0) {
        healthWindowStartMs_ = now;
        healthWindowAudioCount_ = link_.audioFrameCount();
    }
    const int64_t window = now - healthWindowStartMs_;
    if (window >= kHealthWindowMs) {
        const uint64_t audio = link_.audioFrameCount();
        // A window without new audio sends no probe. Two frames in 1500 ms make 1.33 a second,
        // below 1.8, and send one; three make 2.0 and send none. onHealthReply works out the round
        // trip from the value sent.
        if (audio > healthWindowAudioCount_) {
            const double rate =
                static_cast<double>(audio - healthWindowAudioCount_) / (static_cast<double>(window) * 0.001);
            if (rate < kProbeBelowAudioRate && link_.sendHealthCheck(static_cast<uint32_t>(static_cast<uint64_t>(now))))
                lastHealthProbeMs_ = now;
        }
        healthWindowStartMs_ = now;
        healthWindowAudioCount_ = audio;
    }
    // One slow mark is taken off once 120000 ms have passed since the last probe. Setting the time
    // to 0 limits this to one mark, and each new probe starts the wait again.
    if (lastHealthProbeMs_ != 0 && now - lastHealthProbeMs_ >= kSlowReplyDecayMs) {
        if (slowHealthReplies_ > 0) --slowHealthReplies_;
        lastHealthProbeMs_ = 0;
    }
    ++ticks_.health;
}

bool ParentHealthChecks::verdictsOnHold(int64_t now) const {
    const std::optional<QualitySwitch::State> shown = link_.shownQuality();
    if (!shown) return true;
    return now <= link_.parentConnectedAtMs() + kVerdictAfterConnectMs ||
           now <= shown->changedAtMs + kVerdictAfterQualityChangeMs || shown->pending();
}

void ParentHealthChecks::rttTick() {
    const int64_t now = link_.nowMs();
    ++ticks_.rtt;
    // The hold clears the verdict but not the window, so replies that came during it count in the
    // first average afterwards.
    if (verdictsOnHold(now)) {
        rttState_ = 0;
        return;
    }
    const uint32_t count = rttSampleCount_;
    if (count == rttEvaluatedCount_) return;
    // Reached when a reset emptied the window and no reply has come since. Leaving here also keeps
    // the division below off zero.
    if (count == 0) {
        rttEvaluatedCount_ = 0;
        return;
    }
    const uint64_t average = static_cast<uint64_t>(rttSumMs_) / count;
    auto resetWindow = [this] {
        rttGoodStreak_ = 0;
        rttSampleCount_ = 0;
        rttSumMs_ = 0;
    };
    // The average covers the whole window, not the last reply: 100, 100 and 280 ms give 160, which
    // is slow at once. A good verdict needs three good evaluations in a row. Resetting the window
    // leaves the verdict standing.
    if (average >= kSlowAverageMs) {
        rttGoodStreak_ = 0;
        rttState_ = 2;
    } else {
        const int32_t before = rttGoodStreak_++;
        if (before >= 2) rttState_ = 1;
        if (rttGoodStreak_ >= 10) {
            resetWindow();
            return;
        }
    }
    if (count >= 21)
        resetWindow();
    else
        rttEvaluatedCount_ = count;
}

void ParentHealthChecks::apsTick() {
    const int64_t now = link_.nowMs();
    ++ticks_.aps;
    if (verdictsOnHold(now)) {
        apsState_ = 0;
        return;
    }
    // The first sample only sets a base to count from. While no audio has come the base stays 0
    // and this repeats.
    if (apsLastAudioCount_ == 0) {
        apsLastAudioCount_ = static_cast<uint32_t>(link_.audioFrameCount());
        apsLastSampleMs_ = now;
        return;
    }
    const uint64_t audio = link_.audioFrameCount();
    // After a hold the base is still the one from before it, so the first rate is the mean over
    // the whole gap. A clock that has not moved counts as 1 ms.
    const int64_t elapsed = now > apsLastSampleMs_ ? now - apsLastSampleMs_ : 1;
    const double seconds = std::max(static_cast<double>(elapsed) * 0.001, 0.001);
    const uint64_t delta = audio > apsLastAudioCount_ ? audio - apsLastAudioCount_ : 0;
    const double rate = static_cast<double>(delta) / seconds;

    const int32_t n = apsSampleCount_;
    apsSampleCount_ = n + 1;
    apsRateSum_ += rate;
    auto resetWindow = [this] {
        apsRateSum_ = 0;
        apsSampleCount_ = 0;
        apsGoodStreak_ = 0;
    };
    // Both this sample and the window's mean must exceed 1 a second. Two frames in 1100 ms are
    // 1.82, but after a sample of 0 the mean is 0.91 and the tick counts as bad; one more such
    // sample lifts it to 1.21.
    if (rate > 1.0 && apsRateSum_ / apsSampleCount_ > 1.0) {
        const int32_t before = apsGoodStreak_++;
        // Two good samples leave the state as it was and the third sets it to 1, while a single
        // bad one sets 2. The fifth in a row, or the 21st sample of the window, clears the sums
        // but not the state.
        if (before >= 2) {
            apsState_ = 1;
            if (apsGoodStreak_ >= 5 || n >= 20) resetWindow();
        } else if (n >= 20) {
            resetWindow();
        }
    } else {
        apsGoodStreak_ = 0;
        apsState_ = 2;
        if (n >= 20) resetWindow();
    }
    apsLastAudioCount_ = static_cast<uint32_t>(audio);
    apsLastSampleMs_ = now;
}

void ParentHealthChecks::receiveTick() {
    const int64_t now = link_.nowMs();
    // A new silence is opened first so that the same tick can judge it. beginSilence may also turn
    // a late-records check into a held request, which the last test must see already gone.
    if (stallJudge_.lag(now) >= periods_.stall.silenceMs && stallJudge_.beginSilence()) beginSilence(now);
    if (stallJudge_.silent()) judgeSilence(now);
    if (lateRecordsCheck_) judgeLateRecords(now);
    ++ticks_.receive;
}

// ---- a silent parent ------------------------------------------------------------

std::optional<uint32_t> ParentHealthChecks::sendCheck(int64_t now) {
    // Only a peer parent answers health checks.
    if (link_.parentType() != 0) return std::nullopt;
    const auto value = static_cast<uint32_t>(static_cast<uint64_t>(now));
    if (!link_.sendHealthCheck(value)) return std::nullopt;
    return value;
}

void ParentHealthChecks::beginSilence(int64_t now) {
    PARENT_LOG_WARN("부모로 부터 1초간 패킷 미수신");
    // Not stored in recheckValue_, so the answer to this first check does count as a round trip.
    if (const auto value = sendCheck(now)) stallJudge_.checkSent(now, *value);
    // Late records are part of the silence now: their request waits with it.
    if (lateRecordsCheck_) {
        lateRecordsCheck_.reset();
        hold(kLateRecordsDetailReason);
    }
}

void ParentHealthChecks::recheck(int64_t now) {
    // Unsent (no socket), the last answer stands until a tick can send one.
    if (const auto value = sendCheck(now)) {
        stallJudge_.checkSent(now, *value);
        recheckValue_ = *value;
    }
}

void ParentHealthChecks::logLeave(const StallJudge::Judgement& j, int64_t now) {
    if (j.unanswered)
        PARENT_LOG_WARN("부모 상태 확인 무응답 - 새 부모 요청");
    else if (j.trickled)
        PARENT_LOG_WARN("부모 응답하나 스트림 진행 느림 ({}ms 동안 {}ms 진행) - 새 부모 요청", stallJudge_.lag(now),
                        stallJudge_.trickledMs());
    else if (stallJudge_.streamed())
        PARENT_LOG_WARN("부모 응답하나 {}ms 이상 패킷 미수신 - 새 부모 요청", stallJudge_.bounds().patienceMs);
    else
        PARENT_LOG_WARN("부모로 부터 {}ms 이상 스트림 진행 없음 - 새 부모 요청", stallJudge_.lag(now));
}

int64_t ParentHealthChecks::waitBoundMs() const {
    return stallJudge_.streamed() ? stallJudge_.bounds().patienceMs : stallJudge_.bounds().freshMs;
}

void ParentHealthChecks::hold(int detailReason) {
    // The first reason wins: when beginSilence has just held a late-records request, the reason
    // holdsRequest adds right after it is ignored, and one request goes out.
    if (held_) return;
    held_ = detailReason;
    PARENT_LOG_INFO("새 부모 요청 보류 - 부모 상태 확인 중 (allocType=3, detailReason={})", detailReason);
}

void ParentHealthChecks::judgeSilence(int64_t now) {
    // This function asks at most once per silence; onProgress or a new connection lifts the bar.
    if (silenceAsked_ || !link_.linkUp()) return;
    // A held request is judged at every tick, even before the lag reaches stallMs; without one,
    // nothing is asked until then.
    const bool stalled = stallJudge_.lag(now) >= periods_.stallMs;
    if (!stalled && !held_) return;
    if (link_.parentType() != 0) {
        // No health check to wait for: the stall bound decides.
        if (!stalled) return;
        silenceAsked_ = true;
        PARENT_LOG_WARN("부모로 부터 {}ms 이상 스트림 진행 없음 - 새 부모 요청", stallJudge_.lag(now));
        link_.requestNewParent(3, held_.value_or(kStallDetailReason));
        held_.reset();
        return;
    }
    const StallJudge::Judgement j = stallJudge_.onStall(now);
    if (j.verdict == StallJudge::Verdict::Wait) {
        if (j.first && !j.unanswered)
            PARENT_LOG_INFO("부모 상태 확인 응답 - 부모의 수신 복구 대기 (최대 {}ms)", waitBoundMs());
        if (j.recheck) recheck(now);
        return;
    }
    if (j.verdict != StallJudge::Verdict::Leave) return;
    logLeave(j, now);
    silenceAsked_ = true;
    const int reason = held_.value_or(kStallDetailReason);
    held_.reset();
    link_.requestNewParent(3, reason);
}

bool ParentHealthChecks::holdLateRecords(int64_t now) {
    // Repeated late-records requests during the wait neither send another check nor move its
    // start, so the patience runs from the first. If the check cannot go out, false lets the
    // request through.
    if (!lateRecordsCheck_) {
        const auto value = sendCheck(now);
        if (!value) return false;
        lateRecordsCheck_ = LateRecordsCheck{now, *value};
        PARENT_LOG_INFO("새 부모 요청 보류 - 부모 상태 확인 중 (allocType=3, detailReason={})",
                        kLateRecordsDetailReason);
    }
    return true;
}

void ParentHealthChecks::judgeLateRecords(int64_t now) {
    if (now - lateRecordsCheck_->sentMs < stallJudge_.bounds().patienceMs) return;
    lateRecordsCheck_.reset();
    PARENT_LOG_WARN("부모 상태 확인 무응답 - 새 부모 요청");
    link_.requestNewParent(3, kLateRecordsDetailReason);
}

bool ParentHealthChecks::holdsRequest(int detailReason) {
    // False tells the caller to send its request, true that it is held or dropped. With a server
    // parent or no link nothing is held.
    if (!link_.linkUp() || link_.parentType() != 0) return false;
    const int64_t now = link_.nowMs();
    // Records came late while the stream keeps up: the parent is asked
    // whether it is there before it is left.
    if (detailReason == kLateRecordsDetailReason && !stallJudge_.silent() &&
        stallJudge_.lag(now) < stallJudge_.bounds().silenceMs && stallJudge_.streamed())
        return holdLateRecords(now);
    const StallJudge::Judgement j = stallJudge_.onStall(now);
    switch (j.verdict) {
        case StallJudge::Verdict::BeginSilence:
            beginSilence(now);
            hold(detailReason);
            return true;
        // The stream keeps up: a stall seen in the status records is an old
        // one (a stopped process reads its backlog); the other causes stand.
        case StallJudge::Verdict::Flowing: return detailReason == kStallDetailReason;
        case StallJudge::Verdict::Wait:
            if (j.first && !j.unanswered)
                PARENT_LOG_INFO("부모 상태 확인 응답 - 부모의 수신 복구 대기 (최대 {}ms)", waitBoundMs());
            if (j.recheck) recheck(now);
            hold(detailReason);
            return true;
        case StallJudge::Verdict::Leave:
            if (j.first && stallJudge_.silent()) logLeave(j, now);
            // The caller's own request goes out now. Marking the silence as asked keeps
            // judgeSilence from sending a second one, and the held request gives way to it.
            if (stallJudge_.silent()) {
                silenceAsked_ = true;
                held_.reset();
            }
            return false;
    }
    return false;
}

#undef PARENT_LOG_INFO
#undef PARENT_LOG_WARN
#undef PARENT_LOG_ERROR
