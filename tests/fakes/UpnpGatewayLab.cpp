/*
 * Builds a small routed network from three Linux network namespaces (WAN, router, LAN) joined by
 * veth pairs, and runs a real miniupnpd in the router. The constructor checks the tools, clears
 * leftovers of dead test processes and builds the network; startGateway then needs a ready lab.
 * Commands enter a namespace through ip netns exec, while in-process code enters the LAN on a
 * thread of its own. Failures leave their reason in problem_, and teardown stops the gateway
 * before it deletes the namespaces.
 */
#include "fakes/UpnpGatewayLab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <miniupnpc/miniupnpc.h>

namespace testsupport {

namespace {

constexpr const char* kPrefix = "vzupnp-";
constexpr const char* kNetnsDir = "/run/netns";

// Gives 32 random hex digits with dashes after the 8th, 12th, 16th and 20th, the usual 8-4-4-4-12
// layout. The version and variant digits are random as well.
std::string randomUuid() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += hex[gen() % 16];
    }
    return out;
}

// The ruleset miniupnpd's nftables backend adds its rules to: one inet table
// whose base chains jump to the chains named in the gateway's config.
constexpr const char* kRouterRuleset = R"(table inet filter {
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain miniupnpd { }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
)";

// The names here must match the rest of the lab: wan0 and lan0 are made by build(), and the table
// and chains come from kRouterRuleset. The allow line stands before the catch-all deny because
// miniupnpd takes the first rule that matches. Each call makes a new uuid, so a restarted gateway
// shows up as a different device.
std::string gatewayConfig() {
    std::ostringstream c;
    c << "ext_ifname=wan0\n"
      << "listening_ip=lan0\n"
      << "port=0\n"
      << "enable_upnp=yes\n"
      << "enable_natpmp=no\n"
      << "secure_mode=yes\n"
      << "system_uptime=no\n"
      << "uuid=" << randomUuid() << "\n"
      << "upnp_table_name=filter\n"
      << "upnp_nat_table_name=filter\n"
      << "upnp_forward_chain=miniupnpd\n"
      << "upnp_nat_chain=prerouting_miniupnpd\n"
      << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      << "allow 1024-65535 10.77.0.0/24 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    return c.str();
}

}  // namespace

std::string findProgram(const std::string& name) {
    std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
    // The system folders come after PATH, so PATH wins, yet tools in sbin are found even when an
    // ordinary user's PATH lacks it. The result is an empty string when no folder has an
    // executable of that name.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string d; std::getline(in, d, ':');) {
        if (d.empty()) continue;
        auto p = std::filesystem::path(d) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

UpnpGatewayLab::UpnpGatewayLab() {
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"}) {
        if (findProgram(tool).empty()) {
            problem_ = std::string("'") + tool +
                       "' is not installed (scripts/install-deps.sh installs iproute2, nftables, miniupnpd, miniupnpc)";
            return;
        }
    }
    removeStaleNamespaces();
    static std::atomic<int> counter{0};
    // The process id and a counter keep labs apart, both between test processes and within one:
    // process 4321 names its first router vzupnp-4321-0-r. removeStaleNamespaces reads the id
    // back, so it must directly follow the prefix.
    prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-";
    wan_ = prefix_ + "w";
    router_ = prefix_ + "r";
    lan_ = prefix_ + "l";
    // A partly built network is taken down at once. Teardown does not go through run(), so
    // problem_ keeps the reason the build failed.
    if (!build()) teardown();
}

UpnpGatewayLab::~UpnpGatewayLab() { teardown(); }

const std::string& UpnpGatewayLab::nsName(Ns ns) const {
    switch (ns) {
        case Ns::Wan: return wan_;
        case Ns::Router: return router_;
        default: return lan_;
    }
}

// Runs one command on the host side and, on failure, puts the command line, exit code and output
// into problem_. argv must hold at least the program name.
bool UpnpGatewayLab::run(const std::vector<std::string>& argv, const std::string& what) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto r = runProcess(findProgram(argv[0]), dir_.path(), {}, std::chrono::seconds(20), args);
    if (r.exitCode == 0) return true;
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    problem_ = what + " failed: `" + cmd + "` exit " + std::to_string(r.exitCode) + ": " + r.err + r.out;
    return false;
}

bool UpnpGatewayLab::build() {
    for (const auto& ns : {wan_, router_, lan_}) {
        if (!run({"ip", "netns", "add", ns}, "creating a network namespace (needs root / CAP_NET_ADMIN)")) return false;
        // Noted only after the namespace was made, so teardown deletes just the ones this lab
        // created.
        created_.push_back(ns);
        if (!run({"ip", "-n", ns, "link", "set", "lo", "up"}, "loopback up")) return false;
    }
    // Each pair is made inside the router and its peer end placed straight
    // into its namespace: no interface ever appears on the host.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", router_, "link", "add", "wan0", "type", "veth", "peer", "name", "up0", "netns", wan_},
        {"ip", "-n", router_, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", lan_},
        {"ip", "-n", router_, "addr", "add", std::string(kWanAddress) + "/24", "dev", "wan0"},
        {"ip", "-n", wan_, "addr", "add", "198.51.99.1/24", "dev", "up0"},
        {"ip", "-n", router_, "addr", "add", std::string(kRouterLanAddress) + "/24", "dev", "lan0"},
        {"ip", "-n", lan_, "addr", "add", std::string(kLanAddress) + "/24", "dev", "eth0"},
        {"ip", "-n", router_, "link", "set", "wan0", "up"},
        {"ip", "-n", router_, "link", "set", "lan0", "up"},
        {"ip", "-n", wan_, "link", "set", "up0", "up"},
        {"ip", "-n", lan_, "link", "set", "eth0", "up"},
        {"ip", "-n", router_, "route", "add", "default", "via", "198.51.99.1"},
        {"ip", "-n", lan_, "route", "add", "default", "via", kRouterLanAddress},
    };
    // The order matters: addresses and links come before the default routes, because the kernel
    // refuses a route whose gateway it cannot reach yet.
    for (const auto& step : steps)
        if (!run(step, "building the lab network")) return false;

    writeFile(dir_.path() / "router.nft", kRouterRuleset);
    return run({"ip", "netns", "exec", router_, "nft", "-f", (dir_.path() / "router.nft").string()},
               "loading the router's nftables ruleset");
}

bool UpnpGatewayLab::startGateway() {
    if (!ready()) return false;
    if (gateway_) return true;
    writeFile(dir_.path() / "miniupnpd.conf", gatewayConfig());
    gateway_ = std::make_unique<ChildProcess>(
        findProgram("ip"), dir_.path(), std::map<std::string, std::string>{}, false,
        std::vector<std::string>{"netns", "exec", router_, findProgram("miniupnpd"), "-d", "-f",
                                 (dir_.path() / "miniupnpd.conf").string(), "-P",
                                 (dir_.path() / "miniupnpd.pid").string()});

    // Ready once a discovery from the LAN gets its answer.
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Gives up early when the daemon exits, for example over a bad config, rather than waiting out
    // the 15 seconds.
    while (!found && std::chrono::steady_clock::now() < deadline && gateway_->running()) {
        runInLan(
            [&] {
                int error = 0;
                // Waits up to 200 ms for answers, with a TTL of 2. Only whether a device answered
                // matters, so the list is freed at once. Writing found from the other thread needs
                // no lock, since runInLan joins it before returning.
                UPNPDev* devices = upnpDiscover(200, nullptr, nullptr, 0, 0, 2, &error);
                found = devices != nullptr;
                freeUPNPDevlist(devices);
            },
            std::chrono::seconds(10));
    }
    if (!found) {
        problem_ = "miniupnpd did not answer a discovery from the LAN: " + gatewayLog();
        stopGateway();
        return false;
    }
    return true;
}

void UpnpGatewayLab::pauseGateway(bool paused) {
    // While the daemon is stopped the kernel still completes TCP handshakes for its listening
    // socket, so clients connect but get no reply and pile up in the accept queue that
    // gatewayPendingConnections reads.
    if (gateway_) gateway_->sendSignal(paused ? SIGSTOP : SIGCONT);
}

int UpnpGatewayLab::gatewayPendingConnections() {
    // `ss -Hltn`: state, Recv-Q (the accept queue of a listener), ...
    std::istringstream in(execIn(Ns::Router, {"ss", "-Hltn"}).out);
    int pending = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string state;
        int queued = 0;
        // A line starting "LISTEN 2 128" adds 2. The sum runs over all TCP listeners in the router
        // namespace; lines without a number in second place are skipped.
        if (fields >> state >> queued) pending += queued;
    }
    return pending;
}

void UpnpGatewayLab::stopGateway() {
    if (!gateway_) return;
    // A paused process does not act on SIGTERM until it is continued, so SIGCONT has to go first.
    gateway_->sendSignal(SIGCONT);
    gateway_->sendSignal(SIGTERM);
    gateway_->wait(std::chrono::seconds(5));
    // Kept before the process object goes, so that gatewayLog still has the output after a stop.
    lastGatewayLog_ = gateway_->currentErr() + gateway_->currentOut();
    gateway_.reset();
}

std::string UpnpGatewayLab::gatewayLog() const {
    return gateway_ ? gateway_->currentErr() + gateway_->currentOut() : lastGatewayLog_;
}

bool UpnpGatewayLab::setWanLink(bool up) {
    return run({"ip", "-n", router_, "link", "set", "wan0", up ? "up" : "down"}, "setting the WAN link");
}

// Runs fn on a new thread inside the LAN namespace and returns true only if the thread got in and
// fn ended within the bound. One promise reports the joining, the other the end of the work. fn
// must not throw: an exception leaving a std::thread ends the whole program.
bool UpnpGatewayLab::runInLan(const std::function<void()>& fn, std::chrono::milliseconds bound) {
    std::promise<bool> joined;
    auto joinedFuture = joined.get_future();
    std::promise<void> done;
    auto doneFuture = done.get_future();
    const std::string path = std::string(kNetnsDir) + "/" + lan_;
    std::thread worker([&] {
        // A network namespace is per thread: only this thread moves.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        joined.set_value(ok);
        if (ok) fn();
        // Set even when joining failed, so the wait below does not sit out the whole bound.
        done.set_value();
    });
    const bool ok = joinedFuture.get();
    const bool inTime = doneFuture.wait_for(bound) == std::future_status::ready;
    // The bound does not cut fn off: this join still waits for it, and a late end only turns the
    // result to false. It also keeps the locals and whatever fn captured by reference alive while
    // the thread uses them.
    worker.join();
    if (!ok) problem_ = "cannot join the LAN namespace " + path;
    return ok && inTime;
}

ProcessResult UpnpGatewayLab::execIn(Ns ns, const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
    std::vector<std::string> args{"netns", "exec", nsName(ns)};
    // The program is looked up on the host and passed on as a full path. An empty argv makes at()
    // throw.
    args.push_back(findProgram(argv.at(0)));
    args.insert(args.end(), argv.begin() + 1, argv.end());
    return runProcess(findProgram("ip"), dir_.path(), {}, bound, args);
}

std::string UpnpGatewayLab::routerRules() { return execIn(Ns::Router, {"nft", "list", "ruleset"}).out; }

std::string UpnpGatewayLab::upnpcList() { return execIn(Ns::Lan, {"upnpc", "-l"}).out; }

void UpnpGatewayLab::teardown() {
    stopGateway();
    // Deletes in reverse order of creation. Clearing the list afterwards makes a second teardown,
    // such as the destructor's after a failed build, do nothing.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) deleteNamespace(*it, dir_.path());
    created_.clear();
}

void UpnpGatewayLab::removeStaleNamespaces() {
    std::error_code ec;
    std::vector<std::string> stale;
    // With the error code, a missing folder gives an empty loop instead of an exception. Names are
    // collected first and deleted later, so the folder is not changed while it is being read.
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // atoi stops at the dash: "vzupnp-4321-0-w" gives 4321. This process's own id is skipped
        // because another lab in it may be in use.
        const int pid = std::atoi(name.c_str() + std::char_traits<char>::length(kPrefix));
        if (pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 only tests whether the process exists. Only ESRCH proves that it is gone; EPERM
        // means it runs under another user, so its namespaces are left alone.
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its test is still running
        stale.push_back(name);
    }
    TempDir scratch;
    for (const auto& name : stale) deleteNamespace(name, scratch.path());
}

void UpnpGatewayLab::deleteNamespace(const std::string& name, const std::filesystem::path& cwd) {
    // Nothing started in a namespace may outlive it.
    const std::string ip = findProgram("ip");
    auto pids = runProcess(ip, cwd, {}, std::chrono::seconds(10), {"netns", "pids", name});
    std::istringstream in(pids.out);
    // Deleting the name alone would not end these processes, and a process still inside keeps the
    // namespace alive.
    for (int pid; in >> pid;) ::kill(pid, SIGKILL);
    runProcess(ip, cwd, {}, std::chrono::seconds(10), {"netns", "del", name});
}

}  // namespace testsupport
