// The pace rule alone, fed whole streams through a model of the queue's
// window: the honest shapes a parent's stream takes over real networks and
// real clocks (catch-ups, moves to parents further on or behind, jumps of
// the time line, drift, sleep) are taken whole; the hostile ones are
// refused within their bounds, and what they brought alone is handed back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/StreamPace.h"

namespace pacemodel {

constexpr int64_t kUnitsPerMs = 10'000;
constexpr int64_t kWindowUnits = 110'000'000;
constexpr int64_t kStepBackUnits = 10'000'000;

// One frame as it reaches the link: its number and time, the link's clock,
// and whether a new source sends it.
struct Arrival {
    int64_t frameNo;
    int64_t ptsMs;
    int64_t atMs;
    bool newSource = false;
};

// The queue's window as far as the pace sees it: frames by number, the
// oldest dropped once the newest time is a window past it.
class ModelQueue {
public:
    StreamPace::Position position(int32_t fps) const {
        StreamPace::Position p;
        p.count = frames_.size();
        p.fps = fps;
        if (frames_.empty()) return p;
        p.oldestFrameNo = frames_.begin()->first;
        p.oldestPts = frames_.begin()->second;
        p.newestFrameNo = frames_.rbegin()->first;
        p.newestPts = frames_.rbegin()->second;
        return p;
    }
    bool add(int64_t frameNo, int64_t pts) {
        if (frames_.count(frameNo)) return false;
        if (!frames_.empty()) {
            const int64_t head = frames_.begin()->second;
            if (pts < head) {
                if (frameNo < frames_.rbegin()->first || head - pts < kStepBackUnits) return false;
                frames_.clear();
            } else if (pts - head >= kWindowUnits) {
                frames_.erase(frames_.begin());
            }
        }
        frames_[frameNo] = pts;
        return true;
    }
    void dropAfter(int64_t frameNo) { frames_.erase(frames_.upper_bound(frameNo), frames_.end()); }
    int64_t newest() const { return frames_.empty() ? 0 : frames_.rbegin()->first; }

private:
    std::map<int64_t, int64_t> frames_;
};

struct Outcome {
    size_t taken = 0, duplicates = 0;
    std::map<StreamPace::Verdict, size_t> refused;
    std::optional<int64_t> firstRefusedNo;
    int64_t newestTaken = 0;
    size_t count(StreamPace::Verdict v) const {
        const auto it = refused.find(v);
        return it == refused.end() ? 0 : it->second;
    }
    size_t refusedTotal() const {
        size_t n = 0;
        for (const auto& [v, c] : refused) n += c;
        return n;
    }
};

class PaceRun {
public:
    explicit PaceRun(int32_t fps = 25) : fps_(fps) {}
    Outcome feed(const std::vector<Arrival>& arrivals) {
        Outcome out;
        for (const Arrival& a : arrivals) {
            if (a.newSource) pace.newSource();
            const int64_t pts = a.ptsMs * kUnitsPerMs;
            const auto before = queue.position(fps_);
            const auto j = pace.judge(a.frameNo, pts, before, a.atMs);
            if (j.verdict != StreamPace::Verdict::Usable) {
                ++out.refused[j.verdict];
                if (!out.firstRefusedNo) out.firstRefusedNo = a.frameNo;
                continue;
            }
            if (!queue.add(a.frameNo, pts)) {
                ++out.duplicates;
                continue;
            }
            pace.taken(a.frameNo, pts, before, a.atMs);
            ++out.taken;
            out.newestTaken = std::max(out.newestTaken, a.frameNo);
        }
        return out;
    }

    StreamPace pace;
    ModelQueue queue;

private:
    int32_t fps_;
};

// A broadcast of 25 video frames a second (frame n at n * 40 ms of stream
// time), optionally with ~47 audio frames a second sharing the numbering.
// The link's clock reads stream time plus `delay(n)` when frame n arrives.
struct Broadcast {
    bool audio = false;
    // Frame number -> its stream time (ms), for frames from..to.
    std::vector<std::pair<int64_t, int64_t>> frames(int64_t fromMs, int64_t toMs, int64_t firstNo) const {
        std::vector<std::pair<int64_t, int64_t>> out;
        int64_t no = firstNo;
        int64_t nextAudioUs = fromMs * 1000;
        for (int64_t t = fromMs; t < toMs; t += 40) {
            out.emplace_back(no++, t);
            if (!audio) continue;
            while (nextAudioUs < (t + 40) * 1000) {
                out.emplace_back(no++, nextAudioUs / 1000);
                nextAudioUs += 21'333;
            }
        }
        return out;
    }
};

// Arrivals of frames whose clock is stream time + delay (the delay may
// depend on the frame), never before the previous arrival.
std::vector<Arrival> arrive(const std::vector<std::pair<int64_t, int64_t>>& frames,
                            const std::function<int64_t(int64_t frameNo, int64_t ptsMs)>& clockAt,
                            bool newSource = false) {
    std::vector<Arrival> out;
    int64_t last = 0;
    for (const auto& [no, pts] : frames) {
        last = std::max(last, clockAt(no, pts));
        out.push_back({no, pts, last, newSource && out.empty()});
    }
    return out;
}

void append(std::vector<Arrival>& to, const std::vector<Arrival>& more) {
    if (!to.empty() && !more.empty()) {
        // The clock never goes back.
        const int64_t floor = to.back().atMs;
        for (Arrival a : more) {
            a.atMs = std::max(a.atMs, floor);
            to.push_back(a);
        }
        return;
    }
    to.insert(to.end(), more.begin(), more.end());
}

constexpr int64_t kStart = 1'000'000;  // the link's clock when the broadcast's time is 0

struct HonestCase {
    std::string name;
    std::function<std::vector<Arrival>()> stream;
    int32_t fps = 25;
};

std::vector<HonestCase> honestCases() {
    std::vector<HonestCase> cases;
    const Broadcast video;
    Broadcast withAudio;
    withAudio.audio = true;

    cases.push_back({"late when the stream began, then recovers", [=] {
                         // 1.8 s late for the first second (a catch-up over a
                         // slow path), then 0.2 s.
                         return arrive(video.frames(0, 60'000, 1),
                                       [](int64_t, int64_t pts) { return kStart + pts + (pts < 1000 ? 1800 : 200); });
                     }});
    cases.push_back({"time stamps jump 60 s forward, numbers go on, then a second parent", [=] {
                         auto s = arrive(video.frames(0, 20'000, 1),
                                         [](int64_t, int64_t pts) { return kStart + pts + 200; });
                         // The broadcaster restarted its clock 60 s on; the link's
                         // clock goes on as before.
                         auto after = video.frames(20'000, 40'000, 501);
                         for (auto& f : after) f.second += 60'000;
                         append(s, arrive(after, [](int64_t, int64_t pts) { return kStart + pts - 60'000 + 200; }));
                         auto second = video.frames(40'000, 60'000, 1001);
                         for (auto& f : second) f.second += 60'000;
                         append(s, arrive(
                                       second, [](int64_t, int64_t pts) { return kStart + pts - 60'000 + 400; }, true));
                         return s;
                     }});
    for (const int64_t further : {3000, 8000, 13000, 15000, 16000, 30000, 45000}) {
        cases.push_back({"the next parent is " + std::to_string(further / 1000) + " s further on", [=] {
                             // The first parent is `further` behind the live
                             // broadcast from the start; it dies at 20 s, the
                             // next (at the live edge) is asked from the frame
                             // after the last and sends its backlog at once,
                             // from there or from its oldest frame (11 s back).
                             auto s = arrive(video.frames(0, 20'000, 1),
                                             [=](int64_t, int64_t pts) { return kStart + pts + further + 150; });
                             const int64_t diedAt = s.back().atMs + 300;
                             const int64_t from = std::max<int64_t>(20'000, diedAt - kStart - 11'000) / 40 * 40;
                             append(s, arrive(
                                           video.frames(from, from + 40'000, 1 + from / 40),
                                           [=](int64_t, int64_t pts) { return std::max(diedAt, kStart + pts + 150); },
                                           true));
                             return s;
                         }});
    }
    for (const int64_t back : {1000, 2900, 5000, 10000, 15000, 600'000}) {
        cases.push_back({"the time stamps step back " + std::to_string(back) + " ms, numbers go on", [=] {
                             auto s = arrive(video.frames(0, 20'000, 1),
                                             [](int64_t, int64_t pts) { return kStart + pts + 200; });
                             auto after = video.frames(20'000, 60'000, 501);
                             for (auto& f : after) f.second -= back;
                             append(s, arrive(after, [=](int64_t, int64_t pts) { return kStart + pts + back + 200; }));
                             return s;
                         }});
    }
    cases.push_back({"the time stamps jump 60 s forward three times, 10 s apart, and back once", [=] {
                         std::vector<Arrival> s;
                         int64_t shift = 0;
                         for (int i = 0; i < 5; ++i) {
                             auto part = video.frames(i * 10'000, (i + 1) * 10'000, 1 + i * 250);
                             for (auto& f : part) f.second += shift;
                             append(s, arrive(part, [=](int64_t, int64_t pts) { return kStart + pts - shift + 200; }));
                             shift += i < 3 ? 60'000 : -200'000;
                         }
                         return s;
                     }});
    cases.push_back({"parents at different delays, one after the other", [=] {
                         std::vector<Arrival> s;
                         const int64_t delays[] = {200, 2500, 600, 5000, 100, 3000};
                         int64_t no = 1;
                         for (int i = 0; i < 6; ++i) {
                             const int64_t from = i * 10'000;
                             const int64_t delay = delays[i];
                             const int64_t floor = s.empty() ? 0 : s.back().atMs + 500;
                             append(s, arrive(
                                           video.frames(from, from + 10'000, no),
                                           [=](int64_t, int64_t pts) { return std::max(floor, kStart + pts + delay); },
                                           i > 0));
                             no += 250;
                         }
                         return s;
                     }});
    cases.push_back({"a lossy link: key frames late by up to 1.5 s, the rest in bursts behind them", [=] {
                         return arrive(video.frames(0, 60'000, 1), [](int64_t no, int64_t pts) {
                             const int64_t hold = (no % 50 == 1) ? 300 + (no * 37) % 1200 : (no * 13) % 90;
                             return kStart + pts + 120 + hold;
                         });
                     }});
    cases.push_back({"audio frames share the numbering; a skip of 2 s early on", [=] {
                         auto frames = withAudio.frames(0, 500, 1);
                         auto later = withAudio.frames(2500, 30'000, frames.back().first + 1 + 144);
                         frames.insert(frames.end(), later.begin(), later.end());
                         return arrive(frames, [](int64_t, int64_t pts) { return kStart + pts + 150; });
                     }});
    for (const int64_t permille : {1, -1}) {
        cases.push_back(
            {std::string("four hours with the stream's clock 0.1 % ") + (permille > 0 ? "fast" : "slow"), [=] {
                 // 1000 ms of stream every 1000 -/+ 1 ms of the clock.
                 return arrive(video.frames(0, 4 * 3600 * 1000, 1), [=](int64_t, int64_t pts) {
                     return kStart + pts - pts * permille / 1000 + 150 + (pts / 40 * 7) % 60;
                 });
             }});
    }
    cases.push_back({"the machine asleep for an hour with the stream open", [=] {
                         auto s = arrive(video.frames(0, 20'000, 1),
                                         [](int64_t, int64_t pts) { return kStart + pts + 200; });
                         // The parent's window after the hour: the frames of the
                         // last 10 s before the live point, at once, then live.
                         const int64_t wake = kStart + 3'620'000;
                         append(s, arrive(video.frames(3'610'000, 3'700'000, 1 + 3'610'000 / 40),
                                          [=](int64_t, int64_t pts) { return std::max(wake, kStart + pts + 200); }));
                         return s;
                     }});
    cases.push_back({"the time line starts over (the clock went back a minute), numbers go on", [=] {
                         auto s = arrive(video.frames(60'000, 80'000, 1),
                                         [](int64_t, int64_t pts) { return kStart + pts + 200; });
                         auto after = video.frames(0, 20'000, 501);
                         append(s, arrive(after, [](int64_t, int64_t pts) { return kStart + pts + 80'000 + 200; }));
                         return s;
                     }});
    return cases;
}

TEST(StreamPace, HonestStreamsAreTakenWhole) {
    for (const HonestCase& c : honestCases()) {
        SCOPED_TRACE(c.name);
        PaceRun run(c.fps);
        const auto stream = c.stream();
        const Outcome out = run.feed(stream);
        EXPECT_EQ(out.refusedTotal(), 0u)
            << "first refused: " << out.firstRefusedNo.value_or(0) << ", far "
            << out.count(StreamPace::Verdict::FarNumber) << ", ahead " << out.count(StreamPace::Verdict::Ahead);
        EXPECT_EQ(out.taken + out.duplicates, stream.size());
        // Nothing of an honest source is ever handed back.
        EXPECT_FALSE(run.pace.abandonSource().has_value());
    }
}

// With the center's number for the broadcast: a parent far further on than
// this agent ever was is taken when the broadcast is there; a source that
// puts the stream a window beyond the broadcast's number is refused, its
// first frame too.
TEST(StreamPace, TheCentersNumberBoundsHowFarAheadASourceMayPutTheStream) {
    const Broadcast video;
    for (const int64_t beyondMs : {0, 11'000, 20'000, 60'000}) {
        SCOPED_TRACE(beyondMs);
        PaceRun run;
        // 40 s behind the broadcast from the start.
        auto s = arrive(video.frames(0, 20'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 40'150; });
        run.feed(s);
        const int64_t now = s.back().atMs + 300;
        const int64_t liveNo = (now - kStart) / 40;
        run.pace.newSource();
        run.pace.liveAt(liveNo, now);
        // The next source's backlog from 11 s back of where it stands, at
        // once, then on at the live pace.
        const int64_t standsMs = (now - kStart) + beyondMs;
        const int64_t from = (standsMs - 11'000) / 40 * 40;
        const Outcome out = run.feed(arrive(
            video.frames(from, standsMs + 10'000, 1 + from / 40),
            [=](int64_t, int64_t pts) { return std::max(now, kStart + pts - beyondMs + 150); }, true));
        if (beyondMs <= 11'000) {
            EXPECT_EQ(out.refusedTotal(), 0u);
        } else {
            ASSERT_GT(out.count(StreamPace::Verdict::Ahead), 0u);
            // Never more than the window (at the rate the header allows,
            // 27 a second) beyond the broadcast.
            EXPECT_LE(out.newestTaken - liveNo, 27 * 12 + 1);
            if (beyondMs > 23'000) EXPECT_EQ(out.firstRefusedNo, std::optional<int64_t>(1 + from / 40));
        }
    }
}

// The stream's very first source stands 40 s beyond the center's number:
// taken while the stream's rate is unknown, refused once it is measured,
// and then handed back whole (nothing of it was ever confirmed), so the next
// source starts the stream afresh.
TEST(StreamPace, AFirstSourceBeyondTheCentersNumberIsHandedBackWhole) {
    const Broadcast video;
    PaceRun run;
    run.pace.liveAt(1000, kStart);
    auto s = arrive(video.frames(80'000, 90'000, 2001), [](int64_t, int64_t pts) { return kStart + pts - 80'000; });
    const Outcome out = run.feed(s);
    ASSERT_GT(out.count(StreamPace::Verdict::Ahead), 0u);
    const auto sound = run.pace.abandonSource();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(*sound, 2000);
    run.queue.dropAfter(*sound);
    // An honest source at the broadcast's number is taken from its first frame.
    run.pace.newSource();
    const Outcome honest = run.feed(arrive(
        video.frames(40'000, 50'000, 1001), [](int64_t, int64_t pts) { return kStart + pts; }, true));
    EXPECT_EQ(honest.refusedTotal(), 0u);
}

// Without the center's number a source's first frame may stand a minute
// beyond the furthest point earlier sources showed; one further is refused.
TEST(StreamPace, WithoutTheCentersNumberAFirstFrameMayStandAMinuteOn) {
    const Broadcast video;
    for (const int64_t onMs : {59'000, 61'000}) {
        SCOPED_TRACE(onMs);
        PaceRun run;
        auto s = arrive(video.frames(0, 20'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 150; });
        const int64_t now = s.back().atMs + 300;
        const int64_t first = (20'000 + onMs) / 40 * 40;
        append(s, arrive(
                      video.frames(first, first + 4'000, 1 + first / 40),
                      [=](int64_t, int64_t pts) { return now + (pts - first); }, true));
        const Outcome out = run.feed(s);
        EXPECT_EQ(out.refusedTotal() != 0, onMs > 60'000);
    }
}

// Parents that run ahead slowly or in spells, named with the center's
// number: each is refused once its run has put the stream a window beyond
// the live point, and what it brought
// past the first second of its lead is handed back.
TEST(StreamPace, SlowOrSpelledRunsAheadAreRefusedAtAWindow) {
    const Broadcast video;
    struct Case {
        const char* name;
        // Clock ms at which stream ms `pts` (from 30 s on) arrives.
        std::function<int64_t(int64_t pts)> at;
    };
    const int64_t t0 = kStart + 30'000 + 200;
    const Case cases[] = {
        {"1.1x for 150 s", [=](int64_t pts) { return t0 + (pts - 30'000) * 10 / 11; }},
        {"20 s honest, 5 s at 10x, over and over",
         [=](int64_t pts) {
             // Each 70 s of stream: 20 s at 1x, then 50 s in 5 s.
             const int64_t in = pts - 30'000;
             const int64_t cycle = in / 70'000, at = in % 70'000;
             return t0 + cycle * 25'000 + (at < 20'000 ? at : 20'000 + (at - 20'000) / 10);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaceRun run;
        run.pace.liveAt(1, kStart);
        auto s = arrive(video.frames(0, 30'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 200; });
        append(s, arrive(video.frames(30'000, 200'000, 751), [&](int64_t, int64_t pts) { return c.at(pts); }));
        const Outcome out = run.feed(s);
        ASSERT_GT(out.count(StreamPace::Verdict::Ahead), 0u);
        // Where the broadcast was when the first refused frame came.
        int64_t refusedAt = 0;
        for (const Arrival& a : s)
            if (a.frameNo == *out.firstRefusedNo) refusedAt = a.atMs;
        const int64_t liveNo = (refusedAt - kStart) / 40;
        EXPECT_LE(out.newestTaken - liveNo, (12'000 + 1000) / 40 + 2);
        const auto sound = run.pace.abandonSource();
        ASSERT_TRUE(sound.has_value());
    }
}

// A parent that was live goes 10x (the center gave the broadcast's
// number): it is refused once it has moved the live point on by a window, and what it brought past the confirmed live
// point is handed back.
TEST(StreamPace, TenTimesRealTimeIsRefusedAndHandedBack) {
    PaceRun run;
    run.pace.liveAt(1, kStart);
    const Broadcast video;
    auto s = arrive(video.frames(0, 30'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 200; });
    const int64_t burstAt = s.back().atMs;
    append(s, arrive(video.frames(30'000, 120'000, 751),
                     [=](int64_t, int64_t pts) { return burstAt + (pts - 30'000) / 10; }));
    const Outcome out = run.feed(s);
    ASSERT_GT(out.count(StreamPace::Verdict::Ahead), 0u);
    // Taken: about a window ahead of the live point, no more.
    const int64_t liveNo = 750 + (out.firstRefusedNo.value() - 750) / 10;
    EXPECT_LE(out.newestTaken - liveNo, (12'000 + 1000) / 40);
    const auto sound = run.pace.abandonSource();
    ASSERT_TRUE(sound.has_value());
    EXPECT_LE(*sound, 750 + 1000 / 36 + 1) << "handed back from within a second of the burst's start";
    EXPECT_GE(*sound, 740);
}

// Without the center's number a catch-up cannot be told from a run ahead
// until it passes a minute: the first parent, 20 s behind the broadcast
// when joined, catches up whole; one that was live and goes 10x is refused
// once its run is a minute ahead of the clock (and not at 59 s).
TEST(StreamPace, WithoutTheCentersNumberARunAheadIsRefusedAtAMinute) {
    const Broadcast video;
    {
        PaceRun run;
        auto s = arrive(video.frames(0, 10'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 20'000; });
        append(s, arrive(video.frames(10'000, 34'000, 251),
                         [](int64_t, int64_t pts) { return kStart + 30'000 + (pts - 10'000) / 6; }));
        append(s, arrive(video.frames(34'000, 60'000, 851), [](int64_t, int64_t pts) { return kStart + pts + 150; }));
        const Outcome out = run.feed(s);
        EXPECT_EQ(out.refusedTotal(), 0u);
    }
    for (const int64_t runMs : {59'000, 62'000}) {
        SCOPED_TRACE(runMs);
        PaceRun run;
        auto s = arrive(video.frames(0, 30'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 200; });
        const int64_t burstAt = s.back().atMs;
        // 10x until it is `runMs` ahead of the clock, then live.
        const int64_t until = 30'000 + runMs * 10 / 9;
        append(s, arrive(video.frames(30'000, until, 751),
                         [=](int64_t, int64_t pts) { return burstAt + (pts - 30'000) / 10; }));
        const Outcome out = run.feed(s);
        EXPECT_EQ(out.count(StreamPace::Verdict::Ahead) != 0, runMs > 60'000);
    }
}

// Frames at 10x with the time frozen, each numbered the newest + 1: refused
// within the number slack, and every one of them handed back.
TEST(StreamPace, NumbersRunningOnWhileTheTimeStandsAreRefusedAndHandedBack) {
    PaceRun run;
    const Broadcast video;
    auto s = arrive(video.frames(0, 30'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 200; });
    const int64_t at = s.back().atMs;
    for (int64_t i = 1; i <= 4500; ++i) s.push_back({750 + i, 29'960, at + i * 4});
    const Outcome out = run.feed(s);
    ASSERT_GT(out.count(StreamPace::Verdict::FarNumber), 0u);
    EXPECT_LE(out.newestTaken - 750, 3 * 27) << "about two seconds of numbers at the stream's rate";
    const auto sound = run.pace.abandonSource();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(*sound, 750);
}

// A time line that jumps forward on every frame (each numbered the next)
// at 10x: every jump is a step of the line, but the numbers still run ten
// times the clock: refused once they are a window ahead, and what they
// brought beyond the first second handed back.
TEST(StreamPace, ATimeLineJumpingOverAndOverIsRefused) {
    PaceRun run;
    run.pace.liveAt(1, kStart);
    const Broadcast video;
    auto s = arrive(video.frames(0, 20'000, 1), [](int64_t, int64_t pts) { return kStart + pts + 200; });
    const int64_t at = s.back().atMs;
    for (int64_t i = 1; i <= 500; ++i) s.push_back({500 + i, 20'000 + i * 20'000, at + i * 4});
    const Outcome out = run.feed(s);
    EXPECT_GE(out.count(StreamPace::Verdict::Ahead), 100u);
    // 27 numbers a second (the header's 25 + 2): a window and the 1.5 s the
    // run took.
    EXPECT_LE(out.newestTaken - 500, 27 * 14);
    const auto sound = run.pace.abandonSource();
    ASSERT_TRUE(sound.has_value());
    EXPECT_LE(*sound - 500, 27 * 2);
}

// Wild numbers among live frames: refused one by one, nothing handed back.
TEST(StreamPace, WildNumbersAreRefusedWithoutHandingBack) {
    PaceRun run;
    const Broadcast video;
    auto s = arrive(video.frames(0, 20'000, 50'001), [](int64_t, int64_t pts) { return kStart + pts + 200; });
    const int64_t at = s.back().atMs;
    s.push_back({50'501 + 3000, 20'000, at + 10});            // live time, far number
    s.push_back({50'501 + 3000, 20'000 + 120'000, at + 20});  // time follows the number
    s.push_back({50'001 - 500, 20'000, at + 30});             // below the window
    const Outcome out = run.feed(s);
    EXPECT_EQ(out.count(StreamPace::Verdict::FarNumber), 1u);
    EXPECT_EQ(out.count(StreamPace::Verdict::Ahead), 1u);
    EXPECT_EQ(out.count(StreamPace::Verdict::BelowQueue), 1u);
    EXPECT_FALSE(run.pace.abandonSource().has_value());
}

}  // namespace pacemodel
