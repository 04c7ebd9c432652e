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
#include "core/WireBytes.h"
#include "fakes/FakeChildPeer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/StreamPacketBuilder.h"
#include "fakes/WsTestClient.h"
#include "p2p/P2PManager.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/StreamRecords.h"
#include "session/BroadManager.h"
#include "session/LogCapture.h"
#include "session/RecordingActors.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using boost::asio::ip::tcp;
using testsupport::FakeChildPeer;
using testsupport::FakeParentPeer;
using testsupport::LiveFrameSpec;
using testsupport::waitFor;

namespace {

constexpr int32_t kBroadNo = 271;
constexpr int32_t kQuality = 2;  // ORI
using testsupport::frameNoOfPlayerMessage;

LiveFrameSpec frameSpec(int64_t n) { return testsupport::liveFrame(n); }
std::vector<FakeParentPeer::Outgoing> frames(int64_t from, int64_t to) { return testsupport::liveFrames(from, to); }
// The frame as the parent sent it, its type raised by 300 for the header's codec 40.
std::vector<uint8_t> playerMessage(int64_t n) { return testsupport::livePlayerMessage(n); }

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

// The binary messages a player has read, in order; texts are skipped.
class PlayerReader {
public:
    explicit PlayerReader(testsupport::WsTestClient& client) : client_(client) {}
    // Reads until `n` binary messages have arrived in all; false when a read
    // fails or the bound passes first.
    bool readUntil(size_t n, std::chrono::milliseconds bound = 10s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (binary.size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            auto r = client_.read(5s);
            if (r.ec) return false;
            if (r.text)
                texts.push_back(r.data);
            else
                binary.emplace_back(r.data.begin(), r.data.end());
        }
        return true;
    }
    std::vector<std::vector<uint8_t>> binary;
    std::vector<std::string> texts;

private:
    testsupport::WsTestClient& client_;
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
        BroadManager::Parts parts = BroadManager::Parts::defaults();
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
        session = std::make_shared<RecordingManager>(io.ioc);
        broad = std::make_shared<BroadManager>(io.ioc, session, std::move(parts));
        auto& info = *broad->broadInfo();
        info.broadNo = kBroadNo;
        info.broadNoUuid = 42;
        info.mySess = 1234;
        info.ssBuf = 3;  // the center link keeps it from the player's init data
        broad->post(Message(MsgTarget::BroadManager, MsgAction::Start));
        ASSERT_TRUE(waitFor([&] { return info.childTcpPort.load() != 0; }, 5s));
        ASSERT_TRUE(center);

        // The player, handed to the session as the web listener does.
        acceptor = std::make_unique<tcp::acceptor>(io.ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        acceptor->async_accept(boost::asio::make_strand(io.ioc), [this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, 42, 0,
                                std::make_shared<tcp::socket>(std::move(s))));
            broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, 42, -1));
        });
        player = std::make_unique<testsupport::WsTestClient>(false);
        ASSERT_FALSE(player->connect(acceptor->local_endpoint().port(), "agent"));
        reader = std::make_unique<PlayerReader>(*player);
    }

    void TearDown() override {
        player.reset();
        std::promise<void> stopped;
        boost::asio::post(broad->strand(), [&] {
            broad->stop();
            stopped.set_value();
        });
        stopped.get_future().wait_for(5s);
        broad.reset();
        center.reset();
    }

    void connectParent(uint16_t port) {
        auto doc = std::make_shared<json>(
            json{{"parentIp", "127.0.0.1"}, {"parentPort", port}, {"parentSess", 7}, {"parentType", 0}});
        broad->post(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, kBroadNo, kQuality, doc));
    }

    bool qualityWatched() {
        std::promise<bool> has;
        boost::asio::post(broad->strand(), [&] { has.set_value(broad->p2pManagers().count(kQuality) == 1); });
        auto f = has.get_future();
        return f.wait_for(5s) == std::future_status::ready && f.get();
    }

    uint16_t peerPort() const { return static_cast<uint16_t>(broad->broadInfo()->childTcpPort.load()); }

    LogCapture logs;
    IoRunner io{4};
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt collectorAt{collector.baseUrl()};
    std::shared_ptr<RecordingManager> session;
    std::shared_ptr<BroadManager> broad;
    std::shared_ptr<RecordingCenter> center;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<testsupport::WsTestClient> player;
    std::unique_ptr<PlayerReader> reader;
};

}  // namespace

TEST_F(WatchedQuality, PlayerAndChildrenGetTheSameFramesAcrossAParentChange) {
    // The player asks for ORI: the session makes and starts the quality.
    ASSERT_FALSE(player->send(json{{"SVC", 4},
                                   {"DATA",
                                    {{"APPDATA", ""}, {"CIP", "127.0.0.1"}, {"CPORT", 1}, {"PARENTBNO", 0},
                                     {"SSBUF", 3}, {"QUALITY", kQuality}, {"TICKET", "t"}, {"TICKETLEN", 1}}}}
                                  .dump(),
                              true));
    ASSERT_TRUE(waitFor([&] { return qualityWatched(); }, 5s));

    // The center names the parent; it serves frames 1-10 and pushes.
    FakeParentPeer::Script script;
    script.cacheAnswer = frames(1, 10);
    script.cacheAnswer.push_back({51010, {}});
    FakeParentPeer parent(script);
    connectParent(parent.port());
    ASSERT_TRUE(reader->readUntil(10));

    // Two children join on the peer port and ask for the stream from frame 1.
    const uint32_t streamType = qualityToStreamType(kQuality);
    FakeChildPeer a, b;
    for (FakeChildPeer* child : {&a, &b}) {
        ASSERT_TRUE(child->connect(peerPort()));
        ASSERT_TRUE(child->sendBroadcastRequest(kBroadNo, 99, streamType));
        ASSERT_TRUE(child->waitForCount(7111, 1, 5s));
        ASSERT_TRUE(child->sendCacheHeaderRequest(streamType));
        ASSERT_TRUE(child->waitForCount(51015, 1, 5s));
        ASSERT_TRUE(child->sendCacheDataRequest(streamType, 1, 0));
    }
    for (FakeChildPeer* child : {&a, &b}) ASSERT_TRUE(child->waitForCount(51016, 10, 10s));

    // Live frames reach all three.
    for (int64_t n = 11; n <= 20; ++n) parent.sendFrame(0, frameSpec(n));
    ASSERT_TRUE(reader->readUntil(20));
    for (FakeChildPeer* child : {&a, &b}) ASSERT_TRUE(child->waitForCount(51016, 20, 10s));

    // The parent goes: one new-parent request to the center.
    parent.setScript([] {
        FakeParentPeer::Script again;
        // The new connection overlaps what the agent holds by two frames.
        again.cacheAnswer = frames(19, 30);
        // A parent as far along as the stream.
        again.lastFrameNo = 30;
        again.lastPts = frameSpec(30).pts;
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
        EXPECT_EQ(reader->binary[n - 1], playerMessage(n));
    }
    for (FakeChildPeer* child : {&a, &b}) {
        const auto got = childFrames(*child);
        ASSERT_EQ(got.size(), 30u);
        for (int64_t n = 1; n <= 30; ++n) {
            SCOPED_TRACE(n);
            EXPECT_EQ(frameNoOfChildBody(got[n - 1]), n);
            EXPECT_EQ(got[n - 1], testsupport::makeLiveCache2(frameSpec(n)));
        }
        EXPECT_EQ(child->badHeaders(), 0u);
        EXPECT_FALSE(child->peerClosed());
    }
    EXPECT_EQ(parent.badHeaders(), 0u);
}
