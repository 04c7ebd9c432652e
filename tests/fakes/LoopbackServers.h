#pragma once

#include <optional>
#include <string>

#include "core/DefaultConfig.h"

namespace testsupport {

// For one scope every outside server the settings still name by its
// placeholder (the feature load balancer, the stream-assignment lookup, the
// alive check, the collector) is a closed port on 127.0.0.1: a component a
// test starts looks up no name and sends nothing off the machine, and its
// request fails at once. Servers a fake already points at are left alone;
// what this changed comes back afterwards.
class LoopbackServers {
public:
    LoopbackServers();
    ~LoopbackServers();
    LoopbackServers(const LoopbackServers&) = delete;
    LoopbackServers& operator=(const LoopbackServers&) = delete;

private:
    struct Saved {
        std::optional<std::string> featureLoadBalancerDomain;
        std::optional<int32_t> featureLoadBalancerPort;
        std::optional<std::string> integrationAddressDomain;
        std::optional<std::string> aliveCheckDomain;
        std::optional<std::string> collectorProductionDomain;
        std::optional<std::string> collectorTestDomain;
    };
    Saved saved_;
};

}  // namespace testsupport
