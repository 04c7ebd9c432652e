#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// A parent's frames judged against the stream as the agent holds it and
// against the agent's own clock. A parent is another viewer's agent: its
// clock, numbering and pace are a stranger's. A frame is refused when
//  - its number is far from the stream's position: below the oldest frame
//    the queue holds, or further above the newest than its time allows at
//    the stream's own rate of numbers;
//  - its time is ahead of real time: the stream may not run ahead of the
//    agent's clock by more than the backlog a source can hold (before the
//    source says it pushes in real time) or a little slack (after).
// The pace is anchored at the first frame taken and follows the stream's
// newest time while a source catches up; it lives as long as the quality,
// across parents. Times: llPts units (100 ns) and the link's milliseconds.
// One owner, one strand.
class StreamPace {
public:
    struct Bounds {
        // How far the stream may get ahead of the first frame's pace while
        // a source sends its backlog: a source holds about one queue window.
        int64_t backlogMs = 12000;
        // Once a source pushes in real time: how far beyond the live point.
        int64_t slackMs = 1000;
        // Clock drift between the stream and the agent, per ms of the agent's
        // clock (0.1 %): added to the slack as time goes by.
        double driftPerMs = 0.001;
        // A number above the newest may lead it by this much time at the
        // stream's rate of numbers, beyond the time the frame itself adds.
        int64_t numberSlackMs = 2000;
        // The rate of numbers when the stream gives none to measure.
        int64_t fallbackNumbersPerSecond = 120;
    };

    enum class Verdict {
        Usable,
        BelowQueue,  // numbered below the oldest frame held: nothing can use it
        FarNumber,   // numbered too far above the newest for its time
        Ahead,       // ahead of the agent's clock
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
        int64_t leadMs;  // how far the frame is ahead of the live point (Ahead)
    };

    StreamPace() = default;
    explicit StreamPace(Bounds bounds) : bounds_(bounds) {}

    Judgement judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const;
    // A frame was stored: the first anchors the pace; while a source catches
    // up the live point follows the newest time. A frame whose time went a
    // whole window back behind a newer number (a restarted source, the
    // queue restarts) anchors the pace anew.
    void taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs);
    // The source pushes in real time: its backlog is over.
    void settle();
    bool settled() const { return settled_; }
    // The stream time of the live point now: the newest time a frame may
    // have without running ahead; nothing before the first frame.
    std::optional<int64_t> livePts(int64_t nowMs) const;

    const Bounds& bounds() const { return bounds_; }

private:
    // Milliseconds by which pts is ahead of the pace through (wall, base).
    static int64_t leadOf(int64_t pts, int64_t basePts, int64_t baseMs, int64_t nowMs);
    void anchor(int64_t pts, int64_t nowMs);

    Bounds bounds_;
    bool anchored_ = false;
    bool settled_ = false;
    // The first frame taken (or the restart): the backlog counts from it.
    int64_t firstPts_ = 0, firstMs_ = 0;
    // The live point: pts was live at ms.
    int64_t livePts_ = 0, liveMs_ = 0;
};
