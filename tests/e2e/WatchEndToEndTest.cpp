// A player watching through the real agent binary, with every outside
// server faked on 127.0.0.1 in its own wire format: the gateway and center
// logins, the center's parent assignment, the frames from the parent to
// the player, a parent lost and replaced, a child peer served from the
// agent's peer port, and a stop in the middle of it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"
#include "fakes/PlayerWatch.h"
#include "e2e/WatchingAgent.h"
#include "p2p/StreamRecords.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentProcess;
using testsupport::FakeChildPeer;
using testsupport::FakeParentPeer;
using testsupport::LiveFeed;
using testsupport::PlayerWatch;
using testsupport::WatchingAgent;

namespace {

constexpr int kQuality = 2;  // ORI

// A parent that accepts the broadcast request, sends the stream header
// and, on the cache-data request, `cached` and then the push notice (the
// live frames follow from a LiveFeed).
FakeParentPeer::Script parentScript(std::vector<FakeParentPeer::Outgoing> cached = {}, int64_t lastFrameNo = 0) {
    FakeParentPeer::Script script;
    script.cacheAnswer = std::move(cached);
    script.cacheAnswer.push_back({51010, {}});
    script.lastFrameNo = lastFrameNo;
    script.lastPts = testsupport::liveFrame(lastFrameNo).pts;
    return script;
}

// Each media message is frame from, from + 1, ... as the parent sent it.
void expectFrames(const std::vector<std::vector<uint8_t>>& media, int64_t from) {
    for (size_t i = 0; i < media.size(); ++i) {
        SCOPED_TRACE(i);
        const int64_t n = from + static_cast<int64_t>(i);
        ASSERT_EQ(testsupport::frameNoOfPlayerMessage(media[i]), n);
        ASSERT_EQ(media[i], testsupport::livePlayerMessage(n));
    }
}

class WatchEndToEnd : public ::testing::Test {
protected:
    // A player watches through a new agent; the center assigns `parent`,
    // whose first connection is asked for the broadcast and its frames.
    void watch(FakeParentPeer& parent, bool tls = false) {
        ASSERT_NO_FATAL_FAILURE(testsupport::startWatching(outside, watcher, kQuality, tls));
        agent = watcher.agent.get();
        player = watcher.player.get();
        outside.center.assignParent(parent.port());
        ASSERT_TRUE(parent.waitForPacket(52016, 1, 15s)) << agent->out();
        const auto request = FakeParentPeer::readBroadcastRequest(parent.received(52014).front().body);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->brNo, static_cast<uint32_t>(outside.broadNo));
        EXPECT_EQ(request->streamKey, qualityToStreamType(kQuality));
    }

    // SIGTERM while frames flow: the agent ends with 0 and no sanitizer report.
    void expectCleanStop() { watcher.expectCleanStop(); }

    testsupport::OutsideServers outside;
    WatchingAgent watcher;
    AgentProcess* agent = nullptr;
    PlayerWatch* player = nullptr;
};

class WatchOverEachListener : public WatchEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(WatchOverEachListener, PlayerGetsTheParentsFramesInOrderByteForByte) {
    FakeParentPeer parent(parentScript());
    ASSERT_NO_FATAL_FAILURE(watch(parent, GetParam()));
    LiveFeed feed(parent, 0, 1);
    ASSERT_TRUE(player->readMedia(60)) << agent->out();
    expectFrames(player->media, 1);
    EXPECT_EQ(outside.center.parentRequests().size(), 1u);
    EXPECT_EQ(parent.badHeaders(), 0u);
    EXPECT_EQ(outside.center.server.framingFaults(), 0u);

    // Stopped while the parent is still sending.
    ASSERT_LT(feed.lastSent(), 1000);
    expectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(WsAndWss, WatchOverEachListener, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// How the first parent is lost.
enum class Loss { Close, Reset, Silence };

class ParentLoss : public WatchEndToEnd, public ::testing::WithParamInterface<Loss> {};

TEST_P(ParentLoss, CenterAssignsASecondParentAndThePlayerResumesWithoutGapOrDuplicate) {
    FakeParentPeer first(parentScript());
    // The second parent starts five frames back: the agent must drop the
    // overlap, asks from frame 41 and gets the rest live.
    FakeParentPeer second(parentScript(testsupport::liveFrames(35, 60), 60));
    std::unique_ptr<LiveFeed> feed;
    ASSERT_NO_FATAL_FAILURE(watch(first));
    LiveFeed::Options upTo40;
    upTo40.last = 40;
    feed = std::make_unique<LiveFeed>(first, 0, 1, upTo40);
    ASSERT_TRUE(player->readMedia(40)) << agent->out();
    feed.reset();

    switch (GetParam()) {
        case Loss::Close: first.close(0); break;
        case Loss::Reset: first.close(0, true); break;
        case Loss::Silence: first.setSilent(true); break;  // the connection stays
    }
    ASSERT_TRUE(outside.center.waitForParentRequests(2, 20s)) << agent->out();

    outside.center.assignParent(second.port());
    ASSERT_TRUE(second.waitForPacket(52016, 1, 15s)) << agent->out();
    const auto resume = FakeParentPeer::readCacheDataRequest(second.received(52016).front().body);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->frameNo, 41);
    feed = std::make_unique<LiveFeed>(second, 0, 61);
    ASSERT_TRUE(player->readMedia(90)) << agent->out();
    expectFrames(player->media, 1);
    if (HasFailure()) ADD_FAILURE() << agent->out();
    // One request for the loss; more would have replaced a good parent.
    const auto requests = outside.center.parentRequests();
    std::string asked;
    for (const auto& r : requests) asked += r.entry.dump() + " ";
    EXPECT_EQ(requests.size(), 2u) << asked << agent->out();
    expectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Losses, ParentLoss, ::testing::Values(Loss::Close, Loss::Reset, Loss::Silence),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Loss::Close: return "Close";
                                 case Loss::Reset: return "Reset";
                                 default: return "Silence";
                             }
                         });

TEST_F(WatchEndToEnd, ChildPeerOnThePeerPortGetsTheSameFramesAsThePlayer) {
    FakeParentPeer parent(parentScript());
    ASSERT_NO_FATAL_FAILURE(watch(parent));
    LiveFeed feed(parent, 0, 1);
    ASSERT_TRUE(player->readMedia(20)) << agent->out();

    const auto peerPort = outside.center.peerPort(0);
    ASSERT_TRUE(peerPort);
    const uint32_t streamType = qualityToStreamType(kQuality);
    FakeChildPeer child;
    ASSERT_TRUE(child.connect(*peerPort));
    ASSERT_TRUE(child.sendBroadcastRequest(static_cast<uint32_t>(outside.broadNo), 99, streamType));
    ASSERT_TRUE(child.waitForCount(7111, 1, 10s)) << agent->out();
    ASSERT_TRUE(child.sendCacheHeaderRequest(streamType));
    ASSERT_TRUE(child.waitForCount(51015, 1, 10s)) << agent->out();
    ASSERT_TRUE(child.sendCacheDataRequest(streamType, 1, 0));

    // Both keep up with the live stream for a while.
    ASSERT_TRUE(child.waitForCount(51016, 60, 20s)) << agent->out();
    ASSERT_TRUE(player->readMedia(60)) << agent->out();
    std::vector<std::vector<uint8_t>> childFrames;
    for (const auto& p : child.packets())
        if (p.service == 51016) childFrames.push_back(p.body);
    for (size_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(i);
        const int64_t n = static_cast<int64_t>(i) + 1;
        ASSERT_EQ(child.frameNumbers().at(i), n);
        ASSERT_EQ(childFrames[i], testsupport::makeLiveCache2(testsupport::liveFrame(n)));
    }
    expectFrames(player->media, 1);
    EXPECT_EQ(child.badHeaders(), 0u);
    EXPECT_FALSE(child.peerClosed());
    expectCleanStop();
}

}  // namespace
