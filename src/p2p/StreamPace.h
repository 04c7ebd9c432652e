#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

// A parent's frames judged by what no honest parent can do. A parent is
// another viewer's agent: a stranger's numbering and clock. An honest one is
// never ahead of the live broadcast, however far behind this agent is, and
// its numbers follow its time stamps at the stream's own rate; it catches up
// in bursts of at most the window it holds. So a frame is refused when:
//  - its number runs further above the stream's newest time than its own
//    time allows at the stream's rate of numbers (FarNumber);
//  - it puts the stream ahead of the live broadcast as the agent knows it:
//    beyond the center's number for the broadcast, moved on at the
//    stream's rate, by more than a window; or, judged on the link's clock,
//    its source has run more than a window ahead of where its own first
//    frame stood and also more than a window beyond the furthest point
//    earlier sources showed. Without the center's number the agent cannot
//    tell a catch-up from a run ahead: a minute (firstFrameMs) stands in for
//    the window, and a source's first frame may stand only that far beyond
//    the furthest point (Ahead).
// The time line is the broadcaster's: a frame whose number goes on from the
// newest while its time stamp leaves the line (a restart, forward or back,
// of any size, any number of times) is a step, and everything after it is
// measured on the line moved by the step. Times in the rules are on that
// line, so a step never counts as running ahead or behind.
// Frames that moved the stream beyond the live point as last confirmed (by a
// window of steady pace since) are the source's alone until then; a source
// left for what it sent hands them back (abandonSource).
// Times: llPts units (100 ns) and the link's milliseconds. One owner, one
// strand.
class StreamPace {
public:
    struct Bounds {
        // How far one source may run ahead of the clock from its own first
        // frame (a catch-up of the window a parent holds), and how far the
        // stream may be put beyond the center's live number.
        int64_t windowMs = 12000;
        // Without the center's number: how far beyond the furthest point
        // earlier sources showed a source's first frame may stand, and how
        // far a source may run ahead of the clock (this agent, or the
        // parent it joined, may have been that far behind the broadcast).
        int64_t firstFrameMs = 60000;
        // Frames this far beyond the confirmed live point are unconfirmed;
        // a window of steady pace confirms them.
        int64_t slackMs = 1000;
        // Clock drift between the stream and the agent, per ms of the
        // agent's clock.
        double driftPerMs = 0.002;
        // A number above the stream's newest time may lead it by this much
        // time at the stream's rate of numbers, beyond the time the frame
        // itself adds.
        int64_t numberSlackMs = 2000;
        // Numbers running this far ahead of the time without it moving on
        // make the frames unconfirmed.
        int64_t numberRunMs = 500;
        // A time stamp this far off the line, on a number that goes on from
        // the newest (within this much of the stream's numbers), is a step.
        int64_t stepToleranceMs = 1000;
        int64_t stepNumbersMs = 500;
        // The rate of numbers when the stream gives none to measure, and the
        // stretch of stream it is measured over.
        int64_t fallbackNumbersPerSecond = 120;
        int64_t rateSpanMs = 11000;
        // The center's number moved on at the stream's rate plus this share.
        double liveRateMargin = 0.02;
    };

    enum class Verdict {
        Usable,
        BelowQueue,  // numbered below the oldest frame held: nothing can use it
        FarNumber,   // numbered too far above the stream's newest time
        Ahead,       // puts the stream ahead of the live broadcast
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
        int64_t leadMs;  // how far ahead the frame would put the stream (Ahead)
    };

    StreamPace() = default;
    explicit StreamPace(Bounds bounds) : bounds_(bounds) {}

    Judgement judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const;
    // A frame of the source was stored.
    void taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs);
    // Frames from now on come from a new source.
    void newSource();
    // The center named the source with the broadcast at this number (0: it
    // gave none; the last one given stays).
    void liveAt(int64_t frameNo, int64_t nowMs);
    // The source is left for what it sent: the number of the last frame
    // before its unconfirmed ones (the caller drops those that follow), with
    // the stream's live point and time line put back as they were then;
    // nothing when it brought no unconfirmed frame.
    std::optional<int64_t> abandonSource();

    // Numbers a second of stream: measured over the last stretch of stream
    // when it spans a second or more, never below the header's rate (plus
    // two), else a high fallback.
    double numbersPerSecond(const Position& queue) const;

    const Bounds& bounds() const { return bounds_; }

private:
    // A frame's number and its time on the line.
    struct Point {
        int64_t frameNo = 0, pts = 0;
    };
    // The stream's newest time and the number that reached it (the queue's
    // when another source moved it further).
    Point reference(const Position& queue) const;
    // The frame's time on the line; `step` says it left the line.
    int64_t onLine(int64_t frameNo, int64_t pts, const Position& queue, bool* step) const;
    double rate(int32_t fps) const;
    // Numbers a second of stream over the last stretch; 0 when it spans less
    // than a second.
    double measuredRate() const;
    // The rate the center's number moves on at.
    double liveRate(int32_t fps) const;
    // How far (ms of stream) a number stands beyond the center's number
    // moved on to now; beyondLive: at all (no window).
    double liveOverMs(int64_t frameNo, double rate, int64_t nowMs) const;
    bool beyondLive(int64_t frameNo, double rate, int64_t nowMs) const;
    int64_t driftMs(int64_t sinceMs, int64_t nowMs) const;
    void beginSource(int64_t pts, int64_t nowMs);
    void sample(Point p);

    Bounds bounds_;
    bool anchored_ = false;
    // Added to a frame's time stamp to put it on the line.
    int64_t offset_ = 0;
    Point newest_;
    int64_t newestNo_ = 0;
    // The frames that reached a new newest time, over the last stretch.
    std::deque<Point> samples_;
    // The least clock minus stream time (ms) taken, and when it was seen:
    // the furthest point the stream has shown.
    int64_t delayMs_ = 0;
    int64_t delayAtMs_ = 0;
    // The same, from the sources before the current one.
    bool hasEarlier_ = false;
    int64_t earlierDelayMs_ = 0;
    int64_t earlierAtMs_ = 0;
    // The center's number for the broadcast and when it came; 0: none.
    int64_t liveNo_ = 0;
    int64_t liveAtMs_ = 0;

    // The current source: its first frame's time and when it came.
    bool sourceBegun_ = false;
    int64_t sourcePts_ = 0;
    int64_t sourceSinceMs_ = 0;
    // The live point as last confirmed and the stream as it stood then; since
    // when some frames are not.
    struct Confirmed {
        int64_t delayMs = 0;
        Point newest;
        int64_t newestNo = 0;
        int64_t offset = 0;
        // Nothing is: the stream's first frame already stood beyond the
        // broadcast.
        bool none = false;
    } confirmed_;
    // The stream's first frame.
    int64_t firstNo_ = 0;
    bool unconfirmed_ = false;
    // The live point's steady stretch: where it stood and since when.
    int64_t stepDelayMs_ = 0;
    int64_t stepSinceMs_ = 0;
};
