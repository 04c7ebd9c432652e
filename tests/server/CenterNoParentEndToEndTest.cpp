// A center that names no usable parent, in every shape it can take: it never
// answers, answers an empty list, a length of 0, a parent on port 0, or one
// without an address. The real center and parent links of one session, over
// a fake center: each shape is one more failed parent for the parent link's
// request budget, asked again at the same failed-parent pace (on the link's
// test clock), and that pace backs off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "AgentParts.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/ManualClock.h"
#include "p2p/P2PManager.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/ParentSocketHandler.h"
#include "p2p/StreamRecords.h"
#include "server/CCPPacket.h"
#include "session/PlayerSessionRig.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::lengthPrefixed;
using testsupport::LogCapture;
using testsupport::ManualClock;
using testsupport::waitFor;

}  // namespace

// Names of this file alone (the tests build as one unit).
namespace noparent {

constexpr int32_t kBroadNo = 1234;
constexpr int kQuality = 2;  // the init data's QUALITY
// The parent link's pace: failed parents wait from 500 ms, doubling, each
// wait cut by up to a fifth; an unanswered request lapses after 400 ms,
// sooner than any such wait.
constexpr int64_t kFirstMs = 500;
constexpr int64_t kLapseMs = 400;
// A packet only the test writes to the center: behind it, whatever the
// parent link had asked for before has reached the center.
constexpr int32_t kMarkerSvc = 9999;

uint16_t centerPort(uint16_t port) { return static_cast<uint16_t>(port >> 8 | port << 8); }

struct Shape {
    const char* name;
    bool answered;
    // The GETNODE_EX answer body for the requested stream type.
    std::function<std::string(uint32_t streamType, uint16_t listeningPort)> body;
};

std::string entryList(uint32_t parentIp, uint16_t parentPort, uint32_t streamType) {
    const json entry = {
        {"parent_ip", parentIp}, {"parent_port", parentPort}, {"parent_sess", 7}, {"quality", streamType}};
    return lengthPrefixed(json{{"list", {entry}}}.dump());
}

const Shape kShapes[] = {
    {"never answered", false, [](uint32_t, uint16_t) { return std::string(); }},
    {"empty list", true, [](uint32_t, uint16_t) { return lengthPrefixed(R"({"list":[]})"); }},
    {"length 0", true, [](uint32_t, uint16_t) { return le32(0); }},
    {"port 0", true, [](uint32_t type, uint16_t) { return entryList(16777343, 0, type); }},  // 127.0.0.1
    // A port that listens: an address of 0 must not reach it.
    {"no address", true, [](uint32_t type, uint16_t listening) { return entryList(0, centerPort(listening), type); }},
};

// The wait the parent link logged last for its next request, in ms.
int64_t lastLoggedWait(const std::string& text) {
    static const std::regex wait("새 부모 요청 대기 - ([0-9]+)ms 후 전송");
    int64_t ms = -1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), wait); it != std::sregex_iterator(); ++it)
        ms = std::stoll((*it)[1].str());
    return ms;
}

}  // namespace noparent

namespace {

using namespace noparent;

TEST(CenterNoParentEndToEnd, EveryAnswerWithoutAUsableParentIsAskedAgainAtTheFailedParentPace) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        LogCapture logs;
        fakes::FakeHttpServer collector;
        testsupport::CollectorAt collectorAt{collector.baseUrl()};
        testsupport::FakeParentPeer listening;
        FakeCenterServer center;
        center.replyTo(CCP_SVC_CONNECT, encodeCenterPacket(CCP_SVC_CONNECT, le32(60) + le32(0)));
        center.replyTo(CCP_SVC_GETCONIP,
                       encodeCenterPacket(CCP_SVC_GETCONIP, std::string("\x01\x00\x00\x7F", 4) + le32(5)));
        center.replyTo(CCP_SVC_JOINCH, encodeCenterPacket(CCP_SVC_JOINCH, le32(kBroadNo) + std::string(16, '\0')));
        const uint16_t listeningPort = listening.port();
        center.onService(CCP_SVC_GETNODE_EX, [&shape, listeningPort](size_t, const testsupport::CenterPacket&) {
            const std::string body = shape.body(qualityToStreamType(kQuality), listeningPort);
            return body.empty() ? std::string() : encodeCenterPacket(CCP_SVC_GETNODE_EX, body);
        });

        testsupport::PlayerSessionRig rig;
        // Declared after the session: it goes first, and the parent link only
        // holds it weakly.
        auto clock = std::make_shared<ManualClock>();
        BroadManager::Parts parts = AgentParts::broad();
        parts.handlers.erase(MsgTarget::GatewaySocketHandler);
        parts.handlers.erase(MsgTarget::AliveChkSocketHandler);
        parts.handlers.erase(MsgTarget::UPnPSocketHandler);
        parts.makeP2PManager = [weak = std::weak_ptr<ManualClock>(clock)](boost::asio::io_context& ioc,
                                                                          std::weak_ptr<BaseManager> owner,
                                                                          std::shared_ptr<P2PInfo> info) {
            P2PManager::Parts group;
            group.handlers[MsgTarget::ParentSocketHandler] =
                [weak](boost::asio::io_context& c, std::weak_ptr<BaseManager> m) -> std::shared_ptr<BaseHandler> {
                ParentSocketHandler::Timing timing;
                timing.failedRequestFirst = std::chrono::milliseconds(kFirstMs);
                timing.requestLapseMs = kLapseMs;
                timing.nowMs = [weak] {
                    const auto c = weak.lock();
                    return c ? c->now() : int64_t{0};
                };
                return std::make_shared<ParentSocketHandler>(c, std::move(m), timing);
            };
            return std::make_shared<P2PManager>(ioc, std::move(owner), std::move(info), std::move(group));
        };
        // Every other quality has its intake: the center link asks for none.
        ASSERT_TRUE(rig.start(std::move(parts), kBroadNo, [](BroadInfo& info) {
            for (auto* active :
                 {&info.activeOri, &info.active8000K, &info.activeHd, &info.activeNormal, &info.activeLow})
                *active = true;
        }));
        ASSERT_FALSE(rig.player->send(
            json{{"SVC", 4}, {"DATA", testsupport::CenterLinkHarness::initData(center.port())}}.dump(), true));
        ASSERT_TRUE(center.waitForService(CCP_SVC_JOINCH, 1, 10s)) << logs.text();
        ASSERT_TRUE(rig.qualityWatched(kQuality));
        // The parent link's requests and waits run on the test's clock.
        clock->install();

        std::shared_ptr<BaseManager> group;
        {
            std::promise<std::shared_ptr<BaseManager>> found;
            boost::asio::post(rig.broad->strand(), [&] { found.set_value(rig.broad->p2pManagers().at(kQuality)); });
            group = found.get_future().get();
        }
        const auto toGroup = [&](MsgTarget target, MsgAction action, MessagePayload payload) {
            group->post(Message(target, action, kBroadNo, kQuality, std::move(payload)));
        };
        size_t markers = 0;
        // Requests at the center, counted behind a marker the parent link's
        // group writes after them.
        const auto requestsAtCenter = [&] {
            auto marker = std::make_shared<writePacketPayload>();
            marker->svc = kMarkerSvc;
            toGroup(MsgTarget::CenterSocketHandler, MsgAction::WritePacket, std::move(marker));
            EXPECT_TRUE(center.waitForService(kMarkerSvc, ++markers, 5s));
            return center.countService(CCP_SVC_GETNODE_EX);
        };

        // The stream checker finds nothing: the parent link's first request
        // goes at once.
        size_t waits = logs.count("새 부모 요청 대기 - ");
        toGroup(MsgTarget::ParentSocketHandler, MsgAction::ReqNewParent, ReqNewParentPayload{3, 5});
        ASSERT_TRUE(center.waitForService(CCP_SVC_GETNODE_EX, 1, 5s)) << logs.text();

        // Each answer leaves the next request at the failed-parent pace:
        // 500, then 1000 ms from the one before (less up to a fifth).
        for (const int64_t pace : {2 * kFirstMs, 4 * kFirstMs}) {
            SCOPED_TRACE(pace);
            const size_t asked = center.countService(CCP_SVC_GETNODE_EX);
            int64_t sinceRequest = 0;
            if (!shape.answered) {
                // Nothing comes: the lapse lets the budget decide.
                ASSERT_TRUE(clock->advance(kLapseMs));
                sinceRequest = kLapseMs;
            }
            ASSERT_TRUE(waitFor([&] { return logs.count("새 부모 요청 대기 - ") > waits; }, 5s)) << logs.text();
            waits = logs.count("새 부모 요청 대기 - ");
            const int64_t offset = sinceRequest + lastLoggedWait(logs.text());
            EXPECT_GE(offset, pace * 4 / 5);
            EXPECT_LE(offset, pace);
            // Not a millisecond sooner ...
            ASSERT_TRUE(clock->advance(offset - sinceRequest - 1));
            EXPECT_EQ(requestsAtCenter(), asked);
            // ... and on the dot.
            ASSERT_TRUE(clock->advance(1));
            ASSERT_TRUE(center.waitForService(CCP_SVC_GETNODE_EX, asked + 1, 5s)) << logs.text();
            EXPECT_EQ(requestsAtCenter(), asked + 1);
        }
        EXPECT_EQ(listening.connectionCount(), 0u);
        EXPECT_EQ(logs.count("Parent 연결 실패"), 0u) << logs.text();
        group.reset();
        rig.stop();
    }
}

}  // namespace
