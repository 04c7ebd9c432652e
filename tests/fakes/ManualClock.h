#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "core/TimerClock.h"

namespace testsupport {

// The test's clock, moved by hand. It serves the handlers' nowMs functions
// (link-clock milliseconds, starting at the real link clock so that they
// compare sensibly with times stamped elsewhere) and, once installed, every
// StrandTimer armed from then on: both move together.
//
// advance() runs each wait that comes due in time order on its strand and
// waits for it (bounded) before it looks at the next, so that work a wait
// arms inside the window runs too. Call it from the test's thread, never
// from a strand. Declare the clock after the I/O threads and before the
// actors: the waits it still holds when it goes (with their strands and
// what their work holds) must go while the I/O context is there. It
// uninstalls itself first.
class ManualClock : public TimerClock {
public:
    ManualClock();
    ~ManualClock() override;

    void install() { TimerClock::install(this); }

    // Link-clock milliseconds, for the handlers' nowMs.
    int64_t now() const;
    // False when a due wait did not run within the bound (its strand is not
    // served) or the waits kept arming without end.
    bool advance(int64_t ms) { return advance(std::chrono::milliseconds(ms)); }
    bool advance(Duration by);
    // Waits armed on this clock and not yet run (cancelled ones included:
    // they run and do nothing).
    size_t pendingWaits() const;
    // Waits advance() has handed to their strands so far.
    uint64_t postedRuns() const { return posted_.load(); }
    // The wait armed last on `strand` and not yet run (a cancelled one
    // included): when it was armed and when it is due. A wait armed by work that follows a run (a retry after
    // the failure of the try that run started) may be armed at the run's
    // time, before the end of the advance that ran it: a test that measures
    // such a wait measures it from here, not from where advance() stopped.
    struct Armed {
        TimePoint armedAt;
        TimePoint at;
    };
    std::optional<Armed> latestWait(const Strand& strand) const;

    TimePoint steadyNow() const override;
    void schedule(const Strand& strand, TimePoint at, std::function<void()> due) override;

private:
    struct Wait {
        TimePoint at;
        uint64_t order;
        TimePoint armedAt;
        Strand strand;
        std::function<void()> due;
        bool operator<(const Wait& other) const { return at != other.at ? at < other.at : order < other.order; }
    };

    const int64_t startMs_;
    const TimePoint steadyStart_;
    std::atomic<Duration::rep> elapsed_{0};
    mutable std::mutex mutex_;
    std::multiset<Wait> waits_;
    uint64_t nextOrder_ = 0;
    std::atomic<uint64_t> posted_{0};
};

}  // namespace testsupport
