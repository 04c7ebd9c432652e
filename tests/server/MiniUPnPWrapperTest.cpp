// The UPnP port-mapping wrapper against a real miniupnpd in network
// namespaces of the test's own (see fakes/UpnpGatewayLab.h). Needs root; a
// machine that cannot make namespaces fails these tests, it does not skip them.
#include "server/MiniUPnPWrapper.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/UpnpGatewayLab.h"

using namespace std::chrono_literals;
using testsupport::UpnpGatewayLab;

namespace {

// Shorter than the agent's 2 s. miniupnpc 2.2.4 waits at least one second
// per search type whatever the delay, so a discovery that finds nothing
// takes 4 s here (8 s with the agent's delay).
constexpr int32_t kTestDiscoverDelayMs = 300;
constexpr int32_t kPeerPort = 10050;

class MiniUPnPWrapperNetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lab.ready()) << "the UPnP gateway lab cannot be built here: " << lab.problem();
    }
    // Runs body inside the LAN namespace; every wrapper call is made there.
    void inLan(const std::function<void()>& body) {
        ASSERT_TRUE(lab.runInLan(body, 60s)) << "LAN-side work did not finish: " << lab.problem();
    }
    // A wrapper without a usable device sends nothing and has nothing to release.
    void expectNothingSent(MiniUPnPWrapper& upnp) {
        int32_t code = 7;
        EXPECT_FALSE(upnp.addPortMapping(kPeerPort, &code));
        EXPECT_EQ(code, 7);
        EXPECT_FALSE(upnp.deletePortMapping(kPeerPort));
        upnp.upnpCleanup();
        EXPECT_FALSE(logs.contains("UPnP 관련 자원을 정리했습니다."));
    }
    size_t mappingsOf(int port) {
        const std::string list = lab.upnpcList();
        const std::regex row("TCP +" + std::to_string(port) + "->");
        return std::distance(std::sregex_iterator(list.begin(), list.end(), row), std::sregex_iterator());
    }

    testsupport::LogCapture logs;
    UpnpGatewayLab lab;
};

TEST_F(MiniUPnPWrapperNetnsTest, MapsRenewsAndRemovesThePeerPortOnARealGateway) {
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    inLan([&] {
        MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
        ASSERT_TRUE(upnp.initialize());
        EXPECT_TRUE(logs.contains(std::string("UPnP IGD 탐색 및 초기화 성공. LAN 주소: ") + UpnpGatewayLab::kLanAddress));
        EXPECT_EQ(upnp.selectServiceType().rfind("urn:schemas-upnp-org:service:WANIPConnection:", 0), 0u);

        // A second initialize keeps the device and does not discover again.
        logs.clear();
        EXPECT_TRUE(upnp.initialize());
        EXPECT_TRUE(logs.contains("MiniUPnPWrapper는 이미 초기화되었습니다."));
        EXPECT_FALSE(logs.contains("탐색 및 초기화 성공"));

        int32_t code = -1;
        ASSERT_TRUE(upnp.addPortMapping(kPeerPort, &code));
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(logs.contains("포트 매핑 성공: 10.77.0.2:10050 → 외부포트:10050 (TCP)")) << logs.text();
    });

    // The router holds the mapping: its rules forward the port to us, and it
    // lists the mapping with our description and the day-long lease.
    const std::string rules = lab.routerRules();
    EXPECT_NE(rules.find("dport 10050"), std::string::npos) << rules;
    EXPECT_NE(rules.find("dnat ip to 10.77.0.2:10050"), std::string::npos) << rules;
    const std::string list = lab.upnpcList();
    EXPECT_TRUE(std::regex_search(list, std::regex("TCP +10050->10.77.0.2:10050 +'VOZARUVaroduzez' +'' +86[34]\\d\\d")))
        << list;

    inLan([&] {
        MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
        ASSERT_TRUE(upnp.initialize());
        // The renewal maps the same port again: still one mapping.
        int32_t code = -1;
        EXPECT_TRUE(upnp.addPortMapping(kPeerPort, &code));
        EXPECT_EQ(code, 0);
    });
    EXPECT_EQ(mappingsOf(kPeerPort), 1u) << lab.upnpcList();

    inLan([&] {
        logs.clear();
        {
            MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
            ASSERT_TRUE(upnp.initialize());
            EXPECT_TRUE(upnp.deletePortMapping(kPeerPort));
            EXPECT_TRUE(logs.contains("포트 매핑 제거 완료: 10050 TCP"));
            upnp.upnpCleanup();
            EXPECT_EQ(logs.count("UPnP 관련 자원을 정리했습니다."), 1u);

            // After the cleanup nothing is sent until the next discovery.
            int32_t code = 12345;
            EXPECT_FALSE(upnp.addPortMapping(kPeerPort, &code));
            EXPECT_EQ(code, 12345);
            EXPECT_TRUE(logs.contains("초기화되지 않아 포트 매핑을 수행할 수 없습니다."));
            EXPECT_TRUE(logs.contains("포트 매핑 실패: serviceType가 없습니다."));
            EXPECT_FALSE(upnp.deletePortMapping(kPeerPort));
            EXPECT_TRUE(logs.contains("포트 매핑 제거 실패: serviceType가 없습니다."));

            // A later setup discovers again; the destructor releases it.
            EXPECT_TRUE(upnp.initialize());
        }
        EXPECT_EQ(logs.count("UPnP 관련 자원을 정리했습니다."), 2u);
    });
    EXPECT_EQ(mappingsOf(kPeerPort), 0u) << lab.upnpcList();
    EXPECT_EQ(lab.routerRules().find("dnat ip to 10.77.0.2:10050"), std::string::npos);
}

TEST_F(MiniUPnPWrapperNetnsTest, RouterRefusalsAreReportedWithTheRoutersCode) {
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    inLan([&] {
        MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
        ASSERT_TRUE(upnp.initialize());

        // The gateway's permission rules allow ports 1024 and up only.
        int32_t code = 0;
        EXPECT_FALSE(upnp.addPortMapping(80, &code));
        EXPECT_GT(code, 0) << "a UPnP error code from the router";
        EXPECT_TRUE(logs.contains("포트 매핑 실패 (code: " + std::to_string(code) + ")")) << logs.text();

        // A null error-code pointer is allowed.
        EXPECT_FALSE(upnp.addPortMapping(80, nullptr));

    });
    EXPECT_EQ(mappingsOf(80), 0u);
}

TEST_F(MiniUPnPWrapperNetnsTest, GatewayGoneAfterDiscoveryFailsEachRequestOnce) {
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    auto upnp = std::make_shared<MiniUPnPWrapper>(kTestDiscoverDelayMs);
    inLan([&] { ASSERT_TRUE(upnp->initialize()); });
    lab.stopGateway();
    inLan([&] {
        logs.clear();
        int32_t code = 0;
        EXPECT_FALSE(upnp->addPortMapping(kPeerPort, &code));
        EXPECT_LT(code, 0) << "a miniupnpc error: the router no longer answers";
        EXPECT_TRUE(logs.contains("포트 매핑 실패 (code: " + std::to_string(code) + ")")) << logs.text();
        EXPECT_FALSE(upnp->deletePortMapping(kPeerPort));
        EXPECT_TRUE(std::regex_search(logs.text(), std::regex(R"(\[warning\].*포트 매핑 제거 실패 \(코드: -\d+\))")))
            << logs.text();
        // The removal thread still releases the device state.
        upnp->upnpCleanup();
        EXPECT_TRUE(logs.contains("UPnP 관련 자원을 정리했습니다."));
    });
}

TEST_F(MiniUPnPWrapperNetnsTest, NoGatewayOnTheNetworkFailsCleanlyWithinTheDiscoveryTime) {
    // The lab without miniupnpd: discovery goes out on the LAN and nobody answers.
    inLan([&] {
        MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(upnp.initialize());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        RecordProperty("discovery_without_gateway_ms", static_cast<int>(took.count()));
        // miniupnpc searches for four types in turn, each waiting at least
        // a second: bounded, with room for a loaded machine.
        EXPECT_LT(took, 15s);
        EXPECT_TRUE(logs.contains("UPnP 디바이스 탐색 실패 [코드: 0, 원인: 탐색은 성공했으나 발견된 UPnP 장치가 없음 "
                                  "(No devices found)]"))
            << logs.text();

        expectNothingSent(upnp);
    });
}

TEST_F(MiniUPnPWrapperNetnsTest, GatewayWithoutAWanLinkIsFoundButNotUsed) {
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    ASSERT_TRUE(lab.setWanLink(false)) << lab.problem();
    inLan([&] {
        MiniUPnPWrapper upnp(kTestDiscoverDelayMs);
        EXPECT_FALSE(upnp.initialize());
        EXPECT_TRUE(logs.contains("유효한 IGD 초기화 실패 [상태 코드: 2, 원인: 실패: IGD 장치는 발견되었으나 "
                                  "연결이 끊겨있음 (Found but Disconnected)]"))
            << logs.text();
        expectNothingSent(upnp);
    });
    EXPECT_EQ(mappingsOf(kPeerPort), 0u);
}

// The setup thread, the removal thread and the renewal may reach one wrapper
// at once: a call waits for the one in flight, so a cleanup never releases
// the device state under a mapping request.
TEST_F(MiniUPnPWrapperNetnsTest, ACallWaitsForTheRequestInFlight) {
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    auto upnp = std::make_shared<MiniUPnPWrapper>(kTestDiscoverDelayMs);
    inLan([&] {
        ASSERT_TRUE(upnp->initialize());
        // The router stops answering: the renewal's request stays in flight.
        lab.pauseGateway(true);
        std::atomic<bool> cleaned{false};
        std::atomic<pid_t> removing{0};
        std::thread renewal([&] { EXPECT_TRUE(upnp->addPortMapping(kPeerPort)); });
        EXPECT_TRUE(testsupport::waitFor([&] { return lab.gatewayPendingConnections() > 0; }, 10s));
        std::thread removal([&] {
            removing = static_cast<pid_t>(::gettid());
            upnp->upnpCleanup();
            cleaned = true;
        });
        // The cleanup waits for the renewal, however long the router takes:
        // it stops at the wrapper's lock instead of ending.
        EXPECT_TRUE(testsupport::waitFor([&] { return removing.load() != 0; }, 10s));
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::threadEndedOrWaitsOnALock(removing.load()); }, 10s));
        EXPECT_FALSE(cleaned.load());
        lab.pauseGateway(false);
        renewal.join();
        removal.join();
        // The renewal's answer was taken before the device records went:
        // its success line comes first.
        const std::string text = logs.text();
        const auto mapped = text.find("포트 매핑 성공");
        const auto released = text.find("UPnP 관련 자원을 정리했습니다.");
        ASSERT_NE(mapped, std::string::npos) << text;
        ASSERT_NE(released, std::string::npos) << text;
        EXPECT_LT(mapped, released) << text;

        // Usable again after the next setup.
        ASSERT_TRUE(upnp->initialize());
        EXPECT_TRUE(upnp->deletePortMapping(kPeerPort));
    });
    EXPECT_EQ(mappingsOf(kPeerPort), 0u) << lab.upnpcList();
}

}  // namespace
