// The numbers a player page sends, read by the real agent binary: a gateway
// login (SVC 40) whose port or broadcast number does not fit in its field
// is refused with one log line naming the key, and connects nowhere (not to
// the port its low 32 bits name, nor to any other). Fields the gateway link
// only keeps refuse nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/OutsideServers.h"
#include "fakes/PlayerWatch.h"
#include "server/GatewayPacket.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::AgentProcess;
using testsupport::countOf;
using testsupport::PlayerWatch;

namespace {

constexpr uint64_t k2To32 = uint64_t{1} << 32;

json gatewayLogin(const testsupport::OutsideServers& outside) {
    return {{"SVC", 40},
            {"DATA",
             {{"BJID", "bj01"},
              {"JOINLOG", ""},
              {"addinfo", ""},
              {"broadno", outside.broadNo},
              {"category", "7"},
              {"center_ip", "127.0.0.1"},
              {"center_port", outside.center.port()},
              {"cli_type", 1},
              {"cookie", ""},
              {"fanticket", ""},
              {"gate_ip", "127.0.0.1"},
              {"gate_port", outside.gateway.port()},
              {"guid", "guid"},
              {"update_info", 0}}}};
}

TEST(PlayerNumbersEndToEnd, GatewayLoginWithANumberBeyond32BitsConnectsNowhereAndNamesTheKey) {
    testsupport::OutsideServers outside;
    AgentProcess agent(outside.agentOptions());
    ASSERT_TRUE(agent.start()) << agent.out();
    PlayerWatch player;
    ASSERT_TRUE(player.connect(agent.wsPort()));

    struct Case {
        const char* key;
        uint64_t value;  // 2^32 + a value the old reader took in its place
    };
    const std::vector<Case> cases = {
        {"gate_port", k2To32 + outside.gateway.port()},
        {"broadno", k2To32 + 1},
    };
    for (const Case& c : cases) {
        json login = gatewayLogin(outside);
        login["DATA"][c.key] = c.value;
        ASSERT_FALSE(player.client().send(login.dump(), true));
        const std::string line = std::string("JSON 파싱 실패: key '") + c.key + "': number out of range";
        EXPECT_TRUE(testsupport::waitFor([&] { return countOf(agent.out(), line) == 1; }, 10s)) << c.key << "\n"
                                                                                                << agent.out();
        EXPECT_EQ(countOf(agent.out(), std::string("'") + c.key + "'"), 1u) << agent.out();
    }

    // A good login behind them: its connection is the gateway's first and
    // the agent's only connect (a refused one would have come first, and a
    // connect elsewhere would have logged its failure). Its kept fields hold
    // numbers no 32-bit field takes, and the whole unsigned range.
    json good = gatewayLogin(outside);
    good["DATA"]["center_port"] = k2To32 + outside.center.port();
    good["DATA"]["update_info"] = 1e12;
    good["DATA"]["cli_type"] = 4294967295u;
    ASSERT_FALSE(player.client().send(good.dump(), true));
    ASSERT_TRUE(outside.gateway.waitForService(GW_SVC_LOGIN, 1, 15s)) << agent.out();
    EXPECT_EQ(outside.gateway.connectionCount(), 1u);
    EXPECT_EQ(countOf(agent.out(), "gateway 연결"), 1u) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "gateway 연결 성공 (127.0.0.1:" + std::to_string(outside.gateway.port()) + ")"), 1u);
    EXPECT_EQ(countOf(agent.out(), "JSON 파싱 실패"), cases.size()) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "로그인 데이터 값 무시 (사용하지 않는 필드): key 'center_port'"), 1u) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "로그인 데이터 값 무시 (사용하지 않는 필드): key 'update_info'"), 1u) << agent.out();
    EXPECT_EQ(countOf(agent.out(), "값 무시"), 2u) << agent.out();
}

}  // namespace
