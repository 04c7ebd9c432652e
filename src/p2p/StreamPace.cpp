#include "p2p/StreamPace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// A double back into the 64-bit range.
int64_t clamped(double v) {
    constexpr double kMost = 9.0e18;
    if (!(v < kMost)) return std::numeric_limits<int64_t>::max();
    if (!(v > -kMost)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// A rate sample spans at most this many sample steps.
constexpr int64_t kLongestSpanSamples = 3;

// The numbers a stream of `rate` makes between two times.
double numbersBetween(double rate, int64_t fromMs, int64_t toMs) {
    return rate * static_cast<double>(std::max<int64_t>(0, toMs - fromMs)) / 1000.0;
}

}  // namespace

double StreamPace::Moving::at(double rate, int64_t nowMs) const { return no + numbersBetween(rate, atMs, nowMs); }

double StreamPace::rateOfSamples() const {
    struct Span {
        double numbers, ms;
        double rate() const { return numbers * 1000.0 / ms; }
    };
    std::vector<Span> spans;
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        const Sample& a = samples_[i - 1];
        const Sample& b = samples_[i];
        // A stream handed back starts its numbers again lower; a span in
        // which nothing came for long (a silence, a sleep) says nothing of
        // the rate.
        if (b.atMs > a.atMs && b.frameNo >= a.frameNo && b.atMs - a.atMs <= kLongestSpanSamples * bounds_.sampleMs)
            spans.push_back({static_cast<double>(b.frameNo - a.frameNo), static_cast<double>(b.atMs - a.atMs)});
    }
    if (spans.empty()) return 0;
    // What the numbers do most of the time: the median span says which
    // spans are ordinary, and the rate over those is the stream's; bursts
    // and stalls (more than twice or less than half of it) do not count.
    std::vector<double> rates;
    for (const Span& s : spans) rates.push_back(s.rate());
    const auto mid = rates.begin() + static_cast<std::ptrdiff_t>(rates.size() / 2);
    std::nth_element(rates.begin(), mid, rates.end());
    const double median = *mid;
    double numbers = 0, ms = 0;
    for (const Span& s : spans) {
        if (s.rate() < median / 2 || s.rate() > median * 2) continue;
        numbers += s.numbers;
        ms += s.ms;
    }
    return ms > 0 ? numbers * 1000.0 / ms : median;
}

double StreamPace::numbersPerSecond(int32_t fps) const {
    if (rate_ > 0) return rate_;
    return std::max(static_cast<double>(bounds_.fallbackNumbersPerSecond), fps > 0 ? fps + 2.0 : 0.0);
}

double StreamPace::movingRate() const { return rate_ > 0 ? rate_ : std::max(0, fps_); }

double StreamPace::streamPointAt(int64_t nowMs) const {
    if (!anchored_) return 0;
    // Until the rate is measured (the stream's first seconds) the stream is
    // its own point, unless the center said where the broadcast is.
    if (rate_ <= 0) return floor_ ? point_.no : std::max(point_.no, static_cast<double>(newestNo_));
    // On by the clock, but never further than the stream stands, moved on:
    // a stream that keeps up is followed, one that stopped coming is not
    // overtaken by more than the broadcast could have gone on meanwhile.
    const double pace = (1 + bounds_.catchUpShare) * rate_;
    const double grown = point_.at(pace, nowMs);
    const double cap = Moving{static_cast<double>(newestNo_), newestAtMs_}.at(pace, nowMs);
    return std::max(point_.no, std::min(grown, cap));
}

double StreamPace::refusedPointAt(int64_t nowMs) const {
    if (!refused_ || refused_->source == source_) return 0;
    return refused_->point.at(movingRate(), nowMs);
}

double StreamPace::furthestAt(int64_t nowMs) const {
    return std::max({streamPointAt(nowMs), floor_ ? floor_->at(movingRate(), nowMs) : 0.0, refusedPointAt(nowMs)});
}

StreamPace::Judgement StreamPace::judge(int64_t frameNo, const Position& queue, int64_t nowMs) const {
    if (queue.count > 0 && frameNo < queue.oldestFrameNo) return {Verdict::BelowQueue, 0};
    double vouched = furthestAt(nowMs);
    // A source is judged from where the stream stood when it began.
    if (!sourceTook_ && queue.count > 0) vouched = std::max(vouched, static_cast<double>(queue.newestFrameNo));
    // The stream's first frame, with nothing to measure it by.
    if (vouched <= 0) return {Verdict::Usable, 0};
    // Before the rate is measured the bound is counted generously.
    const double beyondMs = (static_cast<double>(frameNo) - vouched) * 1000.0 / numbersPerSecond(queue.fps);
    if (beyondMs <= static_cast<double>(bounds_.leadMs)) return {Verdict::Usable, 0};
    return {Verdict::Ahead, clamped(beyondMs)};
}

void StreamPace::moveAll(int64_t nowMs) {
    point_ = {streamPointAt(nowMs), nowMs};
    const double rate = movingRate();
    if (floor_) *floor_ = {floor_->at(rate, nowMs), nowMs};
    if (refused_) refused_->point = {refused_->point.at(rate, nowMs), nowMs};
}

void StreamPace::setSamples(std::deque<Sample> samples, int64_t nowMs) {
    // Every point has moved on at the old rate up to now.
    moveAll(nowMs);
    samples_ = std::move(samples);
    rate_ = rateOfSamples();
}

void StreamPace::taken(int64_t frameNo, const Position& before, int64_t nowMs) {
    fps_ = before.fps;
    const int64_t held = before.count > 0 ? before.newestFrameNo : 0;
    if (!anchored_) {
        // Where the center said the broadcast is (or where the stream's
        // first frame stands, when it said nothing).
        const double vouched = furthestAt(nowMs);
        point_ = {vouched > 0 ? vouched : static_cast<double>(frameNo), nowMs};
        anchored_ = true;
    } else {
        moveAll(nowMs);
    }
    if (!sourceTook_) {
        sourceTook_ = true;
        samplesBefore_ = samples_;
        sourceFloorNo_ = held;
        sourceNewestNo_ = 0;
        point_.no = std::max(point_.no, static_cast<double>(held));
    }
    sourceNewestNo_ = std::max(sourceNewestNo_, frameNo);
    const int64_t newest = std::max(held, frameNo);
    if (newest <= newestNo_ && newestAtMs_ != 0) return;
    newestNo_ = std::max(newestNo_, newest);
    newestAtMs_ = nowMs;
    if (!samples_.empty() && nowMs - samples_.back().atMs < bounds_.sampleMs) return;
    std::deque<Sample> samples = samples_;
    samples.push_back({nowMs, newestNo_});
    while (samples.size() > bounds_.rateSamples + 1) samples.pop_front();
    setSamples(std::move(samples), nowMs);
}

void StreamPace::newSource() {
    // A parent that streamed and was not refused settles what the refused
    // one showed.
    if (sourceTook_ && !sourceRefused_) refused_.reset();
    ++source_;
    sourceTook_ = false;
    sourceRefused_ = false;
}

void StreamPace::liveAt(int64_t frameNo, int64_t nowMs) {
    if (frameNo <= 0) return;
    floor_ = Moving{static_cast<double>(frameNo), nowMs};
}

void StreamPace::refusedAt(int64_t frameNo, int64_t nowMs) {
    sourceRefused_ = true;
    // The first refused parent's point stands for those after it until one
    // streams: a point is never vouched for from one that was.
    if (refused_) return;
    refused_ = Refused{{static_cast<double>(frameNo), nowMs}, source_};
}

bool StreamPace::sameAsRefused(int64_t frameNo, int32_t fps, int64_t nowMs) const {
    const double stood = refusedPointAt(nowMs);
    if (stood <= 0) return false;
    return std::abs(static_cast<double>(frameNo) - stood) * 1000.0 / numbersPerSecond(fps) <=
           static_cast<double>(bounds_.leadMs);
}

std::optional<int64_t> StreamPace::abandonSource(int64_t nowMs) {
    if (!anchored_) return std::nullopt;
    moveAll(nowMs);
    // What a refused parent's point vouched for goes too: it was this one's
    // to confirm.
    const double rate = movingRate();
    const double vouched = std::max({streamPointAt(nowMs), floor_ ? floor_->at(rate, nowMs) : 0.0,
                                     static_cast<double>(sourceFloorNo_)});
    const int64_t keep = clamped(std::floor(vouched));
    // Its part in the rate goes: the stream's rate is what it was before it
    // (a first source's own, when nothing came before).
    if (sourceTook_ && samplesBefore_.size() >= 2) setSamples(samplesBefore_, nowMs);
    // The rate is measured on arrival times, which jitter: a source within
    // a second of the vouched point brought nothing alone.
    const double jitter = numbersBetween(rate, 0, bounds_.arrivalJitterMs);
    if (!sourceTook_ || static_cast<double>(sourceNewestNo_) <= vouched + jitter) return std::nullopt;
    newestNo_ = std::min(newestNo_, keep);
    sourceNewestNo_ = keep;
    return keep;
}
