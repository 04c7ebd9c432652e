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
#include <iostream>
#include <limits>
#include <memory>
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

// A step of the time stamps back to near 0.
constexpr int64_t kRestart = std::numeric_limits<int64_t>::min();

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
            if (wait >= kLongWaitMs) {
                ASSERT_NO_FATAL_FAILURE(rig_.flush(peer, conn));
            }
            if (++since == statusEvery) {
                peer.sendStatus(conn, ++statusKey_, static_cast<int16_t>(since));
                since = 0;
                if (syncs && ++groups % syncEvery == 0) {
                    ASSERT_NO_FATAL_FAILURE(rig_.sync(peer, conn));
                } else {
                    ASSERT_NO_FATAL_FAILURE(rig_.flush(peer, conn));
                }
            }
        }
        if (syncs) {
            ASSERT_NO_FATAL_FAILURE(rig_.sync(peer, conn));
        } else {
            ASSERT_NO_FATAL_FAILURE(rig_.flush(peer, conn));
        }
    }
    // False once the rig's clock runs the link's waits (the receive check's
    // ticks then come only as the clock moves): groups are flushed only.
    bool syncs = true;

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
    rig.name(next, curFrameNo);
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

// The agent's first parent is `further` behind the broadcast from the
// start; it closes and the next, at the live edge, is named (with the
// center's number `numberAgeMs` old, or none when negative) and asked from
// the frame after the last; it sends its backlog at once, from there when
// it `holdsAll`, else from its oldest (11 s back), then live.
std::vector<int64_t> movesFurtherOn(StreamingRig& rig, Player& p, int64_t further, int64_t numberAgeMs,
                                    bool holdsAll) {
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
        moveTo(rig, onward, numberAgeMs >= 0 ? static_cast<int32_t>(edge - numberAgeMs / 40) : 0);
    EXPECT_EQ(asked, 301);
    const int64_t from = holdsAll ? asked : std::max(asked, edge - 11'000 / 40);
    const int64_t to = edge + 300;
    std::vector<Sent> frames = live(from, to, 150);
    for (Sent& s : frames) s.atMs = std::max(s.atMs, p.elapsed());
    p.play(onward, frames);
    return numbers(1, to, {{301, from - 1}});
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
                                 return movesFurtherOn(rig, p, further, centerNumber ? 0 : -1, false);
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
                         if (!requests.empty()) {
                             EXPECT_EQ(requests[0]["allocType"], 3);
                         }
                         return numbers(1, 600);
                     }});
    // The numbers skip (a relay dropped frames) at the very frame where the
    // broadcaster's time stamps restart near 0 or jump 120 s on, or skip
    // with the time stamps going on. A restarted frame is three seconds or
    // more older than the newest: the first is dropped with a request
    // (3, 3), as the late-frame check has it.
    for (const int64_t skip : {10, 40, 300}) {
        for (const int64_t step : {kRestart, int64_t{120'000}, int64_t{0}}) {
            const std::string how = step == kRestart ? "the time stamps restart near 0"
                                    : step == 0      ? "the time stamps go on"
                                                     : "the time stamps jump 120 s on";
            cases.push_back({"the numbers skip " + std::to_string(skip) + " as " + how,
                             [skip, step](StreamingRig& rig, Player& p) {
                                 FakeParentPeer parent;
                                 rig.connect(parent);
                                 parent.send(0, 51010, {});
                                 // A broadcast well under way: its time 15 minutes on.
                                 std::vector<Sent> frames = live(1, 300, 150, 900'000);
                                 const int64_t next = 301 + skip;
                                 for (int64_t n = next; n <= next + 600; ++n) {
                                     const int64_t pts =
                                         step == kRestart ? (n - next) * 40 + 40 : n * 40 + 900'000 + step;
                                     frames.push_back({n, pts, n * 40 + 150});
                                 }
                                 p.play(parent, frames);
                                 if (step == kRestart) return numbers(1, next + 600, {{301, next}});
                                 return numbers(1, next + 600, {{301, next - 1}});
                             }});
        }
    }
    // The center's number for the broadcast is this old when it names the
    // parent, and again when it names the next one.
    for (const int64_t age : {8'000, 15'000, 30'000, 45'000}) {
        cases.push_back({"the center's number is " + std::to_string(age / 1000) + " s old",
                         [age](StreamingRig& rig, Player& p) {
                             constexpr int64_t kJoined = 2000;  // the live frame when the agent joins
                             FakeParentPeer first;
                             rig.connect(first, 0, static_cast<int32_t>(kJoined - age / 40));
                             first.send(0, 51010, {});
                             std::vector<Sent> frames = live(kJoined - 75, kJoined + 750, 150);
                             for (Sent& s : frames) s.atMs = std::max(s.atMs - kJoined * 40, p.elapsed());
                             p.play(first, frames);
                             first.close(0, true);
                             EXPECT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
                             const int64_t edge = kJoined + 750 + 8;
                             FakeParentPeer::Script script;
                             script.lastFrameNo = edge;
                             script.lastPts = edge * 40 * kUnitsPerMs;
                             FakeParentPeer next(script);
                             const int64_t asked = moveTo(rig, next, static_cast<int32_t>(edge - age / 40));
                             EXPECT_EQ(asked, kJoined + 751);
                             std::vector<Sent> after = live(asked, edge + 750, 150);
                             for (Sent& s : after) s.atMs = std::max(s.atMs - kJoined * 40, p.elapsed());
                             p.play(next, after);
                             return numbers(kJoined - 75, edge + 750);
                         }});
    }
    // The next parent catches up this much at once: it is itself catching
    // up, or its time stamps run slow, and holds more than its 11 s (named
    // with a center's number a second behind it, or none).
    for (const int64_t further : {15'000, 25'000, 40'000}) {
        for (const bool centerNumber : {false, true}) {
            cases.push_back({"the next parent catches up " + std::to_string(further / 1000) + " s at once" +
                                 (centerNumber ? ", named with the broadcast's number" : ""),
                             [further, centerNumber](StreamingRig& rig, Player& p) {
                                 return movesFurtherOn(rig, p, further, centerNumber ? 1000 : -1, true);
                             }});
        }
    }
    // The broadcaster's clock runs off its time base for 15 minutes: its
    // time stamps go 0.97, 1.02 or 1.05 times as fast as the frames come
    // (the center named the parent with the broadcast's number).
    for (const int64_t permille : {970, 1020, 1050}) {
        cases.push_back({"the time stamps run at " + std::to_string(permille) + " per mille for 15 minutes",
                         [permille](StreamingRig& rig, Player& p) {
                             FakeParentPeer parent;
                             rig.connect(parent, 0, 1);
                             parent.send(0, 51010, {});
                             std::vector<Sent> frames;
                             for (int64_t n = 1; n <= 15 * 60 * 25; ++n)
                                 frames.push_back({n, n * 40 * permille / 1000 + 900'000, n * 40 + 150});
                             p.play(parent, frames, 0, 20, 5);
                             return numbers(1, 15 * 60 * 25);
                         }});
    }
    // The video frame rate doubles for 2 minutes (a variable-rate encoder on
    // motion): 25 frames a second, 50, then 25 again.
    cases.push_back({"the video frame rate doubles for 2 minutes", [](StreamingRig& rig, Player& p) {
                         FakeParentPeer parent;
                         rig.connect(parent);
                         parent.send(0, 51010, {});
                         std::vector<Sent> frames;
                         int64_t ms = 0;
                         for (int64_t n = 1; n <= 750 + 6000 + 750; ++n) {
                             ms += n > 750 && n <= 6750 ? 20 : 40;
                             frames.push_back({n, ms, ms + 150});
                         }
                         p.play(parent, frames, 0, 25, 4);
                         return numbers(1, 7500);
                     }});
    // The agent, 16 s behind, moves to parents at the live edge, three in a
    // row, and the broadcaster's time stamps restarted near 0 in the stretch
    // it never saw: before the next parent's oldest frame, or within the
    // window it serves. The first restarted frame it meets is late (dropped
    // with a request 3/3), the rest are taken.
    for (const int64_t restartNo : {350, 500}) {
        for (const bool centerNumber : {false, true}) {
            cases.push_back({"three parents in a row after a restart in the hole at " + std::to_string(restartNo) +
                                 (centerNumber ? ", named with the broadcast's number" : ""),
                             [restartNo, centerNumber](StreamingRig& rig, Player& p) {
                                 const auto pts = [restartNo](int64_t n) {
                                     return n < restartNo ? n * 40 + 900'000 : (n - restartNo) * 40;
                                 };
                                 FakeParentPeer behind;
                                 rig.connect(behind);
                                 behind.send(0, 51010, {});
                                 p.play(behind, live(1, 300, 16'150, 900'000));
                                 behind.close(0, true);
                                 EXPECT_TRUE(
                                     rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
                                 int64_t last = 300;
                                 int64_t firstOfNext = 0;
                                 int64_t lateNo = 0;
                                 std::vector<std::unique_ptr<FakeParentPeer>> parents;
                                 for (int i = 0; i < 3; ++i) {
                                     const int64_t edge = p.elapsed() / 40;
                                     FakeParentPeer::Script script;
                                     script.cacheAnswer.push_back({51010, {}});
                                     script.lastFrameNo = edge;
                                     script.lastPts = pts(edge) * kUnitsPerMs;
                                     parents.push_back(std::make_unique<FakeParentPeer>(script));
                                     FakeParentPeer& next = *parents.back();
                                     const int64_t asked =
                                         moveTo(rig, next, centerNumber ? static_cast<int32_t>(edge) : 0);
                                     EXPECT_EQ(asked, last + 1);
                                     // From the frame asked for while it holds it (11 s).
                                     const int64_t from = std::max(asked, edge - 11'000 / 40);
                                     if (i == 0) {
                                         firstOfNext = from;
                                         lateNo = std::max(from, restartNo);
                                     }
                                     std::vector<Sent> frames;
                                     for (int64_t n = from; n <= edge + 250; ++n)
                                         frames.push_back({n, pts(n), std::max(n * 40 + 150, p.elapsed())});
                                     p.play(next, frames);
                                     last = edge + 250;
                                     next.close(0, true);
                                 }
                                 return numbers(1, last, {{301, firstOfNext - 1}, {lateNo, lateNo}});
                             }});
        }
    }
    // A still screen at 2 fps, then motion at the header's 25 fps, audio
    // among the numbers or not; the next parent is named right after the
    // rise (with the broadcast's number or not) and serves from the frame
    // after the last. Below the header's rate and back up to it is honest.
    for (const bool audio : {false, true}) {
        for (const bool centerNumber : {false, true}) {
            cases.push_back({std::string("a still screen at 2 fps for 40 s, then 25 fps") +
                                 (audio ? ", audio among the numbers" : "") +
                                 (centerNumber ? ", the next parent named with the number" : ""),
                             [audio, centerNumber](StreamingRig& rig, Player& p) {
                                 std::vector<Sent> frames;
                                 int64_t no = 1, audioUs = 0;
                                 for (int64_t t = 0; t < 60'000; t += t < 40'000 ? 500 : 40) {
                                     frames.push_back({no++, t, t + 150, t % 2000 == 0 ? 'I' : 'P'});
                                     const int64_t next = t < 40'000 ? t + 500 : t + 40;
                                     for (; audio && audioUs < next * 1000; audioUs += 21'333)
                                         frames.push_back({no++, audioUs / 1000, audioUs / 1000 + 150, 'A'});
                                 }
                                 // The frames before `ms` of stream, or from it on.
                                 const auto part = [&](int64_t ms, bool before) {
                                     std::vector<Sent> out;
                                     for (const Sent& f : frames)
                                         if ((f.ptsMs < ms) == before) out.push_back(f);
                                     return out;
                                 };
                                 FakeParentPeer first;
                                 rig.connect(first);
                                 first.send(0, 51010, {});
                                 p.play(first, part(42'000, true));
                                 first.close(0, true);
                                 EXPECT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
                                 const std::vector<Sent> rest = part(42'000, false);
                                 FakeParentPeer::Script script;
                                 script.cacheAnswer.push_back({51010, {}});
                                 script.lastFrameNo = rest.front().frameNo;
                                 script.lastPts = rest.front().ptsMs * kUnitsPerMs;
                                 FakeParentPeer next(script);
                                 const int64_t asked =
                                     moveTo(rig, next, centerNumber ? static_cast<int32_t>(rest.front().frameNo) : 0);
                                 EXPECT_EQ(asked, rest.front().frameNo);
                                 std::vector<Sent> after = rest;
                                 for (Sent& f : after) f.atMs = std::max(f.atMs, p.elapsed());
                                 p.play(next, after);
                                 return numbers(1, frames.back().frameNo);
                             }});
        }
    }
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

namespace honestparents {

// A broadcast whose numbers count its video frames (25 a second) and, with
// `audio`, its audio frames among them (about 47 a second): the frames made
// in [fromMs, toMs), numbered on from `firstNo`, each sent `delayMs` after
// its time (never before `notBefore`).
std::vector<Sent> broadcast(int64_t fromMs, int64_t toMs, int64_t firstNo, bool audio, int64_t delayMs,
                            int64_t notBefore = 0) {
    std::vector<Sent> out;
    int64_t no = firstNo;
    int64_t audioUs = fromMs * 1000;
    for (int64_t t = fromMs; t < toMs; t += 40) {
        out.push_back({no++, t, std::max(notBefore, t + delayMs), t % 2000 == 0 ? 'I' : 'P'});
        if (!audio) continue;
        for (; audioUs < (t + 40) * 1000; audioUs += 21'333)
            out.push_back({no++, audioUs / 1000, std::max(notBefore, audioUs / 1000 + delayMs), 'A'});
    }
    return out;
}

// The agent out of the stream for 5 or 11 minutes: its process stopped
// while the machine kept receiving (on waking it reads what the old parent
// sent before the stop, then that parent's cut), or the machine asleep
// (nothing arrives meanwhile). The center named the first parent with the
// broadcast's number; its answers after the wake carry the live number, or
// 0. No parent is accused (no (4,6), no "ERR FrameGap"): the next parent at
// the live edge is taken, the player has its frames within 5 s of the wake
// on a clock that moves while the link waits, and then keeps up with the
// live broadcast.
struct WakeCase {
    bool stopped;
    bool centerNumber;
    bool audio;
    int64_t awayMs;
};

class Wake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(Wake, BackInTheStreamWithinSecondsAndNoParentAccused) {
    const auto [stopped, centerNumber, audio, awayMs] = GetParam();
    testsupport::LogCapture logs;
    StreamingRig rig;
    Player p(rig);
    // A status record and a flush every 0.4 s of the stream: the rig's clock
    // never runs a second ahead of what the link took.
    const int group = audio ? 30 : 10;
    const int64_t wake = 20'000 + awayMs;
    // The broadcast: numbers at its rate from 100,000 at time 0.
    const std::vector<Sent> all = broadcast(0, wake + 30'000, 100'000, audio, 150);
    const auto liveAt = [&](int64_t ms) {
        int64_t n = all.front().frameNo;
        for (const Sent& s : all)
            if (s.ptsMs <= ms) n = s.frameNo;
        return n;
    };
    const auto between = [&](int64_t fromMs, int64_t toMs, int64_t notBefore) {
        std::vector<Sent> out;
        for (Sent s : all)
            if (s.ptsMs >= fromMs && s.ptsMs < toMs) {
                s.atMs = std::max(s.atMs, notBefore);
                out.push_back(s);
            }
        return out;
    };
    rig.link.broad().studioFrameNo = liveAt(0);
    FakeParentPeer first;
    rig.connect(first, 0, static_cast<int32_t>(liveAt(0)));
    first.send(0, 51010, {});
    p.play(first, between(0, 20'000, 0), 0, group, 5);
    // Away; what the socket held from before comes first.
    if (stopped) p.play(first, between(20'000, 21'000, wake), 0, group, 5);
    if (!stopped) rig.link.clock->advance(wake - p.elapsed());
    const size_t shownBefore = rig.delivered().size();
    // From the wake on the link's waits run on the rig's clock, and the
    // clock moves on while the link waits.
    rig.link.clock->install();
    p.syncs = false;
    first.close(0, true);
    // The center names a parent at the live edge at each request; each
    // serves its window at once.
    FakeParentPeer::Script script = FakeParentPeer::pushingLive();
    script.newest = [&] {
        const int64_t n = liveAt(p.elapsed() - 150);
        return std::pair{n, all[static_cast<size_t>(n - all.front().frameNo)].ptsMs * kUnitsPerMs};
    };
    std::vector<std::unique_ptr<FakeParentPeer>> named;
    int64_t back = -1;
    while (back < 0 && named.size() < 3) {
        ASSERT_TRUE(rig.advanceUntil([&] { return rig.requests() > named.size(); }, 15'000)) << logs.text();
        named.push_back(std::make_unique<FakeParentPeer>(script));
        FakeParentPeer& next = *named.back();
        const int64_t now = p.elapsed();
        const int64_t live = liveAt(now - 150);
        if (centerNumber) rig.link.broad().studioFrameNo = live;  // as the center link stores it
        rig.name(next, centerNumber ? static_cast<int32_t>(live) : 0);
        ASSERT_TRUE(next.waitForPacket(52016, 1, 5s));
        rig.link.drain();
        p.play(next, between(now - 11'000, now - 150, now), 0, group, 5);
        if (rig.delivered().size() > shownBefore) back = p.elapsed() - wake;
    }
    std::cout << (stopped ? "stopped " : "asleep ") << awayMs / 1000 << " s"
              << (centerNumber ? ", live number" : ", no number") << (audio ? ", audio" : ", video")
              << ": frames again " << back << " ms after the wake, " << rig.requests() << " requests, "
              << logs.count("ERR FrameGap") << " ERR FrameGap\n";
    ASSERT_GE(back, 0) << logs.text();
    EXPECT_LE(back, 5000);
    EXPECT_EQ(named.size(), 1u) << "a parent at the live edge was refused";
    EXPECT_EQ(logs.count("ERR FrameGap"), 0u) << logs.text();
    // One request: the old parent's cut, or the stall the wake showed.
    ASSERT_EQ(rig.requests(), 1u) << nlohmann::json(rig.link.newParents()).dump();
    EXPECT_NE(rig.link.newParents()[0]["allocType"], 4);
    // Then live.
    const int64_t from = p.elapsed();
    const std::vector<Sent> onward = between(from - 150, from + 10'000, 0);
    p.play(*named.back(), onward, 0, group, 5);
    const auto shown = rig.delivered();
    EXPECT_EQ(shown.back(), onward.back().frameNo);
    for (size_t i = 1; i < shown.size(); ++i) ASSERT_GT(shown[i], shown[i - 1]) << i;
    EXPECT_EQ(logs.count("프레임 거부"), 0u);
    EXPECT_EQ(rig.requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HonestParent, Wake, ::testing::ValuesIn([] {
                             std::vector<WakeCase> cases;
                             for (const bool stopped : {true, false})
                                 for (const bool number : {false, true})
                                     for (const bool audio : {true, false})
                                         for (const int64_t away : {300'000, 660'000})
                                             cases.push_back({stopped, number, audio, away});
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<WakeCase>& info) {
                             const WakeCase& c = info.param;
                             return std::string(c.stopped ? "Stopped" : "Asleep") +
                                    std::to_string(c.awayMs / 60'000) + "min" +
                                    (c.centerNumber ? "_LiveNumber" : "_NoNumber") +
                                    (c.audio ? "_AudioAndVideo" : "_VideoOnly");
                         });

// The next parent relays `behind` behind the agent (one hop further down):
// the gap check refuses it and asks (3, 4) at once. When the center names it
// again the check refuses it again, and that request waits until the gap
// can have closed (the gap less the check's limit, and a tenth of a
// second), no longer: named once more, it is taken, and the player waits no
// longer than the gap and a second. When the center names a parent at the
// live edge instead, the player has its frames at once.
TEST(HonestParent, AParentOnlyBehindIsAskedAboutAtOnceAndAgainOnceItsGapHasClosed) {
    for (const int64_t behind : {4'000, 9'000}) {
        for (const bool liveNamed : {false, true}) {
            SCOPED_TRACE(std::to_string(behind) + (liveNamed ? ", then a live parent" : ", named again"));
            testsupport::LogCapture logs;
            StreamingRig rig;
            Player p(rig);
            FakeParentPeer first;
            rig.connect(first);
            first.send(0, 51010, {});
            p.play(first, live(1, 500, 150));
            rig.link.clock->install();
            p.syncs = false;
            first.close(0, true);
            ASSERT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
            const int64_t lastShownAt = p.elapsed();
            // Its newest frame is `behind` behind ours, moving on with the clock.
            FakeParentPeer::Script script = FakeParentPeer::pushingLive();
            script.newest = [&] {
                const int64_t n = (p.elapsed() - 150 - behind) / 40;
                return std::pair{n, n * 40 * kUnitsPerMs};
            };
            FakeParentPeer next(script);
            rig.name(next);
            ASSERT_TRUE(testsupport::waitFor([&] { return logs.contains("시차 과다 발생"); }, 5s));
            // Asked at once.
            ASSERT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2)) << logs.text();
            rig.link.drain();
            EXPECT_EQ(p.elapsed(), lastShownAt);
            EXPECT_EQ(rig.link.newParents()[1]["allocType"], 3);
            EXPECT_EQ(rig.link.newParents()[1]["detailReason"], 4);
            FakeParentPeer::Script liveScript = FakeParentPeer::pushingLive();
            liveScript.newest = [&] {
                const int64_t n = (p.elapsed() - 150) / 40;
                return std::pair{n, n * 40 * kUnitsPerMs};
            };
            FakeParentPeer liveParent(liveScript);
            FakeParentPeer& serving = liveNamed ? liveParent : next;
            if (!liveNamed) {
                // Named again 0.2 s later, and refused again: the next request
                // waits for its gap to close, not a millisecond less.
                rig.link.clock->advance(200);
                rig.name(next);
                ASSERT_TRUE(testsupport::waitFor([&] { return logs.count("시차 과다 발생") == 2; }, 5s));
                rig.link.drain();
                ASSERT_EQ(rig.requests(), 2u);
                ASSERT_NO_FATAL_FAILURE(rig.expectRequestAt(rig.link.clock->now() + behind - 200 - 500 + 100, 3, 4));
            }
            // Named: caught up (or live), it is taken.
            rig.name(serving);
            const size_t conn = liveNamed ? 0 : 2;
            ASSERT_TRUE(serving.waitForPacket(52016, 1, 5s)) << logs.text();
            rig.link.drain();
            const auto asked = FakeParentPeer::readCacheDataRequest(serving.received(52016).back().body);
            EXPECT_EQ(asked->frameNo, 501);
            std::vector<Sent> frames = live(501, 700, 150);
            for (Sent& s : frames) s.atMs = std::max(s.atMs + (liveNamed ? 0 : behind), p.elapsed());
            p.play(serving, frames, conn);
            expectWhole(rig, numbers(1, 700));
            // The player's wait: from the last frame before the move to the
            // first after it.
            const int64_t waitMs = frames.front().atMs - lastShownAt;
            EXPECT_LE(waitMs, liveNamed ? 1000 : behind + 1000);
            EXPECT_EQ(logs.count("시차 과다 발생"), liveNamed ? 1u : 2u);
            std::cout << behind << " ms behind" << (liveNamed ? ", then a live parent" : ", named again")
                      << ": the player waited " << waitMs << " ms\n";
        }
    }
}

}  // namespace honestparents
