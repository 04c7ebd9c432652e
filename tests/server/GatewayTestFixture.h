#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeGatewayServer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/ManualClock.h"
#include "fakes/MessageRecordingManager.h"
#include "server/GatewaySocketHandler.h"
#include "session/BroadInfo.h"
#include "telemetry/CollectorLog.h"

namespace gwtest {

using namespace std::chrono_literals;

// A gateway link as a session runs it: a recording manager above it, a
// fake gateway and a fake collector on loopback, and short waits.
class GatewayLinkTest : public ::testing::Test {
protected:
    static constexpr int32_t kSessionKey = 42;
    static constexpr int32_t kBroadNo = 271;

    ~GatewayLinkTest() override { handler_.reset(); }

    void SetUp() override {
        DefaultConfig::values = DefaultConfig{};
        DefaultConfig::values.collectorProductionDomain = collector_.baseUrl();
        info_->broadNoUuid = kSessionKey;
        makeHandler();
    }
    void TearDown() override {
        handler_.reset();
        // Collector requests run on detached threads: let them finish first.
        EXPECT_TRUE(testsupport::waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
        DefaultConfig::values = DefaultConfig{};
    }

    void makeHandler() {
        handler_ = std::make_shared<GatewaySocketHandler>(ioc_, manager_, timings_);
        handler_->setInfo(info_);
        handler_->post(Message(MsgTarget::GatewaySocketHandler, MsgAction::Start));
    }

    // The player's service-40 data, pointing at the fake gateway.
    nlohmann::json loginData() const {
        return nlohmann::json{{"BJID", "bj01"},        {"JOINLOG", ""},          {"addinfo", ""},
                              {"broadno", kBroadNo},   {"category", "00130000"}, {"center_ip", "127.0.0.1"},
                              {"center_port", 1},      {"cli_type", 7},          {"cookie", ""},
                              {"fanticket", ""},       {"gate_ip", "127.0.0.1"}, {"gate_port", gateway_.port()},
                              {"guid", "GUID-0001"},   {"passwd", ""},           {"update_info", 0}};
    }

    void post(MsgAction action, MessagePayload payload = {}) {
        handler_->post(Message(MsgTarget::GatewaySocketHandler, action, 0, 0, std::move(payload)));
    }
    void login(const nlohmann::json& data) {
        post(MsgAction::ConnectGWServer, std::make_shared<nlohmann::json>(data));
    }
    // Logs in and waits until the fake has both login packets and the job
    // that wrote them has ended: it arms the login's deadline after the
    // write, and a test clock installed before that would own the deadline.
    void loginAndWait() {
        login(loginData());
        ASSERT_TRUE(gateway_.waitForService(GW_SVC_LOGIN, 1, 5s));
        ASSERT_TRUE(testsupport::drainActors(*handler_));
    }

    std::vector<Message> messagesTo(MsgTarget target) const {
        std::vector<Message> out;
        for (auto& m : manager_->messages())
            if (m.target == target) out.push_back(m);
        return out;
    }
    // The texts sent to the player, in order.
    std::vector<std::string> playerTexts() const {
        std::vector<std::string> out;
        for (auto& m : messagesTo(MsgTarget::WebClientSocketHandler)) {
            EXPECT_EQ(m.action, MsgAction::SendTextToWeb);
            if (auto* s = std::get_if<std::shared_ptr<std::string>>(&m.payload); s && *s) out.push_back(**s);
        }
        return out;
    }
    bool waitForPlayerTexts(size_t n) const {
        return testsupport::waitFor([&] { return playerTexts().size() >= n; }, 5s);
    }
    // The record texts ("a") the fake collector received.
    std::vector<std::string> collectorRecords() const {
        std::vector<std::string> out;
        for (auto& r : collector_.requests()) {
            const auto q = fakes::FakeHttpServer::parseQuery(r.target);
            if (q.count("a")) out.push_back(fakes::FakeHttpServer::percentDecode(q.at("a")));
        }
        return out;
    }

    testsupport::IoContextThreads io_{3};
    boost::asio::io_context& ioc_ = io_.ioc();
    // The handler's timers run on it in the tests that install it.
    testsupport::ManualClock clock_;
    testsupport::FakeGatewayServer gateway_;
    fakes::FakeHttpServer collector_;
    std::shared_ptr<testsupport::MessageRecordingManager> manager_ =
        std::make_shared<testsupport::MessageRecordingManager>(ioc_);
    std::shared_ptr<BroadInfo> info_ = std::make_shared<BroadInfo>();
    GatewayTimings timings_{200ms, 200ms, 30s};
    std::shared_ptr<GatewaySocketHandler> handler_;
};

}  // namespace gwtest
