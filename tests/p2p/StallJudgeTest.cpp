#include <gtest/gtest.h>

#include "p2p/StallJudge.h"

namespace {

using Verdict = StallJudge::Verdict;

StallJudge::Bounds bounds() {
    StallJudge::Bounds b;
    b.answerMs = 1000;
    b.patienceMs = 6000;
    b.silenceMs = 1000;
    return b;
}

// A link that streamed until t=0 and has been silent since, its check sent
// at t=1000.
StallJudge silentSinceZero() {
    StallJudge j(bounds());
    j.reset(-5000);
    j.frame(0);
    EXPECT_TRUE(j.beginSilence());
    j.checkSent(1000);
    return j;
}

TEST(StallJudge, AnUnansweredCheckLeavesOnlyOnceItsBoundHasPassed) {
    StallJudge j = silentSinceZero();
    EXPECT_EQ(j.onStall(1999).verdict, Verdict::Wait);
    const auto leave = j.onStall(2000);
    EXPECT_EQ(leave.verdict, Verdict::Leave);
    EXPECT_TRUE(leave.unanswered);
    EXPECT_TRUE(leave.first);
    EXPECT_FALSE(j.onStall(2500).first);  // logged once
}

TEST(StallJudge, AnAnsweringParentIsKeptUntilThePatienceRunsOut) {
    StallJudge j = silentSinceZero();
    j.answered();
    const auto wait = j.onStall(2000);
    EXPECT_EQ(wait.verdict, Verdict::Wait);
    EXPECT_TRUE(wait.first);
    EXPECT_FALSE(j.onStall(5999).first);
    EXPECT_EQ(j.onStall(5999).verdict, Verdict::Wait);
    const auto leave = j.onStall(6000);
    EXPECT_EQ(leave.verdict, Verdict::Leave);
    EXPECT_FALSE(leave.unanswered);
}

TEST(StallJudge, VerdictsWhenNothingSaysTheParentIsAlive) {
    struct Case {
        const char* name;
        bool streamed, silent, checkSent, answeredBeforeCheck;
        int64_t at;
        Verdict verdict;
    };
    const Case cases[] = {
        // Never streamed on this link: the old rule.
        {"never streamed", false, true, true, false, 3000, Verdict::Leave},
        // Frames still come.
        {"frames flow", true, false, false, false, 999, Verdict::Flowing},
        // No check could go out (no socket): nothing to wait for.
        {"no check sent", true, true, false, false, 3000, Verdict::Leave},
        // A reply before the check was sent is an older probe's.
        {"stale reply", true, true, true, true, 3000, Verdict::Leave},
        // The receive check never ticked (the process stood still): the
        // silence begins now and the parent gets its check.
        {"unseen silence", true, false, false, false, 10000, Verdict::BeginSilence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallJudge j(bounds());
        j.reset(0);
        if (c.streamed) j.frame(0);
        if (c.answeredBeforeCheck) {
            j.beginSilence();
            j.answered();
        } else if (c.silent) {
            j.beginSilence();
        }
        if (c.checkSent) j.checkSent(1000);
        EXPECT_EQ(j.onStall(c.at).verdict, c.verdict);
    }
}

TEST(StallJudge, AFrameEndsTheSilenceAndGivesItsLength) {
    StallJudge j = silentSinceZero();
    EXPECT_FALSE(j.beginSilence());  // once per silence
    j.answered();
    EXPECT_EQ(j.frame(4321), std::optional<int64_t>(4321));
    EXPECT_FALSE(j.silent());
    EXPECT_EQ(j.frame(4400), std::nullopt);
    // The next silence starts afresh: its check is unanswered.
    EXPECT_TRUE(j.beginSilence());
    j.checkSent(5500);
    EXPECT_EQ(j.onStall(6500).verdict, Verdict::Leave);
}

TEST(StallJudge, AnUnseenSilenceWaitsForTheCheckItBegins) {
    StallJudge j(bounds());
    j.reset(0);
    j.frame(0);
    EXPECT_EQ(j.onStall(10000).verdict, Verdict::BeginSilence);
    j.checkSent(10000);
    EXPECT_EQ(j.onStall(10500).verdict, Verdict::Wait);
    j.answered();
    // Silent since 0: the patience is already over once it answered.
    EXPECT_EQ(j.onStall(10500).verdict, Verdict::Leave);
}

}  // namespace
