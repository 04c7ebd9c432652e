// Parents that behave as no honest agent does, against the real intake,
// status checker and parent link: a run ahead of real time, a trickle, a
// late reply to an older probe, wild frame numbers, a parent that closes in
// the middle of a frame again and again. The link's clock is the rig's
// manual clock, moved with the stream the fakes send.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/Message.h"
#include "core/WireBytes.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/StreamingRig.h"

using namespace std::chrono_literals;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::ParentLinkRig;
using testsupport::waitFor;

namespace {

using HostileRig = testsupport::StreamingRig;
using testsupport::frame;
using testsupport::kFrameMs;
using testsupport::kStallMs;
using testsupport::kUnitsPerMs;
using testsupport::linkTiming;
using testsupport::startStreaming;

// The live stream most runs ahead begin after: half a minute, a full window
// of the stream's rate.
constexpr int64_t kHistory = 750;

// The parent runs at 10x from the history's end until it is asked about
// (or 4,000 frames); `liveNo`: the live frame when it stopped.
void runAtTenTimes(HostileRig& rig, FakeParentPeer& ahead, int64_t& liveNo) {
    const int64_t start = rig.link.clock->now();
    for (int64_t n = kHistory + 1; n <= kHistory + 4000 && rig.requests() == 0; ++n) {
        rig.link.clock->advance(kFrameMs / 10);
        ahead.sendFrame(0, frame(n));
        // The link reads the clock as it takes each frame: keep it close
        // (within ten frames).
        if (n % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(rig.sync(ahead));
        }
    }
    ASSERT_NO_FATAL_FAILURE(rig.sync(ahead));
    // The last frame of the history was live when the run began.
    liveNo = kHistory + (rig.link.clock->now() - start) / kFrameMs;
}

}  // namespace

// Parents that run ahead of the broadcast, fast or in spells, with the
// broadcast's content or their own, from the stream's first seconds or once
// it is settled, named with the center's number or without: each is taken
// up to the bound (a minute) beyond the live point, as a catch-up would be,
// then refused and left with one request. What it brought past the live
// point leaves the queue and the next parent is asked from there: its
// frames fill the queue again. The player keeps what it was shown and goes
// on after it once the broadcast gets there, waiting no longer than that
// lead and 3 s: no number twice.
struct RunAhead {
    const char* name;
    // Frames of live stream before the run (4 s, or half a minute).
    int64_t history;
    // The link's clock advance (µs) before hostile frame i (from 0).
    std::function<int64_t(int64_t i)> stepUs;
    uint8_t content;
    int64_t frames;
};

const RunAhead kRunsAhead[] = {
    {"10x for 30 s", kHistory, [](int64_t) { return kFrameMs * 100; }, 0, 7500},
    {"10x for 30 s, its own content", kHistory, [](int64_t) { return kFrameMs * 100; }, 7, 7500},
    {"10x for 30 s from 4 s into the stream", 100, [](int64_t) { return kFrameMs * 100; }, 0, 7500},
    {"20 s honest, 5 s at 10x, for 2 minutes", kHistory,
     [](int64_t i) { return i % 1750 < 500 ? kFrameMs * 1000 : kFrameMs * 100; }, 0, 8750},
};

struct RunAheadCase {
    size_t run;
    bool liveNumber;
};

class RunsAhead : public ::testing::TestWithParam<RunAheadCase> {};

TEST_P(RunsAhead, ARunAheadCostsThePlayerOnlyItsLead) {
    const RunAhead& c = kRunsAhead[GetParam().run];
    const bool liveNumber = GetParam().liveNumber;
    SCOPED_TRACE(std::string(c.name) + (liveNumber ? ", with the center's number" : ", without it"));
    testsupport::LogCapture logs;
    FakeParentPeer hostile;
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, hostile, 1, liveNumber, c.history));
    const int64_t startClock = rig.link.clock->now();
    int64_t dueUs = 0;
    for (int64_t i = 0; i < c.frames && rig.requests() == 0; ++i) {
        dueUs += c.stepUs(i);
        rig.link.clock->advance(dueUs / 1000);
        dueUs %= 1000;
        LiveFrameSpec f = frame(c.history + 1 + i);
        f.content = c.content;
        hostile.sendFrame(0, f);
        // The link reads the clock as it takes each frame: keep it close.
        if (i % 10 == 9) {
            ASSERT_NO_FATAL_FAILURE(rig.sync(hostile));
        }
    }
    ASSERT_NO_FATAL_FAILURE(rig.sync(hostile));
    ASSERT_EQ(rig.requests(), 1u) << logs.text();
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 4);
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 6);
    EXPECT_EQ(logs.count("부모가 홀로 보낸 미확인 프레임"), 1u);
    const auto shown = rig.delivered();
    const int64_t most = shown.back();
    const int64_t liveNo = c.history + (rig.link.clock->now() - startClock) / kFrameMs;
    const int64_t leadMs = (most - liveNo) * kFrameMs;
    // The bound, counted at the header's rate (the broadcast's), and what
    // the vouched point gained on the live point while it followed the
    // stream ahead of it (a fiftieth of that time).
    EXPECT_LE(leadMs, 61'500) << "ahead of the broadcast by more than its bound";
    EXPECT_GE(leadMs, 58'000);

    // The next parent, at the live point: asked from there (the vouched
    // point, give or take its fiftieth), nothing past it held.
    FakeParentPeer::Script honestScript;
    honestScript.lastFrameNo = liveNo;
    honestScript.lastPts = frame(liveNo).pts;
    FakeParentPeer honest(honestScript);
    ASSERT_NO_FATAL_FAILURE(rig.connect(honest));
    const auto asked = FakeParentPeer::readCacheDataRequest(honest.received(52016)[0].body);
    ASSERT_TRUE(asked);
    EXPECT_GE(asked->frameNo, liveNo - 25);
    EXPECT_LE(asked->frameNo, liveNo + 50);
    EXPECT_LE(rig.link.info->streamQueue->getLastFrameNo(), asked->frameNo - 1);
    // Its backlog from the frame asked for, then live.
    for (int64_t n = asked->frameNo; n <= liveNo; ++n) honest.sendFrame(0, frame(n));
    ASSERT_NO_FATAL_FAILURE(rig.sync(honest));
    EXPECT_EQ(rig.delivered().size(), shown.size()) << "the player was shown those numbers";
    const int64_t leftAt = rig.link.clock->now();
    int64_t waitMs = -1;
    for (int64_t n = liveNo + 1; n <= std::max(most, liveNo) + 50; ++n) {
        rig.link.clock->advance(kFrameMs);
        honest.sendFrame(0, frame(n));
        if (n % 5 == 0 || n == most + 1) {
            ASSERT_NO_FATAL_FAILURE(rig.sync(honest));
            if (waitMs < 0 && rig.delivered().size() > shown.size()) waitMs = rig.link.clock->now() - leftAt;
        }
    }
    ASSERT_NO_FATAL_FAILURE(rig.sync(honest));
    ASSERT_GE(waitMs, 0) << "the player got nothing after the hostile parent";
    EXPECT_LE(waitMs, std::max<int64_t>(leadMs, 0) + 3000);
    std::cout << c.name << (liveNumber ? ", live number" : ", no number") << ": lead " << leadMs
              << " ms, the player's wait " << waitMs << " ms\n";
    const auto after = rig.delivered();
    for (size_t i = 1; i < after.size(); ++i) ASSERT_GT(after[i], after[i - 1]) << "a number twice, at " << i;
    ASSERT_GT(after.size(), shown.size());
    EXPECT_EQ(after[shown.size()], most + 1);
    EXPECT_EQ(after.back(), std::max(most, liveNo) + 50);
    // What the hostile parent alone brought is the honest parent's now, with
    // no hole.
    const StreamQueue& queue = *rig.link.info->streamQueue;
    for (const int64_t n : {most - 10, most, most + 1}) {
        const auto held = queue.getFrameByNo(n);
        ASSERT_TRUE(held) << n;
        EXPECT_EQ(*held->data, testsupport::makeLiveCache2(frame(n))) << n;
    }
    EXPECT_EQ(rig.requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HostileParent, RunsAhead,
                         ::testing::ValuesIn([] {
                             std::vector<RunAheadCase> cases;
                             for (size_t run = 0; run < std::size(kRunsAhead); ++run)
                                 for (const bool number : {true, false}) cases.push_back({run, number});
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<RunAheadCase>& info) {
                             return std::to_string(info.param.run) +
                                    (info.param.liveNumber ? "_LiveNumber" : "_NoNumber");
                         });

// A parent whose first frame stands far beyond the broadcast (an hour, or
// 540 s: within the frame-number check's own range), with content of its
// own, named again after it is refused, or another at its point after it:
// each is refused and left, with the broadcast's reference (the center's
// number) or without. The player is never shown its numbers, and the next
// parent at the live point is taken and goes on from where the player was.
struct FarPoint {
    const char* name;
    int64_t onFrames;
    bool reference;
    bool another;  // the second at the point is another parent
};

const FarPoint kFarPoints[] = {
    {"an hour on, named again", 3600 * 25, false, false},
    {"an hour on, named again, the center's number given", 3600 * 25, true, false},
    {"540 s on, named again, the center's number given", 540 * 25, true, false},
    {"an hour on, another parent at its point", 3600 * 25, false, true},
};

class FarPoints : public ::testing::TestWithParam<size_t> {};

TEST_P(FarPoints, AFarPointIsRefusedHoweverOftenItIsNamed) {
    {
        const FarPoint& c = kFarPoints[GetParam()];
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        // The stall rule's bound as the agent has it (5 s), beyond the
        // spacing of the frame checks' requests.
        auto timing = linkTiming();
        timing.stallMs = 5000;
        HostileRig rig(timing);
        if (c.reference) rig.link.broad().studioFrameNo = 1;
        FakeParentPeer first;
        ASSERT_NO_FATAL_FAILURE(startStreaming(rig, first, 1, c.reference, 760));
        const int64_t startClock = rig.link.clock->now() - 760 * kFrameMs;
        const auto liveNo = [&] { return (rig.link.clock->now() - startClock) / kFrameMs; };
        // The link's waits run on the rig's clock from here.
        rig.link.clock->install();
        first.close(0, true);
        ASSERT_TRUE(rig.advanceUntil([&] { return rig.requests() == 1; }, 10'000));
        FakeParentPeer::Script farScript = FakeParentPeer::pushingLive();
        farScript.newest = [&] {
            const int64_t n = liveNo() + c.onFrames;
            return std::pair{n, frame(n).pts};
        };
        FakeParentPeer far(farScript), other(farScript);
        std::vector<FakeParentPeer*> named = {&far, c.another ? &other : &far};
        std::vector<size_t> connection = {0, c.another ? size_t{0} : size_t{1}};
        for (size_t i = 0; i < named.size(); ++i) {
            SCOPED_TRACE(i);
            const int32_t number = c.reference ? static_cast<int32_t>(liveNo()) : 0;
            if (c.reference) rig.link.broad().studioFrameNo = number;  // as the center link stores it
            rig.name(*named[i], number);
            ASSERT_TRUE(named[i]->waitForPacket(52016, connection[i] + 1, 5s)) << logs.text();
            rig.link.drain();
            // It plays on from its point at the live pace until it is
            // asked about (the frame checks' requests are spaced 3 s).
            for (int64_t k = 0; k < 250 && rig.requests() < 2 + i; ++k) {
                LiveFrameSpec f = frame(liveNo() + c.onFrames);
                f.content = 9;
                named[i]->sendFrame(connection[i], f);
                ASSERT_NO_FATAL_FAILURE(rig.flush(*named[i], connection[i]));
                rig.link.clock->advance(kFrameMs);
            }
            ASSERT_TRUE(rig.advanceUntil([&] { return rig.requests() == 2 + i; }, 1'000))
                << logs.text() << nlohmann::json(rig.link.newParents()).dump();
            EXPECT_EQ(rig.link.newParents()[1 + i]["allocType"], 4) << logs.text();
            EXPECT_EQ(rig.link.newParents()[1 + i]["detailReason"], 6);
        }
        const auto shown = rig.delivered();
        ASSERT_EQ(shown.back(), 760) << "the player was shown a far number";
        EXPECT_EQ(logs.count("부모가 홀로 보낸 미확인 프레임"), 0u);
        // A parent at the live point: from the frame after the last shown.
        FakeParentPeer::Script honestScript;
        honestScript.newest = [&] { return std::pair{liveNo(), frame(liveNo()).pts}; };
        FakeParentPeer honest(honestScript);
        ASSERT_NO_FATAL_FAILURE(rig.connect(honest)) << logs.text();
        const auto asked = FakeParentPeer::readCacheDataRequest(honest.received(52016)[0].body);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->frameNo, 761);
        const int64_t live = liveNo();
        for (int64_t n = live - 250; n <= live; ++n) honest.sendFrame(0, frame(n));
        ASSERT_NO_FATAL_FAILURE(rig.flush(honest));
        const auto after = rig.delivered();
        for (size_t i = 1; i < after.size(); ++i) ASSERT_GT(after[i], after[i - 1]) << i;
        EXPECT_EQ(after.back(), live);
        EXPECT_EQ(rig.requests(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(HostileParent, FarPoints, ::testing::Range<size_t>(0, std::size(kFarPoints)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char ch : std::string(kFarPoints[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A parent left for its frames within the frame checks' spacing of the
// last such request (a late frame's, 3/3, answered by the center with this
// very parent): the center hears (4, 6) the moment the spacing allows.
TEST(HostileParent, AParentLeftWithinTheSpacingIsReportedOnceItAllows) {
    testsupport::LogCapture logs;
    FakeParentPeer first;
    // The stall rule's bound as the agent has it (5 s), beyond the spacing.
    auto timing = linkTiming();
    timing.stallMs = 5000;
    HostileRig rig(timing);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, first));
    // The link's waits from here on run on the rig's clock (its periodic
    // checks stay on the real one).
    rig.link.clock->install();
    // Three seconds older than the newest: dropped with a request.
    first.sendFrame(0, frame(101, frame(100).pts - 30'000'000));
    ASSERT_NO_FATAL_FAILURE(rig.flush(first));
    ASSERT_EQ(rig.requests(), 1u);
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 3);
    const int64_t askedAt = rig.link.clock->now();

    // The center names the next parent at once; it floods more than a
    // minute of numbers at once (its time stamps standing).
    FakeParentPeer::Script floodScript;
    floodScript.lastFrameNo = 100;
    floodScript.lastPts = frame(100).pts;
    FakeParentPeer flood(floodScript);
    ASSERT_NO_FATAL_FAILURE(rig.connect(flood)) << logs.text();
    const int64_t frozen = frame(100).pts;
    for (int64_t n = 101; n <= 1800; ++n) flood.sendFrame(0, frame(n, frozen));
    ASSERT_NO_FATAL_FAILURE(rig.flush(flood));
    EXPECT_EQ(logs.count("부모가 홀로 보낸 미확인 프레임"), 1u);
    ASSERT_EQ(rig.requests(), 1u) << "within the spacing";
    ASSERT_NO_FATAL_FAILURE(rig.expectRequestAt(askedAt + ParentSocketHandler::kFrameCheckRequestSpacingMs, 4, 6));
}

// A quality relayed to children while the player watches another: a parent
// of the relayed one left for its frames hands back what it brought in that
// quality's queue; the player's position stays where it was.
TEST(HostileParent, ARollbackOnARelayedQualityLeavesThePlayersPositionAlone) {
    FakeParentPeer ahead;
    HostileRig rig;                           // quality 2, relayed
    rig.link.broad().qualitySwitch.start(3);  // the player watches 3
    rig.link.broad().qualitySwitch.advance(5'000, 4'975);
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, ahead, 1, true, kHistory));
    int64_t liveNo = 0;
    ASSERT_NO_FATAL_FAILURE(runAtTenTimes(rig, ahead, liveNo));
    ASSERT_EQ(rig.requests(), 1u);
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 4);
    EXPECT_LE(rig.link.info->streamQueue->getLastFrameNo(), liveNo + 25);
    EXPECT_TRUE(rig.delivered().empty());
    const auto position = rig.link.broad().qualitySwitch.state();
    EXPECT_EQ(position.current, 3);
    EXPECT_EQ(position.lastFrameNo, 5'000);
    EXPECT_EQ(position.lastIFrameNo, 4'975);
}

// One next frame every 12 s and every health check answered: the stream
// does not keep up, so the parent is left within three stall bounds; the
// records it still sends on time change nothing.
TEST(HostileParent, ATrickleIsLeftWithinThreeStallBounds) {
    testsupport::LogCapture logs;
    FakeParentPeer trickle;  // echoes health checks
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, trickle));
    int64_t n = 100;
    int64_t elapsed = 0;
    uint32_t key = 100;
    while (rig.requests() == 0 && elapsed < 20000) {
        rig.link.clock->advance(500);
        elapsed += 500;
        if (elapsed % 12000 == 0) trickle.sendFrame(0, frame(++n));
        trickle.sendStatus(0, ++key, 0);
        ASSERT_NO_FATAL_FAILURE(rig.sync(trickle));
    }
    ASSERT_EQ(rig.requests(), 1u) << "never left in " << elapsed
                                  << " ms: " << nlohmann::json(rig.link.newParents()).dump();
    EXPECT_LE(elapsed, 3 * kStallMs + 500);
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 3);
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 5);
    // One check as the silence begins, one every 2 s past the stall bound.
    EXPECT_EQ(trickle.count(7108), 3u);
    EXPECT_EQ(logs.count("부모 상태 확인 응답 - 부모의 수신 복구 대기"), 1u);
}

// A stuck parent that sends back the value of an older probe: that reply
// answers nothing, so the silence's check is unanswered and the parent is
// left at the stall bound.
TEST(HostileParent, AReplyToAnOlderProbeDoesNotKeepAStuckParent) {
    FakeParentPeer::Script script;
    script.healthEchoDelay.reset();
    FakeParentPeer stuck(script);
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, stuck));
    rig.link.clock->advance(1000);
    ASSERT_TRUE(stuck.waitForPacket(7108, 1, 5s));
    const uint32_t check = wire::readU32(stuck.received(7108)[0].body.data());
    std::vector<uint8_t> older(4);
    wire::writeU32(older.data(), check - 700);
    stuck.send(0, 7108, older);
    ASSERT_NO_FATAL_FAILURE(rig.sync(stuck));
    EXPECT_EQ(rig.requests(), 0u);
    rig.link.clock->advance(kStallMs - 1000);
    ASSERT_TRUE(waitFor([&] { return rig.requests() >= 1; }, 5s));
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 5);
}

// Six wild numbers among the live frames, with times that follow the
// numbers or times that keep the live pace, after 4 s of stream, 30 s of
// it, or a 10 s backlog at once and 4 s live (no center number): none is
// taken. Where the parent brought nothing the agent cannot vouch for, the
// player and the queue go on as if they never came; after the backlog
// (frames beyond the point its first frame and the clock vouch for) the
// parent is left at n + 3000 and what it brought beyond that point leaves
// the queue.
TEST(HostileParent, FrameNumbersFarFromTheStreamAreRefused) {
    struct Case {
        const char* name;
        bool timesFollowNumbers;
        int64_t backlog, live;  // frames before the jumps: at once, then at the live pace
    };
    for (const Case c : {Case{"4 s, times follow the numbers", true, 0, 100}, Case{"4 s, live times", false, 0, 100},
                         Case{"30 s, times follow the numbers", true, 0, 750}, Case{"30 s, live times", false, 0, 750},
                         Case{"10 s backlog, 4 s live, times follow the numbers", true, 250, 100},
                         Case{"10 s backlog, 4 s live, live times", false, 250, 100}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer wild;
        HostileRig rig;
        constexpr int64_t n = 50'001;
        const int64_t first = n - c.backlog - c.live;
        if (c.backlog == 0) {
            ASSERT_NO_FATAL_FAILURE(startStreaming(rig, wild, first, false, c.live));
        } else {
            ASSERT_NO_FATAL_FAILURE(rig.connect(wild));
            for (int64_t k = first; k < first + c.backlog; ++k) wild.sendFrame(0, frame(k));
            wild.send(0, 51010, {});
            ASSERT_NO_FATAL_FAILURE(rig.live(wild, first + c.backlog, n - 1));
            ASSERT_EQ(rig.requests(), 0u);
        }
        const StreamQueue& queue = *rig.link.info->streamQueue;
        const int64_t heldFrom = queue.getFrameRange().firstFrameNo;
        int64_t slot = n;  // the live frame the next one stands in for
        for (const int64_t number : {n, n - 500, n + 1, n + 3000, n + 2, n - 40'000}) {
            rig.link.clock->advance(kFrameMs);
            const int64_t pts = c.timesFollowNumbers ? number * kFrameMs * kUnitsPerMs : slot * kFrameMs * kUnitsPerMs;
            wild.sendFrame(0, frame(number, pts));
            if (number == slot) ++slot;
        }
        ASSERT_NO_FATAL_FAILURE(rig.live(wild, n + 3, n + 40));
        const auto shown = rig.delivered();
        for (size_t i = 1; i < shown.size(); ++i) ASSERT_EQ(shown[i], shown[i - 1] + 1) << i;
        EXPECT_LE(rig.requests(), 1u);
        if (c.backlog == 0) {
            EXPECT_EQ(shown.back(), n + 40);
            EXPECT_EQ(queue.getLastFrameNo(), n + 40) << logs.text();
            // Only the window's own slide moves its start: the time of the
            // 41 frames taken since, and two of slack.
            EXPECT_GE(queue.getFrameRange().firstFrameNo, heldFrom);
            EXPECT_LE(queue.getFrameRange().firstFrameNo, heldFrom + 43);
        } else {
            EXPECT_EQ(shown.back(), n + 1);
            ASSERT_EQ(rig.requests(), 1u);
            EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 6);
            EXPECT_EQ(logs.count("부모가 홀로 보낸 미확인 프레임"), 1u);
            EXPECT_LT(queue.getLastFrameNo(), n);
        }
    }
}

// A parent that takes the connection, answers, sends a few frames and
// closes in the middle of the next, named again after every request: a few
// frames make no productive parent, so the requests slow down at once
// instead of storming the center.
TEST(HostileParent, AParentClosingMidFrameAgainAndAgainIsAskedAboutAtAPace) {
    FakeParentPeer closing;
    HostileRig rig;
    std::atomic<bool> done{false};
    // Each connection: three good frames that go on from the last, then
    // half of the next one, and the end.
    std::thread hostile([&] {
        int64_t n = 0;
        for (size_t conn = 0; !done; ++conn) {
            if (!testsupport::waitFor([&] { return done || closing.count(52016) > conn; }, 10s) || done) break;
            for (int i = 0; i < 3; ++i) closing.sendFrame(conn, frame(++n));
            const auto next = testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(frame(n + 1)));
            closing.sendRaw(conn, std::vector<uint8_t>(next.begin(), next.begin() + next.size() / 2));
            closing.close(conn);
        }
    });
    std::vector<std::chrono::steady_clock::time_point> asked;
    rig.name(closing);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 4s;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (!rig.link.manager->waitUntil([&] { return rig.requests() > asked.size(); }, left)) break;
        const auto seenAt = std::chrono::steady_clock::now();
        while (asked.size() < rig.requests()) asked.push_back(seenAt);
        rig.name(closing);
    }
    done = true;
    hostile.join();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_LE(asked.size(), 6u);
    for (size_t i = 3; i < asked.size(); ++i) EXPECT_GT(asked[i] - asked[i - 3], 1s) << i;
}

// A parent that answers its health checks late dies in the middle of the
// stream: the agent asks the next parent for the frame after the last one
// it has, and with that parent's window holding it the player misses
// nothing and sees nothing twice.
TEST(HostileParent, AMoveResumesRightAfterTheLastFrameItHas) {
    FakeParentPeer::Script slowAnswers;
    slowAnswers.healthEchoDelay = 300ms;
    slowAnswers.lastPts = frame(100).pts;
    FakeParentPeer dying(slowAnswers);
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, dying));
    dying.close(0, true);
    ASSERT_TRUE(rig.link.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 2);

    FakeParentPeer next(slowAnswers);
    ASSERT_NO_FATAL_FAILURE(rig.connect(next));
    const auto asked = FakeParentPeer::readCacheDataRequest(next.received(52016)[0].body);
    EXPECT_EQ(asked->frameNo, 101);
    EXPECT_EQ(asked->pushTime, -1);
    // Its window reaches back before the frame asked for.
    ASSERT_NO_FATAL_FAILURE(rig.live(next, 90, 200));
    const auto shown = rig.delivered();
    ASSERT_EQ(shown.size(), 200u);
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int64_t>(i) + 1) << i;
    EXPECT_EQ(rig.requests(), 1u);
}

// Frames flow at the live pace but the parent's status records come every
// 1.4 s (late, three in a row time and again): the checker asks to leave,
// and the link asks the parent first. A parent that answers, even 1.5 s
// late, is kept; one that never answers is left once the patience has
// passed.
TEST(HostileParent, LateStatusRecordsMoveOnlyAnAgentWhoseParentDoesNotAnswer) {
    struct Case {
        const char* name;
        std::optional<int64_t> answerAfterMs;  // of the link's clock
        size_t requests;
    };
    for (const Case c : {Case{"answers late", 1500, 0}, Case{"never answers", std::nullopt, 1}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        FakeParentPeer::Script script;
        script.healthEchoDelay.reset();  // the test answers
        FakeParentPeer parent(script);
        HostileRig rig;
        ASSERT_NO_FATAL_FAILURE(startStreaming(rig, parent));
        struct Due {
            int64_t at;
            std::vector<uint8_t> body;
        };
        std::vector<Due> answers;
        size_t checks = 0;
        int sinceStatus = 0;
        constexpr int64_t kLast = 100 + 9 * 35;
        for (int64_t n = 101; n <= kLast; ++n) {
            rig.link.clock->advance(kFrameMs);
            parent.sendFrame(0, frame(n));
            ++sinceStatus;
            if (n % 35 == 0) {
                // Stamped as the link takes it: taken before the clock moves.
                parent.sendStatus(0, static_cast<uint32_t>(n), static_cast<int16_t>(sinceStatus));
                sinceStatus = 0;
            } else if (n % 7 != 0) {
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(rig.sync(parent));
            const auto sent = parent.received(7108);
            for (; checks < sent.size(); ++checks)
                if (c.answerAfterMs) answers.push_back({rig.link.clock->now() + *c.answerAfterMs, sent[checks].body});
            std::erase_if(answers, [&](const Due& d) {
                if (d.at > rig.link.clock->now()) return false;
                parent.send(0, 7108, d.body);
                return true;
            });
        }
        ASSERT_NO_FATAL_FAILURE(rig.sync(parent));
        ASSERT_EQ(rig.requests(), c.requests) << logs.text();
        if (c.requests != 0) {
            EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 7);
            EXPECT_EQ(parent.count(7108), 1u);
        } else {
            EXPECT_GE(parent.count(7108), 2u);  // asked again at the next late run
        }
        // The player got every frame.
        EXPECT_EQ(rig.delivered().back(), kLast);
    }
}

// The parent goes quiet a moment and its answer to the silence's check is
// slow (a lossy link holds both up); a request from the checker's paths
// comes meanwhile and is held. An answer that comes after its bound but
// before the stall bound keeps the agent, and the stream resumes from its
// parent; a parent that never answers is left at the stall bound.
TEST(HostileParent, ALateButArrivingAnswerKeepsAnAgentWhoseParentDelivers) {
    struct Case {
        const char* name;
        bool answers;
        size_t requests;
    };
    for (const Case c : {Case{"answers 700 ms after the check", true, 0}, Case{"never answers", false, 1}}) {
        SCOPED_TRACE(c.name);
        FakeParentPeer::Script script;
        script.healthEchoDelay.reset();  // the test answers
        FakeParentPeer parent(script);
        auto timing = linkTiming();
        timing.stallAnswerMs = 300;
        HostileRig rig(timing);
        ASSERT_NO_FATAL_FAILURE(startStreaming(rig, parent));
        rig.link.clock->advance(1000);
        ASSERT_TRUE(parent.waitForPacket(7108, 1, 5s));
        rig.link.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 9});
        rig.link.drain();  // held before the clock moves on
        rig.link.clock->advance(500);  // the check is 500 ms old
        ASSERT_NO_FATAL_FAILURE(rig.sync(parent));
        EXPECT_EQ(rig.requests(), 0u);
        rig.link.clock->advance(200);
        if (c.answers) {
            parent.send(0, 7108, parent.received(7108)[0].body);
            ASSERT_NO_FATAL_FAILURE(rig.sync(parent));
            // The frames held up with it, then the live pace.
            for (int64_t n = 101; n <= 100 + 1700 / kFrameMs; ++n) parent.sendFrame(0, frame(n));
            ASSERT_NO_FATAL_FAILURE(rig.live(parent, 101 + 1700 / kFrameMs, 200));
        } else {
            rig.link.clock->advance(kStallMs - 1700);
            ASSERT_NO_FATAL_FAILURE(rig.sync(parent));
        }
        EXPECT_EQ(rig.requests(), c.requests) << nlohmann::json(rig.link.newParents()).dump();
        if (c.answers) {
            const auto shown = rig.delivered();
            ASSERT_EQ(shown.size(), 200u);
            EXPECT_EQ(shown.back(), 200);
        } else if (c.requests) {
            EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 9);
        }
    }
}
