#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// A parent's frames judged against the stream as the agent holds it and
// against the link's clock (one that never steps and counts sleep). A
// parent is another viewer's agent: its numbering and pace are a
// stranger's, but an honest one is only ever behind the live broadcast, by
// however much its own path holds it up, and catches up in bursts. So:
//  - the live point is the least delay (clock minus stream time) any frame
//    has shown; it follows the stream, whatever the delay of the frames
//    that came before;
//  - each source (a parent, from its first frame) may move the live point
//    on by up to a window in all: a parent further on than the last, a
//    catch-up after a slow stretch. A source that would move it further
//    runs ahead of real time and is refused;
//  - numbers and time go together: a frame numbered further above the
//    stream's newest time than its own time allows, at the stream's own
//    rate of numbers (audio included), is refused;
//  - a time line that jumps (a broadcaster's restart) re-anchors: forward
//    when the numbers go on as if no time had passed, backward when a newer
//    number comes a whole window behind the oldest frame held.
// Frames that moved the stream beyond the live point as last confirmed (by
// a window of steady pace since) are the source's alone until then; a
// source left for what it sent hands them back (abandonSource), so they
// never block the frames of the next one.
// Times: llPts units (100 ns) and the link's milliseconds. One owner, one
// strand.
class StreamPace {
public:
    struct Bounds {
        // How far one source may move the live point on, in all: a source
        // holds about one queue window.
        int64_t windowMs = 12000;
        // Frames this far beyond the confirmed live point are unconfirmed;
        // a window of steady pace confirms them.
        int64_t slackMs = 1000;
        // Clock drift between the stream and the agent, per ms of the
        // agent's clock: added to the window as time goes by.
        double driftPerMs = 0.002;
        // A number above the stream's newest time may lead it by this much
        // time at the stream's rate of numbers, beyond the time the frame
        // itself adds.
        int64_t numberSlackMs = 2000;
        // Numbers running this far ahead of the time without it moving on
        // make the frames unconfirmed.
        int64_t numberRunMs = 500;
        // The rate of numbers when the stream gives none to measure.
        int64_t fallbackNumbersPerSecond = 120;
        // A forward jump of the time line re-anchors at most this often.
        int64_t jumpSpacingMs = 30000;
    };

    enum class Verdict {
        Usable,
        BelowQueue,  // numbered below the oldest frame held: nothing can use it
        FarNumber,   // numbered too far above the stream's newest time
        Ahead,       // moves the live point on further than a source may
    };

    // The stream queue as the frame finds it.
    struct Position {
        std::size_t count = 0;
        int64_t oldestFrameNo = 0, newestFrameNo = 0;
        int64_t oldestPts = 0, newestPts = 0;
        int32_t fps = 0;  // the stream header's, 0 when unknown
    };

    struct Judgement {
        Verdict verdict;
        int64_t leadMs;  // how far the frame is ahead of the live point
    };

    StreamPace() = default;
    explicit StreamPace(Bounds bounds) : bounds_(bounds) {}

    Judgement judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const;
    // A frame of the source was stored.
    void taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs);
    // Frames from now on come from a new source.
    void newSource() { sourceBegun_ = false; }
    // The source is left for what it sent: the number of the last frame
    // before its unconfirmed ones (the caller drops those that follow), with
    // the live point and the stream's newest time put back as they were
    // then; nothing when it brought no unconfirmed frame.
    std::optional<int64_t> abandonSource();

    // The stream time of the live point now; nothing before the first frame.
    std::optional<int64_t> livePts(int64_t nowMs) const;
    // Numbers a second: measured over the queue's span when it holds a
    // second or more, never below the header's rate (plus two), else a
    // high fallback.
    double numbersPerSecond(const Position& queue) const;

    const Bounds& bounds() const { return bounds_; }

private:
    struct Reference {
        int64_t frameNo = 0, pts = 0;
    };
    // The stream's newest time and the number that reached it (the queue's
    // when another source moved it further).
    Reference reference(const Position& queue) const;
    bool jumps(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const;
    int64_t allowanceMs(int64_t sinceMs, int64_t nowMs) const;
    void anchor(int64_t frameNo, int64_t pts, int64_t nowMs);
    void beginSource(int64_t nowMs);

    Bounds bounds_;
    bool anchored_ = false;
    // The least clock minus stream time (ms) seen: the live point is the
    // clock minus this.
    int64_t delayMs_ = 0;
    Reference newest_;
    int64_t lastJumpMs_ = 0;
    bool jumped_ = false;

    // The current source: the live point as it began, and since when.
    bool sourceBegun_ = false;
    int64_t sourceDelayMs_ = 0;
    int64_t sourceSinceMs_ = 0;
    // The live point as last confirmed, the frame up to which the source's
    // frames are confirmed, and since when some are not.
    int64_t confirmedDelayMs_ = 0;
    Reference confirmed_;
    bool unconfirmed_ = false;
    // The live point's steady stretch: where it stood and since when.
    int64_t stepDelayMs_ = 0;
    int64_t stepSinceMs_ = 0;
};
