// The parent link's life across failures: events of a parent it has left,
// requests the center never answers, and parents that keep failing.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "p2p/ParentLinkRig.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::FakeParentPeer;
using testsupport::LogCapture;
using testsupport::newParentJson;
using testsupport::ParentLinkRig;
using testsupport::waitFor;

namespace {

// Three seconds of stream: enough to count as a parent that streams.
FakeParentPeer::Script streamingScript() {
    FakeParentPeer::Script script;
    script.cacheAnswer = testsupport::liveFrames(1, 90);
    return script;
}

TEST(ParentLinkLifecycle, AResetOfTheLeftParentArrivingAfterTheNextParentChangesNothing) {
    FakeParentPeer oldParent, newParent;
    LogCapture logs;
    ParentLinkRig rig;
    rig.connectTo(oldParent.port());
    ASSERT_TRUE(oldParent.waitForPacket(52014, 1, 5s));
    rig.drain();

    // The old parent resets while the center's next parent is being taken:
    // its reset reaches the link only after that parent's ConnectParent.
    rig.onStrand([&](ParentSocketHandler& h) {
        const size_t resets = logs.count("async read 에러 발생");
        oldParent.close(0, true);
        ASSERT_TRUE(waitFor([&] { return logs.count("async read 에러 발생") > resets; }, 5s));
        h.onMessage(Message(MsgTarget::ParentSocketHandler, MsgAction::ConnectParent, 77, 2,
                            std::make_shared<json>(ParentLinkRig::parentJson(newParent.port(), 8))));
    });
    ASSERT_TRUE(newParent.waitForPacket(52014, 1, 5s));
    rig.drain();
    // Neither the old parent's loss nor a connect cut short asks the center.
    EXPECT_TRUE(rig.newParents().empty());
    EXPECT_FALSE(newParent.peerClosed(0));
    // The old link's checks ended when the new parent was taken.
    EXPECT_EQ(rig.to(MsgTarget::StreamStatusChecker, MsgAction::Stop).size(), 1u);
    EXPECT_EQ(rig.to(MsgTarget::FeatureSocketHandler, MsgAction::ChangeParent).size(), 1u);
}

TEST(ParentLinkLifecycle, ARequestTheCenterNeverAnswersLapsesAndTheNextTriggerGoesOut) {
    ParentSocketHandler::Timing timing;
    timing.requestLapseMs = 30000;
    for (const int detailReason : {5, 7, 8}) {
        SCOPED_TRACE(detailReason);
        ParentLinkRig rig(timing);
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        // Outstanding: the checker's later triggers are dropped ...
        rig.clock->advance(29999);
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, detailReason});
        rig.drain();
        EXPECT_EQ(rig.newParents().size(), 1u);
        // ... until the request has gone unanswered for the whole bound.
        rig.clock->advance(1);
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, detailReason});
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2));
        EXPECT_EQ(rig.newParents()[1], newParentJson(3, detailReason, "", 0));
    }
}

// With no parent there is no stall check to ask again: a request the center
// never answers, or answers with nothing to connect to (no parent at all,
// which the center link passes on as NewParent; port 0; no address, or the
// address 0), is asked again by itself: at the failed-parent pace, or when
// it lapses unanswered.
TEST(ParentLinkLifecycle, ARequestNobodyAnswersUsablyIsAskedAgainByItself) {
    FakeParentPeer listening;
    struct Case {
        const char* name;
        std::function<void(ParentLinkRig&)> answer;
        int allocType;  // of the request asked again: the lapse repeats the first
    };
    const Case cases[] = {
        {"never answered", [](ParentLinkRig&) {}, 3},
        {"no parent", [](ParentLinkRig& rig) { rig.send(MsgAction::NewParent); }, 2},
        {"port 0", [](ParentLinkRig& rig) { rig.connectTo(0); }, 2},
        {"no address", [](ParentLinkRig& rig) { rig.connectTo(10001, 7, 0, ""); }, 2},
        {"address 0", [&](ParentLinkRig& rig) { rig.connectTo(listening.port(), 7, 0, "0.0.0.0"); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParentSocketHandler::Timing timing;
        timing.requestLapseMs = 30000;
        ParentLinkRig rig(timing);
        rig.clock->install();
        rig.send(MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 1));
        c.answer(rig);
        rig.drain();
        // Whatever the answer, the next request waits its turn at most
        // until the lapse, then goes out with nothing else asking.
        ASSERT_TRUE(rig.clock->advance(30000));
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 2));
        EXPECT_EQ(rig.newParents()[1]["allocType"], c.allocType);
        // And again, a lapse later, while nothing answers.
        ASSERT_TRUE(rig.clock->advance(30000));
        ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, 3));
        EXPECT_LE(rig.newParents().size(), 3u);
    }
    EXPECT_EQ(listening.connectionCount(), 0u);
}

// A parent that streams, or a connect under way, was not asked for by the
// request the center answers with nothing: the link keeps it and asks
// nothing.
TEST(ParentLinkLifecycle, NoParentForARequestItDidNotMakeChangesNothing) {
    FakeParentPeer parent(streamingScript());
    ParentLinkRig rig;
    rig.connectTo(parent.port());
    ASSERT_TRUE(parent.waitForPacket(52014, 1, 5s));
    rig.drain();
    rig.send(MsgAction::NewParent);
    rig.drain();
    EXPECT_TRUE(rig.newParents().empty());
    EXPECT_FALSE(parent.peerClosed(0));
}

// A center that names a parent refusing connections, again after every
// request: the requests slow down, and a parent that streams ends the run.
TEST(ParentLinkLifecycle, RequestsAfterFailingParentsSlowDownUntilAParentStreams) {
    ParentSocketHandler::Timing timing;
    timing.failedRequestFirst = 40ms;
    timing.failedRequestMax = 320ms;
    LogCapture logs;
    ParentLinkRig rig(timing);
    const uint16_t refused = testsupport::freePort();

    // The center answers every request with the refusing parent for two
    // seconds, and the test notes when each request came: a run of
    // refusals, whose requests are counted, not awaited.
    std::vector<std::chrono::steady_clock::time_point> asked;
    auto requests = [&] { return rig.to(MsgTarget::CenterSocketHandler, MsgAction::NewParent).size(); };
    rig.connectTo(refused);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + 2s;
    for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (!rig.manager->waitUntil([&] { return requests() > asked.size(); }, left)) break;
        const auto seenAt = std::chrono::steady_clock::now();
        while (asked.size() < requests()) asked.push_back(seenAt);
        if (seenAt < end) rig.connectTo(refused);
    }
    rig.drain();

    // The first at once, then 40, 80, 160, 320, 320 ... ms apart (less up to
    // a fifth): about ten in two seconds, where an unpaced link asks
    // hundreds of times.
    const size_t inTwoSeconds = rig.newParents().size();
    EXPECT_GE(inTwoSeconds, 6u);
    EXPECT_LE(inTwoSeconds, 12u);
    ASSERT_GE(asked.size(), 6u);
    EXPECT_LT(asked[0] - start, 500ms);  // the first failure asks at once
    EXPECT_GE(asked[1] - asked[0], 30ms);
    EXPECT_GE(asked[3] - asked[2], 120ms);
    EXPECT_GE(asked[4] - asked[3], 240ms);
    // One line for the whole run.
    EXPECT_EQ(logs.count("Parent 연결 실패"), 1u) << logs.text();

    // A parent that streams ends the run: its loss asks again at once.
    FakeParentPeer streaming(streamingScript());
    rig.clock->advance(60000);  // the last request has lapsed
    rig.connectTo(streaming.port());
    ASSERT_TRUE(waitFor([&] { return logs.contains("부모 수신 재개 - 연속 실패"); }, 5s)) << logs.text();
    const size_t before = rig.newParents().size();
    streaming.close(0);
    ASSERT_TRUE(rig.waitFor(MsgTarget::CenterSocketHandler, MsgAction::NewParent, before + 1, 2s));
    EXPECT_EQ(rig.newParents().back(), newParentJson(2, 0, "127.0.0.1", streaming.port()));
}

}  // namespace
