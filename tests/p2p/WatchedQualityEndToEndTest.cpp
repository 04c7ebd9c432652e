// One watched quality end to end, in process: a player over a real
// WebSocket, a fake parent peer the center assigns, and two child peers on
// the agent's peer port, all through the real broadcast manager, P2P
// manager, parent link, peer listener and child relay.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "AgentParts.h"
#include "core/WireBytes.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "fakes/WsTestClient.h"
#include "p2p/P2PManager.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/StreamRecords.h"
#include "session/BroadManager.h"
#include "LogCapture.h"
#include "session/PlayerSessionRig.h"
#include "session/RecordingActors.h"

using testsupport::LogCapture;

using namespace std::chrono_literals;
using json = nlohmann::json;
using boost::asio::ip::tcp;
using testsupport::FakeChildPeer;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::frameNoOfPlayerMessage;
using testsupport::waitFor;

namespace {

constexpr int32_t kWatchedBroadNo = 271;
constexpr int32_t kWatchedQuality = 2;  // ORI

// Stands in for the session's center link: records what reaches it.
class RecordingCenter : public BaseHandler {
public:
    using BaseHandler::BaseHandler;
    void onMessage(const Message& m) override { log.add(m); }
    void start() override {}
    void stop() override {}
    size_t count(MsgAction a) const {
        size_t n = 0;
        for (auto& m : log.all()) n += m.action == a;
        return n;
    }
    MessageLog log;
};

// llFrameNo of a LIVE_CACHE2 frame body (offset 12).
int64_t frameNoOfChildBody(const std::vector<uint8_t>& body) {
    return body.size() >= 20 ? wire::readI64(body.data() + 12) : -1;
}

std::vector<std::vector<uint8_t>> childFrames(const FakeChildPeer& child) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : child.packets())
        if (p.service == 51016) out.push_back(p.body);
    return out;
}

class WatchedQuality : public ::testing::Test {
protected:
    void SetUp() override {
        BroadManager::Parts parts = AgentParts::broad();
        // No gateway, alive-check or UPnP link here; the center is recorded.
        parts.handlers.erase(MsgTarget::GatewaySocketHandler);
        parts.handlers.erase(MsgTarget::AliveChkSocketHandler);
        parts.handlers.erase(MsgTarget::UPnPSocketHandler);
        parts.handlers[MsgTarget::CenterSocketHandler] = [this](boost::asio::io_context& ioc,
                                                                std::weak_ptr<BaseManager> m) {
            auto c = std::make_shared<RecordingCenter>(ioc, std::move(m));
            center = c;
            return c;
        };
        ASSERT_TRUE(rig.start(std::move(parts), kWatchedBroadNo, [](BroadInfo& info) {
            info.mySess = 1234;
            info.ssBuf = 3;  // the center link keeps it from the player's init data
        }));
        ASSERT_TRUE(center);
        player = rig.player.get();
        reader = rig.reader.get();
    }

    void TearDown() override {
        rig.stop();
        center.reset();
    }

    void connectParent(uint16_t port) {
        auto doc = std::make_shared<json>(
            json{{"parentIp", "127.0.0.1"}, {"parentPort", port}, {"parentSess", 7}, {"parentType", 0}});
        rig.broad->post(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, kWatchedBroadNo, kWatchedQuality, doc));
    }

    bool qualityWatched() { return rig.qualityWatched(kWatchedQuality); }
    uint16_t peerPort() const { return rig.peerPort(); }

    LogCapture logs;
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt collectorAt{collector.baseUrl()};
    std::shared_ptr<RecordingCenter> center;
    testsupport::PlayerSessionRig rig;
    testsupport::WsTestClient* player = nullptr;
    testsupport::PlayerReader* reader = nullptr;
};

}  // namespace

TEST_F(WatchedQuality, PlayerAndChildrenGetTheSameFramesAcrossAParentChange) {
    // The player asks for ORI: the session makes and starts the quality.
    ASSERT_FALSE(player->send(json{{"SVC", 4},
                                   {"DATA",
                                    {{"APPDATA", ""}, {"CIP", "127.0.0.1"}, {"CPORT", 1}, {"PARENTBNO", 0},
                                     {"SSBUF", 3}, {"QUALITY", kWatchedQuality}, {"TICKET", "t"}, {"TICKETLEN", 1}}}}
                                  .dump(),
                              true));
    ASSERT_TRUE(waitFor([&] { return qualityWatched(); }, 5s));

    // The center names the parent; it serves frames 1-10 and pushes.
    FakeParentPeer::Script script;
    script.cacheAnswer = testsupport::liveFrames(1, 10);
    script.cacheAnswer.push_back({51010, {}});
    FakeParentPeer parent(script);
    connectParent(parent.port());
    ASSERT_TRUE(reader->readUntil(10));

    // Two children join on the peer port and ask for the stream from frame 1.
    const uint32_t streamType = qualityToStreamType(kWatchedQuality);
    FakeChildPeer a, b;
    for (FakeChildPeer* child : {&a, &b}) {
        ASSERT_TRUE(child->connect(peerPort()));
        ASSERT_TRUE(child->sendBroadcastRequest(kWatchedBroadNo, 99, streamType));
        ASSERT_TRUE(child->waitForCount(7111, 1, 5s));
        ASSERT_TRUE(child->sendCacheHeaderRequest(streamType));
        ASSERT_TRUE(child->waitForCount(51015, 1, 5s));
        ASSERT_TRUE(child->sendCacheDataRequest(streamType, 1, 0));
    }
    for (FakeChildPeer* child : {&a, &b}) ASSERT_TRUE(child->waitForCount(51016, 10, 10s));

    // Live frames reach all three.
    for (int64_t n = 11; n <= 20; ++n) parent.sendFrame(0, testsupport::liveFrame(n));
    ASSERT_TRUE(reader->readUntil(20));
    for (FakeChildPeer* child : {&a, &b}) ASSERT_TRUE(child->waitForCount(51016, 20, 10s));

    // The parent goes: one new-parent request to the center.
    parent.setScript([] {
        FakeParentPeer::Script again;
        // The new connection overlaps what the agent holds by two frames.
        again.cacheAnswer = testsupport::liveFrames(19, 30);
        // A parent as far along as the stream.
        again.lastFrameNo = 30;
        again.lastPts = testsupport::liveFrame(30).pts;
        return again;
    }());
    parent.close(0);
    ASSERT_TRUE(waitFor([&] { return center->count(MsgAction::NewParent) >= 1; }, 10s));

    // The center names it again: the stream resumes after frame 20.
    connectParent(parent.port());
    ASSERT_TRUE(parent.waitForPacket(52016, 2, 10s)) << logs.text();
    const auto resume = FakeParentPeer::readCacheDataRequest(parent.received(52016)[1].body);
    ASSERT_TRUE(resume);
    EXPECT_EQ(resume->frameNo, 21);
    ASSERT_TRUE(reader->readUntil(30));
    for (FakeChildPeer* child : {&a, &b}) ASSERT_TRUE(child->waitForCount(51016, 30, 10s));
    EXPECT_EQ(center->count(MsgAction::NewParent), 1u);

    // Frames 1-30, once each and in order, byte for byte: the children get
    // what the parent sent, the player its media message of it.
    ASSERT_EQ(reader->binary.size(), 30u);
    for (int64_t n = 1; n <= 30; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(frameNoOfPlayerMessage(reader->binary[n - 1]), n);
        EXPECT_EQ(reader->binary[n - 1], testsupport::livePlayerMessage(n));
    }
    for (FakeChildPeer* child : {&a, &b}) {
        const auto got = childFrames(*child);
        ASSERT_EQ(got.size(), 30u);
        for (int64_t n = 1; n <= 30; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(frameNoOfChildBody(got[n - 1]), n);
            EXPECT_EQ(got[n - 1], testsupport::makeLiveCache2(testsupport::liveFrame(n)));
        }
        EXPECT_EQ(child->badHeaders(), 0u);
        EXPECT_FALSE(child->peerClosed());
    }
    EXPECT_EQ(parent.badHeaders(), 0u);
}
