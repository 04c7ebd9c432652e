// The peer-hit handler behind a real NAT gateway: a miniupnpd in network
// namespaces of the test's own (see fakes/UpnpGatewayLab.h). Needs root; a
// machine that cannot make namespaces fails this test, it does not skip it.
#include "server/UPnPSocketHandler.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"
#include "fakes/FakeHttpServer.h"
#include "fakes/FakePeerHitServer.h"
#include "fakes/IoContextThreads.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/UpnpGatewayLab.h"
#include "server/MiniUPnPWrapper.h"
#include "session/BroadInfo.h"
#include "telemetry/CollectorLog.h"

using namespace std::chrono_literals;
using testsupport::UpnpGatewayLab;
using testsupport::waitFor;

namespace {

constexpr int32_t kMappedPeerPort = 10050;
// Shorter than the agent's 2 s (see MiniUPnPWrapperTest).
constexpr int32_t kNetnsDiscoverDelayMs = 300;

// A peer-port listener on every address of the calling thread's network
// namespace; connections wait in its queue. -1 when it cannot bind.
int listenOnAllAddresses(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

size_t mappingsOf(UpnpGatewayLab& lab, int port) {
    const std::string list = lab.upnpcList();
    const std::regex row("TCP +" + std::to_string(port) + "->");
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(list.begin(), list.end(), row), std::sregex_iterator()));
}

TEST(UPnPSocketHandlerNetnsTest, BehindNatThePeerPortIsMappedHitAndRemovedAtTheEnd) {
    testsupport::LogCapture logs;
    UpnpGatewayLab lab;
    ASSERT_TRUE(lab.ready()) << "the UPnP gateway lab cannot be built here: " << lab.problem();
    ASSERT_TRUE(lab.startGateway()) << lab.problem();
    // The router forwards, so that a mapped port is reachable from the WAN.
    ASSERT_EQ(lab.execIn(UpnpGatewayLab::Ns::Router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exitCode, 0);

    // Everything of the agent's side runs in the LAN namespace: the threads
    // made there (I/O workers, the UPnP and collector threads) stay in it.
    const bool finished = lab.runInLan(
        [&] {
            const int peerListener = listenOnAllAddresses(kMappedPeerPort);
            ASSERT_GE(peerListener, 0);
            fakes::FakeHttpServer collector;
            DefaultConfig::values.collectorProductionDomain = collector.baseUrl();
            testsupport::FakePeerHitServer server;
            server.queueResults({5});
            auto info = std::make_shared<BroadInfo>();
            info->broadNo = 777;
            info->childTcpPort = kMappedPeerPort;
            {
                testsupport::IoContextThreads io;
                auto manager = std::make_shared<testsupport::MessageRecordingManager>(io.ioc());
                UPnPSocketHandler::Options options;
                options.makeUpnp = [] { return std::make_shared<MiniUPnPWrapper>(kNetnsDiscoverDelayMs); };
                auto handler = std::make_shared<UPnPSocketHandler>(io.ioc(), manager, options);
                handler->setInfo(info);
                const auto post = [&](MsgAction action, const nlohmann::json& j) {
                    handler->post(Message(MsgTarget::UPnPSocketHandler, action, -1, -1,
                                          std::make_shared<nlohmann::json>(j)));
                };
                handler->post(Message(MsgTarget::UPnPSocketHandler, MsgAction::Start, -1, -1));
                post(MsgAction::ConnectUPnPServer, {{"serverIp", "127.0.0.1"}, {"serverPort", server.port()}});
                ASSERT_TRUE(waitFor([&] { return logs.contains("UPnP 연결 성공"); }, 5s)) << logs.text();

                // The center saw the router's address: we are behind NAT.
                post(MsgAction::StartPeerHit,
                     {{"localIp", UpnpGatewayLab::kLanAddress}, {"externalIp", UpnpGatewayLab::kWanAddress}});
                ASSERT_TRUE(waitFor([&] { return logs.contains("=== finalizePeerHit 완료 ==="); }, 30s))
                    << logs.text();
                EXPECT_TRUE(logs.contains("포트 매핑 성공: 10.77.0.2:10050 → 외부포트:10050 (TCP)")) << logs.text();
                EXPECT_TRUE(logs.contains("UPnP/PeerHit 상태: bjId='', bno=777, pbno=777, NAT=1, UPnP 성공=1, UPnP "
                                          "에러코드=0, PeerHit 성공=1, 결과='SUCCESS'"))
                    << logs.text();
                EXPECT_EQ(info->netType.load(), 1);
                const auto requests = server.hitRequests();
                ASSERT_EQ(requests.size(), 1u);
                EXPECT_EQ(requests[0].ip, UpnpGatewayLab::kWanAddress);
                EXPECT_EQ(requests[0].port, kMappedPeerPort);

                // A peer outside reaches the peer port through the router.
                EXPECT_EQ(mappingsOf(lab, kMappedPeerPort), 1u) << lab.upnpcList();
                const auto reach = lab.execIn(
                    UpnpGatewayLab::Ns::Wan,
                    {"bash", "-c", std::string("exec 3<>/dev/tcp/") + UpnpGatewayLab::kWanAddress + "/10050 && echo reached"},
                    15s);
                EXPECT_NE(reach.out.find("reached"), std::string::npos) << reach.out << reach.err;

                // The session ends: the mapping is removed in the background.
                handler.reset();
                EXPECT_TRUE(waitFor([&] { return logs.contains("UPnP 관련 자원을 정리했습니다."); }, 20s))
                    << logs.text();
                EXPECT_TRUE(logs.contains("포트 매핑 제거 완료: 10050 TCP"));
            }
            EXPECT_TRUE(waitFor([] { return CollectorLog::pendingRequests() == 0; }, 15s));
            EXPECT_GE(collector.requestCount(), 1u);
            ::close(peerListener);
        },
        90s);
    DefaultConfig::values = DefaultConfig{};
    ASSERT_TRUE(finished) << lab.problem();
    EXPECT_EQ(mappingsOf(lab, kMappedPeerPort), 0u) << lab.upnpcList();
}

}  // namespace
