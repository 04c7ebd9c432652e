#pragma once

#include <cstdint>
#include <optional>
#include <utility>

// The parent link's view of a parent that brings the stream no further.
// Progress is stream time the player can use: frames that move the stored
// newest time on. The stream keeps up while that time advances with the
// agent's clock; a trickle of frames, frames the queue refuses or none at
// all leave it behind, and once it is a second behind the parent is silent.
// A stream that advances at half the clock's pace or more for a second
// keeps up again, also when it stays behind the clock (a parent that
// resumed without a catch-up).
//
// A silence begins with one health check to the parent. When the stall
// bound asks to leave the parent, one that left the check unanswered is
// stuck and is left; one that answered is alive and starving upstream, its
// own recovery under way, so it keeps its children up to a longer bound; a
// check still unanswered is judged at the stall bound, not before. One
// that answered but still brought frames during the silence, too slowly to
// keep up, has the stream: its link to us is what is slow, and waiting on
// it only takes us out of every window a new parent holds, so it is left
// at the stall bound like a stuck one. Past the stall bound an answering
// parent is kept only while it goes on answering: it is checked again every
// recheckMs, and one that leaves a check unanswered (it stopped or went
// since) is left then. A parent new on the link is judged from its
// connect, and one that answers but has never brought the stream on gets
// the stall bound only.
// Only the reply that echoes the check's own value answers it.
// Times are the link's milliseconds; no clock or I/O of its own.
class StallJudge {
public:
    struct Bounds {
        // A health check unanswered this long: the parent is stuck.
        int64_t answerMs = 1000;
        // A parent that brought the stream on is left unanswered only once
        // the stream is this far behind: an answer held up on a lossy link
        // is still on its way.
        int64_t stallMs = 5000;
        // The silence an answering parent is given before it is left.
        int64_t patienceMs = 15000;
        // The stream this far behind the clock is silent.
        int64_t silenceMs = 1000;
        // The span over which the stream's pace is measured.
        int64_t paceWindowMs = 1000;
        // A parent that never brought the stream on, answering its check,
        // is given this long from its connect.
        int64_t freshMs = 5000;
        // Stream time a silent parent brought before the stall bound that
        // shows it has the stream (a starving one brings none once silent).
        int64_t trickleMs = 500;
        // Past the stall bound, how old the last answered check may grow
        // before the parent is checked again.
        int64_t recheckMs = 2000;
    };

    enum class Verdict {
        Leave,         // ask for a new parent
        Wait,          // keep the parent for now
        BeginSilence,  // a silence nobody saw begin (the process stood still): begin it, then wait
        Flowing,       // the stream keeps up: the parent is not silent
    };
    struct Judgement {
        Verdict verdict;
        bool unanswered;  // the silence's health check has no answer (yet)
        bool first;       // this verdict is new in this silence (log it once)
        bool trickled;    // left for a link too slow for the stream
        bool recheck;     // waiting: send a new check (checkSent) first
    };

    explicit StallJudge(Bounds bounds) : bounds_(bounds) {}

    const Bounds& bounds() const { return bounds_; }

    // A new link (or none): no progress from it yet, no silence.
    void reset(int64_t now);
    // A frame of the parent moved the stored newest time on by advanceMs;
    // the length of the silence this ends, if it ends one.
    std::optional<int64_t> progress(int64_t now, int64_t advanceMs);
    // How far the stream is behind the clock.
    int64_t lag(int64_t now) const { return now - covered_; }
    // True when this begins a silence (the caller logs it and sends the
    // health check).
    bool beginSilence();
    // The silence's health check went out carrying `value`; a re-check
    // asked by a verdict replaces the one answered.
    void checkSent(int64_t now, uint32_t value);
    // A health-check reply echoing `value`: true when it answers the
    // silence's check.
    bool answered(uint32_t value);
    // The stall bound asks to leave the parent.
    Judgement onStall(int64_t now);

    bool silent() const { return silent_; }
    bool streamed() const { return streamed_; }
    // Stream time the parent brought in this silence before the stall bound.
    int64_t trickledMs() const { return silenceAdvanceMs_; }

private:
    Bounds bounds_;
    bool streamed_ = false;
    // The clock time the stream has covered: it moves by the stream time
    // each frame adds, never past the clock.
    int64_t covered_ = 0;
    // The pace's current span: its start and the stream time added since.
    int64_t paceFromMs_ = 0;
    int64_t paceAdvanceMs_ = 0;
    bool silent_ = false;
    int64_t silenceSinceMs_ = 0;
    int64_t silenceAdvanceMs_ = 0;
    bool checkSent_ = false;
    int64_t checkSentMs_ = 0;
    uint32_t checkValue_ = 0;
    bool answered_ = false;
    // Past the stall bound: a re-check is asked for or under way.
    bool rechecking_ = false;
    std::optional<std::pair<Verdict, bool>> lastVerdict_;
};
