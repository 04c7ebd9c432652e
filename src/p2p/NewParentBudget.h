#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/LinkBackoff.h"

// The one pace of a parent link's new-parent requests, whatever asked for
// them and however the last parent ended. At most one request is
// outstanding (until a connect result, or until it lapses unanswered) and
// at most one waits for its turn. A parent that brought the stream on by
// `productiveMs` of stream time since the last request ends a run: the
// request that leaves it goes at once. Every other parent (refused, closed,
// silent, refusing, a connect that succeeded and brought nothing usable)
// lengthens the run, and the request that leaves it waits, from the last
// request, `first`, then twice as long each time up to `max` (each wait
// shortened by a random share of up to `jitter`, so agents that failed
// together do not ask together). Whatever the pace, at most `perWindow`
// requests go out in any `windowMs`: a source that keeps the agent where no
// parent can serve it (a hostile one that led it far ahead) costs the
// center a bounded share, not a request for every parent it names.
// One owner, one strand; turns and the lapse are counted on the link's
// clock, given with every call.
class NewParentBudget {
public:
    struct Delays {
        std::chrono::milliseconds first{500};
        std::chrono::milliseconds max{10000};
        double jitter = 0.2;
        int64_t lapseMs = 30000;
        int64_t productiveMs = 2000;
        int64_t windowMs = 60000;
        std::size_t perWindow = 10;
    };

    enum class Turn {
        Now,    // send it
        Later,  // it waits for its turn (`wait`), held as the pending one
        Busy,   // one is outstanding or pending: dropped
    };
    struct Answer {
        Turn turn;
        std::chrono::milliseconds wait{0};
        int64_t lapsedAfterMs = 0;  // an unanswered request lapsed (its age), 0 otherwise
    };

    NewParentBudget();
    explicit NewParentBudget(Delays delays);

    // A trigger: what to do with it. A Later answer marks it pending.
    // `readyInMs`: the parent it leaves said when one like it can pass (a
    // parent only behind): that wait, at most `max`, replaces the
    // failed-parent wait.
    Answer ask(int64_t nowMs, std::optional<int64_t> readyInMs = std::nullopt);
    // The request went out (now or at its turn).
    void sent(int64_t nowMs);
    // The pending request was given up (a parent was named, the broadcast
    // went non-stop, the link stopped).
    void dropPending() { pending_ = false; }
    // A connect result came, or the link stopped: nothing is outstanding.
    void answered() { outstanding_ = false; }
    // The current parent brought the stream on by this much stream time
    // (one frame counts for at most a second). When this makes it
    // productive it ends the run: the failures the run had.
    uint64_t usable(int64_t streamMs);

    bool outstanding() const { return outstanding_; }
    bool pending() const { return pending_; }
    // Parents that failed in a row, ended by the requests that left them.
    uint64_t failures() const { return run_; }
    bool productive() const { return usableMs_ >= delays_.productiveMs; }

private:
    Delays delays_;
    // The waits' doubling and jitter; the failures are counted here.
    LinkBackoff pace_;
    bool outstanding_ = false;
    bool pending_ = false;
    int64_t sentAtMs_ = 0;
    bool everSent_ = false;
    uint64_t run_ = 0;
    int64_t usableMs_ = 0;
    std::deque<int64_t> sentTimes_;  // the last perWindow sends
};
