// Parents that behave as honest agents do over real networks and on real
// machines, against the real intake, status checker and parent link: the
// link was late when the parent said it pushes, the broadcaster's clock
// jumps, the machine's clock is set, the next parent is further on, audio
// shares the numbering, the machine sleeps. The player gets every frame
// once, in order, and no parent is ever left. (Hours of drift between the
// stream's clock and the machine's are the pace rule's own table.)
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/Utils.h"
#include "fakes/FakeParentPeer.h"
#include "p2p/StreamingRig.h"

using namespace std::chrono_literals;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::StreamingRig;

namespace honestparents {

using testsupport::kUnitsPerMs;

// A frame as the parent sends it: its number, its time (ms of stream) and
// when (ms on the link's clock since the rig began) it goes out.
struct Sent {
    int64_t frameNo;
    int64_t ptsMs;
    int64_t atMs;
    char type = 0;  // 0: a key frame every 25 numbers, else 'P'
};

LiveFrameSpec specOf(const Sent& s) {
    LiveFrameSpec f;
    f.frameNo = s.frameNo;
    f.type = s.type != 0 ? s.type : (s.frameNo % 25 == 1 ? 'I' : 'P');
    f.pts = s.ptsMs * kUnitsPerMs;
    f.ext = 4;
    f.raw = 200;
    return f;
}

// Plays frames on connection `conn`: the clock moves to each frame's time
// before it goes out, a status record follows every `statusEvery` frames,
// and the link has taken each group before the clock moves on (the
// receive check has seen the clock every `syncEvery` groups). The first
// frame after a long wait is taken before the clock moves on: taken a
// group's time later, it would stretch the wait the case is made of.
class Player {
public:
    static constexpr int64_t kLongWaitMs = 500;

    explicit Player(StreamingRig& rig) : rig_(rig), start_(rig.link.clock->now()) {}
    int64_t elapsed() const { return rig_.link.clock->now() - start_; }
    void play(FakeParentPeer& peer, const std::vector<Sent>& frames, size_t conn = 0, int statusEvery = 10,
              int syncEvery = 1) {
        int since = 0;
        int groups = 0;
        for (const Sent& s : frames) {
            const int64_t wait = s.atMs - elapsed();
            if (wait > 0) rig_.link.clock->advance(wait);
            peer.sendFrame(conn, specOf(s));
            if (wait >= kLongWaitMs) ASSERT_NO_FATAL_FAILURE(rig_.flush(peer, conn));
            if (++since == statusEvery) {
                peer.sendStatus(conn, ++statusKey_, static_cast<int16_t>(since));
                since = 0;
                if (++groups % syncEvery == 0) {
                    ASSERT_NO_FATAL_FAILURE(rig_.sync(peer, conn));
                } else {
                    ASSERT_NO_FATAL_FAILURE(rig_.flush(peer, conn));
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(rig_.sync(peer, conn));
    }

private:
    StreamingRig& rig_;
    const int64_t start_;
    uint32_t statusKey_ = 0;
};

// Frames from..to of a 25-frame broadcast (frame n at n * 40 ms plus
// `shiftMs` of stream time), each sent `delayMs` after its time.
std::vector<Sent> live(int64_t from, int64_t to, int64_t delayMs, int64_t shiftMs = 0) {
    std::vector<Sent> out;
    for (int64_t n = from; n <= to; ++n) out.push_back({n, n * 40 + shiftMs, n * 40 + delayMs});
    return out;
}

// Frames 1..last of a 25-frame broadcast, frame n sent at `at(n)` (never
// before the frame ahead of it).
std::vector<Sent> arriving(int64_t last, const std::function<int64_t(int64_t)>& at) {
    std::vector<Sent> out;
    for (int64_t n = 1; n <= last; ++n) out.push_back({n, n * 40, std::max(at(n), out.empty() ? 0 : out.back().atMs)});
    return out;
}

// Frame numbers first..last, less those never sent.
std::vector<int64_t> numbers(int64_t first, int64_t last, const std::vector<std::pair<int64_t, int64_t>>& gaps = {}) {
    std::vector<int64_t> out;
    for (int64_t n = first; n <= last; ++n) {
        bool missing = false;
        for (const auto& [from, to] : gaps) missing = missing || (n >= from && n <= to);
        if (!missing) out.push_back(n);
    }
    return out;
}

// The player got exactly these frames, once each, in order.
void expectWhole(const StreamingRig& rig, const std::vector<int64_t>& expected) {
    const auto shown = rig.delivered();
    ASSERT_EQ(shown.size(), expected.size());
    for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], expected[i]) << "at " << i;
}

struct HonestCase {
    std::string name;
    // Plays the stream; returns the frames the player must get.
    std::function<std::vector<int64_t>(StreamingRig&, Player&)> run;
    std::function<void(ParentSocketHandler::Timing&)> timing = {};
};

// A second parent, named after the first is gone (by a center that gives
// the broadcast's number when curFrameNo is not 0), asked from the frame
// after the last the link has; returns the number asked for.
int64_t moveTo(StreamingRig& rig, FakeParentPeer& next, int32_t curFrameNo = 0) {
    if (curFrameNo != 0) {
        rig.link.connectNamed(next.port(), curFrameNo);
    } else {
        rig.link.connectTo(next.port());
    }
    if (!next.waitForPacket(52016, 1, 5s)) {
        ADD_FAILURE() << "the next parent was not asked for frames";
        return 0;
    }
    rig.link.drain();
    const auto asked = FakeParentPeer::readCacheDataRequest(next.received(52016).back().body);
    return asked ? asked->frameNo : 0;
}

// One parent whose broadcaster's time line steps at the given frames (by
// the given ms each) while the numbers go on; returns the frames sent.
std::vector<Sent> stepping(int64_t to, const std::vector<std::pair<int64_t, int64_t>>& steps) {
    std::vector<Sent> out;
    int64_t shift = 0;
    for (int64_t n = 1; n <= to; ++n) {
        for (const auto& [at, by] : steps)
            if (n == at) shift += by;
        out.push_back({n, n * 40 + shift, n * 40 + 150});
    }
    return out;
}

std::vector<HonestCase> honestCases() {
    std::vector<HonestCase> cases;
    cases.push_back({"late when the parent said it pushes, then recovers", [](StreamingRig& rig, Player& p) {
                         FakeParentPeer::Script script;
                         script.cacheAnswer.push_back({51010, {}});  // the push notice comes before the frames
                         FakeParentPeer parent(script);
                         rig.connect(parent);
                         // A catch-up over a slow path: the first second 1.8 s
                         // late, then 0.2 s.
                         p.play(parent, arriving(300, [](int64_t n) { return n * 40 + (n <= 25 ? 1800 : 200); }));
                         return numbers(1, 300);
                     }});
    cases.push_back(
        {"the first parent lags 20 s behind the broadcast, then catches up in 4 s", [](StreamingRig& rig, Player& p) {
             // A parent several slow hops down when this agent
             // joined it, without the center's number: its
             // catch-up runs 20 s ahead of the link's clock.
             FakeParentPeer parent;
             rig.connect(parent);
             p.play(parent, arriving(1100, [](int64_t n) {
                        if (n <= 250) return n * 40 + 20'000;
                        return n <= 850 ? 30'000 + (n - 250) * 4'000 / 600 : n * 40 + 150;
                    }));
             return numbers(1, 1100);
         }});
    cases.push_back(
        {"time stamps jump 60 s forward, numbers go on, and the next parent too", [](StreamingRig& rig, Player& p) {
             FakeParentPeer first;
             rig.connect(first);
             p.play(first, live(1, 100, 150));
             first.send(0, 51010, {});
             p.play(first, live(101, 250, 150));
             // The broadcaster's clock restarted 60 s on.
             p.play(first, live(251, 400, 150, 60'000));
             first.close(0, true);
             EXPECT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
             FakeParentPeer::Script script;
             script.lastPts = (600 * 40 + 60'000) * kUnitsPerMs;  // its newest frame
             FakeParentPeer second(script);
             const int64_t asked = moveTo(rig, second);
             EXPECT_EQ(asked, 401);
             p.play(second, live(asked, 600, 300, 60'000));
             return numbers(1, 600);
         }});
    // The agent fell behind with its first parent from the start (it never
    // saw the live point); the next parent is at the live edge and serves
    // from the frame asked for, or from its oldest (11 s back) when it no
    // longer holds that one.
    for (const int64_t further : {3000, 8000, 13000, 15000, 16000, 30000}) {
        for (const bool centerNumber : {false, true}) {
            if (centerNumber && further != 30000) continue;
            cases.push_back({"the next parent is " + std::to_string(further / 1000) + " s further on" +
                                 (centerNumber ? ", named with the broadcast's number" : ""),
                             [further, centerNumber](StreamingRig& rig, Player& p) {
                                 FakeParentPeer behind;
                                 rig.connect(behind);
                                 behind.send(0, 51010, {});
                                 p.play(behind, live(1, 300, further + 150));
                                 behind.close(0, true);
                                 EXPECT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
                                 const int64_t edge = 300 + further / 40;  // the live frame now
                                 FakeParentPeer::Script script;
                                 script.cacheAnswer.push_back({51010, {}});
                                 script.lastFrameNo = edge;
                                 script.lastPts = edge * 40 * kUnitsPerMs;
                                 FakeParentPeer onward(script);
                                 const int64_t asked =
                                     moveTo(rig, onward, centerNumber ? static_cast<int32_t>(edge) : 0);
                                 EXPECT_EQ(asked, 301);
                                 const int64_t from = std::max(asked, edge - 11'000 / 40);
                                 const int64_t to = edge + 300;
                                 // Its backlog at once, then live.
                                 std::vector<Sent> frames = live(from, to, 150);
                                 for (Sent& s : frames) s.atMs = std::max(s.atMs, p.elapsed());
                                 p.play(onward, frames);
                                 return numbers(1, to, {{301, from - 1}});
                             }});
        }
    }
    // The broadcaster's time stamps step back while the numbers go on. A
    // frame three seconds or more older than the newest is late: one is
    // dropped with a request (3, 3), as the late-frame check has it, the
    // next is taken on the new line.
    for (const int64_t back : {1000, 2900, 5000, 10000, 15000}) {
        cases.push_back({"the time stamps step back " + std::to_string(back) + " ms, numbers go on",
                         [back](StreamingRig& rig, Player& p) {
                             FakeParentPeer parent;
                             rig.connect(parent);
                             parent.send(0, 51010, {});
                             p.play(parent, stepping(600, {{301, -back}}));
                             if (back < 3000) return numbers(1, 600);
                             EXPECT_EQ(rig.requests(), 1u);
                             return numbers(1, 600, {{301, 301}});
                         }});
    }
    for (const auto& jump : std::vector<std::pair<std::string, std::vector<std::pair<int64_t, int64_t>>>>{
             {"two jumps of 60 s, 10 s apart", {{201, 60'000}, {451, 60'000}}},
             {"three jumps of 60 s, 10 s apart", {{201, 60'000}, {451, 60'000}, {701, 60'000}}},
             {"two jumps of 60 s, 25 s apart", {{201, 60'000}, {826, 60'000}}}}) {
        cases.push_back(
            {"the time stamps jump forward: " + jump.first, [steps = jump.second](StreamingRig& rig, Player& p) {
                 FakeParentPeer parent;
                 rig.connect(parent);
                 parent.send(0, 51010, {});
                 p.play(parent, stepping(1100, steps));
                 return numbers(1, 1100);
             }});
    }
    // The time stamps restart near 0 while the numbers go on; the first
    // restarted frame is late (dropped, request 3/3) and the center names
    // the next parent before the parent sends another: that one's newest
    // time is behind ours, but its numbers are on, so it is taken.
    cases.push_back({"the time stamps restart near 0, and the next parent comes before the next frame",
                     [](StreamingRig& rig, Player& p) {
                         FakeParentPeer first;
                         rig.connect(first);
                         first.send(0, 51010, {});
                         std::vector<Sent> frames = live(1, 250, 150, 9'000'000'000LL / kUnitsPerMs);
                         frames.push_back({251, 0, 251 * 40 + 150});
                         p.play(first, frames);
                         EXPECT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
                         FakeParentPeer::Script script;
                         script.lastFrameNo = 300;
                         script.lastPts = (300 - 251) * 40 * kUnitsPerMs;
                         FakeParentPeer next(script);
                         const int64_t asked = moveTo(rig, next);
                         EXPECT_EQ(asked, 251);
                         std::vector<Sent> after;
                         for (int64_t n = asked; n <= 600; ++n) after.push_back({n, (n - 251) * 40, n * 40 + 150});
                         for (Sent& s : after) s.atMs = std::max(s.atMs, p.elapsed());
                         p.play(next, after);
                         const auto requests = rig.link.newParents();
                         EXPECT_EQ(requests.size(), 1u);
                         if (!requests.empty()) EXPECT_EQ(requests[0]["allocType"], 3);
                         return numbers(1, 600);
                     }});
    cases.push_back({"audio frames share the numbering; a skip of 2 s early on", [](StreamingRig& rig, Player& p) {
                         FakeParentPeer parent;
                         rig.connect(parent);
                         // 25 video and ~47 audio frames a second, one numbering.
                         std::vector<Sent> frames;
                         int64_t no = 1;
                         const auto add = [&](int64_t fromMs, int64_t toMs) {
                             int64_t audioUs = fromMs * 1000;
                             for (int64_t t = fromMs; t < toMs; t += 40) {
                                 frames.push_back({no++, t, t + 150, t % 2000 == 0 ? 'I' : 'P'});
                                 for (; audioUs < (t + 40) * 1000; audioUs += 21'333)
                                     frames.push_back({no++, audioUs / 1000, audioUs / 1000 + 150, 'A'});
                             }
                         };
                         add(0, 400);
                         const int64_t skipped = no;
                         no += 144;  // 2 s of numbers lost with the frames
                         add(2400, 8000);
                         p.play(parent, frames);
                         return numbers(1, no - 1, {{skipped, skipped + 143}});
                     }});
    cases.push_back({"the machine asleep for an hour with the stream open",
                     [](StreamingRig& rig, Player& p) {
                         rig.link.broad().studioFrameNo = 1;  // the center's reference, as in a real join
                         FakeParentPeer parent;
                         rig.connect(parent);
                         parent.send(0, 51010, {});
                         p.play(parent, live(1, 250, 150));
                         // An hour later the parent sends on from where its window
                         // begins.
                         const int64_t wake = 10'000 + 3'600'000;
                         const int64_t from = wake / 40 - 250;
                         std::vector<Sent> frames = live(from, from + 500, 150);
                         for (Sent& s : frames) s.atMs = std::max(s.atMs, wake);
                         p.play(parent, frames);
                         return numbers(1, from + 500, {{251, from - 1}});
                     },
                     [](ParentSocketHandler::Timing& t) { t.receiveCheck = 50ms; }});
    return cases;
}

// One case of the table per test, so they run side by side.
class HonestShape : public ::testing::TestWithParam<size_t> {};

TEST_P(HonestShape, EveryFrameIsTakenAndNoParentIsLeft) {
    const HonestCase c = honestCases().at(GetParam());
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    auto timing = testsupport::linkTiming();
    if (c.timing) c.timing(timing);
    StreamingRig rig(timing);
    Player player(rig);
    const auto expected = c.run(rig, player);
    expectWhole(rig, expected);
    for (const auto& r : rig.link.newParents()) {
        // The cases that move parents ask once, for the parent that is
        // gone; a late frame asks (3, 3); none is left for its frames.
        EXPECT_TRUE(r["allocType"] == 2 || (r["allocType"] == 3 && r["detailReason"] == 3)) << r.dump() << "\n"
                                                                                            << logs.text();
    }
    EXPECT_EQ(logs.count("프레임 거부"), 0u) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(HonestParent, HonestShape, ::testing::Range<size_t>(0, honestCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             const std::string text = honestCases().at(info.param).name;
                             for (const char ch : text) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The machine's clock is set back or forward 2 s while the stream plays (a
// time correction, a user setting the clock): the link's decisions read a
// clock that does not step. Real clocks, real time: 8 s a case.
TEST(HonestParent, TheSystemClockSetBackOrForwardChangesNothing) {
    for (const int64_t step : {-2000, 2000}) {
        SCOPED_TRACE(step);
        testsupport::LogCapture logs;
        StreamingRig rig(testsupport::linkTiming(), false);
        FakeParentPeer parent;
        rig.connect(parent);
        parent.send(0, 51010, {});
        const auto start = std::chrono::steady_clock::now();
        for (int64_t n = 1; n <= 200; ++n) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(n * 40));
            if (n == 50) setWallClockStepMs(step);
            LiveFrameSpec f = testsupport::frame(n, (n * 40 + 1'000'000) * kUnitsPerMs);
            parent.sendFrame(0, f);
            if (n % 10 == 0) parent.sendStatus(0, static_cast<uint32_t>(n), 10);
        }
        rig.sync(parent);
        setWallClockStepMs(0);
        expectWhole(rig, numbers(1, 200));
        EXPECT_EQ(rig.requests(), 0u) << logs.text();
    }
}

}  // namespace honestparents
