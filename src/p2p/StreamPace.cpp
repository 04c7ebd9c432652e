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
// A span this share or less off the median is an ordinary one.
constexpr double kOrdinaryShare = 0.1;

// The numbers a stream of `rate` makes between two times.
double numbersBetween(double rate, int64_t fromMs, int64_t toMs) {
    return rate * static_cast<double>(std::max<int64_t>(0, toMs - fromMs)) / 1000.0;
}

}  // namespace

double StreamPace::Moving::at(double rate, int64_t nowMs) const { return no + numbersBetween(rate, atMs, nowMs); }

double StreamPace::declaredRate(const Declared& declared, bool audioAmongNumbers) {
    const double fps = declared.videoFps;
    double rate = std::isfinite(fps) && fps > 0 ? std::clamp(fps, 1.0, kMostVideoFps) : kUnknownVideoFps;
    if (audioAmongNumbers) {
        const uint32_t sampling = declared.audioSampling == 0 ? kMostAudioSampling
                                                               : std::min(declared.audioSampling, kMostAudioSampling);
        rate += sampling / kSamplesPerAudioFrame;
    }
    return rate;
}

double StreamPace::numbersPerSecond(const Declared& declared) const {
    // Arrival times jitter, the more on a loaded machine: the window says
    // what three spans in four show at least (`measure`), not its noise.
    return std::max(declaredRate(declared, audioAmong_), measured_);
}

double StreamPace::measure() const {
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
    // A few spans are a few seconds: a source can make them what it likes.
    if (spans.size() < bounds_.rateSamples) return {};
    // What the numbers do most of the time: the median span says which
    // spans are ordinary, and the rate over those is the stream's; bursts,
    // catch-ups and stalls (a tenth or more off it) do not count.
    std::vector<double> rates;
    for (const Span& s : spans) rates.push_back(s.rate());
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    double numbers = 0, ms = 0;
    for (const Span& s : spans) {
        if (s.rate() < median * (1 - kOrdinaryShare) || s.rate() > median * (1 + kOrdinaryShare)) continue;
        numbers += s.numbers;
        ms += s.ms;
    }
    const double ordinary = ms > 0 ? numbers * 1000.0 / ms : median;
    return std::min(ordinary, rates[rates.size() / 4]);
}

double StreamPace::streamPointAt(double rate, int64_t nowMs) const {
    if (!anchored_) return 0;
    // On by the clock, but never further than the stream stands, moved on:
    // a stream that keeps up is followed, one that stopped coming is not
    // overtaken by more than the broadcast could have gone on meanwhile.
    const double pace = (1 + bounds_.catchUpShare) * rate;
    const double grown = point_.at(pace, nowMs);
    const double cap = Moving{static_cast<double>(newestNo_), newestAtMs_}.at(pace, nowMs);
    return std::max(point_.no, std::min(grown, cap));
}

double StreamPace::refusedPointAt(double rate, int64_t nowMs) const {
    if (!refused_ || refused_->source == source_) return 0;
    return refused_->point.at(rate, nowMs);
}

double StreamPace::furthestAt(double rate, int64_t nowMs) const {
    return std::max(
        {streamPointAt(rate, nowMs), floor_ ? floor_->at(rate, nowMs) : 0.0, refusedPointAt(rate, nowMs)});
}

double StreamPace::vouched(const Position& queue, double rate, int64_t nowMs) const {
    double v = furthestAt(rate, nowMs);
    // A source is judged from where the stream stood when it began.
    if (!sourceTook_ && queue.count > 0) v = std::max(v, static_cast<double>(queue.newestFrameNo));
    return v;
}

int64_t StreamPace::vouchedAt(const Position& queue, int64_t nowMs) const {
    return clamped(std::floor(vouched(queue, numbersPerSecond(queue.declared), nowMs)));
}

StreamPace::Judgement StreamPace::judge(int64_t frameNo, const Position& queue, int64_t nowMs) const {
    if (queue.count > 0 && frameNo < queue.oldestFrameNo) return {Verdict::BelowQueue, 0};
    const double rate = numbersPerSecond(queue.declared);
    const double v = vouched(queue, rate, nowMs);
    // The stream's first frame, with nothing to measure it by.
    if (v <= 0) return {Verdict::Usable, 0};
    const double beyondMs = (static_cast<double>(frameNo) - v) * 1000.0 / rate;
    if (beyondMs <= static_cast<double>(bounds_.leadMs)) return {Verdict::Usable, 0};
    return {Verdict::Ahead, clamped(beyondMs)};
}

void StreamPace::moveAll(int64_t nowMs) {
    const double r = rate();
    point_ = {streamPointAt(r, nowMs), nowMs};
    if (floor_) *floor_ = {floor_->at(r, nowMs), nowMs};
    if (refused_) refused_->point = {refused_->point.at(r, nowMs), nowMs};
}

void StreamPace::setSamples(std::deque<Sample> samples, int64_t nowMs) {
    // Every point has moved on at the old rate up to now.
    moveAll(nowMs);
    samples_ = std::move(samples);
    measured_ = measure();
}

void StreamPace::taken(int64_t frameNo, bool audio, const Position& before, int64_t nowMs) {
    const int64_t held = before.count > 0 ? before.newestFrameNo : 0;
    if (!anchored_) {
        declared_ = before.declared;
        audioAmong_ = audio;
        // Where the center said the broadcast is (or where the stream's
        // first frame stands, when it said nothing).
        const double v = furthestAt(rate(), nowMs);
        point_ = {v > 0 ? v : static_cast<double>(frameNo), nowMs};
        anchored_ = true;
    } else {
        // Up to now at the rate so far; then the header and the audio as
        // they are now.
        moveAll(nowMs);
    }
    declared_ = before.declared;
    if (audio) lastAudioAtMs_ = nowMs;
    const int64_t windowMs = bounds_.sampleMs * static_cast<int64_t>(bounds_.rateSamples);
    audioAmong_ = lastAudioAtMs_ && nowMs - *lastAudioAtMs_ <= windowMs;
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

void StreamPace::refusedAt(int64_t frameNo, const Position& queue, int64_t nowMs) {
    sourceRefused_ = true;
    // The first refused parent's point stands for those after it until one
    // streams: a point is never vouched for from one that was.
    if (refused_) return;
    const double rate = numbersPerSecond(queue.declared);
    const double v = vouched(queue, rate, nowMs);
    // Nothing vouched for, nothing to stand beside; a point behind what is
    // vouched for vouches for nothing.
    if (v <= 0 || static_cast<double>(frameNo) <= v) return;
    // However far it stood, it vouches for one bound beyond what was
    // vouched for: a hostile named twice leads no further than that.
    const double most = v + rate * static_cast<double>(bounds_.leadMs) / 1000.0;
    refused_ = Refused{{std::min(static_cast<double>(frameNo), most), nowMs}, source_};
}

std::optional<int64_t> StreamPace::abandonSource(int64_t nowMs) {
    if (!anchored_) return std::nullopt;
    moveAll(nowMs);
    // What a refused parent's point vouched for goes too: it was this one's
    // to confirm.
    const double r = rate();
    const double v =
        std::max({streamPointAt(r, nowMs), floor_ ? floor_->at(r, nowMs) : 0.0, static_cast<double>(sourceFloorNo_)});
    const int64_t keep = clamped(std::floor(v));
    // Its part in the rate goes: the stream's rate is what it was before it.
    if (sourceTook_) setSamples(samplesBefore_, nowMs);
    // The rate is measured on arrival times, which jitter: a source within
    // a second of the vouched point brought nothing alone.
    const double jitter = numbersBetween(r, 0, bounds_.arrivalJitterMs);
    if (!sourceTook_ || static_cast<double>(sourceNewestNo_) <= v + jitter) return std::nullopt;
    newestNo_ = std::min(newestNo_, keep);
    sourceNewestNo_ = keep;
    return keep;
}
