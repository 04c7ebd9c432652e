#include "p2p/StreamPace.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t kUnitsPerMs = 10'000;
constexpr int64_t kUnitsPerSecond = 10'000'000;
// The queue's window (units): a frame this far behind its oldest restarts it.
constexpr int64_t kWindowUnits = 110'000'000;

// a - b in units, saturated: times come from a peer and may be anything.
int64_t difference(int64_t a, int64_t b) {
    int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return d;
}

// A newer number whose time went a whole window back behind the oldest
// frame held: the source restarted, and so does the queue.
bool restartsQueue(int64_t frameNo, int64_t pts, const StreamPace::Position& queue) {
    return queue.count > 0 && frameNo > queue.newestFrameNo && difference(queue.oldestPts, pts) >= kWindowUnits;
}

}  // namespace

int64_t StreamPace::leadOf(int64_t pts, int64_t basePts, int64_t baseMs, int64_t nowMs) {
    const int64_t streamMs = difference(pts, basePts) / kUnitsPerMs;
    return difference(streamMs, nowMs - baseMs);
}

StreamPace::Judgement StreamPace::judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const {
    if (queue.count > 0) {
        if (frameNo < queue.oldestFrameNo) return {Verdict::BelowQueue, 0};
        if (frameNo > queue.newestFrameNo) {
            // Numbers per second: measured over the queue's span when it
            // holds a second or more, else the header's rate (plus two, as
            // the reference check counts), else a high fallback.
            double rate = 0;
            const int64_t span = difference(queue.newestPts, queue.oldestPts);
            if (span >= kUnitsPerSecond && queue.newestFrameNo > queue.oldestFrameNo)
                rate = static_cast<double>(queue.newestFrameNo - queue.oldestFrameNo) * kUnitsPerSecond /
                       static_cast<double>(span);
            if (queue.fps > 0) rate = std::max(rate, static_cast<double>(queue.fps) + 2);
            if (rate <= 0) rate = static_cast<double>(bounds_.fallbackNumbersPerSecond);
            const int64_t later = std::max<int64_t>(0, difference(pts, queue.newestPts) / kUnitsPerMs);
            const double allowedMs = static_cast<double>(later) + static_cast<double>(bounds_.numberSlackMs);
            const double allowed = rate * allowedMs / 1000.0 + 1;
            if (static_cast<double>(difference(frameNo, queue.newestFrameNo)) > allowed) return {Verdict::FarNumber, 0};
        }
    }
    if (!anchored_) return {Verdict::Usable, 0};
    // A restarted source (its time a window back behind a newer number)
    // starts a pace of its own.
    if (restartsQueue(frameNo, pts, queue)) return {Verdict::Usable, 0};
    const int64_t lead = leadOf(pts, livePts_, liveMs_, nowMs);
    if (settled_) {
        const auto drift = static_cast<int64_t>(bounds_.driftPerMs * static_cast<double>(nowMs - liveMs_));
        if (lead > bounds_.slackMs + std::max<int64_t>(0, drift)) return {Verdict::Ahead, lead};
        return {Verdict::Usable, lead};
    }
    // Catching up: up to a backlog beyond the first frame's pace.
    if (leadOf(pts, firstPts_, firstMs_, nowMs) > bounds_.backlogMs) return {Verdict::Ahead, lead};
    return {Verdict::Usable, lead};
}

void StreamPace::taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs) {
    const bool restart = restartsQueue(frameNo, pts, before);
    if (!anchored_ || restart) {
        // A restarted source catches up anew; the first frame keeps what the
        // source said before it (a push notice ahead of the frames).
        if (restart) settled_ = false;
        anchor(pts, nowMs);
        return;
    }
    if (!settled_ && leadOf(pts, livePts_, liveMs_, nowMs) > 0) {
        livePts_ = pts;
        liveMs_ = nowMs;
    }
}

void StreamPace::anchor(int64_t pts, int64_t nowMs) {
    anchored_ = true;
    firstPts_ = livePts_ = pts;
    firstMs_ = liveMs_ = nowMs;
}

void StreamPace::settle() { settled_ = true; }

std::optional<int64_t> StreamPace::livePts(int64_t nowMs) const {
    if (!anchored_) return std::nullopt;
    const int64_t elapsedUnits = (nowMs - liveMs_) * kUnitsPerMs;
    int64_t live = 0;
    if (__builtin_add_overflow(livePts_, elapsedUnits, &live)) return std::numeric_limits<int64_t>::max();
    return live;
}
