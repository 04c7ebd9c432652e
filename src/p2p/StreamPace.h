#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

// How far ahead of the live broadcast a parent may put the stream. A parent
// is a stranger: its time stamps are the broadcaster's (they may step, drift
// or restart at any frame) and say nothing here. What the agent can trust is
// the frame numbers, its own clock and the center's number for the
// broadcast. So the stream's position is counted in numbers, and the clock
// moves it on at the stream's rate:
//  - the vouched point: where the stream stood when the current source
//    began (what earlier sources brought, less what a left one brought
//    alone), moved on by the clock at a fiftieth above the stream's rate (so
//    a catch-up is paid back, and the rate's error never counts against
//    the stream), but never beyond where the stream stands moved on the
//    same way (while nothing comes, the broadcast goes on);
//  - the center's number, moved on at the rate, is a floor: the broadcast
//    is at least there, so nothing at or below it is ever refused; being
//    beyond it proves nothing (it may be minutes old);
//  - where a parent left for standing too far on stood counts as vouched
//    for the next: two parents in a row showing the same point is the
//    broadcast (the same one named again counts: it may be the only one).
// A source may put the stream at most `leadMs` beyond the furthest of
// these: a catch-up (a parent further on, a parent catching up itself) fits
// within it, a run ahead of the clock is refused once it passes it
// (Ahead), and the source is left. The stream's rate is what its numbers do
// most of the time on the link's clock (the median of its two-second rates
// over the last half minute): a burst or a catch-up does not move it, a
// rate that holds for half of that (audio counted among the numbers, a
// variable frame rate) does. Leaving a source gives back what it alone
// brought beyond the vouched point, and its part in the rate
// (abandonSource).
// Times: the link's milliseconds. One owner, one strand.
class StreamPace {
public:
    struct Bounds {
        // How far (ms of stream at its rate) beyond the vouched point a
        // source may put the stream.
        int64_t leadMs = 60000;
        // The vouched point catches up with the stream at this share above
        // the rate.
        double catchUpShare = 0.02;
        // The rate's samples: one when the stream's newest number rose at
        // least this long after the last, the last `rateSamples` + 1 kept.
        int64_t sampleMs = 2000;
        std::size_t rateSamples = 15;
        // Arrival times jitter by up to this much: a source no further than
        // this beyond the vouched point brought nothing alone.
        int64_t arrivalJitterMs = 1000;
        // The rate until one is measured (the header's fps + 2 when more).
        int64_t fallbackNumbersPerSecond = 120;
    };

    enum class Verdict {
        Usable,
        BelowQueue,  // numbered below the oldest frame held: nothing can use it
        Ahead,       // puts the stream too far beyond the vouched point
    };

    // The stream queue as the frame finds it.
    struct Position {
        std::size_t count = 0;
        int64_t oldestFrameNo = 0, newestFrameNo = 0;
        int32_t fps = 0;  // the stream header's, 0 when unknown
    };

    struct Judgement {
        Verdict verdict;
        int64_t leadMs;  // how far beyond the vouched point the frame stands (Ahead)
    };

    StreamPace() = default;
    explicit StreamPace(Bounds bounds) : bounds_(bounds) {}

    Judgement judge(int64_t frameNo, const Position& queue, int64_t nowMs) const;
    // A frame of the current source was stored.
    void taken(int64_t frameNo, const Position& before, int64_t nowMs);
    // Frames from now on come from a new source.
    void newSource();
    // The center named the source with the broadcast at this number (0: it
    // gave none; the last one given stays).
    void liveAt(int64_t frameNo, int64_t nowMs);
    // The current source is left for standing at `frameNo`, which no check
    // would take: where it stood counts as vouched for the next, other
    // parent.
    void refusedAt(int64_t frameNo, int64_t nowMs);
    // The current source differs from the one last refused and `frameNo`
    // stands within the bound of where that one stood, moved on.
    bool sameAsRefused(int64_t frameNo, int32_t fps, int64_t nowMs) const;
    // The source is left: the number of the last frame to keep when it
    // brought frames beyond the vouched point (the caller drops those that
    // follow), nothing otherwise. Its rate samples go either way.
    std::optional<int64_t> abandonSource(int64_t nowMs);

    // Numbers a second of the stream: measured, else the fallback (or the
    // header's fps + 2 when more).
    double numbersPerSecond(int32_t fps) const;

    const Bounds& bounds() const { return bounds_; }

private:
    struct Sample {
        int64_t atMs = 0;
        int64_t frameNo = 0;
    };
    // A point of the stream that the clock moves on.
    struct Moving {
        double no = 0;
        int64_t atMs = 0;
        double at(double rate, int64_t nowMs) const;
    };
    // The rate the samples show; 0 when they show none.
    double rateOfSamples() const;
    // The rate points move on at: the measured one, else the header's fps.
    double movingRate() const;
    // The stream's own point, moved on by the clock, capped by where the
    // stream stands moved on.
    double streamPointAt(int64_t nowMs) const;
    // Where the refused parent stood, moved on; 0 when it does not apply.
    double refusedPointAt(int64_t nowMs) const;
    double furthestAt(int64_t nowMs) const;
    // Brings every point up to now, at the rate so far.
    void moveAll(int64_t nowMs);
    void setSamples(std::deque<Sample> samples, int64_t nowMs);

    Bounds bounds_;
    // The stream's point, kept up to date when frames are taken; false
    // until the first is.
    bool anchored_ = false;
    Moving point_;
    // The stream's newest number as last seen, and when.
    int64_t newestNo_ = 0;
    int64_t newestAtMs_ = 0;
    std::deque<Sample> samples_;
    // As they were when the current source brought its first frame.
    std::deque<Sample> samplesBefore_;
    double rate_ = 0;  // rateOfSamples(), kept
    int32_t fps_ = 0;  // the header's, as last seen
    // The center's number for the broadcast, moved on; none when it gave
    // none.
    std::optional<Moving> floor_;

    // The current source: its serial, whether it took a frame or was
    // refused, the stream's newest when it began (what earlier sources
    // brought) and its own newest.
    uint64_t source_ = 0;
    bool sourceTook_ = false;
    bool sourceRefused_ = false;
    int64_t sourceFloorNo_ = 0;
    int64_t sourceNewestNo_ = 0;
    // Where the refused parent stood, moved on, and which source it was.
    struct Refused {
        Moving point;
        uint64_t source = 0;
    };
    std::optional<Refused> refused_;
};
