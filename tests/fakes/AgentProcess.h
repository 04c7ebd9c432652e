#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon).
uint16_t freePort();
// How often needle occurs in text.
size_t countOf(const std::string& text, const std::string& needle);

// The config.yaml sections of the outside servers the agent finds by
// name (feature load balancer, stream-assignment lookup, alive check), all
// on 127.0.0.1: no name is looked up and nothing leaves the machine. Ports
// left 0 are closed ones, so a request fails at once.
std::string loopbackServersConfig(uint16_t featureLoadBalancerPort = 0, uint16_t integrationPort = 0);

// The real agent binary in a temp working folder: HOME set to a folder of
// its own, APP_FORCE_DEBUG on, a generated throwaway certificate pair and a
// config.yaml with free ws/wss ports, the given idle timeout, every outside
// server it finds by name on loopback (loopbackServersConfig) and the
// collector pointed at a closed loopback port (its requests fail at once and
// never leave the machine) unless a test gives its fake collector.
class AgentProcess {
public:
    struct Options {
        int idleTimeoutSeconds = 60;
        std::optional<int> handshakeTimeoutSeconds;  // written to config.yaml when set
        // Written as ws.allowed_origins when not empty.
        std::vector<std::string> allowedOrigins;
        // Written as ws.port / wss.port in place of the free ports when set
        // (wsPort() and wssPort() then name ports the agent was not given).
        std::optional<std::string> wsPortSetting;
        std::optional<std::string> wssPortSetting;
        // More keys for the ws section.
        std::string extraWsConfig;
        std::map<std::string, std::string> extraEnv;  // added to (or replacing) the defaults
        std::string collectorBaseUrl = "http://127.0.0.1:1";  // e.g. a FakeHttpServer's baseUrl()
        // Descriptor limits the agent starts with.
        std::optional<ChildProcess::FileLimit> fileLimit;
        // Loopback ports of the fake feature load balancer and stream-
        // assignment lookup (HTTPS); 0: a closed port.
        uint16_t featureLoadBalancerPort = 0;
        uint16_t integrationPort = 0;
        // More top-level sections for config.yaml (other than ws, wss,
        // shutdown, collector and the outside servers'), e.g. timings.
        std::string extraConfig;
    };

    AgentProcess() : AgentProcess(Options{}) {}
    explicit AgentProcess(Options options);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts the binary and waits (bounded) until both acceptors run; false
    // when it did not get there (the reason is in out()).
    bool start(std::chrono::milliseconds bound = std::chrono::seconds(20));
    // The signal (SIGTERM unless told), then waits (bounded) for the exit.
    ProcessResult stop(std::chrono::milliseconds bound = std::chrono::seconds(15), int signal = SIGTERM);

    bool running();
    int pid() const;
    std::string out() const;
    // Standard error so far (sanitizer reports land there).
    std::string err() const;

    const std::filesystem::path& dir() const { return work_.path(); }
    // The agent's HOME (exists before start, so tests can seed it).
    std::filesystem::path home() const { return work_.path() / "home"; }
    std::filesystem::path certFile() const { return work_.path() / "localhost.crt"; }
    uint16_t wsPort() const { return wsPort_; }
    uint16_t wssPort() const { return wssPort_; }
    std::map<std::string, std::string> env() const;

    // Open file descriptors and resident memory (KiB) of the running agent;
    // -1 when they cannot be read.
    long openFds() const;
    long residentKiB() const;
    // CPU time (user + system) the agent has used so far; -1 when unreadable.
    double cpuSeconds() const;
    // Waits (bounded) until the agent idles: a half-second in which it used
    // at most a twentieth of a CPU-second. False when it never did; `busy`
    // gets the last half-second's CPU time.
    bool waitUntilIdle(std::chrono::milliseconds bound, double* busy = nullptr) const;
    // Replaces the running agent's soft descriptor limit (the hard limit
    // stays); false when the call fails.
    bool setSoftFileLimit(uint64_t soft);

private:
    TempDir work_;
    Options options_;
    uint16_t wsPort_ = 0;
    uint16_t wssPort_ = 0;
    std::unique_ptr<ChildProcess> child_;
};

// True when stderr text carries a sanitizer report.
bool hasSanitizerReport(const std::string& err);

}  // namespace testsupport
