// A player watching through the real agent binary, with every outside
// server faked on 127.0.0.1 in its own wire format: the gateway and center
// logins, the center's parent assignment, the frames from the parent to
// the player, a parent lost and replaced, a child peer served from the
// agent's peer port, and a stop in the middle of it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/ByteText.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/FakePeerHitServer.h"
#include "fakes/LanInterface.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"
#include "fakes/PlayerWatch.h"
#include "e2e/WatchingAgent.h"
#include "p2p/StreamRecords.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentProcess;
using testsupport::FakeChildPeer;
using testsupport::FakeGatewayServer;
using testsupport::FakeParentPeer;
using testsupport::FakePeerHitServer;
using testsupport::LanInterface;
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

// The gateway's certificate ticket naming the test server at 127.0.0.1:port
// (the peer-hit test and the speed check ask it): no ticket text, 20 append
// bytes, the address in memory order and the port most significant byte first.
std::string certTicketNaming(int32_t broadNo, uint16_t port) {
    using namespace bytetext;
    return le32(static_cast<uint32_t>(broadNo)) + i32(1) + i32(0) + i32(28) + std::string(20, '\0') +
           std::string("\x7F\0\0\x01", 4) +
           std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF), '\0', '\0'};
}

// The gateway's notice that the broadcast has opened, on the center at
// 127.0.0.1:centerPort, to be joined at once.
std::string openingNotice(int32_t broadNo, uint16_t centerPort) {
    using namespace bytetext;
    return le32(static_cast<uint32_t>(broadNo)) + field("bj01", 26) + std::string(8, '\0') +
           std::string("\x7F\0\0\x01", 4) +
           std::string{static_cast<char>(centerPort >> 8), static_cast<char>(centerPort & 0xFF)} +
           std::string(2, '\0') + i32(0) + std::string(4, '\0');
}

// The collector's UPnP and peer-hit record, once it came.
std::optional<std::string> peerHitRecord(const fakes::FakeHttpServer& collector) {
    for (const auto& r : collector.requests()) {
        const auto q = fakes::FakeHttpServer::parseQuery(r.target);
        if (!q.count("a")) continue;
        const std::string record = fakes::FakeHttpServer::percentDecode(q.at("a"));
        if (record.find("peerhit_success") != std::string::npos) return record;
    }
    return std::nullopt;
}

// A session whose join is ordered by the gateway's opening notice, before
// the player's init: the join announces a bound peer port, the peer-hit test
// has it hit and succeeds, and a child peer is served on it once the player
// watches. The agent sits on a LAN address the center sees as its own, so
// no router is looked for.
TEST(WatchAfterOpeningNotice, TheNoticesJoinAnnouncesTheBoundPeerPortAndChildrenAreServedOnIt) {
    LanInterface lan;
    if (!lan.ready()) GTEST_SKIP() << lan.problem();
    FakePeerHitServer testServer;
    testServer.setConnectBack(true);
    testsupport::OutsideServers outside;  // after the LAN: its center reports the LAN address
    outside.gateway.replyTo(GW_SVC_CERT_TICKETX, FakeGatewayServer::encode(GW_SVC_CERT_TICKETX,
                                                                           certTicketNaming(outside.broadNo,
                                                                                            testServer.port())));
    AgentProcess agent(outside.agentOptions());
    ASSERT_TRUE(agent.start()) << agent.out();
    PlayerWatch player;
    ASSERT_TRUE(player.connect(agent.wsPort()));
    PlayerWatch::Broadcast broadcast;
    broadcast.broadNo = outside.broadNo;
    broadcast.quality = kQuality;
    broadcast.gatewayPort = outside.gateway.port();
    broadcast.centerPort = outside.center.port();
    ASSERT_TRUE(player.loginGateway(broadcast));
    ASSERT_TRUE(outside.gateway.waitForService(GW_SVC_CERT_TICKETX, 1, 15s)) << agent.out();
    // The speed check and the peer-hit test have connected to the server.
    ASSERT_TRUE(testServer.tcp().waitForConnections(2, 15s)) << agent.out();

    const size_t gateway = outside.gateway.receivedService(GW_SVC_LOGIN).back().connection;
    outside.gateway.send(gateway, GW_SVC_OPENING_BROAD_NOTI, openingNotice(outside.broadNo, outside.center.port()));
    const auto peerPort = outside.center.waitForPeerPort(0, 15s);
    ASSERT_TRUE(peerPort) << agent.out();
    EXPECT_GE(*peerPort, 10000);
    EXPECT_LE(*peerPort, 10100);
    ASSERT_TRUE(testServer.waitForHitRequests(1, 15s)) << agent.out();
    const auto hit = testServer.hitRequests().front();
    EXPECT_EQ(hit.ip, LanInterface::kAddress);
    EXPECT_EQ(hit.port, *peerPort);
    std::optional<std::string> record;
    ASSERT_TRUE(testsupport::waitFor([&] { return (record = peerHitRecord(outside.collector)).has_value(); }, 15s))
        << agent.out();
    const std::string kEq = std::string("\x06=\x06");
    EXPECT_NE(record->find("peerhit_success" + kEq + "1"), std::string::npos) << *record;
    EXPECT_EQ(player.readService(4)["RESULT"], 0) << agent.out();

    // The player watches: a join of its own on the same port, now reporting
    // the reachable network type; a child is served there.
    ASSERT_TRUE(player.init(broadcast));
    ASSERT_TRUE(outside.center.server.waitForService(CCP_SVC_JOINCH, 2, 15s)) << agent.out();
    EXPECT_EQ(outside.center.peerPort(1), peerPort);
    const auto speeds = outside.center.server.receivedService(CCP_SVC_NETSPEED);
    ASSERT_EQ(speeds.size(), 2u);
    EXPECT_EQ(bytetext::readU32(speeds[1].body, 0), 1u) << "network type";
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(outside.center.waitForParentRequests(1, 15s)) << agent.out();
    FakeParentPeer parent(parentScript());
    outside.center.assignParent(parent.port());
    ASSERT_TRUE(parent.waitForPacket(52016, 1, 15s)) << agent.out();
    LiveFeed feed(parent, 0, 1);
    ASSERT_TRUE(player.readMedia(10)) << agent.out();

    const uint32_t streamType = qualityToStreamType(kQuality);
    FakeChildPeer child;
    ASSERT_TRUE(child.connect(*peerPort));
    ASSERT_TRUE(child.sendBroadcastRequest(static_cast<uint32_t>(outside.broadNo), 99, streamType));
    ASSERT_TRUE(child.waitForCount(7111, 1, 10s)) << agent.out();
    ASSERT_TRUE(child.sendCacheHeaderRequest(streamType));
    ASSERT_TRUE(child.waitForCount(51015, 1, 10s)) << agent.out();
    ASSERT_TRUE(child.sendCacheDataRequest(streamType, 1, 0));
    ASSERT_TRUE(child.waitForCount(51016, 20, 20s)) << agent.out();
    EXPECT_EQ(child.frameNumbers().at(0), 1);
    EXPECT_EQ(child.badHeaders(), 0u);

    const auto result = agent.stop(20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << agent.out();
    EXPECT_FALSE(testsupport::hasSanitizerReport(agent.err())) << agent.err();
}

}  // namespace
