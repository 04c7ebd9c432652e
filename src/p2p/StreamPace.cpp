#include "p2p/StreamPace.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int64_t kUnitsPerMs = 10'000;
constexpr double kUnitsPerSecond = 10'000'000.0;
// Rate samples at most this often (units), so the stretch stays small.
constexpr int64_t kSampleUnits = 500'000;
constexpr std::size_t kMostSamples = 1024;

// a - b and a + b, saturated: times come from a peer and may be anything.
int64_t difference(int64_t a, int64_t b) {
    int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return d;
}

int64_t sum(int64_t a, int64_t b) {
    int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return s;
}

// A double back into the 64-bit range.
int64_t clamped(double v) {
    constexpr double kMost = 9.0e18;
    if (!(v < kMost)) return std::numeric_limits<int64_t>::max();
    if (!(v > -kMost)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// How far behind the clock a time on the line is (ms).
int64_t delayOf(int64_t pts, int64_t nowMs) { return difference(nowMs, pts / kUnitsPerMs); }

}  // namespace

double StreamPace::measuredRate() const {
    if (samples_.size() < 2) return 0;
    const Point& first = samples_.front();
    const Point& last = samples_.back();
    const int64_t span = difference(last.pts, first.pts);
    if (span < static_cast<int64_t>(kUnitsPerSecond) || last.frameNo <= first.frameNo) return 0;
    return static_cast<double>(last.frameNo - first.frameNo) * kUnitsPerSecond / static_cast<double>(span);
}

double StreamPace::rate(int32_t fps) const {
    double r = measuredRate();
    if (r <= 0) r = static_cast<double>(bounds_.fallbackNumbersPerSecond);
    if (fps > 0) r = std::max(r, static_cast<double>(fps) + 2);
    return r;
}

double StreamPace::liveRate(int32_t fps) const {
    // The broadcast moves on at the stream's own rate: the header's floor
    // (generous for the number slack) would let the live point run ahead of
    // it by as much as a slow run ahead gains.
    const double measured = measuredRate();
    return measured > 0 ? measured : rate(fps);
}

double StreamPace::numbersPerSecond(const Position& queue) const { return rate(queue.fps); }

void StreamPace::sample(Point p) {
    if (!samples_.empty() && difference(p.pts, samples_.back().pts) < kSampleUnits) return;
    samples_.push_back(p);
    const int64_t span = bounds_.rateSpanMs * kUnitsPerMs;
    while (samples_.size() > 1 &&
           (samples_.size() > kMostSamples || difference(samples_.back().pts, samples_.front().pts) > span))
        samples_.pop_front();
}

double StreamPace::liveOverMs(int64_t frameNo, double rate, int64_t nowMs) const {
    const double elapsedMs = static_cast<double>(std::max<int64_t>(0, nowMs - liveAtMs_));
    const double live = static_cast<double>(liveNo_) + rate * (1 + bounds_.liveRateMargin) * elapsedMs / 1000.0;
    return (static_cast<double>(frameNo) - live) * 1000.0 / rate;
}

bool StreamPace::beyondLive(int64_t frameNo, double rate, int64_t nowMs) const {
    return liveNo_ > 0 && liveOverMs(frameNo, rate, nowMs) > 0;
}

int64_t StreamPace::driftMs(int64_t sinceMs, int64_t nowMs) const {
    return static_cast<int64_t>(bounds_.driftPerMs * static_cast<double>(std::max<int64_t>(0, nowMs - sinceMs)));
}

StreamPace::Point StreamPace::reference(const Position& queue) const {
    if (!anchored_) return {queue.newestFrameNo, queue.newestPts};
    if (queue.count > 0 && queue.newestFrameNo > newest_.frameNo) {
        const int64_t queued = sum(queue.newestPts, offset_);
        if (queued > newest_.pts) return {queue.newestFrameNo, queued};
    }
    return newest_;
}

int64_t StreamPace::onLine(int64_t frameNo, int64_t pts, const Position& queue, bool* step) const {
    *step = false;
    const int64_t onCurrent = sum(pts, offset_);
    if (!anchored_) return onCurrent;
    const int64_t newestNo = std::max(newestNo_, queue.count > 0 ? queue.newestFrameNo : 0);
    if (frameNo <= newestNo) return onCurrent;
    // A number that goes on from the frame that reached the newest time: the
    // line says where its time stands.
    const Point ref = reference(queue);
    const double r = rate(queue.fps);
    const int64_t gap = frameNo - ref.frameNo;
    if (static_cast<double>(gap) > r * static_cast<double>(bounds_.stepNumbersMs) / 1000.0 + 2) return onCurrent;
    const int64_t expected = sum(ref.pts, clamped(static_cast<double>(gap) * kUnitsPerSecond / r));
    const int64_t off = difference(onCurrent, expected);
    if (off > bounds_.stepToleranceMs * kUnitsPerMs || off < -bounds_.stepToleranceMs * kUnitsPerMs) {
        *step = true;
        return expected;
    }
    return onCurrent;
}

StreamPace::Judgement StreamPace::judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const {
    if (queue.count > 0 && frameNo < queue.oldestFrameNo) return {Verdict::BelowQueue, 0};
    const double r = rate(queue.fps);

    // The center's number, moved on at the stream's rate (and a margin for
    // the rate's error): a window beyond it is ahead of the broadcast; at or
    // below it nothing is.
    bool belowLive = false;
    if (liveNo_ > 0) {
        const double overMs = liveOverMs(frameNo, liveRate(queue.fps), nowMs);
        if (overMs > static_cast<double>(bounds_.windowMs)) return {Verdict::Ahead, clamped(overMs)};
        belowLive = overMs <= 0;
    }
    if (!anchored_) return {Verdict::Usable, 0};

    bool step = false;
    const int64_t onLinePts = onLine(frameNo, pts, queue, &step);
    const Point ref = reference(queue);
    if (frameNo > ref.frameNo) {
        const int64_t laterMs = std::max<int64_t>(0, difference(onLinePts, ref.pts) / kUnitsPerMs);
        const double allowed =
            r * (static_cast<double>(laterMs) + static_cast<double>(bounds_.numberSlackMs)) / 1000.0 + 1;
        if (static_cast<double>(frameNo - ref.frameNo) > allowed) return {Verdict::FarNumber, 0};
    }
    if (belowLive) return {Verdict::Usable, 0};

    const int64_t delay = delayOf(onLinePts, nowMs);
    const int64_t beyondEarlier = hasEarlier_
                                      ? difference(difference(earlierDelayMs_, delay), driftMs(earlierAtMs_, nowMs))
                                      : std::numeric_limits<int64_t>::max();
    if (!sourceBegun_) {
        if (liveNo_ == 0 && hasEarlier_ && beyondEarlier > bounds_.firstFrameMs) return {Verdict::Ahead, beyondEarlier};
        return {Verdict::Usable, 0};
    }
    // Its run from its own first frame, beyond what the clock allows.
    const int64_t run = difference(difference(difference(onLinePts, sourcePts_) / kUnitsPerMs, nowMs - sourceSinceMs_),
                                   driftMs(sourceSinceMs_, nowMs));
    // Without the center's number an honest source's catch-up is bounded
    // only by how far behind the broadcast its first frame stood (a parent
    // lagging several hops back that catches up): a minute stands in.
    const int64_t window = liveNo_ > 0 ? bounds_.windowMs : bounds_.firstFrameMs;
    if (run > window && beyondEarlier > window) return {Verdict::Ahead, std::min(run, beyondEarlier)};
    return {Verdict::Usable, 0};
}

void StreamPace::taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs) {
    if (!anchored_) {
        anchored_ = true;
        offset_ = 0;
        newest_ = {frameNo, pts};
        newestNo_ = firstNo_ = frameNo;
        samples_.clear();
        sample(newest_);
        delayMs_ = delayOf(pts, nowMs);
        delayAtMs_ = nowMs;
        beginSource(pts, nowMs);
        // A first frame already beyond the broadcast confirms nothing.
        if (beyondLive(frameNo, liveRate(before.fps), nowMs)) {
            confirmed_.none = true;
            unconfirmed_ = true;
        }
        return;
    }
    bool step = false;
    const int64_t onLinePts = onLine(frameNo, pts, before, &step);
    // The broadcaster's time line moved: the frames after this one are
    // measured on it.
    if (step) offset_ = difference(onLinePts, pts);
    const Point ref = reference(before);
    const double r = rate(before.fps);
    if (!sourceBegun_) beginSource(onLinePts, nowMs);

    const int64_t delay = delayOf(onLinePts, nowMs);
    if (delay < delayMs_) {
        delayMs_ = delay;
        delayAtMs_ = nowMs;
    }
    if (onLinePts > newest_.pts) {
        newest_ = {frameNo, onLinePts};
        sample(newest_);
    }
    newestNo_ = std::max(newestNo_, frameNo);

    // The live point moving on by more than the slack starts the steady
    // stretch over.
    if (difference(stepDelayMs_, delayMs_) > bounds_.slackMs) {
        stepDelayMs_ = delayMs_;
        stepSinceMs_ = nowMs;
    }
    // Beyond the live point as last confirmed, or numbers running on while
    // the time stands: unconfirmed until the live point has held for a
    // window.
    const bool numbersRun =
        frameNo > ref.frameNo && onLinePts <= ref.pts &&
        static_cast<double>(frameNo - ref.frameNo) > r * static_cast<double>(bounds_.numberRunMs) / 1000.0 + 1;
    if (numbersRun) stepSinceMs_ = nowMs;
    // Beyond the broadcast's number nothing is confirmed, however steady.
    const bool beyond = beyondLive(frameNo, liveRate(before.fps), nowMs);
    if (numbersRun || beyond || difference(confirmed_.delayMs, delay) > bounds_.slackMs) unconfirmed_ = true;
    if (unconfirmed_ && !beyond && nowMs - stepSinceMs_ >= bounds_.windowMs) {
        unconfirmed_ = false;
        confirmed_.delayMs = delayMs_;
    }
    if (!unconfirmed_) confirmed_ = {confirmed_.delayMs, newest_, newestNo_, offset_, false};
}

void StreamPace::beginSource(int64_t pts, int64_t nowMs) {
    sourceBegun_ = true;
    sourcePts_ = pts;
    sourceSinceMs_ = stepSinceMs_ = nowMs;
    stepDelayMs_ = delayMs_;
    confirmed_ = {delayMs_, newest_, newestNo_, offset_, false};
    unconfirmed_ = false;
}

void StreamPace::newSource() {
    if (anchored_) {
        hasEarlier_ = true;
        earlierDelayMs_ = delayMs_;
        earlierAtMs_ = delayAtMs_;
    }
    sourceBegun_ = false;
}

void StreamPace::liveAt(int64_t frameNo, int64_t nowMs) {
    if (frameNo <= 0) return;
    liveNo_ = frameNo;
    liveAtMs_ = nowMs;
}

std::optional<int64_t> StreamPace::abandonSource() {
    if (!unconfirmed_) return std::nullopt;
    if (confirmed_.none) {
        // Nothing of the stream stands: the next source starts it afresh.
        const int64_t before = firstNo_ - 1;
        const int64_t liveNo = liveNo_, liveAtMs = liveAtMs_;
        *this = StreamPace(bounds_);
        liveAt(liveNo, liveAtMs);
        return before;
    }
    delayMs_ = stepDelayMs_ = confirmed_.delayMs;
    // Back to the frame that reached the confirmed time: numbers that ran on
    // beyond it without the time go back too.
    newest_ = confirmed_.newest;
    newestNo_ = confirmed_.newest.frameNo;
    offset_ = confirmed_.offset;
    while (!samples_.empty() && samples_.back().frameNo > newestNo_) samples_.pop_back();
    unconfirmed_ = false;
    return newestNo_;
}
