// The center link when its center misbehaves: chunks of a connection it has
// left, and join steps the center never answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "server/CCPPacket.h"
#include "server/CenterSocket.h"
#include "telemetry/CollectorLog.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CenterLinkHarness;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::waitFor;

const std::string kLifecycleConnectReply = encodeCenterPacket(CCP_SVC_CONNECT, le32(60) + le32(0));
const std::string kLifecycleGetConIpReply =
    encodeCenterPacket(CCP_SVC_GETCONIP, std::string("\x01\x00\x00\x7F", 4) + le32(5));
const std::string kInitFailure = R"({"SVC":4,"RESULT":-1,"DATA":{"ERRCODE":-1,"ERRMSG":"System Error."}})";

class CenterLinkLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        savedDomain_ = DefaultConfig::values.collectorProductionDomain;
        DefaultConfig::values.collectorProductionDomain = collector.baseUrl();
    }
    void TearDown() override {
        EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        DefaultConfig::values.collectorProductionDomain = savedDomain_;
    }

    testsupport::LogCapture logs;
    fakes::FakeHttpServer collector;

private:
    std::string savedDomain_;
};

TEST_F(CenterLinkLifecycle, ChunksOfALeftConnectionDoNotJoinTheNextConnectionsReplies) {
    FakeCenterServer center;
    // Only the second connection is answered.
    center.onService(CCP_SVC_CONNECT, [](size_t connection, const testsupport::CenterPacket&) {
        return connection == 1 ? kLifecycleConnectReply : std::string();
    });
    CenterLinkHarness link;
    ASSERT_TRUE(link.connectTo(center));

    // The first connection sends the start of a packet just as the player
    // logs in anew: the chunk reaches the link after the new connection
    // began.
    std::promise<void> done;
    boost::asio::post(link.handler->strand(), [&] {
        center.sendRaw(0, kLifecycleConnectReply.substr(0, 10));
        // The socket reads the chunk and hands it over; it then waits
        // behind this job.
        const auto old = link.handler->socket();
        EXPECT_TRUE(old && testsupport::waitFor([&] { return old->readGate().pending() > 0; }, 5s));
        link.handler->onMessage(Message(MsgTarget::CenterSocketHandler, MsgAction::ConnectCenterServer, 1234, -1,
                                        std::make_shared<json>(CenterLinkHarness::initData(center.port()))));
        done.set_value();
    });
    done.get_future().wait_for(5s);

    // The new connection's CONNECT reply is read from a clean buffer.
    ASSERT_TRUE(center.waitForService(CCP_SVC_GETCONIP, 1, 5s)) << logs.text();
    EXPECT_TRUE(center.received(0).size() == 1u);  // CONNECT only
    EXPECT_FALSE(logs.contains("CCP 체크섬 오류"));
}

// A center that accepts and then does not answer a join step: the link
// gives up on it within the bound, takes the path of a lost center, and the
// player's init gets its failure answer.
TEST_F(CenterLinkLifecycle, AJoinStepTheCenterDoesNotAnswerEndsTheLinkWithinTheBound) {
    struct Case {
        const char* name;
        uint32_t unansweredStep;
        std::string answer;  // what the center sends instead of the reply
    };
    const Case cases[] = {
        {"silent at CONNECT", CCP_SVC_CONNECT, ""},
        {"a 2-byte record", CCP_SVC_CONNECT, std::string("\x02\x00", 2)},
        {"a body announced, never sent", CCP_SVC_CONNECT, kLifecycleConnectReply.substr(0, 20)},
        {"silent at JOINCH", CCP_SVC_JOINCH, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCenterServer center;
        center.replyTo(CCP_SVC_CONNECT, c.unansweredStep == CCP_SVC_CONNECT ? c.answer : kLifecycleConnectReply);
        center.replyTo(CCP_SVC_GETCONIP, kLifecycleGetConIpReply);
        center.replyTo(CCP_SVC_JOINCH, c.unansweredStep == CCP_SVC_JOINCH ? c.answer : std::string());
        CenterLinkTiming timing;
        timing.replyTimeout = 300ms;
        CenterLinkHarness link(timing);
        // The bound runs on the test's clock: the steps answered never
        // reach it, however slow the machine.
        link.clock.install();
        ASSERT_TRUE(link.connectTo(center));
        ASSERT_TRUE(center.waitForService(c.unansweredStep, 1, 5s));
        const auto initFailed = [&] {
            for (const auto& text : link.playerTexts())
                if (text == kInitFailure) return true;
            return false;
        };
        link.drain();
        ASSERT_TRUE(link.clock.advance(timing.replyTimeout - 1ms));
        link.drain();
        EXPECT_FALSE(initFailed()) << "not before the bound";
        ASSERT_TRUE(link.clock.advance(1ms));
        ASSERT_TRUE(waitFor(initFailed, 5s)) << logs.text();
        EXPECT_TRUE(center.waitForPeerClosed(0, 2s));
        ASSERT_TRUE(link.waitForSentTo(MsgTarget::AliveChkSocketHandler, 1));
        EXPECT_EQ(*std::get<std::shared_ptr<json>>(link.sentTo(MsgTarget::AliveChkSocketHandler)[0].payload),
                  (json{{"centerIp", "127.0.0.1"},
                        {"centerPort", center.port()},
                        {"errorCode", 110},
                        {"optValue", 110},
                        {"sockKey", 0}}));
        EXPECT_TRUE(logs.contains("center 응답 시간 초과"));
        logs.clear();
    }
}

TEST_F(CenterLinkLifecycle, AnsweredStepsAndAnErrorReplyLeaveNoDeadlineBehind) {
    for (const bool errorReply : {false, true}) {
        SCOPED_TRACE(errorReply ? "error reply to JOINCH" : "joined");
        FakeCenterServer center;
        center.replyTo(CCP_SVC_CONNECT, kLifecycleConnectReply);
        center.replyTo(CCP_SVC_GETCONIP, kLifecycleGetConIpReply);
        center.replyTo(CCP_SVC_JOINCH, errorReply
                                           ? encodeCenterPacket(CCP_SVC_JOINCH, {}, -39998)
                                           : encodeCenterPacket(CCP_SVC_JOINCH, le32(1234) + std::string(16, '\0')));
        CenterLinkTiming timing;
        timing.replyTimeout = 200ms;
        CenterLinkHarness link(timing);
        link.clock.install();
        ASSERT_TRUE(link.connectTo(center));
        ASSERT_TRUE(waitFor(
            [&] { return !link.playerTexts().empty() && link.playerTexts().size() >= (errorReply ? 2u : 3u); }, 5s));
        // Well past the bound: the link stays up and the player hears nothing more.
        link.drain();
        ASSERT_TRUE(link.clock.advance(600ms));
        link.drain();
        EXPECT_FALSE(center.peerClosed(0));
        EXPECT_TRUE(link.sentTo(MsgTarget::AliveChkSocketHandler).empty());
        for (const auto& text : link.playerTexts()) EXPECT_NE(text, kInitFailure);
    }
}

// The player's init is answered once: a rejoin ordered later (the gateway's
// reallocation after a lost center) that times out takes the path of a lost
// center again, but tells a player whose init was answered, with the join
// or with its failure, nothing more.
TEST_F(CenterLinkLifecycle, ARejoinThatTimesOutLeavesAnAnsweredInitAlone) {
    for (const bool firstJoined : {true, false}) {
        SCOPED_TRACE(firstJoined ? "first join answered" : "first join timed out");
        FakeCenterServer center;
        // The first connection joins (or stays silent at JOINCH); every later
        // one stays silent at CONNECT.
        center.onService(CCP_SVC_CONNECT, [](size_t connection, const testsupport::CenterPacket&) {
            return connection == 0 ? kLifecycleConnectReply : std::string();
        });
        center.replyTo(CCP_SVC_GETCONIP, kLifecycleGetConIpReply);
        center.replyTo(CCP_SVC_JOINCH,
                       firstJoined ? encodeCenterPacket(CCP_SVC_JOINCH, le32(1234) + std::string(16, '\0')) : "");
        CenterLinkTiming timing;
        timing.replyTimeout = 300ms;
        CenterLinkHarness link(timing);
        // The bound runs on the test's clock, moved once a step is left
        // unanswered: the answered ones never reach it.
        link.clock.install();
        ASSERT_TRUE(link.connectTo(center));
        const auto initAnswers = [&] {
            size_t n = 0;
            for (const auto& text : link.playerTexts()) n += text.rfind(R"({"SVC":4,)", 0) == 0;
            return n;
        };
        ASSERT_TRUE(center.waitForService(CCP_SVC_JOINCH, 1, 5s));
        if (!firstJoined) {
            link.drain();
            ASSERT_TRUE(link.clock.advance(timing.replyTimeout));
        }
        ASSERT_TRUE(waitFor([&] { return initAnswers() == 1; }, 5s)) << logs.text();
        const size_t losses = link.sentTo(MsgTarget::AliveChkSocketHandler).size();

        link.postJson(MsgAction::DelayedReConnectServer,
                      json{{"centerIp", "127.0.0.1"}, {"centerPort", center.port()}, {"rejoinDelay", 0}});
        ASSERT_TRUE(waitFor([&] { return link.clock.advance(0ms) && center.countService(CCP_SVC_CONNECT) >= 2; }, 5s));
        link.drain();
        ASSERT_TRUE(link.clock.advance(timing.replyTimeout));
        ASSERT_TRUE(link.waitForSentTo(MsgTarget::AliveChkSocketHandler, losses + 1)) << logs.text();
        EXPECT_TRUE(center.waitForPeerClosed(1, 2s));
        link.drain();
        EXPECT_EQ(initAnswers(), 1u);
        EXPECT_EQ(logs.count("center 응답 시간 초과 (svc=2, 300ms)"), 1u) << logs.text();
        logs.clear();
    }
}

}  // namespace
