#pragma once

// One agent binary with a player watching through it, against the fake
// outside servers: shared by the end-to-end tests and the relay-chain
// benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/AgentProcess.h"
#include "fakes/OutsideServers.h"
#include "fakes/PlayerWatch.h"
#include "p2p/StreamRecords.h"
#include "server/CCPPacket.h"
#include "server/GatewayPacket.h"

namespace testsupport {

struct WatchingAgent {
    std::unique_ptr<AgentProcess> agent;
    std::unique_ptr<PlayerWatch> player;
    // This agent's parent request at the center (its index there) and the
    // center connection it came on.
    size_t parentRequest = 0;
    size_t centerConnection = 0;

    ~WatchingAgent() {
        player.reset();
        if (agent && agent->running()) agent->stop();
    }

    // SIGTERM: the agent must end with 0 and no sanitizer report.
    void expectCleanStop() {
        ASSERT_TRUE(agent);
        const auto result = agent->stop(std::chrono::seconds(20));
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << agent->out();
        EXPECT_FALSE(hasSanitizerReport(agent->err())) << agent->err();
    }
};

// Starts an agent and a player on it that logs in and starts watching
// `quality`, checking each step at the fakes: the gateway gets its two
// login packets, the center the join, the player the answers to its init
// and start, and the center one parent request for the quality. Agents
// must be started one after another (parent requests are told apart by
// their order). The test then assigns the parent.
inline void startWatching(OutsideServers& outside, WatchingAgent& w, int quality = 2, bool tls = false,
                          const std::string& extraConfig = {}, int stallTimeoutMs = 2000) {
    using namespace std::chrono_literals;
    using nlohmann::json;
    const size_t requestsBefore = outside.center.parentRequests().size();
    const size_t joinsBefore = outside.center.server.countService(CCP_SVC_JOINCH);
    const size_t loginsBefore = outside.gateway.countService(GW_SVC_LOGIN);

    auto options = outside.agentOptions(stallTimeoutMs);
    options.extraConfig += extraConfig;
    w.agent = std::make_unique<AgentProcess>(options);
    ASSERT_TRUE(w.agent->start()) << w.agent->out();
    w.player = std::make_unique<PlayerWatch>(tls, w.agent->certFile());
    ASSERT_TRUE(w.player->connect(tls ? w.agent->wssPort() : w.agent->wsPort()));
    PlayerWatch::Broadcast broadcast;
    broadcast.broadNo = outside.broadNo;
    broadcast.quality = quality;
    broadcast.gatewayPort = outside.gateway.port();
    broadcast.centerPort = outside.center.port();
    ASSERT_TRUE(w.player->login(broadcast));

    ASSERT_TRUE(outside.gateway.waitForService(GW_SVC_LOGIN, loginsBefore + 1, 15s)) << w.agent->out();
    const auto logins = outside.gateway.receivedService(GW_SVC_LOGIN);
    const auto auths = outside.gateway.received(logins.back().connection);
    ASSERT_FALSE(auths.empty());
    EXPECT_EQ(auths.front().svc, GW_SVC_AUTH);
    ASSERT_TRUE(outside.center.server.waitForService(CCP_SVC_JOINCH, joinsBefore + 1, 15s)) << w.agent->out();
    const json init = w.player->readService(4);
    ASSERT_FALSE(init.is_null()) << w.agent->out();
    EXPECT_EQ(init["DATA"]["BNO"], outside.broadNo);

    ASSERT_TRUE(w.player->start());
    const json started = w.player->readService(5);
    ASSERT_FALSE(started.is_null()) << w.agent->out();
    EXPECT_EQ(started["DATA"]["BNO"], outside.broadNo);
    // This agent's request: the first from a center connection that had
    // asked nothing before (agents already running may ask meanwhile).
    std::optional<size_t> own;
    waitFor(
        [&] {
            const auto all = outside.center.parentRequests();
            for (size_t i = requestsBefore; i < all.size() && !own; ++i) {
                bool seen = false;
                for (size_t j = 0; j < i && !seen; ++j) seen = all[j].connection == all[i].connection;
                if (!seen) own = i;
            }
            return own.has_value();
        },
        15s);
    ASSERT_TRUE(own.has_value()) << w.agent->out();
    w.parentRequest = *own;
    const auto request = outside.center.parentRequests().at(*own);
    w.centerConnection = request.connection;
    EXPECT_EQ(request.entry["alloc_type"], 1);
    EXPECT_EQ(request.entry["quality"], qualityToStreamType(quality));
}

}  // namespace testsupport
