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
//    for the next (two parents in a row showing the same point is the
//    broadcast; the same one named again counts: it may be the only one),
//    but never more than one bound beyond what was vouched for when it was
//    refused: parents in a row get at most two bounds ahead.
// A source may put the stream at most `leadMs` beyond the furthest of
// these: a catch-up (a parent further on, a parent catching up itself) fits
// within it, a run ahead of the clock is refused once it passes it
// (Ahead), and the source is left. Leaving a source gives back what it
// alone brought beyond the vouched point, and its part in the rate
// (abandonSource).
//
// The rate the bound counts in and the points move at is what the stream's
// header declares (its frame rate, and its audio frames when those are among
// the numbers): an honest stream never numbers faster, whatever it does
// below that (a still screen, an encoder back from overload). Only a full
// window of the stream's own two-second rates (half a minute; the rate of
// the spans near their median, so bursts, catch-ups and stalls aside) raises
// it, to no more than three spans in four show: the first seconds of a
// stream, arrival jitter, and a source that has not held its pace for most
// of the window cannot.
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
        // least this long after the last; `rateSamples` spans make a full
        // window.
        int64_t sampleMs = 2000;
        std::size_t rateSamples = 15;
        // Arrival times jitter by up to this much: a source no further than
        // this beyond the vouched point brought nothing alone.
        int64_t arrivalJitterMs = 1000;
    };

    // What the stream's header declares, as it came (nonsense included).
    struct Declared {
        double videoFps = 0;
        uint32_t audioSampling = 0;  // Hz
    };
    // The most a header is believed, and what stands in for a rate it does
    // not give.
    static constexpr double kMostVideoFps = 60;
    static constexpr double kUnknownVideoFps = 30;
    static constexpr uint32_t kMostAudioSampling = 48000;
    static constexpr double kSamplesPerAudioFrame = 1024;

    enum class Verdict {
        Usable,
        BelowQueue,  // numbered below the oldest frame held: nothing can use it
        Ahead,       // puts the stream too far beyond the vouched point
    };

    // The stream queue as the frame finds it, and the header.
    struct Position {
        std::size_t count = 0;
        int64_t oldestFrameNo = 0, newestFrameNo = 0;
        Declared declared;
    };

    struct Judgement {
        Verdict verdict;
        int64_t leadMs;  // how far beyond the vouched point the frame stands (Ahead)
    };

    StreamPace() = default;
    explicit StreamPace(Bounds bounds) : bounds_(bounds) {}

    Judgement judge(int64_t frameNo, const Position& queue, int64_t nowMs) const;
    // A frame of the current source was stored (`audio`: an audio frame).
    void taken(int64_t frameNo, bool audio, const Position& before, int64_t nowMs);
    // Frames from now on come from a new source.
    void newSource();
    // The center named the source with the broadcast at this number (0: it
    // gave none; the last one given stays).
    void liveAt(int64_t frameNo, int64_t nowMs);
    // The current source is refused for standing at `frameNo`: that point,
    // up to one bound beyond what the agent vouched for, counts as vouched
    // for the parents after it until one streams unrefused.
    void refusedAt(int64_t frameNo, const Position& queue, int64_t nowMs);
    // The furthest point the agent vouches for now (0: none yet).
    int64_t vouchedAt(const Position& queue, int64_t nowMs) const;
    // The source is left: the number of the last frame to keep when it
    // brought frames beyond the vouched point (the caller drops those that
    // follow), nothing otherwise. Its rate samples go either way.
    std::optional<int64_t> abandonSource(int64_t nowMs);

    // Numbers a second the bound counts in, with this header.
    double numbersPerSecond(const Declared& declared) const;
    // What a header declares, believed as far as it goes.
    static double declaredRate(const Declared& declared, bool audioAmongNumbers);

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
    // What a full window of samples shows (0 while it is not full): its
    // ordinary spans' rate, but no more than three spans in four show.
    double measure() const;
    // The rate as kept (the header last seen).
    double rate() const { return numbersPerSecond(declared_); }
    // The stream's own point, moved on by the clock, capped by where the
    // stream stands moved on.
    double streamPointAt(double rate, int64_t nowMs) const;
    // Where the refused parent stood, moved on; 0 when it does not apply.
    double refusedPointAt(double rate, int64_t nowMs) const;
    double furthestAt(double rate, int64_t nowMs) const;
    // The furthest point, and where the stream stood when a source that has
    // taken nothing yet began.
    double vouched(const Position& queue, double rate, int64_t nowMs) const;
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
    double measured_ = 0;  // measure(), kept
    Declared declared_;    // the header, as last seen
    // When an audio frame was last taken (its numbers count then).
    std::optional<int64_t> lastAudioAtMs_;
    bool audioAmong_ = false;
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
    // Where the refused parent stood (within its bound), moved on, and which
    // source it was.
    struct Refused {
        Moving point;
        uint64_t source = 0;
    };
    std::optional<Refused> refused_;
};
