#include "fakes/OutsideServers.h"

#include "fakes/ByteText.h"
#include "server/GatewayPacket.h"

namespace testsupport {

OutsideServers::OutsideServers(int32_t broadNo_) : broadNo(broadNo_), center(static_cast<uint32_t>(broadNo_)) {
    using bytetext::field;
    // User id, 20 unread bytes, an empty notice.
    gateway.replyTo(GW_SVC_LOGIN,
                    FakeGatewayServer::encode(GW_SVC_LOGIN, field("user", 26) + std::string(20, '\0') + field("", 65)));
}

AgentProcess::Options OutsideServers::agentOptions(int stallTimeoutMs) const {
    AgentProcess::Options options;
    options.collectorBaseUrl = collector.baseUrl();
    // The alive check (port 6000) and the integration lookup are only
    // asked when the center link or every parent fails; like every outside
    // server they point at this machine (AgentProcess does that).
    options.featureLoadBalancerPort = feature.balancer.port();
    options.extraConfig = "streamStatus:\n  stall_timeout_ms: " + std::to_string(stallTimeoutMs) + "\n";
    return options;
}

}  // namespace testsupport
