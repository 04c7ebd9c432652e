#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/StrandTimer.h"
#include "p2p/StallJudge.h"

class ParentSocketHandler;

// The parent link's four periodic checks and what they judge: the audio
// rate and the health-check round trips that decide the player's quality
// question, the health probes of a slow stream, and the silence of a parent
// that sends no frames (StallJudge). Owned by its link and run on the
// link's strand; it writes to the parent and asks for a new one through it.
class ParentHealthChecks {
public:
    struct Periods {
        std::chrono::milliseconds receiveCheck{200};
        std::chrono::milliseconds healthCheck{1500};
        std::chrono::milliseconds apsCheck{1100};
        std::chrono::milliseconds rttCheck{1000};
        StallJudge::Bounds stall;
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
    static constexpr uint8_t kNoFrameWarnTicks = 5;
    // The status checker's detail reason for a stream that stopped.
    static constexpr int kStallDetailReason = 5;

    // Checks run so far, by kind (alignment ticks not counted): lets a test
    // wait for a check to have seen what it changed.
    struct Ticks {
        uint64_t health = 0, rtt = 0, aps = 0, receive = 0;
    };

    ParentHealthChecks(ParentSocketHandler& link, const StrandTimer::Strand& strand, Periods periods);

    // The parent is connected: its silence counts from now.
    void connected(int64_t now);
    // Starts the checks that fit the parent's kind, once per connection.
    void start();
    // The link is gone: timers stop, every verdict and window starts over.
    void stop();

    // A frame came from the parent.
    void onFrame(int64_t now);
    // The parent answered a health check (4 bytes: our time's low bits).
    void onHealthReply(const uint8_t* body);
    // A status checker's request that waits: the parent is silent but alive
    // (it answered the health check), or a stall request while frames come.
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
    bool verdictsOnHold(int64_t now) const;
    uint64_t audioFrameCount() const;

    ParentSocketHandler& link_;
    const Periods periods_;
    StrandTimer receiveTimer_;
    StrandTimer healthTimer_;
    StrandTimer apsTimer_;
    StrandTimer rttTimer_;
    std::atomic<bool> started_{false};
    std::atomic<uint8_t> noFrameTicks_{0};
    StallJudge stallJudge_;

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
