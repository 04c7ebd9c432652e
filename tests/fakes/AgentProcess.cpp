/*
 * Runs the agent binary as a child process for tests and observes it from outside. The constructor
 * prepares everything on disk first (certificate pair, home folder, config.yaml with the drawn
 * ports), so start() only has to launch the child and watch its output for the server line. Later
 * calls work on that child: stop() signals it and waits, while the measuring methods read /proc by
 * its pid. Before start() there is no child, so pid() is -1, out() is empty and the /proc readers
 * report -1.
 */
#include "fakes/AgentProcess.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/CloseOnExec.h"
#include "fakes/TestCert.h"

namespace testsupport {

uint16_t freePort() {
    // Drawn below the kernel's ephemeral range: a port the kernel hands out
    // for bind(0) is just as likely handed to the next outgoing connection of
    // a test running beside this one, before the agent gets to bind it.
    static std::mt19937 rng{std::random_device{}()};
    // The generator is shared by concurrent callers and std::mt19937 does not lock itself. Just
    // the draw is guarded, so bind attempts run in parallel.
    static std::mutex rngMutex;
    std::uniform_int_distribution<int> pick(20000, 31999);
    boost::asio::io_context ioc;
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port;
        {
            std::lock_guard lock(rngMutex);
            port = static_cast<uint16_t>(pick(rng));
        }
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(ioc);
        openCloseOnExec(a);
        a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        // Returning destroys the acceptor and so releases the port for the caller to bind. A port
        // already in use sets ec, and the loop draws another.
        if (!ec) return port;
    }
    // After 200 failed draws the kernel chooses: binding port 0 takes a free one, and
    // local_endpoint() tells which. This bind throws if it fails.
    boost::asio::ip::tcp::acceptor a(ioc);
    openCloseOnExec(a);
    a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa". An empty needle matches at every position including the end, giving 3 for
    // "ab".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string loopbackServersConfig(uint16_t featureLoadBalancerPort, uint16_t integrationPort) {
    // Port 1 on loopback: nobody listens there.
    const auto port = [](uint16_t p) { return std::to_string(p == 0 ? 1 : p); };
    return "featureLoadBalancer:\n  domain: 127.0.0.1\n  port: " + port(featureLoadBalancerPort) +
           "\nintegrationAddress:\n  domain: \"127.0.0.1:" + port(integrationPort) +
           "\"\naliveCheck:\n  domain: 127.0.0.1\n";
}

bool hasSanitizerReport(const std::string& err) {
    return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos;
}

AgentProcess::AgentProcess(Options options) : options_(std::move(options)) {
    if (!makeCertPair(work_.path())) throw std::runtime_error("cannot make the test certificate");
    std::filesystem::create_directories(home());
    wsPort_ = freePort();
    wssPort_ = freePort();
    // extraWsConfig is pasted while the ws section is still open, so its lines need the two-space
    // indent and a closing newline; the optional keys below continue the same section.
    std::string config = "ws:\n  port: " + options_.wsPortSetting.value_or(std::to_string(wsPort_)) + "\n" +
                         options_.extraWsConfig;
    if (options_.handshakeTimeoutSeconds)
        config += "  handshake_timeout_seconds: " + std::to_string(*options_.handshakeTimeoutSeconds) + "\n";
    if (!options_.allowedOrigins.empty()) {
        config += "  allowed_origins:\n";
        for (const auto& origin : options_.allowedOrigins) config += "    - \"" + origin + "\"\n";
    }
    config += "wss:\n  port: " + options_.wssPortSetting.value_or(std::to_string(wssPort_)) +
              "\nshutdown:\n  idle_timeout_seconds: " + std::to_string(options_.idleTimeoutSeconds) +
              "\ncollector:\n  production_domain: " + options_.collectorBaseUrl +
              "\n  test_domain: http://127.0.0.1:1\n" +
              loopbackServersConfig(options_.featureLoadBalancerPort, options_.integrationPort) + options_.extraConfig;
    writeFile(work_.path() / "config.yaml", config);
}

AgentProcess::~AgentProcess() {
    // For reading what agents log in a whole run (a developer's look at the
    // log levels): AGENT_LOG_DIR keeps each agent's output there.
    const char* dir = std::getenv("AGENT_LOG_DIR");
    // The members are destroyed after this body, so child_ can still supply its output and pid
    // here. An agent that was never started leaves no log.
    if (dir == nullptr || !child_) return;
    std::ofstream(std::string(dir) + "/agent-" + std::to_string(pid()) + ".log") << out();
}

std::map<std::string, std::string> AgentProcess::env() const {
    std::map<std::string, std::string> env = {{"HOME", home().string()}, {"APP_FORCE_DEBUG", "1"}};
    for (const auto& [key, value] : options_.extraEnv) env[key] = value;
    return env;
}

bool AgentProcess::start(std::chrono::milliseconds bound) {
    child_ = std::make_unique<ChildProcess>(agentBinary(), work_.path(), env(), false, std::vector<std::string>{}, options_.fileLimit);
    // The wait also ends when the child exits, so a failed launch does not use up the whole bound.
    // Both conditions are tested again afterwards: an agent that printed the line and then died
    // counts as not started.
    waitFor([&] {
        return out().find("Starting WebSocket and Secure WebSocket server...") != std::string::npos ||
               !child_->running();
    },
            bound);
    return child_->running() &&
           out().find("Starting WebSocket and Secure WebSocket server...") != std::string::npos;
}

ProcessResult AgentProcess::stop(std::chrono::milliseconds bound, int signal) {
    if (!child_) return {};
    child_->sendSignal(signal);
    // child_ is kept after the exit, so out() and pid() still go to the same child.
    return child_->wait(bound);
}

bool AgentProcess::running() { return child_ && child_->running(); }
int AgentProcess::pid() const { return child_ ? child_->pid() : -1; }
std::string AgentProcess::out() const { return child_ ? child_->currentOut() : std::string(); }

std::string AgentProcess::err() const {
    // ChildProcess names its capture files .child-<n>.err in the working
    // folder; this folder holds only the agent's.
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(work_.path())) {
        const auto name = entry.path().filename().string();
        if (name.rfind(".child-", 0) == 0 && entry.path().extension() == ".err") text += readFile(entry.path());
    }
    return text;
}

long AgentProcess::openFds() const {
    std::error_code ec;
    long n = 0;
    // Without a child the path is /proc/-1/fd, which cannot be opened, so the result is -1 and not
    // a count of 0.
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid()) + "/fd", ec);
    if (ec) return -1;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return -1;
        ++n;
    }
    return n;
}

long AgentProcess::residentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    // stol skips the blanks after the label and stops at the unit, so "VmRSS:   5120 kB" gives
    // 5120.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double AgentProcess::cpuSeconds() const {
    // Fields 14 and 15 of /proc/<pid>/stat, after the parenthesised name.
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // The name may itself hold spaces or parentheses, hence the search for the last ')'. Skipping
    // it and the following space puts field 3 first; the loop drops fields 3 to 13, leaving utime
    // and stime. They count clock ticks: 150 + 50 at 100 ticks per second gives 2.0.
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i <= 13; ++i) fields >> skip;
    long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool AgentProcess::waitUntilIdle(std::chrono::milliseconds bound, double* busy) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // At least one window is measured even with a bound of zero, and the last one may end up to
    // about half a second past the deadline.
    do {
        const double before = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the window measured
        const double used = cpuSeconds() - before;
        if (busy) *busy = used;
        if (before >= 0 && used <= 0.05) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool AgentProcess::setSoftFileLimit(uint64_t soft) {
    rlimit current{};
    if (::prlimit(pid(), RLIMIT_NOFILE, nullptr, &current) != 0) return false;
    // The hard limit read above is passed back unchanged, because prlimit sets both values
    // together.
    const rlimit limit{static_cast<rlim_t>(soft), current.rlim_max};
    return ::prlimit(pid(), RLIMIT_NOFILE, &limit, nullptr) == 0;
}

}  // namespace testsupport
