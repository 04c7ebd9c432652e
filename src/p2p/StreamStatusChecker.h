#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/StrandTimer.h"
#include "p2p/QualityHandler.h"

class P2PInfo;

// The stream status checker of one watched quality (target 1307): while the
// player is served this quality it judges the newest stream-status record of
// the quality's queue, asks the parent link for a new parent when records
// stop, come late three times in a row or emergency mode was needed twice,
// and decides on the feature link's emergency mode when the player's buffer
// runs low.
class StreamStatusChecker : public QualityHandler {
public:
    // Periods, bounds and clock; the agent's real values are the defaults.
    struct Timing {
        std::chrono::milliseconds warmUp{1500};
        std::chrono::milliseconds period{500};
        // A newest record this old means the stream has stalled: a new
        // parent is asked for. Zero: the setting "streamStatus.stall_timeout_ms".
        int64_t stallMs = 0;
        // Link-clock milliseconds (linkClockMs), compared with the records' arrival times.
        std::function<int64_t()> nowMs;
    };

    static constexpr int64_t kMaxGapMs = 1501;
    static constexpr int64_t kLateIntervalMs = 1201;
    static constexpr uint8_t kLateRunLimit = 3;
    static constexpr int32_t kEmergencyLimit = 2;

    StreamStatusChecker(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    StreamStatusChecker(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Timing timing);
    ~StreamStatusChecker() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;

    void checkStreamStatus();
    void checkEmergencyMode();
    void reqNewParentWithSvc(int allocType, int detailReason);

    // Timer expiries that ran a check so far (lets a test wait for one).
    uint64_t checkTicks() const { return ticks_.load(); }

private:
    void scheduleNext();
    void onTimer();
    void stopInline();
    int64_t nowMs() const;

    const Timing timing_;
    StrandTimer timer_;
    std::atomic<uint8_t> lateRun_{0};
    bool running_ = false;
    bool warmingUp_ = true;
    int32_t lateStatusCount_ = 0;
    std::atomic<uint64_t> ticks_{0};
    // The arrival time of the newest record when its stall was told.
    int64_t stallToldForMs_ = -1;
};
