#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// A small routed network of its own with a real UPnP gateway on it: three
// network namespaces joined by veth pairs
//
//   wan  up0 198.51.99.1/24 <-> router  wan0 198.51.99.2/24 | lan0 10.77.0.1/24 <-> lan  eth0 10.77.0.2/24
//
// and, once startGateway() ran, Debian's miniupnpd (nftables backend) on the
// router, serving the LAN side. The router's WAN address has to be routable
// for miniupnpd to map anything; it exists only inside these namespaces and
// nothing is linked to the host's own network, so all traffic stays inside.
//
// Needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN), iproute2, nftables, miniupnpd
// and miniupnpc's upnpc: ready() is false and problem() says which is
// missing. Names carry the pid; namespaces that a dead test process left
// behind are removed by the next lab. The destructor stops the gateway and
// removes the namespaces in every case.
class UpnpGatewayLab {
public:
    enum class Ns { Wan, Router, Lan };
    static constexpr const char* kLanAddress = "10.77.0.2";
    static constexpr const char* kRouterLanAddress = "10.77.0.1";
    static constexpr const char* kWanAddress = "198.51.99.2";

    UpnpGatewayLab();
    ~UpnpGatewayLab();
    UpnpGatewayLab(const UpnpGatewayLab&) = delete;
    UpnpGatewayLab& operator=(const UpnpGatewayLab&) = delete;

    bool ready() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    // Starts miniupnpd on the router and waits (bounded) until a discovery
    // from the LAN finds it. False (and problem() set) when it does not.
    bool startGateway();
    // SIGTERM, a bounded wait, then SIGKILL.
    void stopGateway();
    // Stops (SIGSTOP) or resumes the gateway: while it is stopped the kernel
    // still accepts connections to it, but nothing answers.
    void pauseGateway(bool paused);
    // Connections to the gateway waiting in its accept queues.
    int gatewayPendingConnections();
    // Takes the router's external link down or up.
    bool setWanLink(bool up);

    // Runs fn on a thread of this process that joined the LAN namespace and
    // waits for it; false when the thread could not join the namespace or fn
    // did not end within the bound (it is still joined: fn's own time-outs
    // bound it).
    bool runInLan(const std::function<void()>& fn, std::chrono::milliseconds bound);
    // Runs a program in one of the namespaces through `ip netns exec`.
    ProcessResult execIn(Ns ns, const std::vector<std::string>& argv,
                         std::chrono::milliseconds bound = std::chrono::seconds(20));

    // The router's nftables rules, and the mappings `upnpc -l` lists from the LAN.
    std::string routerRules();
    std::string upnpcList();
    // What miniupnpd logged so far.
    std::string gatewayLog() const;

    const std::string& nsName(Ns ns) const;

private:
    bool build();
    bool run(const std::vector<std::string>& argv, const std::string& what);
    void teardown();
    static void removeStaleNamespaces();
    static void deleteNamespace(const std::string& name, const std::filesystem::path& cwd);

    TempDir dir_;
    std::string problem_;
    std::string prefix_;
    std::string wan_, router_, lan_;
    std::vector<std::string> created_;
    std::unique_ptr<ChildProcess> gateway_;
    std::string lastGatewayLog_;
};

// Full path of a program, looked up in PATH and the sbin folders; empty when
// it is not installed.
std::string findProgram(const std::string& name);

}  // namespace testsupport
