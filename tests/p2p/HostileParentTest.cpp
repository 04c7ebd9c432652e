// Parents that behave as no honest agent does, against the real intake,
// status checker and parent link: a burst ahead of real time, a trickle, a
// late reply to an older probe, wild frame numbers, a parent that closes in
// the middle of a frame again and again. The link's clock is the rig's
// manual clock, moved with the stream the fakes send.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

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

}  // namespace

// 60 s of stream in 6 s, then silence: the parent is taken up to a window
// ahead of the live point (as a catch-up would be), then refused and left;
// what it brought past the first second of its run leaves the queue and the
// player's position, the next parent is asked from there, and the player
// has frames again, its own from there on.
TEST(HostileParent, AParentRunningAheadOfRealTimeIsTrimmedAndLeft) {
    testsupport::LogCapture logs;
    FakeParentPeer ahead;
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, ahead));

    for (int64_t n = 101; n <= 1600; ++n) {
        rig.link.clock->advance(kFrameMs / 10);
        ahead.sendFrame(0, frame(n));
        // The link reads the clock as it takes each frame: keep it close
        // (within ten frames).
        if (n % 10 == 0) {
            ASSERT_NO_FATAL_FAILURE(rig.sync(ahead));
        }
    }
    // Frame 100 was live when the burst began; 6 s later frame 250 is.
    const int64_t liveNo = 250;
    const auto shown = rig.delivered();
    ASSERT_FALSE(shown.empty());
    // At most a window (12 s) and the slack ahead of the live point.
    const int64_t most = *std::max_element(shown.begin(), shown.end());
    EXPECT_LE(most, 100 + 13000 / (kFrameMs - kFrameMs / 10) + 1) << "the player ran too far ahead of real time";
    ASSERT_EQ(rig.requests(), 1u);
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 4);
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 6);
    EXPECT_EQ(logs.count("부모가 홀로 보낸 미확인 프레임"), 1u);

    // An honest parent at the live point.
    FakeParentPeer::Script honestScript;
    honestScript.lastPts = liveNo * kFrameMs * kUnitsPerMs;
    FakeParentPeer honest(honestScript);
    ASSERT_NO_FATAL_FAILURE(rig.connect(honest));
    const auto asked = FakeParentPeer::readCacheDataRequest(honest.received(52016)[0].body);
    // From within a second of the burst's start (and the ten frames the
    // link may take late).
    EXPECT_GT(asked->frameNo, 100);
    EXPECT_LE(asked->frameNo, 100 + 1000 / (kFrameMs - kFrameMs / 10) + 2 + 10);
    // Nothing it brought past there is held (its run pushed older frames
    // out of the window, too).
    EXPECT_LE(rig.link.info->streamQueue->getLastFrameNo(), asked->frameNo - 1);
    // It holds the frame asked for: it sends from there.
    ASSERT_NO_FATAL_FAILURE(rig.live(honest, asked->frameNo, liveNo + 50));
    const auto after = rig.delivered();
    // The burst, then the honest frames from the one asked for, each once.
    const auto honestFrom =
        std::find(after.begin() + static_cast<std::ptrdiff_t>(shown.size()), after.end(), asked->frameNo);
    ASSERT_EQ(honestFrom - after.begin(), static_cast<std::ptrdiff_t>(shown.size()));
    for (auto it = honestFrom + 1; it != after.end(); ++it) ASSERT_EQ(*it, *(it - 1) + 1);
    EXPECT_EQ(after.back(), liveNo + 50);
    for (int64_t n = 1; n < asked->frameNo; ++n) ASSERT_EQ(shown[static_cast<size_t>(n - 1)], n);
    // The queue holds the honest parent's frames.
    const auto held = rig.link.info->streamQueue->getFrameByNo(liveNo);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->pts(), frame(liveNo).pts);
    EXPECT_EQ(rig.requests(), 1u);
}

// A parent sends at 10x with its time stamps frozen, each frame numbered
// the newest + 1: refused once the numbers run two seconds ahead of the
// time, left, and what it brought handed back, so the next parent's frames
// of those numbers are taken and the player has frames again at once.
TEST(HostileParent, NumbersRunningOnWhileTheTimeStandsAreHandedBack) {
    FakeParentPeer flood;
    HostileRig rig;
    ASSERT_NO_FATAL_FAILURE(startStreaming(rig, flood));
    const int64_t frozen = frame(100).pts;
    for (int64_t n = 101; n <= 600; ++n) {
        rig.link.clock->advance(kFrameMs / 10);
        flood.sendFrame(0, frame(n, frozen));
        if (n % 50 == 0) {
            ASSERT_NO_FATAL_FAILURE(rig.sync(flood));
        }
    }
    ASSERT_EQ(rig.requests(), 1u);
    EXPECT_EQ(rig.link.newParents()[0]["allocType"], 4);
    EXPECT_EQ(rig.link.newParents()[0]["detailReason"], 6);
    const auto flooded = rig.delivered();
    EXPECT_LE(flooded.back(), 100 + 3 * 32) << "about two seconds of numbers";
    EXPECT_EQ(rig.link.info->streamQueue->getLastFrameNo(), 100);

    FakeParentPeer::Script honestScript;
    honestScript.lastPts = frame(300).pts;
    FakeParentPeer honest(honestScript);
    ASSERT_NO_FATAL_FAILURE(rig.connect(honest));
    const auto asked = FakeParentPeer::readCacheDataRequest(honest.received(52016)[0].body);
    EXPECT_EQ(asked->frameNo, 101);
    ASSERT_NO_FATAL_FAILURE(rig.live(honest, 101, 300));
    const auto after = rig.delivered();
    EXPECT_EQ(after.back(), 300);
    for (size_t i = flooded.size() + 1; i < after.size(); ++i) ASSERT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(after[flooded.size()], 101);
    EXPECT_EQ(rig.link.info->streamQueue->getFrameByNo(150)->pts(), frame(150).pts);
    EXPECT_EQ(rig.requests(), 1u);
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
// numbers or times that keep the live pace: none is taken, the player and
// the queue go on as if they never came.
TEST(HostileParent, FrameNumbersFarFromTheStreamAreRefused) {
    struct Case {
        const char* name;
        bool timesFollowNumbers;
    };
    for (const Case c : {Case{"times follow the numbers", true}, Case{"live times", false}}) {
        SCOPED_TRACE(c.name);
        FakeParentPeer wild;
        HostileRig rig;
        constexpr int64_t n = 50'001;
        ASSERT_NO_FATAL_FAILURE(startStreaming(rig, wild, n - 100));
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
        EXPECT_EQ(shown.back(), n + 40);
        const StreamQueue& queue = *rig.link.info->streamQueue;
        EXPECT_EQ(queue.getLastFrameNo(), n + 40);
        EXPECT_EQ(queue.getFrameRange().firstFrameNo, n - 100);
        EXPECT_LE(rig.requests(), 1u);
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
    rig.link.connectTo(closing.port());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 4s;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (!rig.link.manager->waitUntil([&] { return rig.requests() > asked.size(); }, left)) break;
        const auto seenAt = std::chrono::steady_clock::now();
        while (asked.size() < rig.requests()) asked.push_back(seenAt);
        rig.link.connectTo(closing.port());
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
