// The pace rule alone, fed whole streams of numbers on the link's clock
// through a model of the queue's window: the honest shapes a stream takes
// over real networks and machines (catch-ups, moves to parents further on,
// a variable frame rate, audio among the numbers, an old center's number,
// sleep, a stopped process) are taken whole; runs ahead of the clock are
// refused once they pass the bound, and what they brought alone is handed
// back. Time stamps are not part of it: the rule never reads them.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/StreamPace.h"

namespace pacemodel {

constexpr int64_t kLeadMs = 60'000;

// One frame as it reaches the link: its number, the link's clock, and the
// parent that sends it (a new one starts a source).
struct Arrival {
    int64_t frameNo;
    int64_t atMs;
    std::string parent = "a";
    bool audio = false;
};

// The queue's window as far as the pace sees it: the last `held` numbers.
class ModelQueue {
public:
    StreamPace::Position position(StreamPace::Declared declared) const {
        StreamPace::Position p;
        p.count = frames_.size();
        p.declared = declared;
        if (frames_.empty()) return p;
        p.oldestFrameNo = *frames_.begin();
        p.newestFrameNo = *frames_.rbegin();
        return p;
    }
    bool add(int64_t frameNo) {
        if (!frames_.insert(frameNo).second) return false;
        while (frames_.size() > 2000) frames_.erase(frames_.begin());
        return true;
    }
    void dropAfter(int64_t frameNo) { frames_.erase(frames_.upper_bound(frameNo), frames_.end()); }
    int64_t newest() const { return frames_.empty() ? 0 : *frames_.rbegin(); }

private:
    std::set<int64_t> frames_;
};

struct Outcome {
    size_t taken = 0, duplicates = 0, ahead = 0, below = 0;
    std::optional<int64_t> firstRefusedNo;
    int64_t firstRefusedAtMs = 0;
    int64_t newestTaken = 0;
    int64_t mostLeadMs = 0;
};

class PaceRun {
public:
    // The header declares `fps` (and 48 kHz audio).
    explicit PaceRun(double fps = 25) : declared_{fps, 48000} {}
    Outcome feed(const std::vector<Arrival>& arrivals) {
        Outcome out;
        for (const Arrival& a : arrivals) {
            if (a.parent != parent_) {
                parent_ = a.parent;
                pace.newSource();
                if (named) named(a.atMs);
            }
            const auto before = queue.position(declared_);
            const auto j = pace.judge(a.frameNo, before, a.atMs);
            if (j.verdict != StreamPace::Verdict::Usable) {
                if (j.verdict == StreamPace::Verdict::Ahead) {
                    ++out.ahead;
                    out.mostLeadMs = std::max(out.mostLeadMs, j.leadMs);
                } else {
                    ++out.below;
                }
                if (!out.firstRefusedNo) {
                    out.firstRefusedNo = a.frameNo;
                    out.firstRefusedAtMs = a.atMs;
                }
                continue;
            }
            if (!queue.add(a.frameNo)) {
                ++out.duplicates;
                continue;
            }
            pace.taken(a.frameNo, a.audio, before, a.atMs);
            ++out.taken;
            out.newestTaken = std::max(out.newestTaken, a.frameNo);
        }
        return out;
    }
    // The source is left for the frame it was refused for.
    std::optional<int64_t> leave(int64_t frameNo, int64_t atMs) {
        pace.refusedAt(frameNo, queue.position(declared_), atMs);
        const auto keep = pace.abandonSource(atMs);
        if (keep) queue.dropAfter(*keep);
        return keep;
    }

    StreamPace pace;
    ModelQueue queue;
    // The center names each new parent (at the time of its first frame).
    std::function<void(int64_t atMs)> named;

private:
    StreamPace::Declared declared_;
    std::string parent_;
};

constexpr int64_t kStart = 1'000'000;  // the link's clock when the broadcast began

// The broadcast: its numbers as the clock runs. `rate(ms)` numbers a second
// at broadcast time ms (25 by default: video only), `audio` of them audio
// frames.
struct Broadcast {
    std::function<double(int64_t ms)> rate = [](int64_t) { return 25.0; };
    double audio = 0;
    // The frame number live at broadcast time ms (numbered from 1).
    int64_t liveNo(int64_t ms) const {
        double n = 1;
        for (int64_t t = 0; t < ms; t += 40) n += rate(t) * std::min<int64_t>(40, ms - t) / 1000.0;
        return static_cast<int64_t>(n);
    }
    struct Number {
        int64_t no, madeAtMs;
        bool audio;
    };
    // Each number from..to with the broadcast time it was made at.
    std::vector<Number> numbers(int64_t fromMs, int64_t toMs) const {
        std::vector<Number> out;
        const int64_t first = liveNo(fromMs);
        double n = static_cast<double>(first);
        double audioDue = 0;
        int64_t last = 0;
        for (int64_t t = fromMs; t < toMs; t += 10) {
            n += rate(t) * 10 / 1000.0;
            audioDue += audio * 10 / 1000.0;
            for (int64_t k = std::max(last + 1, first); k <= static_cast<int64_t>(n); ++k) {
                const bool isAudio = audioDue >= 1;
                if (isAudio) audioDue -= 1;
                out.push_back({k, t, isAudio});
            }
            last = std::max(last, static_cast<int64_t>(n));
        }
        return out;
    }
};

// The broadcast's numbers made between fromMs and toMs, each reaching the
// link at `at(madeAtMs)` (never before the one ahead of it), from `parent`.
std::vector<Arrival> arrive(const Broadcast& b, int64_t fromMs, int64_t toMs,
                            const std::function<int64_t(int64_t madeAtMs)>& at, const std::string& parent = "a") {
    std::vector<Arrival> out;
    int64_t last = 0;
    for (const auto& number : b.numbers(fromMs, toMs)) {
        last = std::max(last, at(number.madeAtMs));
        out.push_back({number.no, last, parent, number.audio});
    }
    return out;
}

void append(std::vector<Arrival>& to, const std::vector<Arrival>& more) {
    const int64_t floor = to.empty() ? 0 : to.back().atMs;
    for (Arrival a : more) {
        a.atMs = std::max(a.atMs, floor);
        to.push_back(a);
    }
}

Broadcast videoOnly() { return {}; }
Broadcast withAudio() {
    Broadcast b;
    b.audio = 46.875;
    b.rate = [a = b.audio](int64_t) { return 30.0 + a; };
    return b;
}

struct HonestCase {
    HonestCase(std::string n, std::function<std::vector<Arrival>()> s, int64_t age = -1, double f = 25)
        : name(std::move(n)), stream(std::move(s)), centerNumberAgeMs(age), fps(f) {}
    std::string name;
    std::function<std::vector<Arrival>()> stream;
    int64_t centerNumberAgeMs;  // the center named the first parent with a number this old (-1: none)
    double fps;                 // the header's
    // The center's numbers count this broadcast (the one of the header's
    // rate when unset); with `numberEachNaming` it names every parent with
    // the live one.
    std::optional<Broadcast> numbering;
    bool numberEachNaming = false;
};

// The broadcast relayed live by a parent that changes at each of
// `changesMs`: the next one connects 300 ms after the last frame of the one
// before and serves from the frame after it at once, then live.
std::vector<Arrival> relayedWithChanges(const Broadcast& b, int64_t toMs, const std::vector<int64_t>& changesMs) {
    std::vector<Arrival> s;
    int64_t from = 0;
    char parent = 'a';
    for (size_t i = 0; i <= changesMs.size(); ++i) {
        const int64_t until = i < changesMs.size() ? changesMs[i] : toMs;
        const int64_t notBefore = s.empty() ? 0 : s.back().atMs + 300;
        append(s, arrive(
                      b, from, until, [=](int64_t t) { return std::max(notBefore, kStart + t + 150); },
                      std::string(1, parent++)));
        from = until;
    }
    return s;
}

// A parent `behind` ms behind the broadcast from 0 to `untilMs`, then the
// next at the live edge serving its backlog from the frame after the last
// (or from its oldest, 11 s back) at once, then live.
std::vector<Arrival> movesOn(const Broadcast& b, int64_t behind, int64_t untilMs, int64_t forMs = 60'000) {
    auto s = arrive(b, 0, untilMs, [=](int64_t t) { return kStart + t + behind + 150; });
    const int64_t diedAt = s.back().atMs + 300;
    const int64_t from = std::max(untilMs, diedAt - kStart - 11'000);
    append(s, arrive(
                  b, from, diedAt - kStart + forMs, [=](int64_t t) { return std::max(diedAt, kStart + t + 150); },
                  "b"));
    return s;
}

std::vector<HonestCase> honestCases() {
    std::vector<HonestCase> cases;
    const Broadcast video = videoOnly();
    const Broadcast audio = withAudio();
    cases.push_back({"late when the stream began, then recovers",
                     [=] { return arrive(video, 0, 60'000, [](int64_t t) { return kStart + t + (t < 1000 ? 1800 : 200); }); }});
    for (const int64_t further : {3000, 8000, 13000, 16000, 30000, 45000}) {
        cases.push_back({"the next parent is " + std::to_string(further / 1000) + " s further on",
                         [=] { return movesOn(video, further, 20'000); }});
    }
    cases.push_back({"the next parent is 30 s further on, audio among the numbers",
                     [=] { return movesOn(audio, 30'000, 20'000); }, -1, 30});
    // A parent that lagged several hops back catches up by this much in 4 s.
    for (const int64_t catchUp : {15'000, 25'000, 40'000}) {
        for (const bool number : {false, true}) {
            cases.push_back(
                {"the first parent catches up " + std::to_string(catchUp / 1000) + " s in 4 s" +
                     (number ? ", named with the center's number" : ""),
                 [=] {
                     auto s = arrive(video, 0, 10'000, [=](int64_t t) { return kStart + t + catchUp + 150; });
                     const int64_t at = s.back().atMs;
                     append(s, arrive(video, 10'000, at - kStart + 4'000, [=](int64_t t) {
                                return at + (t - 10'000) * 4'000 / (catchUp + 4'000);
                            }));
                     append(s, arrive(video, at - kStart + 4'000, at - kStart + 60'000,
                                      [](int64_t t) { return kStart + t + 150; }));
                     return s;
                 },
                 number ? catchUp : -1});
        }
    }
    for (const int64_t age : {8'000, 15'000, 30'000, 45'000}) {
        cases.push_back({"the center's number is " + std::to_string(age / 1000) + " s old",
                         [=] { return arrive(video, 0, 60'000, [](int64_t t) { return kStart + t + 150; }); }, age});
    }
    cases.push_back({"the video frame rate doubles for 2 minutes", [=] {
                         Broadcast b;
                         b.rate = [](int64_t t) { return t >= 30'000 && t < 150'000 ? 50.0 : 25.0; };
                         return arrive(b, 0, 200'000, [](int64_t t) { return kStart + t + 150; });
                     }});
    // Twice the header's rate is counted at the header's until three spans
    // in four of the window show it (about 24 s): the catch-up before it
    // leaves room for that.
    cases.push_back({"a catch-up of 25 s, then the video frame rate doubles for 2 minutes", [=] {
                         Broadcast b;
                         b.rate = [](int64_t t) { return t >= 50'000 && t < 170'000 ? 50.0 : 25.0; };
                         auto s = arrive(b, 0, 10'000, [=](int64_t t) { return kStart + t + 25'150; });
                         const int64_t at = s.back().atMs;
                         append(s, arrive(b, 10'000, 35'000, [=](int64_t t) { return at + (t - 10'000) / 10; }));
                         append(s, arrive(b, 35'000, 200'000, [](int64_t t) { return kStart + t + 150; }));
                         return s;
                     }});
    cases.push_back({"parents at different delays, one after the other", [=] {
                         std::vector<Arrival> s;
                         const int64_t delays[] = {200, 2500, 600, 5000, 100, 3000};
                         for (int i = 0; i < 6; ++i) {
                             const int64_t from = i * 10'000, delay = delays[i];
                             const int64_t floor = s.empty() ? 0 : s.back().atMs + 500;
                             append(s, arrive(
                                           video, from, from + 10'000,
                                           [=](int64_t t) { return std::max(floor, kStart + t + delay); },
                                           std::string(1, static_cast<char>('a' + i))));
                         }
                         return s;
                     }});
    cases.push_back({"a lossy link: frames held up to 1.5 s, then in bursts", [=] {
                         return arrive(video, 0, 120'000, [](int64_t t) {
                             const int64_t n = t / 40;
                             return kStart + t + 120 + ((n % 50 == 1) ? 300 + (n * 37) % 1200 : (n * 13) % 90);
                         });
                     }});
    cases.push_back({"relays dropped 300 numbers, then 40", [=] {
                         auto s = arrive(video, 0, 60'000, [](int64_t t) { return kStart + t + 150; });
                         std::vector<Arrival> out;
                         for (const Arrival& a : s)
                             if ((a.frameNo < 300 || a.frameNo >= 600) && (a.frameNo < 1000 || a.frameNo >= 1040))
                                 out.push_back(a);
                         return out;
                     }});
    for (const int64_t permille : {3, -3}) {
        cases.push_back({std::string("four hours, jittery, the broadcaster's clock 0.3 % ") +
                             (permille > 0 ? "fast" : "slow"),
                         [=] {
                             Broadcast b;
                             b.rate = [=](int64_t) { return 25.0 * (1000 + permille) / 1000; };
                             return arrive(b, 0, 4 * 3600 * 1000,
                                           [](int64_t t) { return kStart + t + 150 + (t / 40 * 7) % 260; });
                         }});
    }
    cases.push_back({"the machine asleep for an hour with the stream open", [=] {
                         auto s = arrive(video, 0, 20'000, [](int64_t t) { return kStart + t + 200; });
                         // The parent's window after the hour, at once, then live.
                         const int64_t wake = kStart + 3'620'000;
                         append(s, arrive(video, 3'610'000, 3'700'000,
                                          [=](int64_t t) { return std::max(wake, kStart + t + 200); }));
                         return s;
                     }});
    cases.push_back({"the process stopped 10 s two seconds into the stream", [=] {
                         auto s = arrive(video, 0, 2'000, [](int64_t t) { return kStart + t + 150; });
                         // What the socket held, then the parent's catch-up.
                         const int64_t wake = kStart + 12'000;
                         append(s, arrive(video, 2'000, 60'000,
                                          [=](int64_t t) { return std::max(wake + (t - 2'000) / 10, kStart + t + 150); }));
                         return s;
                     }});
    for (const bool withAudioNumbers : {false, true}) {
        cases.push_back(
            {std::string("the process stopped 5 minutes; the old parent's frames come after the wake") +
                 (withAudioNumbers ? ", audio among the numbers" : ""),
             [=] {
                 const Broadcast& b = withAudioNumbers ? audio : video;
                 auto s = arrive(b, 0, 20'000, [](int64_t t) { return kStart + t + 150; });
                 // Read on waking: what the socket held from before the stop.
                 const int64_t wake = kStart + 320'000;
                 append(s, arrive(b, 20'000, 21'000, [=](int64_t) { return wake; }));
                 // The parent cut it; the next, at the live edge, serves its
                 // window at once, then live.
                 append(s, arrive(
                               b, 320'000 - 11'000, 380'000,
                               [=](int64_t t) { return std::max(wake + 400, kStart + t + 150); }, "b"));
                 return s;
             },
             -1, 30});
    }
    // The video frame rate changes below the header's 30 fps and back up
    // (a still screen with spells of motion, a card before the show, an
    // encoder that sheds frames under load), video only or with audio among
    // the numbers; parents change in a low stretch and right after a rise.
    // The center names the first parent with the live number, or every
    // one, or none.
    struct RateShape {
        const char* name;
        std::function<double(int64_t ms)> video;
        int64_t toMs;
        std::vector<int64_t> changesMs;
    };
    const RateShape rateShapes[] = {
        {"2 fps, 20 s at 30 fps every 2 minutes, for 8 minutes",
         [](int64_t t) { return t % 120'000 < 100'000 ? 2.0 : 30.0; }, 480'000, {60'000, 100'500, 340'000}},
        {"3 fps for a minute, then 30 fps", [](int64_t t) { return t < 60'000 ? 3.0 : 30.0; }, 120'000,
         {30'000, 60'500}},
        {"30 fps, 5 fps for 90 s, then 30 fps",
         [](int64_t t) { return t < 30'000 || t >= 120'000 ? 30.0 : 5.0; }, 180'000, {60'000, 120'500}},
    };
    for (const RateShape& shape : rateShapes) {
        for (const bool audioNumbered : {false, true}) {
            Broadcast b;
            b.audio = audioNumbered ? 46.875 : 0;
            b.rate = [video = shape.video, a = b.audio](int64_t t) { return video(t) + a; };
            for (int numbers = 0; numbers < 3; ++numbers) {
                HonestCase c(std::string(shape.name) + (audioNumbered ? ", audio among the numbers" : "") +
                                 (numbers == 0   ? ""
                                  : numbers == 1 ? ", the live number at the first naming"
                                                 : ", the live number at every naming"),
                             [=] { return relayedWithChanges(b, shape.toMs, shape.changesMs); },
                             numbers == 0 ? -1 : 0, 30);
                c.numbering = b;
                c.numberEachNaming = numbers == 2;
                cases.push_back(c);
            }
        }
    }
    return cases;
}

// One case of the table per test, so they run side by side.
class HonestPace : public ::testing::TestWithParam<size_t> {};

TEST_P(HonestPace, TakenWhole) {
    {
        const HonestCase c = honestCases().at(GetParam());
        SCOPED_TRACE(c.name);
        PaceRun run(c.fps);
        const auto stream = c.stream();
        const Broadcast b = c.numbering ? *c.numbering : c.fps == 30 ? withAudio() : videoOnly();
        if (c.centerNumberAgeMs >= 0) {
            const int64_t firstAt = stream.front().atMs;
            run.pace.liveAt(b.liveNo(std::max<int64_t>(0, firstAt - kStart - c.centerNumberAgeMs)), firstAt);
        }
        if (c.numberEachNaming) run.named = [&](int64_t at) { run.pace.liveAt(b.liveNo(at - kStart), at); };
        const Outcome out = run.feed(stream);
        EXPECT_EQ(out.ahead + out.below, 0u) << "first refused: " << out.firstRefusedNo.value_or(0) << " at "
                                            << out.firstRefusedAtMs - kStart << " ms, lead " << out.mostLeadMs;
        EXPECT_EQ(out.taken + out.duplicates, stream.size());
    }
}

INSTANTIATE_TEST_SUITE_P(StreamPace, HonestPace, ::testing::Range<size_t>(0, honestCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             const std::string text = honestCases().at(info.param).name;
                             for (const char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A parent that was live runs ahead of real time: it is refused once it has
// put the stream the bound ahead (a minute, with or without the center's
// number), and what it brought beyond the live point is handed back. From
// the stream's first seconds too: the bound counts in the header's rate
// until a full window of the stream's own says more.
TEST(StreamPace, ARunAheadIsRefusedAtTheBoundAndHandedBack) {
    const Broadcast video = videoOnly();
    struct Case {
        const char* name;
        // Clock ms at which broadcast ms `t` (from `fromMs` on) arrives,
        // given when the run began.
        std::function<int64_t(int64_t t, int64_t fromMs, int64_t t0)> at;
    };
    const Case cases[] = {
        {"10x", [](int64_t t, int64_t fromMs, int64_t t0) { return t0 + (t - fromMs) / 10; }},
        {"20 s honest, 5 s at 10x, over and over",
         [](int64_t t, int64_t fromMs, int64_t t0) {
             // Each 70 s of broadcast: 20 s at 1x, then 50 s in 5 s.
             const int64_t in = t - fromMs, cycle = in / 70'000, at = in % 70'000;
             return t0 + cycle * 25'000 + (at < 20'000 ? at : 20'000 + (at - 20'000) / 10);
         }},
    };
    for (const int64_t fromMs : {4'000, 30'000}) {
        for (const Case& c : cases) {
            for (const bool number : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(fromMs / 1000) + " s" +
                             (number ? ", with the center's number" : ""));
                PaceRun run;
                if (number) run.pace.liveAt(1, kStart);
                auto s = arrive(video, 0, fromMs, [](int64_t t) { return kStart + t + 200; });
                const int64_t t0 = kStart + fromMs + 200;
                append(s, arrive(video, fromMs, 600'000, [&](int64_t t) { return c.at(t, fromMs, t0); }));
                const Outcome out = run.feed(s);
                ASSERT_GT(out.ahead, 0u);
                // Where the broadcast was when the first refused frame came:
                // the bound on, and the fiftieth the vouched point runs above
                // the rate while the stream is ahead.
                const int64_t liveNo = video.liveNo(out.firstRefusedAtMs - kStart);
                EXPECT_LE((out.newestTaken - liveNo) * 40, kLeadMs + 2000);
                EXPECT_GE((out.newestTaken - liveNo) * 40, kLeadMs - 1000);
                const auto keep = run.leave(*out.firstRefusedNo, out.firstRefusedAtMs);
                ASSERT_TRUE(keep.has_value());
                // Back to the live point.
                EXPECT_LE((*keep - liveNo) * 40, 2000);
                EXPECT_GE((*keep - liveNo) * 40, -2000);
            }
        }
    }
}

// A parent whose first frame stands far on, named again after it is
// refused, or another at the same point after it: each is refused, however
// far and with or without the center's number. The point a refused parent
// stood at vouches for the next only up to a bound beyond what was vouched
// for, so a point within two bounds of the stream is taken from the second
// parent that shows it (the agent may have been behind), one beyond is not.
TEST(StreamPace, APointFarOnIsRefusedHoweverOftenItIsNamed) {
    const Broadcast video = videoOnly();
    struct Case {
        const char* name;
        int64_t onMs;
        bool takenFromTheSecond;
    };
    const Case cases[] = {
        {"an hour on", 3'600'000, false},
        {"540 s on", 540'000, false},
        {"130 s on", 130'000, false},
        {"90 s on", 90'000, true},
    };
    for (const Case& c : cases) {
        for (const bool number : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (number ? ", with the center's number" : ""));
            PaceRun run;
            if (number) run.pace.liveAt(1, kStart);
            auto s = arrive(video, 0, 20'000, [](int64_t t) { return kStart + t + 150; });
            run.feed(s);
            int64_t at = s.back().atMs + 300;
            // The same parent named again, then another at its point.
            for (const char* parent : {"far", "far again", "another"}) {
                SCOPED_TRACE(parent);
                const int64_t t0 = at;
                const int64_t from = at - kStart + c.onMs;
                const auto frames = arrive(
                    video, from, from + 4'000, [=](int64_t t) { return t0 + t - from; }, parent);
                const Outcome out = run.feed(frames);
                at = frames.back().atMs + 300;
                if (c.takenFromTheSecond && std::string(parent) != "far") {
                    EXPECT_EQ(out.ahead, 0u);
                    EXPECT_LE((out.newestTaken - video.liveNo(at - kStart)) * 40, 2 * kLeadMs + 1000);
                    break;
                }
                ASSERT_EQ(out.taken, 0u);
                run.leave(*out.firstRefusedNo, out.firstRefusedAtMs);
            }
            if (c.takenFromTheSecond) continue;
            // A parent at the live point is taken.
            const int64_t t0 = at;
            const Outcome live = run.feed(
                arrive(video, at - kStart, at - kStart + 10'000, [=](int64_t t) { return t0 + t - (t0 - kStart); }, "live"));
            EXPECT_EQ(live.ahead + live.below, 0u);
            EXPECT_GT(live.taken, 0u);
        }
    }
}

// What a header declares is believed as far as an honest stream goes: a
// frame rate up to 60 (nothing or nonsense stands for 30), and the audio
// frames its sampling rate makes (1,024 samples each, at most 48 kHz, 48 kHz
// when it gives none) only when audio is among the numbers.
TEST(StreamPace, TheHeadersRateIsBelievedAsFarAsAnHonestStreamGoes) {
    struct Case {
        double fps;
        uint32_t sampling;
        bool audio;
        double rate;
    };
    const Case cases[] = {
        {25, 44100, false, 25},
        {29.97, 48000, true, 29.97 + 46.875},
        {30, 44100, true, 30 + 44100 / 1024.0},
        {0, 0, false, 30},
        {std::nan(""), 96000, true, 30 + 46.875},
        {-5, 0, true, 30 + 46.875},
        {0.25, 8000, false, 1},
        {1e9, 48000, false, 60},
        {std::numeric_limits<double>::infinity(), 48000, false, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.sampling) + " Hz" + (c.audio ? ", audio" : ""));
        EXPECT_NEAR(StreamPace::declaredRate({c.fps, c.sampling}, c.audio), c.rate, 1e-9);
    }
}

// A frame far ahead of the stream among live ones is refused alone; a
// source refused that brought nothing beyond the vouched point hands back
// nothing.
TEST(StreamPace, AWildNumberIsRefusedAndNothingIsHandedBack) {
    PaceRun run;
    const Broadcast video = videoOnly();
    auto s = arrive(video, 0, 20'000, [](int64_t t) { return kStart + t + 200; });
    const int64_t at = s.back().atMs;
    const int64_t n = s.back().frameNo;
    s.push_back({n + 3000, at + 10});  // two minutes of numbers on
    s.push_back({n - 1000, at + 20});  // below the window
    s.push_back({n + 1, at + 40});
    const Outcome out = run.feed(s);
    EXPECT_EQ(out.ahead, 1u);
    EXPECT_EQ(out.below, 1u);
    EXPECT_EQ(out.newestTaken, n + 1);
    EXPECT_FALSE(run.leave(n + 3000, at + 40).has_value());
}

// Arrival times jitter, so the rate measured in a stream's first seconds
// may fall short of the numbers' and the vouched point lag the stream:
// a source left within a second of that point brought nothing alone; one
// that ran ahead further hands back what it gained.
TEST(StreamPace, ASecondOfArrivalJitterIsNoRunAhead) {
    const Broadcast video = videoOnly();
    struct Case {
        const char* name;
        std::vector<Arrival> stream;
        bool handsBack;
    };
    const int64_t t0 = kStart + 30'000 + 200;
    const auto honest = [&] { return arrive(video, 0, 30'000, [](int64_t t) { return kStart + t + 200; }); };
    const auto twice = [&](int64_t forMs) {
        auto s = honest();
        append(s, arrive(video, 30'000, 30'000 + 2 * forMs, [=](int64_t t) { return t0 + (t - 30'000) / 2; }));
        return s;
    };
    const Case cases[] = {
        // Groups of ten frames at once, each when its last was made.
        {"4 s in bursts of 0.4 s", arrive(video, 0, 4'000, [](int64_t t) { return kStart + (t / 400 + 1) * 400; }),
         false},
        {"0.8 s gained at twice the rate", twice(800), false},
        {"1.5 s gained at twice the rate", twice(1'500), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PaceRun run;
        const Outcome out = run.feed(c.stream);
        EXPECT_EQ(out.ahead, 0u);
        const Arrival& last = c.stream.back();
        const auto keep = run.leave(last.frameNo + 3000, last.atMs);
        EXPECT_EQ(keep.has_value(), c.handsBack);
        // What is kept is the broadcast's, give or take the fiftieth.
        if (keep) {
            EXPECT_NEAR(*keep, video.liveNo(last.atMs - kStart - 200), 5);
        }
    }
}

// The first frame of a source may stand the bound beyond the furthest point
// the agent vouches for: the stream's own moved on, or the center's number;
// one beyond it is refused from its first frame.
TEST(StreamPace, AFirstFrameMayStandTheBoundOn) {
    const Broadcast video = videoOnly();
    for (const bool number : {false, true}) {
        for (const int64_t onMs : {59'000, 61'000}) {
            SCOPED_TRACE(std::to_string(onMs) + (number ? " ms beyond the center's number" : " ms beyond the stream"));
            PaceRun run;
            std::vector<Arrival> s;
            if (number) {
                run.pace.liveAt(video.liveNo(20'000), kStart + 20'000);
            } else {
                s = arrive(video, 0, 20'000, [](int64_t t) { return kStart + t + 150; });
            }
            const int64_t now = kStart + 20'300;
            append(s, arrive(
                          video, 20'000 + onMs, 30'000 + onMs, [=](int64_t t) { return now + t - 20'000 - onMs; },
                          "b"));
            const Outcome out = run.feed(s);
            EXPECT_EQ(out.ahead != 0, onMs > kLeadMs);
            if (out.ahead != 0) {
                // Refused from its first frame: it brought nothing.
                EXPECT_LT(out.newestTaken, video.liveNo(20'000 + onMs));
                EXPECT_FALSE(run.leave(*out.firstRefusedNo, out.firstRefusedAtMs).has_value());
            }
        }
    }
}

// A parent refused for standing too far on: the next one standing where it
// stood is the broadcast (the agent was behind): taken, and on from there.
// One taken on that point that then runs ahead itself is refused in its
// turn, and what it brought beyond the vouched point goes back: parents in
// a row that run ahead put the stream at most two bounds on.
TEST(StreamPace, TheSamePointFromTheNextParentIsTheBroadcasts) {
    const Broadcast video = videoOnly();
    for (const bool runsAhead : {false, true}) {
        SCOPED_TRACE(runsAhead ? "the next one runs ahead" : "the next one keeps the live pace");
        PaceRun run;
        auto s = arrive(video, 0, 20'000, [](int64_t t) { return kStart + t + 150; });
        run.feed(s);
        const int64_t vouchedNo = s.back().frameNo;
        // The broadcast is 90 s further on than the stream knows (a clock
        // that was not counting, say): the next parent stands there.
        const int64_t now = s.back().atMs + 300;
        const auto at = [=](int64_t t) { return std::max(now, kStart + t - 90'000 + 150); };
        const Outcome first = run.feed(arrive(video, 100'000, 104'000, at, "b"));
        ASSERT_GT(first.ahead, 0u);
        run.leave(*first.firstRefusedNo, first.firstRefusedAtMs);
        if (!runsAhead) {
            const Outcome next = run.feed(arrive(video, 104'500, 160'000, at, "c"));
            EXPECT_EQ(next.ahead, 0u);
            EXPECT_EQ(next.newestTaken, video.liveNo(160'000) - 1);
            continue;
        }
        // Each next one runs at 10x from where the refused one stood.
        const int64_t stood = *first.firstRefusedNo;
        int64_t t0 = first.firstRefusedAtMs + 500;
        for (const char* parent : {"c", "d", "e"}) {
            const int64_t from = t0;
            const Outcome next = run.feed(arrive(
                video, 104'500, 600'000, [=](int64_t t) { return from + (t - 104'500) / 10; }, parent));
            ASSERT_GT(next.ahead, 0u) << parent;
            // The refused one's point, moved on, and the bound beyond it.
            const int64_t movedOn = (next.firstRefusedAtMs - first.firstRefusedAtMs) / 40;
            EXPECT_LE(next.newestTaken - (stood + movedOn), (kLeadMs + 1000) / 40) << parent;
            const auto keep = run.leave(*next.firstRefusedNo, next.firstRefusedAtMs);
            ASSERT_TRUE(keep.has_value()) << parent;
            // Back to the stream's own point, moved on (and its fiftieth).
            const int64_t ownPoint = vouchedNo + (next.firstRefusedAtMs - s.back().atMs) * 102 / 100 / 40;
            EXPECT_LE(*keep, ownPoint) << parent;
            t0 = next.firstRefusedAtMs + 500;
        }
    }
}

// The rate rises above the header's only when the window shows more, three
// spans in four: a stream that numbers a twentieth or twice more than it
// declares is followed at its own rate; one at the declared rate whose
// frames are taken late (a loaded machine: up to 0.4 s or 1.2 s) is
// counted at the header's, never at its noise.
TEST(StreamPace, TheRateRisesAboveTheHeadersOnlyWhenTheWindowShowsIt) {
    struct Case {
        const char* name;
        double rate;
        int64_t burstMs;  // frames reach the link up to this late (0: each on time)
        double counted;
    };
    const Case cases[] = {
        {"the declared rate, frames up to 0.4 s late", 25, 400, 25},
        {"the declared rate, frames up to 1.2 s late", 25, 1200, 25},
        {"a twentieth more, each on time", 26.25, 0, 26.25},
        {"twice the declared rate", 50, 0, 50},
        {"a still screen, below the declared rate", 2, 0, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Broadcast b;
        b.rate = [r = c.rate](int64_t) { return r; };
        const int64_t burst = c.burstMs;
        PaceRun run;
        // Each frame up to `burstMs` late, pseudo-randomly (never before
        // the one ahead of it).
        const Outcome out = run.feed(arrive(b, 0, 120'000, [=](int64_t t) {
            return kStart + t + 150 + (burst == 0 ? 0 : (t / 40 * 7919 + t / 1000 * 104729) % burst);
        }));
        EXPECT_EQ(out.ahead + out.below, 0u);
        EXPECT_NEAR(run.pace.numbersPerSecond({25, 0}), c.counted, c.counted * 0.002);
    }
}

// A left source's rate goes with it: a source at twice the rate (taken:
// it could be a frame rate that doubled) moves the stream's rate; left, the
// rate is the stream's before it again.
TEST(StreamPace, ALeftSourcesRateGoesWithIt) {
    const Broadcast video = videoOnly();
    PaceRun run;
    run.feed(arrive(video, 0, 60'000, [](int64_t t) { return kStart + t + 150; }));
    const StreamPace::Declared header{25, 0};
    const double before = run.pace.numbersPerSecond(header);
    EXPECT_NEAR(before, 25, 0.5);
    const int64_t at = kStart + 60'200;
    const Outcome twice = run.feed(arrive(
        video, 60'000, 180'000, [=](int64_t t) { return at + (t - 60'000) / 2; }, "b"));
    EXPECT_EQ(twice.ahead, 0u);
    EXPECT_NEAR(run.pace.numbersPerSecond(header), 50, 1);
    run.leave(twice.newestTaken + 1, at + 60'000);
    EXPECT_NEAR(run.pace.numbersPerSecond(header), before, 0.5);
}

}  // namespace pacemodel
