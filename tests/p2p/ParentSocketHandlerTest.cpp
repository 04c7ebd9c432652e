#include "p2p/ParentSocketHandler.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "TestSupport.h"
#include "core/WireBytes.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/StreamPacketBuilder.h"
#include "fakes/StuckTcpListener.h"
#include "p2p/ParentSocket.h"
#include "p2p/ParentLinkRig.h"
#include "LogCapture.h"
#include "fakes/AgentProcess.h"

using testsupport::LogCapture;

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::FakeParentPeer;
using testsupport::newParentJson;
using testsupport::ParentLinkRig;
using testsupport::waitFor;

namespace {

// A parent that takes the connection and answers nothing.
FakeParentPeer::Script silentAnswers() {
    FakeParentPeer::Script s;
    s.streamAnswer = 0;
    return s;
}

std::string parentLog(char letter) {
    return std::string("{\"DATA\":{\"LOG\":\"trans\\u0006=\\u0006") + letter + "\"},\"RESULT\":0,\"SVC\":32}";
}

// Waits until the peer has the broadcast request of the rig's n-th
// connection to it, and the rig has finished that connect.
void waitConnected(ParentLinkRig& rig, FakeParentPeer& peer, size_t n = 1) {
    ASSERT_TRUE(peer.waitForPacket(52014, n, 5s));
    rig.drain();
}

}  // namespace

TEST(ParentLink, ConnectAsksForTheBroadcastAndTellsThePlayerTheKindOfParent) {
    struct Case {
        int type;
        char letter;
        int32_t parentSess;
    };
    for (const Case c : {Case{0, 'P', 7}, Case{1, 'M', -99}, Case{2, 'I', 7}}) {
        SCOPED_TRACE(c.type);
        FakeParentPeer peer(silentAnswers());
        ParentLinkRig rig;
        rig.connectTo(peer.port(), 7, c.type);
        waitConnected(rig, peer);

        const auto request = FakeParentPeer::readBroadcastRequest(peer.received(52014).at(0).body);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->brNo, 77u);
        EXPECT_EQ(request->nodeKey, 1234u);
        EXPECT_EQ(request->streamKey, 1u);  // quality 2 (ORI)
        EXPECT_EQ(peer.received(52014).at(0).body.size(), 12u);

        ASSERT_EQ(rig.playerTexts().size(), 1u);
        EXPECT_EQ(rig.playerTexts()[0], parentLog(c.letter));
        EXPECT_EQ(rig.info->parentSess.load(), c.parentSess);
        EXPECT_EQ(rig.info->parentConnectedAtMs.load(), rig.clock->now());
        EXPECT_EQ(rig.to(MsgTarget::IntegrationSocketHandler, MsgAction::Stop).size(), 1u);
        EXPECT_TRUE(rig.newParents().empty());
        // Nobody was connected before: the feature link is not asked to bridge.
        EXPECT_TRUE(rig.to(MsgTarget::FeatureSocketHandler, MsgAction::ChangeParent).empty());
    }
}

TEST(ParentLink, EveryConnectFailureAsksOnceWithTheAddressTried) {
    ParentLinkRig rig;
    const uint16_t port = testsupport::freePort();
    rig.connectTo(port);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    rig.drain();
    ASSERT_EQ(rig.newParents().size(), 1u);
    EXPECT_EQ(rig.newParents()[0], newParentJson(2, 0, "127.0.0.1", port));
    const Message m = rig.to(MsgTarget::CenterSocketHandler, MsgAction::NewParent)[0];
    EXPECT_EQ(m.broadNo, 77);
    EXPECT_EQ(m.quality, 2);

    // A failing replacement asks again, although the first request is still
    // outstanding: the failed connect clears it first.
    rig.connectTo(port, 8);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2));
    // While that request is outstanding, other triggers are dropped.
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
    rig.drain();
    EXPECT_EQ(rig.newParents().size(), 2u);
}

TEST(ParentLink, EveryLossOfTheLinkAsksExactlyOnceThenStops) {
    // The parent closes or resets; the OS reports a time-out or an
    // unreachable host on the read (injected: loopback cannot produce them).
    enum class Loss { Close, Reset, TimedOut, Unreachable };
    for (const Loss loss : {Loss::Close, Loss::Reset, Loss::TimedOut, Loss::Unreachable}) {
        SCOPED_TRACE(static_cast<int>(loss));
        FakeParentPeer peer;
        ParentLinkRig rig;
        rig.connectTo(peer.port());
        waitConnected(rig, peer);

        // A local abort is no loss.
        rig.onStrand([](ParentSocketHandler& h) { h.handleErrorCode(boost::asio::error::operation_aborted); });
        rig.drain();
        EXPECT_TRUE(rig.newParents().empty());

        switch (loss) {
            case Loss::Close: peer.close(0); break;
            case Loss::Reset: peer.close(0, true); break;
            case Loss::TimedOut:
                rig.onStrand([](ParentSocketHandler& h) { h.handleErrorCode(boost::asio::error::timed_out); });
                break;
            case Loss::Unreachable:
                rig.onStrand([](ParentSocketHandler& h) { h.handleErrorCode(boost::asio::error::host_unreachable); });
                break;
        }
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        ASSERT_TRUE(rig.waitFor(MsgTarget::StreamStatusChecker, MsgAction::Stop, 1));
        // The same loss seen again (a failing write), and a later trigger (the
        // checker's), wait for the next connect result.
        rig.onStrand([](ParentSocketHandler& h) { h.handleErrorCode(boost::asio::error::broken_pipe); });
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 7});
        rig.drain();
        ASSERT_EQ(rig.newParents().size(), 1u);
        EXPECT_EQ(rig.newParents()[0], newParentJson(2, 0, "127.0.0.1", peer.port()));
        EXPECT_FALSE(rig.info->streamReceived.load());
        EXPECT_EQ(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).size(), 1u);
        EXPECT_TRUE(peer.waitForPeerClosed(0, 5s));
    }
}

TEST(ParentLink, ASecondConnectParentWhileConnectingIsDroppedAndStopEndsTheAttemptQuietly) {
    testsupport::StuckTcpListener stuck;
    if (!stuck.stuck()) GTEST_SKIP() << "cannot fill an accept queue here";
    FakeParentPeer peer;
    ParentLinkRig rig;

    rig.connectTo(stuck.port());
    rig.connectTo(peer.port());
    // The first attempt proceeds and times out (1.8 s); the second never ran.
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1, 6s));
    EXPECT_EQ(rig.newParents()[0], newParentJson(2, 0, "127.0.0.1", stuck.port()));
    EXPECT_EQ(peer.connectionCount(), 0u);

    // Stop during a pending connect: the aborted attempt asks for nothing.
    testsupport::LogCapture logs;
    rig.connectTo(stuck.port());
    rig.drain();
    rig.send(MsgAction::Stop);
    EXPECT_TRUE(waitFor([&] { return logs.contains("중단된 부모 연결 시도의 결과 무시"); }, 5s)) << logs.text();
    rig.drain();
    EXPECT_EQ(rig.newParents().size(), 1u);

    // The link is free again: the next parent is taken.
    rig.connectTo(peer.port());
    waitConnected(rig, peer);
    EXPECT_EQ(rig.newParents().size(), 1u);
}

TEST(ParentLink, AStopThenANewParentBeforeTheAbortedResultTakesOnlyTheNewOne) {
    testsupport::StuckTcpListener stuck;
    if (!stuck.stuck()) GTEST_SKIP() << "cannot fill an accept queue here";
    FakeParentPeer peer;
    ParentLinkRig rig;
    rig.connectTo(stuck.port());
    rig.drain();
    // Both on the strand back to back: the aborted result of the first
    // attempt can only arrive after the second connect began.
    rig.onStrand([&](ParentSocketHandler& h) {
        h.onMessage(Message(MsgTarget::ParentSocketHandler, MsgAction::Stop));
        h.onMessage(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, 77, 2,
                            std::make_shared<json>(ParentLinkRig::parentJson(peer.port()))));
    });
    waitConnected(rig, peer);
    rig.drain();
    // Whichever came first, a result of another socket than the link's own
    // (the given-up attempt's, here made to come late) decides nothing.
    auto stale = ParentSocketFactory::instance().orderSocket(rig.ioc, rig.handler);
    rig.onStrand([&](ParentSocketHandler& h) {
        h.deliverConnect(stale->id(), boost::asio::error::operation_aborted);
        h.deliverConnect(stale->id(), boost::system::error_code{});
    });
    rig.drain();
    EXPECT_TRUE(rig.newParents().empty());
    EXPECT_FALSE(peer.peerClosed(0));
    EXPECT_EQ(peer.count(52014), 1u);
    stale->close();
}

TEST(ParentLink, RequestsFollowTheOutstandingAndNonStopRules) {
    ParentLinkRig rig;
    // No address: one request, carrying what was given.
    rig.connectTo(0, 7, 0, "");
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
    EXPECT_EQ(rig.newParents()[0], newParentJson(2, 0, "", 0));
    // Outstanding: neither an address-less ConnectParent nor the checker asks.
    rig.connectTo(5, 7, 0, "");
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 8});
    rig.drain();
    EXPECT_EQ(rig.newParents().size(), 1u);
    // Stop clears it; the next request carries the empty address of a
    // stopped link, and -1 travels as a JSON integer.
    rig.send(MsgAction::Stop);
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{7, -1});
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2));
    EXPECT_EQ(rig.newParents()[1], newParentJson(7, -1, "", 0));

    // Non-stop: nothing at all, and nothing remembered for later.
    rig.send(MsgAction::Stop);
    rig.broad().isNonStop = true;
    rig.connectTo(testsupport::freePort());
    rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
    EXPECT_FALSE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 3, 1s));
    rig.broad().isNonStop = false;
    rig.drain();
    EXPECT_EQ(rig.newParents().size(), 2u);
}

TEST(ParentLink, BadMessagesAreLoggedAndDropped) {
    testsupport::LogCapture logs;
    ParentLinkRig rig;
    rig.send(MsgAction::ReqNewParent, 5);
    rig.send(MsgAction::ReqFrameCheck, ReqNewParentPayload{1, 2});
    rig.send(MsgAction::ConnectParent);
    rig.send(MsgAction::ConnectParent, std::make_shared<json>());
    rig.send(MsgAction::ConnectParent, std::make_shared<json>(json{{"parentIp", "127.0.0.1"}, {"parentPort", 1}}));
    rig.send(MsgAction::ConnectParent,
             std::make_shared<json>(json{{"parentIp", "127.0.0.1"}, {"parentPort", "x"}, {"parentSess", 1},
                                         {"parentType", 0}}));
    rig.send(MsgAction::ConnectGWServer);
    rig.handler->post(Message(MsgTarget::FeatureSocketHandler, MsgAction::Stop));
    rig.drain();
    EXPECT_EQ(logs.count("잘못된 웹소켓 수신"), 2u);
    EXPECT_EQ(logs.count("connectServer JsonPayload 없음"), 1u);
    EXPECT_EQ(logs.count("JsonPayload 비어있음"), 1u);
    EXPECT_EQ(logs.count("setupConnection 처리 중 오류"), 2u);
    EXPECT_EQ(logs.count("처리되지않은 onMessage : action=ConnectGWServer"), 1u);
    // A failed set-up asks for nothing and leaves the link free.
    EXPECT_TRUE(rig.newParents().empty());
    FakeParentPeer peer;
    rig.connectTo(peer.port());
    waitConnected(rig, peer);
}

TEST(ParentLink, ANewParentReplacesAConnectedOne) {
    FakeParentPeer first;
    FakeParentPeer second;
    ParentLinkRig rig;
    rig.connectTo(first.port());
    waitConnected(rig, first);

    rig.connectTo(second.port(), 9);
    waitConnected(rig, second);
    EXPECT_TRUE(first.waitForPeerClosed(0, 5s));
    EXPECT_EQ(rig.to(MsgTarget::FeatureSocketHandler, MsgAction::ChangeParent).size(), 1u);
    EXPECT_EQ(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).size(), 1u);
    EXPECT_EQ(rig.info->parentSess.load(), 9);
    EXPECT_TRUE(rig.newParents().empty());
}

TEST(ParentLink, QualityAnswerTable) {
    FakeParentPeer peer(silentAnswers());  // no other texts to the player
    ParentLinkRig rig;
    rig.connectTo(peer.port());
    waitConnected(rig, peer);
    testsupport::LogCapture logs;

    auto ask = [&](json data) {
        const size_t before = rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb).size();
        rig.send(MsgAction::HandleAdaptive, std::make_shared<json>(std::move(data)));
        rig.drain();
        const auto all = rig.to(MsgTarget::WebClientSocketHandler, MsgAction::SendTextToWeb);
        return all.size() > before ? std::optional<Message>(all.back()) : std::nullopt;
    };

    // Not judged yet (both verdicts 0): 0. A pending change: 0.
    struct Row {
        int32_t current, requested;
        int result;
    };
    for (const Row r : {Row{2, 2, 0}, Row{2, 1, 0}}) {
        rig.broad().qualitySwitch.start(r.current);
        rig.broad().qualitySwitch.request(r.requested);
        auto answer = ask({{"BNO", 5555}, {"QUALITY", 1}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->broadNo, 5555);
        EXPECT_EQ(answer->quality, 2);
        EXPECT_EQ(json::parse(*std::get<std::shared_ptr<std::string>>(answer->payload)),
                  json::parse("{\"DATA\":{\"QUALITY\":1},\"RESULT\":" + std::to_string(r.result) + ",\"SVC\":49}"));
    }

    // Unusable questions get no answer.
    EXPECT_FALSE(ask({{"BNO", 1}}));
    EXPECT_FALSE(ask(json::array({1, 2})));
    EXPECT_FALSE(ask({{"BNO", "x"}, {"QUALITY", 1}}));
    EXPECT_FALSE(ask({{"BNO", 1}, {"QUALITY", true}}));
    rig.send(MsgAction::HandleAdaptive, 3);
    rig.drain();
    EXPECT_EQ(logs.count("필수 키 누락 - BNO 또는 QUALITY가 없음"), 2u);
    EXPECT_EQ(logs.count("qualityChangePayload 없음"), 1u);
}

TEST(ParentLink, BufferFilledReportGoesOncePerParentAtTheSixtyFirstFrame) {
    FakeParentPeer peer;
    ParentLinkRig rig;
    rig.connectTo(peer.port());
    waitConnected(rig, peer);

    auto reports = [&] { return rig.to(MsgTarget::CenterSocketHandler, MsgAction::WritePacket); };
    int64_t frameNo = 1;
    auto fill = [&](size_t n) {
        for (; rig.info->streamQueue->frameCount() < n; ++frameNo)
            rig.info->streamQueue->addFrame(testsupport::makeSharedLiveCache2({frameNo, 'P', frameNo * 1000}));
    };
    fill(60);
    rig.onStrand([](ParentSocketHandler& h) { h.sendBuffilledEx(); });
    rig.drain();
    EXPECT_TRUE(reports().empty());
    fill(61);
    rig.onStrand([](ParentSocketHandler& h) {
        h.sendBuffilledEx();
        h.sendBuffilledEx();
    });
    rig.drain();
    ASSERT_EQ(reports().size(), 1u);
    const writePacketPayload packet = *std::get<std::shared_ptr<writePacketPayload>>(reports()[0].payload);
    EXPECT_EQ(packet.svc, 108);
    const std::string text = R"({"quality":1,"parent_ip":16777343,"is_reverse":0})";
    ASSERT_EQ(packet.data.size(), 4 + text.size());
    EXPECT_EQ(wire::readU32(packet.data.data()), text.size());
    EXPECT_EQ(std::string(packet.data.begin() + 4, packet.data.end()), text);

    // A new parent reports again, once.
    FakeParentPeer next;
    rig.connectTo(next.port());
    waitConnected(rig, next);
    rig.onStrand([](ParentSocketHandler& h) {
        h.sendBuffilledEx();
        h.sendBuffilledEx();
    });
    rig.drain();
    EXPECT_EQ(reports().size(), 2u);
}

TEST(ParentLink, KeepAliveBeatsReachAServerKindParentAtThePeriod) {
    FakeParentPeer peer;
    ParentSocketHandler::Timing timing;
    timing.keepAlive = 100ms;
    ParentLinkRig rig(timing);
    rig.connectTo(peer.port(), 7, 1);
    ASSERT_TRUE(peer.waitForPacket(0, 4, 5s));
    const auto beats = peer.received(0);
    for (const auto& b : beats) EXPECT_TRUE(b.body.empty());
    // Arrival times jitter; over several beats the period shows.
    EXPECT_GE(beats.back().at - beats.front().at, (beats.size() - 1) * 100ms - 50ms);
    // The first beat comes a period after the connect, not at once.
    EXPECT_GE(beats[0].at - peer.received(52014)[0].at, 50ms);

    // A peer parent has no beat.
    FakeParentPeer other;
    ParentLinkRig peerRig(timing);
    peerRig.connectTo(other.port(), 7, 0);
    waitConnected(peerRig, other);
    EXPECT_FALSE(other.waitForPacket(0, 1, 500ms));
}

TEST(ParentLink, AChildsFrameCheckIsPassedUpAndReportedAtMostOncePerSpacing) {
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt redirect(collector.baseUrl());
    FakeParentPeer peer(silentAnswers());
    ParentLinkRig rig;
    rig.connectTo(peer.port());
    waitConnected(rig, peer);

    // A flood: every check goes to the parent, one record to the collector.
    for (int i = 0; i < 20; ++i) rig.send(MsgAction::ReqFrameCheck, 555);
    ASSERT_TRUE(peer.waitForPacket(7212, 20, 5s));
    for (const auto& p : peer.received(7212)) EXPECT_EQ(p.body, (std::vector<uint8_t>{0x2B, 0x02, 0, 0}));
    ASSERT_TRUE(collector.waitForRequests(1, 5s));
    const std::string record = testsupport::collectorRecord(collector.requests()[0]);
    for (const char* field : {"p2p_status", "child_cnt", "detail_reason", "old_parent"}) EXPECT_NE(record.find(field), std::string::npos);
    EXPECT_NE(record.find(testsupport::collectorField("p2p_status", "306")), std::string::npos) << record;
    EXPECT_NE(record.find(testsupport::collectorField("child_cnt", "555")), std::string::npos) << record;
    EXPECT_NE(record.find(testsupport::collectorField("detail_reason", "12")), std::string::npos) << record;
    EXPECT_NE(record.find("[fps:0, last_fno:0, parent:16777343]"), std::string::npos) << record;

    rig.clock->advance(2999);
    rig.send(MsgAction::ReqFrameCheck, 555);
    ASSERT_TRUE(peer.waitForPacket(7212, 21, 5s));
    rig.clock->advance(1);
    rig.send(MsgAction::ReqFrameCheck, 555);
    ASSERT_TRUE(peer.waitForPacket(7212, 22, 5s));
    ASSERT_TRUE(collector.waitForRequests(2, 5s));
    EXPECT_FALSE(collector.waitForRequests(3, 300ms));

    // A server-kind parent gets no frame checks; the record still goes.
    FakeParentPeer server;
    rig.connectTo(server.port(), 7, 1);
    waitConnected(rig, server);
    rig.clock->advance(3000);
    rig.send(MsgAction::ReqFrameCheck, 556);
    ASSERT_TRUE(collector.waitForRequests(3, 5s));
    rig.drain();
    EXPECT_EQ(server.count(7212), 0u);
}
