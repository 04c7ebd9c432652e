#pragma once

#include <cstdint>
#include <string>

#include "fakes/AgentProcess.h"
#include "fakes/FakeChannelCenter.h"
#include "fakes/FakeFeatureServer.h"
#include "fakes/FakeGatewayServer.h"
#include "fakes/FakeHttpServer.h"

namespace testsupport {

// Every outside server one broadcast needs, faked on 127.0.0.1: the log
// collector, the gateway (it answers the login), the center (it lets
// agents in and assigns the parents the test names) and the feature load
// balancer with its feature server (which serves no frames). Any number of
// agents may use them at once.
class OutsideServers {
public:
    explicit OutsideServers(int32_t broadNo = 271);

    // Agent settings pointing every outside server here, with a parent
    // that stays silent this long replaced.
    AgentProcess::Options agentOptions(int stallTimeoutMs = 2000) const;

    const int32_t broadNo;
    fakes::FakeHttpServer collector;
    FakeGatewayServer gateway;
    FakeChannelCenter center;
    FakeFeatureServer feature;
};

}  // namespace testsupport
