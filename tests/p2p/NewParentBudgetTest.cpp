#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "p2p/NewParentBudget.h"

namespace {

struct BudgetRun {
    std::vector<int64_t> sent;  // when each request went out
    std::vector<int64_t> held;  // how long each waited past its trigger
};

// Parents that each last `lifeMs` (a failed one brings nothing; a good one
// streams all its life) and then ask for the next; the center answers at
// once. Every request goes out at the earliest its budget allows.
BudgetRun simulate(NewParentBudget::Delays delays, bool productive, int64_t lifeMs, int64_t untilMs) {
    NewParentBudget budget(delays);
    BudgetRun run;
    int64_t now = 0;
    while (now < untilMs) {
        const auto answer = budget.ask(now);
        EXPECT_NE(answer.turn, NewParentBudget::Turn::Busy);
        const int64_t at = answer.turn == NewParentBudget::Turn::Now ? now : now + answer.wait.count();
        run.held.push_back(at - now);
        budget.sent(at);
        run.sent.push_back(at);
        budget.answered();
        for (int64_t ms = 0; productive && ms < lifeMs; ms += 500) budget.usable(500);
        now = at + lifeMs;
    }
    return run;
}

std::size_t mostInAnyMinute(const std::vector<int64_t>& sent) {
    std::size_t most = 0;
    std::deque<int64_t> window;
    for (int64_t t : sent) {
        window.push_back(t);
        while (t - window.front() >= 60000) window.pop_front();
        most = std::max(most, window.size());
    }
    return most;
}

}  // namespace

// A source that left the agent where no parent can serve it fails every
// parent the center names: however the waits fall, the center hears at most
// ten requests a minute from the link, where the doubling alone, its waits
// at their shortest (each shortened by the whole jitter), lets eleven
// through in the first minute.
TEST(NewParentBudget, ParentsThatAllFailCostTheCenterAtMostTenRequestsAMinute) {
    for (int seed = 0; seed < 40; ++seed) {
        const BudgetRun capped = simulate({}, false, 1, 10 * 60000);
        EXPECT_LE(mostInAnyMinute(capped.sent), 10u) << "run " << seed;
    }
    // The waits at their shortest, 400 ms doubling to 8 s, from the first
    // request on.
    NewParentBudget::Delays shortest;
    shortest.first = std::chrono::milliseconds(200);
    shortest.max = std::chrono::milliseconds(8000);
    shortest.jitter = 0;
    EXPECT_LE(mostInAnyMinute(simulate(shortest, false, 1, 10 * 60000).sent), 10u);
    shortest.perWindow = 0;
    EXPECT_EQ(mostInAnyMinute(simulate(shortest, false, 1, 60000).sent), 11u);
}

// Good parents lost one after another are asked for at once, up to the
// bound's neighbours: a parent lost every 6 s is never held; one lost every
// 5.9 s has its eleventh request held until the first leaves the minute,
// and never more than that.
TEST(NewParentBudget, GoodParentsLostAtAnHonestPaceAreNeverHeld) {
    struct Case {
        int64_t lifeMs;
        bool held;
    };
    for (const Case c :
         {Case{60000, false}, Case{10000, false}, Case{6000, false}, Case{5900, true}, Case{100, true}}) {
        const BudgetRun run = simulate({}, true, c.lifeMs, 5 * 60000);
        int64_t longest = 0;
        for (int64_t h : run.held) longest = std::max(longest, h);
        EXPECT_EQ(longest > 0, c.held) << "life " << c.lifeMs << " ms";
        EXPECT_LE(longest, 60000) << "life " << c.lifeMs << " ms";
        EXPECT_LE(mostInAnyMinute(run.sent), 10u) << "life " << c.lifeMs << " ms";
    }
}
