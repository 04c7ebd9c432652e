// Watch the agent work end to end on this machine: starts fakes of every
// outside server (collector, gateway, center, feature server) and a fake
// parent peer playing a live broadcast, runs the agent binary in a temp
// folder, logs a player in over ws and prints the frames as they arrive.
// With "--chain", a second agent takes the stream from the first one's
// peer port and the player watches through it.
//
//   scripts/demo.sh [--chain] [seconds]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    bool chain = false;
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--chain") == 0)
            chain = true;
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    // The step checks of startWatching report through GoogleTest.
    testing::InitGoogleTest(&argc, argv);

    testsupport::OutsideServers outside;
    std::printf("fakes on 127.0.0.1: collector %u, gateway %u, center %u, feature balancer %u\n",
                outside.collector.port(), outside.gateway.port(), outside.center.port(), outside.feature.balancer.port());
    testsupport::FakeParentPeer parent(testsupport::FakeParentPeer::pushingLive());
    std::printf("fake parent peer on 127.0.0.1:%u\n", parent.port());

    std::vector<std::unique_ptr<testsupport::WatchingAgent>> agents;
    std::unique_ptr<testsupport::LiveFeed> feed;
    for (int k = 0; k < (chain ? 2 : 1); ++k) {
        agents.push_back(std::make_unique<testsupport::WatchingAgent>());
        auto& a = *agents.back();
        testsupport::startWatching(outside, a);
        if (!a.player || outside.center.parentRequests().size() != static_cast<size_t>(k + 1)) {
            std::fprintf(stderr, "agent %d did not start watching:\n%s\n", k + 1, a.agent ? a.agent->out().c_str() : "");
            return 1;
        }
        std::printf("agent %d (pid %d) in %s: ws %u, peer port %u\n", k + 1, a.agent->pid(), a.agent->dir().c_str(),
                    a.agent->wsPort(), outside.center.peerPort(a.centerConnection).value_or(0));
        if (k == 0) {
            outside.center.assignParent(parent.port());
            std::printf("center: agent 1, take the stream from the fake parent\n");
            if (!parent.waitForPacket(52016, 1, 15s)) return 1;
            feed = std::make_unique<testsupport::LiveFeed>(parent, 0, 1);
        } else {
            outside.center.assignParent(*outside.center.peerPort(agents[k - 1]->centerConnection));
            std::printf("center: agent %d, take the stream from agent %d\n", k + 1, k);
        }
    }

    auto& player = *agents.back()->player;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && player.readMedia(player.media.size() + 1, 5s)) {
        const auto& m = player.media.back();
        const int64_t n = testsupport::frameNoOfPlayerMessage(m);
        std::printf("player: frame %lld, %zu bytes%s\n", static_cast<long long>(n), m.size(),
                    m == testsupport::livePlayerMessage(n) ? ", as the parent sent it" : ", CHANGED ON THE WAY");
    }
    std::printf("%zu frames in %d s; stopping the agents\n", player.media.size(), seconds);
    int status = 0;
    for (auto& a : agents) {
        const auto r = a->agent->stop();
        std::printf("agent exit status %d\n", r.exitCode);
        status |= r.exitCode;
    }
    return status == 0 && !player.media.empty() ? 0 : 1;
}
