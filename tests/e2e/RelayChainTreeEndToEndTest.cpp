// Seven agent binaries relaying one broadcast as a tree, each with its own
// player: the fake parent feeds agent 1, agent 2 takes it from 1, agents 3
// and 4 from 2, 5 and 6 from 3, 7 from 4. Agent 2, interior, is stopped
// (SIGSTOP) or killed: only its own children may move, and every player
// gets every frame, unaltered, none lost or repeated.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "e2e/RelayTree.h"

using namespace std::chrono_literals;
using testsupport::RelayTree;

namespace {

constexpr int kVictim = 2;
constexpr int kStallMs = 3000;
const std::vector<int> kParentOf = {0, 0, 1, 2, 2, 3, 3, 4};
const std::vector<int> kAll = {1, 2, 3, 4, 5, 6, 7};

RelayTree::Options treeOptions() {
    RelayTree::Options o;
    o.stallTimeoutMs = kStallMs;
    return o;
}

// The agents that asked for a parent after the tree was built, with how
// often.
std::map<int, int> askers(const RelayTree& tree) {
    std::map<int, int> out;
    for (const auto& r : tree.requests()) ++out[r.agent];
    return out;
}

void expectEveryFrameOnce(RelayTree& tree, const std::vector<int>& ks, int64_t upTo) {
    for (int k : ks) {
        SCOPED_TRACE(k);
        const RelayTree::Delivery d = tree.delivery(k);
        EXPECT_EQ(d.lost, 0u);
        EXPECT_EQ(d.repeated, 0u);
        EXPECT_EQ(d.altered, 0u);
        EXPECT_GE(d.last, upTo);
    }
}

// No agent cut a child for falling behind.
void expectNoChildCut(RelayTree& tree) {
    for (int k : kAll) {
        if (!tree.agent(k).agent) continue;
        const std::string log = tree.agent(k).agent->out();
        EXPECT_EQ(testsupport::countOf(log, "한계 초과"), 0u) << "agent " << k;
    }
}

TEST(RelayTreeEndToEnd, AStoppedInteriorAgentMovesOnlyItsOwnChildren) {
    RelayTree tree(kParentOf, treeOptions());
    ASSERT_EQ(tree.build(), "");
    ASSERT_TRUE(tree.waitForFrame(kAll, tree.feed().lastSent() + 1, 15s));

    const auto stoppedAt = std::chrono::steady_clock::now();
    tree.signal(kVictim, SIGSTOP);
    // Its children leave it at the stall bound; their subtrees follow them
    // without asking.
    const auto below = tree.descendants(kVictim);
    ASSERT_TRUE(testsupport::waitFor([&] { return askers(tree).size() >= 2; }, 15s));
    ASSERT_TRUE(tree.waitForFrame(below, tree.feed().lastSent() + 30, 15s));
    // The stop lasts ten seconds in all: a pause by design.
    std::this_thread::sleep_until(stoppedAt + 10s);
    tree.resume(kVictim);
    const int64_t upTo = tree.feed().lastSent() + 60;
    ASSERT_TRUE(tree.waitForFrame(kAll, upTo, 30s));
    // Before the agents stop (their stops are silences too).
    std::map<int, std::string> logs;
    for (int k : kAll) logs[k] = tree.agent(k).agent->out();
    tree.stop();

    // Exactly its two children asked, once each, and went to agent 1.
    EXPECT_EQ(askers(tree), (std::map<int, int>{{3, 1}, {4, 1}}));
    for (const auto& r : tree.requests()) EXPECT_EQ(r.assigned, 1) << r.agent;
    expectEveryFrameOnce(tree, kAll, upTo);
    expectNoChildCut(tree);
    // Every agent below it had frames again within the stall bound and a
    // second.
    for (int k : below) EXPECT_LE(tree.longestGapMs(k, stoppedAt), kStallMs + 1000) << k;
    // The grandchildren saw the silence and its end (a catch-up that comes
    // in two pieces on a busy machine may end and begin it once more).
    for (int k : {5, 6, 7}) {
        const size_t silences = testsupport::countOf(logs[k], "부모로 부터 1초간 패킷 미수신");
        EXPECT_GE(silences, 1u) << k;
        EXPECT_LE(silences, 2u) << k;
        EXPECT_EQ(testsupport::countOf(logs[k], "간 패킷 미수신 후 수신 재개"), silences) << k;
    }
    for (int k : kAll) {
        const auto exit = tree.exitOf(k);
        ASSERT_TRUE(exit) << k;
        EXPECT_FALSE(exit->timedOut) << k;
        EXPECT_EQ(exit->exitCode, 0) << k;
        EXPECT_FALSE(testsupport::hasSanitizerReport(tree.agent(k).agent->err())) << k;
    }
}

TEST(RelayTreeEndToEnd, AKilledInteriorAgentsChildrenMoveAndItsSubtreeLosesNothing) {
    RelayTree tree(kParentOf, treeOptions());
    ASSERT_EQ(tree.build(), "");
    ASSERT_TRUE(tree.waitForFrame(kAll, tree.feed().lastSent() + 1, 15s));

    const auto killedAt = std::chrono::steady_clock::now();
    tree.signal(kVictim, SIGKILL);
    std::vector<int> alive;
    for (int k : kAll)
        if (k != kVictim) alive.push_back(k);
    const int64_t upTo = tree.feed().lastSent() + 60;
    ASSERT_TRUE(tree.waitForFrame(alive, upTo, 30s));
    tree.stop();

    EXPECT_EQ(askers(tree), (std::map<int, int>{{3, 1}, {4, 1}}));
    expectEveryFrameOnce(tree, alive, upTo);
    expectNoChildCut(tree);
    // The loss is seen at once; the goal of under 100 ms is measured by the
    // tree benchmark, this bound only says nobody waited for a stall.
    for (int k : tree.descendants(kVictim)) EXPECT_LE(tree.longestGapMs(k, killedAt), 1000) << k;
    for (int k : alive) {
        const auto exit = tree.exitOf(k);
        ASSERT_TRUE(exit) << k;
        EXPECT_FALSE(exit->timedOut) << k;
        EXPECT_EQ(exit->exitCode, 0) << k;
        EXPECT_FALSE(testsupport::hasSanitizerReport(tree.agent(k).agent->err())) << k;
    }
}

}  // namespace
