#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/StrandTimer.h"
#include "p2p/ParentLinkView.h"
#include "p2p/StallJudge.h"

// The parent link's four periodic checks and what they judge: the audio
// rate and the health-check round trips that decide the player's quality
// question, the health probes of a slow stream, and the silence of a parent
// that brings the stream no further (StallJudge). Owned by its link and run
// on the link's strand; it sees the link, writes to the parent and asks for
// a new one only through a ParentLinkView.
//
// Requests the status checker makes while the parent still answers are
// held here, not lost: a stall's until the silence's verdict is to leave
// (then it goes out) or the stream keeps up again (then it is dropped); late
// status records' while the stream flows until the parent answers a health
// check of their own (dropped: the lateness is upstream) or leaves it
// unanswered for the whole patience (then it goes out).
class ParentHealthChecks {
public:
    struct Periods {
        std::chrono::milliseconds receiveCheck{200};
        std::chrono::milliseconds healthCheck{1500};
        std::chrono::milliseconds apsCheck{1100};
        std::chrono::milliseconds rttCheck{1000};
        StallJudge::Bounds stall;
        // The stream this far behind the clock asks for a new parent (the
        // stall bound; the status checker's setting).
        int64_t stallMs = 5000;
    };

    // Health, round-trip and audio-rate checks: none this soon after a
    // connect; verdicts only after these times.
    static constexpr int64_t kCheckSettleMs = 1500;
    static constexpr int64_t kVerdictAfterConnectMs = 3000;
    static constexpr int64_t kVerdictAfterQualityChangeMs = 10000;
    static constexpr int64_t kHealthWindowMs = 1500;
    static constexpr double kProbeBelowAudioRate = 1.8;
    static constexpr int64_t kSlowReplyDecayMs = 120000;
    static constexpr int32_t kSlowReplyMs = 101;
    static constexpr uint64_t kSlowAverageMs = 150;
    // The status checker's detail reasons: a stream that stopped, status
    // records late three times in a row.
    static constexpr int kStallDetailReason = 5;
    static constexpr int kLateRecordsDetailReason = 7;

    // Checks run so far, by kind (alignment ticks not counted): lets a test
    // wait for a check to have seen what it changed.
    struct Ticks {
        uint64_t health = 0, rtt = 0, aps = 0, receive = 0;
    };

    ParentHealthChecks(ParentLinkView& link, const StrandTimer::Strand& strand, Periods periods);

    // The parent is connected: its silence counts from now.
    void connected(int64_t now);
    // Starts the checks that fit the parent's kind, once per connection.
    void start();
    // The link is gone: timers stop, every verdict and window starts over.
    void stop();

    // A frame of the parent moved the stored newest time on by advanceMs
    // (0: it added nothing the player can use).
    void onProgress(int64_t now, int64_t advanceMs);
    // The parent answered a health check (4 bytes: our time's low bits).
    void onHealthReply(const uint8_t* body);
    // A status checker's request that waits (held, decided later here): the
    // parent is silent but may be alive, or the stream flows and the parent
    // is asked first; a stall request while the stream keeps up is old and
    // dropped.
    bool holdsRequest(int detailReason);
    // The audio rate (or with it the round trips) is good enough to switch
    // quality.
    bool allowQualityChange() const;

    Ticks ticks() const;

private:
    // Each check is a chain of one-shot waits on its timer.
    void arm(StrandTimer& timer, std::chrono::milliseconds period, bool align, const char* name,
             void (ParentHealthChecks::*check)(), void (ParentHealthChecks::*reschedule)());
    void scheduleHealth();
    void scheduleRtt();
    void scheduleAps();
    void scheduleReceive();
    void healthTick();
    void rttTick();
    void apsTick();
    void receiveTick();
    // The silence's one warning and its health check to the parent.
    void beginSilence(int64_t now);
    // Past the stall bound: the answering parent is checked again.
    void recheck(int64_t now);
    // A health check to the parent; its value (our clock's low bits), or
    // nothing when it could not go out.
    std::optional<uint32_t> sendCheck(int64_t now);
    // A silence at each receive tick: the link's own stall bound, and a
    // held request whose verdict has come.
    void judgeSilence(int64_t now);
    // Late records while the stream flows: asked the parent, waits.
    bool holdLateRecords(int64_t now);
    void judgeLateRecords(int64_t now);
    void hold(int detailReason);
    // Why a silence leaves its parent: the one warning.
    void logLeave(const StallJudge::Judgement& j, int64_t now);
    // A new link or none: no request held, nothing asked, no check pending.
    void forgetSilence();
    // How long an answering silent parent is waited for.
    int64_t waitBoundMs() const;
    bool verdictsOnHold(int64_t now) const;

    ParentLinkView& link_;
    const Periods periods_;
    StrandTimer receiveTimer_;
    StrandTimer healthTimer_;
    StrandTimer apsTimer_;
    StrandTimer rttTimer_;
    std::atomic<bool> started_{false};
    StallJudge stallJudge_;
    // A status checker's request held through the silence (its detail
    // reason; allocType is 3), and whether this silence has asked already.
    std::optional<int> held_;
    bool silenceAsked_ = false;
    // The value of the last re-check sent past the stall bound.
    std::optional<uint32_t> recheckValue_;
    // The health check asked because of late status records while the
    // stream flows: sent at, its value; answered once the parent echoed it.
    struct LateRecordsCheck {
        int64_t sentMs = 0;
        uint32_t value = 0;
    };
    std::optional<LateRecordsCheck> lateRecordsCheck_;

    int32_t slowHealthReplies_ = 0;
    int64_t healthWindowStartMs_ = 0;
    uint64_t healthWindowAudioCount_ = 0;
    int64_t lastHealthProbeMs_ = 0;
    uint32_t apsLastAudioCount_ = 0;
    int64_t apsLastSampleMs_ = 0;
    double apsRateSum_ = 0;
    int32_t apsSampleCount_ = 0;
    int32_t apsGoodStreak_ = 0;
    int32_t apsState_ = 0;
    uint32_t rttSampleCount_ = 0;
    uint32_t rttEvaluatedCount_ = 0;
    int64_t rttSumMs_ = 0;
    int32_t rttGoodStreak_ = 0;
    int32_t rttState_ = 0;
    struct {
        std::atomic<uint64_t> health{0}, rtt{0}, aps{0}, receive{0};
    } ticks_;
};
