#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "session/QualitySwitch.h"

using Decision = QualitySwitch::Decision;

namespace {

// A pending change armed the way the served quality arms it: its own newer
// key frame, withheld.
void arm(QualitySwitch& s) {
    const QualitySwitch::State before = s.state();
    ASSERT_TRUE(before.pending());
    ASSERT_EQ(s.decide(before.current, before.lastIFrameNo + 1), Decision::No);
    ASSERT_TRUE(s.state().armed);
}

}  // namespace

TEST(QualitySwitch, FollowsAQualityChange) {
    QualitySwitch s;
    s.start(1);
    s.advance(100, 100);
    // Settled: the current quality feeds the player, others only children.
    EXPECT_EQ(s.decide(1, 100), Decision::Yes);
    EXPECT_EQ(s.decide(3, 500), Decision::No);

    s.request(3);
    EXPECT_TRUE(s.pending());
    EXPECT_EQ(s.current(), 1);
    EXPECT_EQ(s.requested(), 3);
    // The requested quality waits until the change is armed.
    EXPECT_EQ(s.decide(3, 500), Decision::No);
    // The current one keeps feeding until its own next key frame...
    EXPECT_EQ(s.decide(1, 100), Decision::Yes);
    // ...which is withheld and arms the change; later frames are withheld.
    EXPECT_EQ(s.decide(1, 120), Decision::No);
    EXPECT_TRUE(s.state().armed);
    EXPECT_EQ(s.decide(1, 120), Decision::No);
    // Armed, but its newest key frame is not above the player's: still waits.
    EXPECT_EQ(s.decide(3, 100), Decision::No);
    EXPECT_EQ(s.current(), 1);
    // A newer key frame takes over.
    EXPECT_EQ(s.decide(3, 101), Decision::Switched);
    const QualitySwitch::State after = s.state();
    EXPECT_EQ(after.current, 3);
    EXPECT_FALSE(after.pending());
    EXPECT_FALSE(after.armed);
    EXPECT_GT(after.changedAtMs, 0);
    EXPECT_EQ(s.decide(3, 101), Decision::Yes);
    EXPECT_EQ(s.decide(1, 120), Decision::No);
}

TEST(QualitySwitch, DecisionTable) {
    // One decision per row, from the state before it to the state after.
    struct Row {
        const char* name;
        int cur, req;
        bool armed;
        int64_t lastI;
        int q;
        int64_t ownLastI;
        Decision result;
        int curAfter;
        bool armedAfter;
    };
    const Row rows[] = {
        {"settled, own quality", 1, 1, false, 100, 1, 100, Decision::Yes, 1, false},
        {"settled, other quality", 1, 1, false, 100, 3, 500, Decision::No, 1, false},
        {"neither current nor requested", 1, 3, true, 100, 4, 500, Decision::No, 1, true},
        {"requested, not armed", 1, 3, false, 100, 3, 500, Decision::No, 1, false},
        {"requested, armed, key frame not newer", 1, 3, true, 100, 3, 100, Decision::No, 1, true},
        {"requested, armed, key frame newer: takes over", 1, 3, true, 100, 3, 101, Decision::Switched, 3, false},
        {"key frame numbers compare unsigned", 1, 3, true, 100, 3, -1, Decision::Switched, 3, false},
        {"current, no new key frame: keeps feeding", 1, 3, false, 100, 1, 100, Decision::Yes, 1, false},
        {"current, own new key frame: withheld, arms", 1, 3, false, 100, 1, 120, Decision::No, 1, true},
        {"current, armed: withheld", 1, 3, true, 100, 1, 120, Decision::No, 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        QualitySwitch s;
        s.start(r.cur);
        s.request(r.req);
        s.advance(r.lastI, r.lastI);
        if (r.armed) arm(s);
        EXPECT_EQ(s.decide(r.q, r.ownLastI), r.result);
        const QualitySwitch::State after = s.state();
        EXPECT_EQ(after.current, r.curAfter);
        EXPECT_EQ(after.armed, r.armedAfter);
        EXPECT_EQ(after.changedAtMs > 0, r.result == Decision::Switched);
    }
}

TEST(QualitySwitch, StartsUnsetAndStartSettlesBoth) {
    QualitySwitch s;
    EXPECT_EQ(s.current(), -1);
    EXPECT_EQ(s.requested(), -1);
    s.start(2);
    s.request(4);
    // A new start (the player's init, the center's set-up) settles both.
    s.start(4);
    EXPECT_FALSE(s.pending());
    EXPECT_EQ(s.decide(4, 0), Decision::Yes);
}

TEST(QualitySwitch, SourcesDecidingAtOnceTakeOverOnce) {
    // Several sources of the requested quality race for the take-over: the
    // change happens once, and every later frame of it is simply shown.
    constexpr int kThreads = 4;
    constexpr int kFrames = 2000;
    for (int round = 0; round < 20; ++round) {
        QualitySwitch s;
        s.start(1);
        s.request(3);
        s.advance(100, 100);
        arm(s);
        std::atomic<int> switched{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kFrames; ++i) {
                    const Decision d = s.decide(3, 101);
                    if (d == Decision::Switched) ++switched;
                    if (d == Decision::No) ++refused;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(switched.load(), 1);
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(s.current(), 3);
    }
}

TEST(QualitySwitch, PositionOnlyRisesAndIsWhatTheTakeOverIsJudgedBy) {
    QualitySwitch s;
    s.start(1);
    s.request(3);
    s.advance(50, 40);
    // A frame that went out late lowers nothing.
    s.advance(45, 30);
    EXPECT_EQ(s.lastFrameNo(), 50);
    EXPECT_EQ(s.lastIFrameNo(), 40);
    arm(s);
    EXPECT_EQ(s.decide(3, 40), Decision::No);
    // A frame of the served quality decided before the arming goes out.
    s.advance(60, 45);
    EXPECT_EQ(s.decide(3, 45), Decision::No);
    EXPECT_EQ(s.decide(3, 46), Decision::Switched);
    const QualitySwitch::State after = s.state();
    EXPECT_EQ(after.current, 3);
    EXPECT_EQ(after.lastFrameNo, 60);
    EXPECT_EQ(after.lastIFrameNo, 45);
}
