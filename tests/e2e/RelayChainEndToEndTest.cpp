// Three agent binaries relaying one broadcast to each other, with no fake
// between them: the center assigns agent 1 the fake parent, agent 2 agent
// 1's peer port and agent 3 agent 2's; a player on agent 3 gets the
// parent's frames byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "TestSupport.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"

using namespace std::chrono_literals;
using testsupport::FakeParentPeer;
using testsupport::LiveFeed;
using testsupport::WatchingAgent;

namespace {

TEST(RelayChainEndToEnd, PlayerAtTheEndOfThreeAgentsGetsTheParentsFrames) {
    testsupport::OutsideServers outside;
    FakeParentPeer parent(FakeParentPeer::pushingLive());

    WatchingAgent agents[3];
    ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, agents[0]));
    outside.center.assignParent(parent.port());
    ASSERT_TRUE(parent.waitForPacket(52016, 1, 15s)) << agents[0].agent->out();
    LiveFeed feed(parent, 0, 1);
    ASSERT_TRUE(agents[0].player->readMedia(30)) << agents[0].agent->out();

    // Each next agent is told to take the stream from the one before it.
    for (int k = 1; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, agents[k]));
        const auto upstream = outside.center.peerPort(agents[k - 1].centerConnection);
        ASSERT_TRUE(upstream);
        outside.center.assignParent(*upstream);
        ASSERT_TRUE(agents[k].player->readMedia(10, 20s)) << agents[k].agent->out() << agents[k - 1].agent->out();
    }

    // Frames the parent sends from now on reach the end of the chain.
    const int64_t mark = feed.lastSent() + 1;
    auto& end = *agents[2].player;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return end.readMedia(end.media.size() + 1, 5s) &&
                   testsupport::frameNoOfPlayerMessage(end.media.back()) >= mark + 30;
        },
        30s))
        << agents[2].agent->out();

    // A run of consecutive frames, each as the parent sent it.
    const int64_t first = testsupport::frameNoOfPlayerMessage(end.media.front());
    ASSERT_GE(first, 1);
    for (size_t i = 0; i < end.media.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t n = first + static_cast<int64_t>(i);
        ASSERT_EQ(testsupport::frameNoOfPlayerMessage(end.media[i]), n);
        ASSERT_EQ(end.media[i], testsupport::livePlayerMessage(n));
    }
    // Each agent asked the center once: nobody lost a parent on the way.
    EXPECT_EQ(outside.center.parentRequests().size(), 3u);

    // Stopped while the frames still flow.
    for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(a.expectCleanStop());
}

}  // namespace
