/*
 * Swaps entries of the process-wide DefaultConfig::values for loopback addresses and puts them
 * back at the end of the scope. An entry is swapped only while it equals the one in a separately
 * built DefaultConfig, and its old value then goes into an optional. An optional left empty tells
 * the destructor to leave that entry as it is. A second object inside the first one's scope
 * therefore changes nothing.
 */
#include "fakes/LoopbackServers.h"

namespace testsupport {

namespace {

const DefaultConfig kDefaults;

// Points `value` at `loopback` when it still holds its default, keeping
// the old value in `saved`.
template <typename T>
void replaceDefault(T& value, const T& defaultValue, const T& loopback, std::optional<T>& saved) {
    if (value != defaultValue) return;
    saved = value;
    value = loopback;
}

template <typename T>
void restore(T& value, std::optional<T>& saved) {
    if (saved) value = *saved;
}

}  // namespace

LoopbackServers::LoopbackServers() {
    DefaultConfig& v = DefaultConfig::values;
    // Port 1 on loopback: nobody listens there.
    const bool featureDefault = v.featureLoadBalancerDomain == kDefaults.featureLoadBalancerDomain;
    replaceDefault(v.featureLoadBalancerDomain, kDefaults.featureLoadBalancerDomain, std::string("127.0.0.1"),
                   saved_.featureLoadBalancerDomain);
    // The port follows the domain: it is swapped when the domain was, whatever its own value. The
    // test on the domain is made beforehand, as the swap itself would make it fail.
    if (featureDefault) {
        saved_.featureLoadBalancerPort = v.featureLoadBalancerPort;
        v.featureLoadBalancerPort = 1;
    }
    replaceDefault(v.integrationAddressDomain, kDefaults.integrationAddressDomain, std::string("127.0.0.1:1"),
                   saved_.integrationAddressDomain);
    replaceDefault(v.aliveCheckDomain, kDefaults.aliveCheckDomain, std::string("127.0.0.1"), saved_.aliveCheckDomain);
    replaceDefault(v.collectorProductionDomain, kDefaults.collectorProductionDomain, std::string("http://127.0.0.1:1"),
                   saved_.collectorProductionDomain);
    replaceDefault(v.collectorTestDomain, kDefaults.collectorTestDomain, std::string("http://127.0.0.1:1"),
                   saved_.collectorTestDomain);
}

LoopbackServers::~LoopbackServers() {
    DefaultConfig& v = DefaultConfig::values;
    restore(v.featureLoadBalancerDomain, saved_.featureLoadBalancerDomain);
    restore(v.featureLoadBalancerPort, saved_.featureLoadBalancerPort);
    restore(v.integrationAddressDomain, saved_.integrationAddressDomain);
    restore(v.aliveCheckDomain, saved_.aliveCheckDomain);
    restore(v.collectorProductionDomain, saved_.collectorProductionDomain);
    restore(v.collectorTestDomain, saved_.collectorTestDomain);
}

}  // namespace testsupport
