// The channel start end to end, in process: a player over a real WebSocket
// starts a session whose real center link joins a fake center; the center
// assigns a fake parent, and the player gets that parent's frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "AgentParts.h"
#include "p2p/ParentLinkRig.h"
#include "server/CCPPacket.h"
#include "LogCapture.h"
#include "session/PlayerSessionRig.h"

using testsupport::LogCapture;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::FakeParentPeer;
using testsupport::le32;
using testsupport::lengthPrefixed;

// The session, the center's replies and the player's start request must all name the same
// broadcast, so they share this number.
constexpr int32_t kStartedBroadNo = 1234;

class ChannelStartEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The join sequence, the channel information, and one parent list
        // (for the first request) naming the fake parent.
        center.replyTo(CCP_SVC_CONNECT, encodeCenterPacket(CCP_SVC_CONNECT, le32(60) + le32(0)));
        // The length of 4 is given because the address holds zero bytes, at which a plain literal
        // would end.
        center.replyTo(CCP_SVC_GETCONIP,
                       encodeCenterPacket(CCP_SVC_GETCONIP, std::string("\x01\x00\x00\x7F", 4) + le32(5)));
        center.replyTo(CCP_SVC_JOINCH, encodeCenterPacket(CCP_SVC_JOINCH, le32(kStartedBroadNo) + std::string(16, '\0')));
        // The title is the mark the test looks for in the player's start reply, to show that the
        // center's text got there.
        const std::string channel = testsupport::keyValueText({{"broadno", std::to_string(kStartedBroadNo)}, {"title", "e2e"}});
        center.replyTo(CCP_SVC_GETCHINFO, encodeCenterPacket(CCP_SVC_GETCHINFO, le32(0) + channel));
        center.onService(CCP_SVC_GETNODE_EX, [this](size_t, const testsupport::CenterPacket&) {
            // The counter is read before it is raised: the first request sees 0 and gets the list,
            // later ones get an empty string, which sends no answer.
            if (parentListsSent++ > 0) return std::string();
            const uint16_t port = parent.port();
            // The list carries the port with its bytes swapped, so a parent on 8080 (0x1F90) is
            // written as 36895 (0x901F).
            const json entry = {{"parent_ip", 16777343},  // 127.0.0.1
                                {"parent_port", static_cast<uint16_t>(port >> 8 | port << 8)},
                                {"parent_sess", 7},
                                {"quality", 1}};
            return encodeCenterPacket(CCP_SVC_GETNODE_EX, lengthPrefixed(json{{"list", {entry}}}.dump()));
        });

        // The unwanted handlers have to be erased before start, which takes the parts over by
        // move.
        BroadManager::Parts parts = AgentParts::broad();
        // The real center link; no gateway, alive-check or UPnP link.
        parts.handlers.erase(MsgTarget::GatewaySocketHandler);
        parts.handlers.erase(MsgTarget::AliveChkSocketHandler);
        parts.handlers.erase(MsgTarget::UPnPSocketHandler);
        // A fatal failure in SetUp keeps the test body from running against a session that never
        // started.
        ASSERT_TRUE(rig.start(std::move(parts), kStartedBroadNo));
    }

    bool sendToAgent(int svc, const json& data) {
        // The result of send tests true on failure, so it is negated: true from this helper means
        // the message went out.
        return !rig.player->send(json{{"SVC", svc}, {"DATA", data}}.dump(), true);
    }

    // The order of the members matters. The center's request handler uses parent and
    // parentListsSent, so both are declared before it, and rig comes last so that the session is
    // torn down while its peers still exist.
    LogCapture logs;
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt collectorAt{collector.baseUrl()};
    // The script is built in a lambda called on the spot, because the peer needs it at
    // construction. Its frames are numbered 1 to 10, the same range the test reads back.
    FakeParentPeer parent{[] {
        FakeParentPeer::Script script;
        script.cacheAnswer = testsupport::liveFrames(1, 10);
        script.cacheAnswer.push_back({51010, {}});
        return script;
    }()};
    std::atomic<int> parentListsSent{0};
    FakeCenterServer center;
    testsupport::PlayerSessionRig rig;
};

}  // namespace

TEST_F(ChannelStartEndToEnd, PlayerGetsFramesFromTheParentTheCenterAssigned) {
    ASSERT_TRUE(sendToAgent(4, testsupport::CenterLinkHarness::initData(center.port())));
    // The start request may follow only once the join has reached the center and the player has
    // its answer to service 4.
    ASSERT_TRUE(center.waitForService(CCP_SVC_JOINCH, 1, 10s)) << logs.text();
    ASSERT_TRUE(rig.reader->readText(R"("SVC":4)")) << logs.text();

    ASSERT_TRUE(sendToAgent(5, {{"BNO", kStartedBroadNo}}));
    ASSERT_TRUE(rig.reader->readText(R"({"SVC":5,"RESULT":0,"DATA":{)")) << logs.text();
    ASSERT_TRUE(center.waitForService(CCP_SVC_GETNODE_EX, 1, 10s));
    // No parent is known yet, so the request goes out with address and port 0.
    EXPECT_EQ(center.receivedService(CCP_SVC_GETNODE_EX)[0].body,
              lengthPrefixed(R"({"list":[{"parent_ip":0,"parent_port":0,"quality":1,"alloc_type":1}]})"));

    // The parent link asked the assigned parent for the broadcast and passed
    // its frames on, byte for byte.
    ASSERT_TRUE(rig.reader->readUntil(10)) << logs.text();
    ASSERT_TRUE(parent.waitForPacket(52014, 1, 5s));
    const auto request = FakeParentPeer::readBroadcastRequest(parent.received(52014)[0].body);
    // Fatal, because the lines below dereference the request.
    ASSERT_TRUE(request);
    EXPECT_EQ(request->brNo, static_cast<uint32_t>(kStartedBroadNo));
    for (int64_t n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        // Frames count from 1 and the received messages from 0, so frame 1 is binary[0] and frame
        // 10 is binary[9].
        EXPECT_EQ(rig.reader->binary[n - 1], testsupport::livePlayerMessage(n));
    }
    for (const auto& text : rig.reader->texts) {
        // The comma keeps longer service numbers such as 50 from matching. The loop cannot pass
        // for lack of a match, since the start reply was already required above.
        if (text.find(R"("SVC":5,)") != std::string::npos) {
            EXPECT_NE(text.find(R"("TITLE":"e2e")"), std::string::npos);
        }
    }
}
