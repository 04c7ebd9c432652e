// A session whose center keeps naming a parent that refuses connections:
// the real center and parent links between a player and a fake center. The
// parent link's requests slow down, so the center sees a few requests
// growing apart instead of hundreds a second.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "fakes/FakeHttpServer.h"
#include "AgentParts.h"
#include "p2p/P2PManager.h"
#include "p2p/ParentLinkRig.h"
#include "p2p/ParentSocketHandler.h"
#include "server/CCPPacket.h"
#include "LogCapture.h"
#include "session/PlayerSessionRig.h"
#include "fakes/AgentProcess.h"

using testsupport::LogCapture;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::encodeCenterPacket;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::lengthPrefixed;

constexpr int32_t kRefusedBroadNo = 1234;

// The pace of the parent link, and how long the center keeps refusing.
constexpr auto kFirst = 50ms;
constexpr auto kMax = 800ms;
constexpr auto kRun = 3s;

TEST(CenterRefusingParentEndToEnd, RequestsForAnotherParentGrowApart) {
    LogCapture logs;
    fakes::FakeHttpServer collector;
    testsupport::CollectorAt collectorAt{collector.baseUrl()};
    FakeCenterServer center;
    const uint16_t refused = testsupport::freePort();
    center.replyTo(CCP_SVC_CONNECT, encodeCenterPacket(CCP_SVC_CONNECT, le32(60) + le32(0)));
    center.replyTo(CCP_SVC_GETCONIP, encodeCenterPacket(CCP_SVC_GETCONIP, std::string("\x01\x00\x00\x7F", 4) + le32(5)));
    center.replyTo(CCP_SVC_JOINCH, encodeCenterPacket(CCP_SVC_JOINCH, le32(kRefusedBroadNo) + std::string(16, '\0')));
    const std::string channel = testsupport::keyValueText({{"broadno", std::to_string(kRefusedBroadNo)}});
    center.replyTo(CCP_SVC_GETCHINFO, encodeCenterPacket(CCP_SVC_GETCHINFO, le32(0) + channel));
    // Every request is answered with the same refusing parent.
    const json entry = {{"parent_ip", 16777343},  // 127.0.0.1
                        {"parent_port", static_cast<uint16_t>(refused >> 8 | refused << 8)},
                        {"parent_sess", 7},
                        {"quality", 1}};
    const std::string parentList =
        encodeCenterPacket(CCP_SVC_GETNODE_EX, lengthPrefixed(json{{"list", {entry}}}.dump()));
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> asked;
    center.onService(CCP_SVC_GETNODE_EX, [&](size_t, const testsupport::CenterPacket&) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.push_back(std::chrono::steady_clock::now());
        return parentList;
    });

    BroadManager::Parts parts = AgentParts::broad();
    parts.handlers.erase(MsgTarget::GatewaySocketHandler);
    parts.handlers.erase(MsgTarget::AliveChkSocketHandler);
    parts.handlers.erase(MsgTarget::UPnPSocketHandler);
    parts.makeP2PManager = [](boost::asio::io_context& ioc, std::weak_ptr<BaseManager> owner,
                              std::shared_ptr<P2PInfo> info) {
        P2PManager::Parts group;
        group.handlers[MsgTarget::ParentSocketHandler] = [](boost::asio::io_context& c, std::weak_ptr<BaseManager> m)
            -> std::shared_ptr<BaseHandler> {
            ParentSocketHandler::Timing timing;
            timing.failedRequestFirst = kFirst;
            timing.failedRequestMax = kMax;
            return std::make_shared<ParentSocketHandler>(c, std::move(m), timing);
        };
        return std::make_shared<P2PManager>(ioc, std::move(owner), std::move(info), std::move(group));
    };
    testsupport::PlayerSessionRig rig;
    ASSERT_TRUE(rig.start(std::move(parts), kRefusedBroadNo));
    const auto send = [&](int svc, const json& data) {
        return !rig.player->send(json{{"SVC", svc}, {"DATA", data}}.dump(), true);
    };
    ASSERT_TRUE(send(4, testsupport::CenterLinkHarness::initData(center.port())));
    ASSERT_TRUE(center.waitForService(CCP_SVC_JOINCH, 1, 10s)) << logs.text();
    ASSERT_TRUE(send(5, {{"BNO", kRefusedBroadNo}}));
    ASSERT_TRUE(center.waitForService(CCP_SVC_GETNODE_EX, 1, 10s)) << logs.text();
    const auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);  // a counted window: the run's requests are timed, not awaited

    // The channel start's own request, then one per failed parent: at once,
    // then 50, 100, 200, 400, 800, 800 ... ms apart.
    std::vector<std::chrono::steady_clock::time_point> requests;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests = asked;
    }
    std::vector<double> gapsMs;
    for (size_t i = 1; i < requests.size(); ++i)
        gapsMs.push_back(std::chrono::duration<double, std::milli>(requests[i] - requests[i - 1]).count());
    std::string seen;
    for (const double g : gapsMs) seen += std::to_string(static_cast<int>(g)) + " ";
    RecordProperty("getnode_ex", static_cast<int>(requests.size()));
    RecordProperty("gaps_ms", seen);
    EXPECT_LE(requests.size(), 14u) << seen;
    EXPECT_GE(requests.size(), 6u) << seen;
    ASSERT_GE(gapsMs.size(), 6u);
    EXPECT_GE(gapsMs[5], gapsMs[2]) << seen;
    EXPECT_GE(gapsMs.back(), 0.7 * static_cast<double>(kMax.count())) << seen;
    EXPECT_LT(requests.front() - first, 100ms);
    // One failure line for the whole run.
    EXPECT_EQ(logs.count("Parent 연결 실패"), 1u);
}

}  // namespace
