#include "p2p/StreamPace.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int64_t kUnitsPerMs = 10'000;
constexpr int64_t kUnitsPerSecond = 10'000'000;
// The queue's window (units): a frame this far behind its oldest restarts it.
constexpr int64_t kWindowUnits = 110'000'000;

// a - b, saturated: times come from a peer and may be anything.
int64_t difference(int64_t a, int64_t b) {
    int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d))
        return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return d;
}

// How far behind the clock a frame is: the clock minus its stream time (ms).
int64_t delayOf(int64_t pts, int64_t nowMs) { return difference(nowMs, pts / kUnitsPerMs); }

// A newer number whose time went a whole window back behind the oldest
// frame held: the source restarted, and so does the queue.
bool restartsQueue(int64_t frameNo, int64_t pts, const StreamPace::Position& queue) {
    return queue.count > 0 && frameNo > queue.newestFrameNo && difference(queue.oldestPts, pts) >= kWindowUnits;
}

}  // namespace

double StreamPace::numbersPerSecond(const Position& queue) const {
    // Up to the frame that reached the newest time: numbers run on without
    // time (a flood) raise no rate.
    const Reference ref = reference(queue);
    double rate = 0;
    const int64_t span = difference(ref.pts, queue.oldestPts);
    if (queue.count > 0 && span >= kUnitsPerSecond && ref.frameNo > queue.oldestFrameNo)
        rate = static_cast<double>(ref.frameNo - queue.oldestFrameNo) * kUnitsPerSecond / static_cast<double>(span);
    else
        rate = static_cast<double>(bounds_.fallbackNumbersPerSecond);
    if (queue.fps > 0) rate = std::max(rate, static_cast<double>(queue.fps) + 2);
    return rate;
}

StreamPace::Reference StreamPace::reference(const Position& queue) const {
    if (!anchored_ || (queue.count > 0 && queue.newestPts > newest_.pts && queue.newestFrameNo > newest_.frameNo))
        return {queue.newestFrameNo, queue.newestPts};
    return newest_;
}

int64_t StreamPace::allowanceMs(int64_t sinceMs, int64_t nowMs) const {
    return bounds_.windowMs +
           static_cast<int64_t>(bounds_.driftPerMs * static_cast<double>(std::max<int64_t>(0, nowMs - sinceMs)));
}

bool StreamPace::jumps(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const {
    if (!anchored_ || (jumped_ && nowMs - lastJumpMs_ < bounds_.jumpSpacingMs)) return false;
    const Reference ref = reference(queue);
    // The time leaps a window past the newest while the numbers go on as
    // if a moment had passed.
    const double rate = numbersPerSecond(queue);
    const auto moment = static_cast<int64_t>(rate * static_cast<double>(bounds_.numberSlackMs) / 1000.0) + 1;
    return frameNo > ref.frameNo && frameNo - ref.frameNo <= moment &&
           difference(pts, ref.pts) / kUnitsPerMs > bounds_.windowMs;
}

StreamPace::Judgement StreamPace::judge(int64_t frameNo, int64_t pts, const Position& queue, int64_t nowMs) const {
    if (queue.count > 0 && frameNo < queue.oldestFrameNo) return {Verdict::BelowQueue, 0};
    if (queue.count > 0 || anchored_) {
        const Reference ref = reference(queue);
        if (frameNo > ref.frameNo) {
            const int64_t later = std::max<int64_t>(0, difference(pts, ref.pts) / kUnitsPerMs);
            const double allowedMs = static_cast<double>(later) + static_cast<double>(bounds_.numberSlackMs);
            const double allowed = numbersPerSecond(queue) * allowedMs / 1000.0 + 1;
            if (static_cast<double>(difference(frameNo, ref.frameNo)) > allowed) return {Verdict::FarNumber, 0};
        }
    }
    if (!anchored_) return {Verdict::Usable, 0};
    // A restarted source starts a pace of its own.
    if (restartsQueue(frameNo, pts, queue)) return {Verdict::Usable, 0};
    const int64_t delay = delayOf(pts, nowMs);
    const int64_t lead = difference(delayMs_, delay);
    if (lead <= 0) return {Verdict::Usable, lead};
    // How far this source would have moved the live point on since it
    // began (a source's first frame is judged against the stream's).
    const int64_t base = sourceBegun_ ? sourceDelayMs_ : delayMs_;
    const int64_t since = sourceBegun_ ? sourceSinceMs_ : nowMs;
    if (difference(base, delay) > allowanceMs(since, nowMs) && !jumps(frameNo, pts, queue, nowMs))
        return {Verdict::Ahead, lead};
    return {Verdict::Usable, lead};
}

void StreamPace::taken(int64_t frameNo, int64_t pts, const Position& before, int64_t nowMs) {
    const bool jump = jumps(frameNo, pts, before, nowMs);
    if (!anchored_ || restartsQueue(frameNo, pts, before) || jump) {
        anchor(frameNo, pts, nowMs);
        if (jump) {
            jumped_ = true;
            lastJumpMs_ = nowMs;
        }
        return;
    }
    if (!sourceBegun_) beginSource(nowMs);
    const int64_t delay = delayOf(pts, nowMs);
    delayMs_ = std::min(delayMs_, delay);

    // The live point moving on by more than the slack starts the steady
    // stretch over.
    if (difference(stepDelayMs_, delayMs_) > bounds_.slackMs) {
        stepDelayMs_ = delayMs_;
        stepSinceMs_ = nowMs;
    }
    // Beyond the live point as last confirmed, or numbers running on while
    // the time stands: unconfirmed until the live point has held for a
    // window.
    const Reference ref = reference(before);
    const double rate = numbersPerSecond(before);
    const bool numbersRun = frameNo > ref.frameNo && pts <= ref.pts &&
                            static_cast<double>(difference(frameNo, ref.frameNo)) >
                                rate * static_cast<double>(bounds_.numberRunMs) / 1000.0 + 1;
    if (numbersRun) stepSinceMs_ = nowMs;
    if (numbersRun || difference(confirmedDelayMs_, delay) > bounds_.slackMs) unconfirmed_ = true;
    if (pts > newest_.pts) newest_ = {frameNo, pts};
    if (unconfirmed_ && nowMs - stepSinceMs_ >= bounds_.windowMs) {
        unconfirmed_ = false;
        confirmedDelayMs_ = delayMs_;
    }
    if (!unconfirmed_) confirmed_ = newest_;
}

void StreamPace::anchor(int64_t frameNo, int64_t pts, int64_t nowMs) {
    anchored_ = true;
    delayMs_ = delayOf(pts, nowMs);
    newest_ = confirmed_ = {frameNo, pts};
    beginSource(nowMs);
}

void StreamPace::beginSource(int64_t nowMs) {
    sourceBegun_ = true;
    sourceDelayMs_ = confirmedDelayMs_ = stepDelayMs_ = delayMs_;
    sourceSinceMs_ = stepSinceMs_ = nowMs;
    confirmed_ = newest_;
    unconfirmed_ = false;
}

std::optional<int64_t> StreamPace::abandonSource() {
    if (!unconfirmed_) return std::nullopt;
    delayMs_ = stepDelayMs_ = confirmedDelayMs_;
    newest_ = confirmed_;
    unconfirmed_ = false;
    return confirmed_.frameNo;
}

std::optional<int64_t> StreamPace::livePts(int64_t nowMs) const {
    if (!anchored_) return std::nullopt;
    int64_t live = 0;
    if (__builtin_mul_overflow(difference(nowMs, delayMs_), kUnitsPerMs, &live)) return std::numeric_limits<int64_t>::max();
    return live;
}
