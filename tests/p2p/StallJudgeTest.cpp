#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "p2p/StallJudge.h"

namespace {

using Verdict = StallJudge::Verdict;

constexpr uint32_t kCheck = 1000;  // the silence check's value: its send time

StallJudge::Bounds bounds() {
    StallJudge::Bounds b;
    b.answerMs = 1000;
    b.stallMs = 3000;
    b.patienceMs = 6000;
    b.silenceMs = 1000;
    b.paceWindowMs = 1000;
    b.freshMs = 3000;
    return b;
}

// A link that streamed until t=0 and has been silent since, its check sent
// at t=1000.
StallJudge silentSinceZero() {
    StallJudge j(bounds());
    j.reset(-5000);
    j.progress(0, 5000);
    EXPECT_TRUE(j.beginSilence());
    j.checkSent(1000, kCheck);
    return j;
}

// A parent that delivered is left unanswered only at the stall bound (3 s
// behind), however early a held request asks: an answer that comes after
// its second, but before that bound, keeps it.
TEST(StallJudge, AnUnansweredCheckLeavesOnlyOnceItsBoundHasPassed) {
    StallJudge j = silentSinceZero();
    EXPECT_EQ(j.onStall(1999).verdict, Verdict::Wait);
    EXPECT_EQ(j.onStall(2000).verdict, Verdict::Wait);
    EXPECT_EQ(j.onStall(2999).verdict, Verdict::Wait);
    const auto leave = j.onStall(3000);
    EXPECT_EQ(leave.verdict, Verdict::Leave);
    EXPECT_TRUE(leave.unanswered);
    EXPECT_TRUE(leave.first);
    EXPECT_FALSE(j.onStall(3500).first);  // logged once

    StallJudge late = silentSinceZero();
    EXPECT_EQ(late.onStall(2500).verdict, Verdict::Wait);
    EXPECT_TRUE(late.answered(kCheck));  // 1.8 s after the check
    EXPECT_EQ(late.onStall(3000).verdict, Verdict::Wait);
}

TEST(StallJudge, AnAnsweringParentIsKeptUntilThePatienceRunsOut) {
    StallJudge j = silentSinceZero();
    EXPECT_TRUE(j.answered(kCheck));
    const auto wait = j.onStall(2000);
    EXPECT_EQ(wait.verdict, Verdict::Wait);
    EXPECT_TRUE(wait.first);
    EXPECT_FALSE(j.onStall(5999).first);
    EXPECT_EQ(j.onStall(5999).verdict, Verdict::Wait);
    const auto leave = j.onStall(6000);
    EXPECT_EQ(leave.verdict, Verdict::Leave);
    EXPECT_FALSE(leave.unanswered);
}

// A parent that answers but still brings frames in its silence, too few to
// keep up, has the stream and a slow link to us: waiting on it only takes
// us out of the windows a new parent holds, so it is left at the stall
// bound. What comes once the bound has passed (a starving parent's
// recovery) is not held against it, nor is less than the trickle bound.
TEST(StallJudge, AnAnsweringParentThatStillTricklesIsLeftAtTheStallBound) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> frames;  // (when, stream time it adds)
        int64_t leaveAt;
        bool trickled;
    };
    const Case cases[] = {
        {"trickles 600 ms", {{1500, 300}, {2200, 300}}, 3600, true},
        {"trickles 400 ms", {{1500, 200}, {2200, 200}}, 6400, false},
        {"starving, slow recovery after the bound", {{3200, 300}, {3900, 300}}, 6600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallJudge j = silentSinceZero();
        EXPECT_TRUE(j.answered(kCheck));
        for (const auto& [at, adds] : c.frames) {
            EXPECT_EQ(j.onStall(at).verdict, Verdict::Wait);
            EXPECT_FALSE(j.progress(at, adds).has_value());  // too slow to end the silence
        }
        EXPECT_EQ(j.onStall(c.leaveAt - 1).verdict, Verdict::Wait);
        const auto leave = j.onStall(c.leaveAt);
        EXPECT_EQ(leave.verdict, Verdict::Leave);
        EXPECT_FALSE(leave.unanswered);
        EXPECT_EQ(leave.trickled, c.trickled);
    }
}

// Past the stall bound an answering parent is kept only while it goes on
// answering: every 2 s it is checked again; a re-check left unanswered for
// its second (the parent stopped since its last answer) leaves it long
// before the patience would, and the wait is logged once however often it
// is re-checked.
TEST(StallJudge, PastTheStallBoundAnAnsweringParentIsCheckedAgain) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers again" : "stopped since its answer");
        StallJudge j = silentSinceZero();
        EXPECT_TRUE(j.answered(kCheck));
        EXPECT_TRUE(j.onStall(2999).first);
        EXPECT_FALSE(j.onStall(2999).recheck);  // not past the bound yet
        const auto again = j.onStall(3000);
        EXPECT_EQ(again.verdict, Verdict::Wait);
        EXPECT_TRUE(again.recheck);
        j.checkSent(3000, 3000);
        EXPECT_FALSE(j.answered(kCheck));  // the old answer counts no more
        EXPECT_EQ(j.onStall(3999).verdict, Verdict::Wait);
        if (!answers) {
            const auto leave = j.onStall(4000);  // the patience runs to 6000
            EXPECT_EQ(leave.verdict, Verdict::Leave);
            EXPECT_TRUE(leave.unanswered);
            EXPECT_TRUE(leave.first);
            continue;
        }
        EXPECT_TRUE(j.answered(3000));
        const auto kept = j.onStall(4000);
        EXPECT_EQ(kept.verdict, Verdict::Wait);
        EXPECT_FALSE(kept.first);
        EXPECT_FALSE(kept.recheck);
        EXPECT_TRUE(j.onStall(5000).recheck);
        EXPECT_EQ(j.onStall(6000).verdict, Verdict::Leave);  // the patience
    }
}

TEST(StallJudge, VerdictsWhenNothingSaysTheParentIsAlive) {
    struct Case {
        const char* name;
        bool streamed, silent, checkSent;
        // A reply echoing this value (0: none).
        uint32_t reply;
        int64_t at;
        Verdict verdict;
    };
    const Case cases[] = {
        // Never brought the stream on on this link: the old rule.
        {"never streamed", false, true, true, 0, 3000, Verdict::Leave},
        // The stream keeps up.
        {"stream keeps up", true, false, false, 0, 999, Verdict::Flowing},
        // No check could go out (no socket): nothing to wait for.
        {"no check sent", true, true, false, 0, 3000, Verdict::Leave},
        // A reply to another probe, however late, answers nothing.
        {"reply to an older probe", true, true, true, kCheck - 700, 3000, Verdict::Leave},
        {"reply to the check", true, true, true, kCheck, 3000, Verdict::Wait},
        // The receive check never ticked (the process stood still): the
        // silence begins now and the parent gets its check.
        {"unseen silence", true, false, false, 0, 10000, Verdict::BeginSilence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallJudge j(bounds());
        j.reset(0);
        if (c.streamed) j.progress(0, 40);
        if (c.silent) j.beginSilence();
        if (c.checkSent) j.checkSent(1000, kCheck);
        if (c.reply != 0) {
            EXPECT_EQ(j.answered(c.reply), c.reply == kCheck);
        }
        EXPECT_EQ(j.onStall(c.at).verdict, c.verdict);
    }
}

// Progress is stream time at the clock's pace: a trickle of frames does not
// end a silence; a backlog that makes up for it does, and so does a stream
// that keeps half the clock's pace for a second, however far behind.
TEST(StallJudge, OnlyAStreamThatKeepsUpEndsTheSilence) {
    struct Case {
        const char* name;
        int64_t every;    // ms between frames
        int64_t advance;  // stream ms each frame adds
        int64_t first;    // stream ms of the first frame after the silence
        bool ends;        // within 20 s of frames
    };
    const Case cases[] = {
        {"a frame every 12 s", 12000, 33, 33, false}, {"a frame every second", 1000, 33, 33, false},
        {"the backlog at once", 33, 33, 4000, true},  {"live pace, no backlog", 33, 33, 33, true},
        {"half the pace", 66, 33, 33, true},          {"a third of the pace", 100, 33, 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallJudge j(bounds());
        j.reset(0);
        j.progress(0, 1000);
        // Four seconds without progress: silent.
        EXPECT_EQ(j.lag(4000), 4000);
        ASSERT_TRUE(j.beginSilence());
        std::optional<int64_t> ended;
        int64_t t = 4000;
        for (bool first = true; t <= 24000 && !ended; t += c.every, first = false)
            ended = j.progress(t, first ? c.first : c.advance);
        EXPECT_EQ(ended.has_value(), c.ends);
        if (ended) {
            EXPECT_FALSE(j.silent());
            // The silence is logged with its length since the last progress.
            EXPECT_EQ(*ended, t - c.every);
        } else {
            EXPECT_GE(j.lag(t), 4000);
        }
    }
}

// A parent new on the link is judged from its connect (t=0), not by an
// older verdict: within a second it is given time; answering, the stall
// bound; leaving its check unanswered, the answer bound.
TEST(StallJudge, ANewParentIsJudgedFromItsConnect) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        StallJudge j(bounds());
        j.reset(0);
        EXPECT_EQ(j.onStall(999).verdict, Verdict::Flowing);
        ASSERT_TRUE(j.beginSilence());
        j.checkSent(1000, kCheck);
        if (answers) {
            EXPECT_TRUE(j.answered(kCheck));
        }
        EXPECT_EQ(j.onStall(1999).verdict, Verdict::Wait);
        EXPECT_EQ(j.onStall(2000).verdict, answers ? Verdict::Wait : Verdict::Leave);
        EXPECT_EQ(j.onStall(2999).verdict, answers ? Verdict::Wait : Verdict::Leave);
        EXPECT_EQ(j.onStall(3000).verdict, Verdict::Leave);
    }
}

TEST(StallJudge, AnUnseenSilenceWaitsForTheCheckItBegins) {
    StallJudge j(bounds());
    j.reset(0);
    j.progress(0, 40);
    EXPECT_EQ(j.onStall(10000).verdict, Verdict::BeginSilence);
    j.checkSent(10000, 10000);
    EXPECT_EQ(j.onStall(10500).verdict, Verdict::Wait);
    EXPECT_TRUE(j.answered(10000));
    // Silent since 0: the patience is already over once it answered.
    EXPECT_EQ(j.onStall(10500).verdict, Verdict::Leave);
}

}  // namespace
