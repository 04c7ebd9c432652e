#pragma once

#include <cstdint>
#include <optional>
#include <utility>

// The parent link's view of a parent that sends no frames. A silence begins
// with one health check to the parent. When the stall bound asks to leave
// the parent, one that left the check unanswered is stuck and is left; one
// that answered is alive and starving upstream, its own recovery under way,
// so it keeps its children up to a longer bound. Any frame ends the silence.
// Times are the link's milliseconds; no clock or I/O of its own.
class StallJudge {
public:
    struct Bounds {
        // A health check unanswered this long: the parent is stuck.
        int64_t answerMs = 1000;
        // The silence an answering parent is given before it is left.
        int64_t patienceMs = 15000;
        // Frames this far apart are no silence.
        int64_t silenceMs = 1000;
    };

    enum class Verdict {
        Leave,         // ask for a new parent
        Wait,          // keep the parent for now
        BeginSilence,  // a silence nobody saw begin (the process stood still): begin it, then wait
        Flowing,       // frames come: the parent is not silent
    };
    struct Judgement {
        Verdict verdict;
        bool unanswered;  // the silence's health check has no answer (yet)
        bool first;  // this verdict is new in this silence (log it once)
    };

    explicit StallJudge(Bounds bounds) : bounds_(bounds) {}

    const Bounds& bounds() const { return bounds_; }

    // A new link (or none): no frame from it yet, no silence.
    void reset(int64_t now);
    // A frame came; the length of the silence it ends, if one was on.
    std::optional<int64_t> frame(int64_t now);
    // The receive check found no frame for a while: true when this begins a
    // silence (the caller logs it and sends the health check).
    bool beginSilence();
    // The silence's health check went out.
    void checkSent(int64_t now);
    // A health-check reply came from the parent.
    void answered();
    // The stall bound asks to leave the parent.
    Judgement onStall(int64_t now);

    bool silent() const { return silent_; }
    bool streamed() const { return streamed_; }

private:
    Bounds bounds_;
    bool streamed_ = false;
    int64_t sinceMs_ = 0;  // the last frame, or the link's start
    bool silent_ = false;
    bool checkSent_ = false;
    int64_t checkSentMs_ = 0;
    bool answered_ = false;
    std::optional<std::pair<Verdict, bool>> lastVerdict_;
};
