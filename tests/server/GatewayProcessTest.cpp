// The gateway link end to end: the real agent binary, a player on the local
// WebSocket and the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/AgentProcess.h"
#include "fakes/ByteText.h"
#include "fakes/FakeGatewayServer.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/WsTestClient.h"
#include "server/GatewayPacket.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentProcess;
using testsupport::FakeGatewayServer;
using testsupport::WsTestClient;

namespace {

// The next text message of this service, skipping others; null when none
// comes within the bound.
json readService(WsTestClient& player, int svc) {
    // The deadline bounds the loop and the 5 s bounds one read, so a steady stream of other
    // messages cannot keep it going. A read begun just before the deadline may still run its own 5
    // s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = player.read(5s);
        if (r.ec) break;
        // accept() checks the text first, so parse() cannot throw on a frame that is not JSON.
        if (!r.text || !json::accept(r.data)) continue;
        json j = json::parse(r.data);
        if (j.value("SVC", -1) == svc) return j;
    }
    return nullptr;
}

}  // namespace

TEST(GatewayProcess, PlayerLoginReachesTheGatewayAndItsRepliesReachThePlayer) {
    // The fakes are declared before the agent, so they are destroyed after it.
    fakes::FakeHttpServer collector;
    FakeGatewayServer gateway;
    AgentProcess::Options options;
    options.idleTimeoutSeconds = 5;
    options.collectorBaseUrl = collector.baseUrl();
    AgentProcess agent(options);
    ASSERT_TRUE(agent.start()) << agent.out();

    WsTestClient player(false);
    ASSERT_FALSE(player.connect(agent.wsPort(), "agent"));
    const json login = {{"SVC", 40},
                        {"DATA",
                         {{"BJID", "bj01"}, {"JOINLOG", ""}, {"addinfo", ""}, {"broadno", 271},
                          {"category", "7"}, {"center_ip", "127.0.0.1"}, {"center_port", 1}, {"cli_type", 1},
                          {"cookie", ""}, {"fanticket", ""}, {"gate_ip", "127.0.0.1"},
                          {"gate_port", gateway.port()}, {"guid", "guid"}, {"update_info", 0}}}};
    ASSERT_FALSE(player.send(login.dump(), true));

    ASSERT_TRUE(gateway.waitForService(GW_SVC_LOGIN, 1, 10s)) << agent.out();
    // Auth goes out ahead of the login, so once the login is here both packets are. 136 is two
    // 4-byte numbers and a 128-byte hash; 42 is 4 + 33 + 4 and the single NUL that stands for an
    // empty login text.
    const auto packets = gateway.received(0);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].svc, GW_SVC_AUTH);
    EXPECT_EQ(packets[0].body.size(), 136u);
    EXPECT_EQ(packets[1].body.size(), 42u);

    using namespace bytetext;
    // 26 + 20 + 65 = 111 bytes, the least a login result may have.
    gateway.send(0, GW_SVC_LOGIN, field("user", 26) + std::string(20, '\0') + field("", 65), 0);
    const json reply = readService(player, 41);
    ASSERT_FALSE(reply.is_null()) << agent.out();
    EXPECT_EQ(reply["DATA"]["cUserId"], "user");
    EXPECT_TRUE(gateway.waitForService(GW_SVC_CERT_TICKETX, 1, 10s));

    // The broadcast's end says goodbye to the player.
    gateway.send(0, GW_SVC_OPENING_BROAD_NOTI, std::string(54, '\0'));
    const json goodbye = readService(player, 6);
    ASSERT_FALSE(goodbye.is_null()) << agent.out();
    // The length counts UTF-8 bytes: 22 Hangul syllables of 3 bytes and 8 ASCII characters make
    // 74.
    EXPECT_EQ(goodbye["DATA"]["MSGLEN"], 74);

    // Stopped before err() is checked, since a sanitizer may report as late as at exit.
    const auto result = agent.stop();
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(testsupport::hasSanitizerReport(agent.err())) << agent.err();
}
