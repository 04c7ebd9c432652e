#include "fakes/AgentProcess.h"

#include <signal.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/TestCert.h"

namespace testsupport {

uint16_t freePort() {
    // Drawn below the kernel's ephemeral range: a port the kernel hands out
    // for bind(0) is just as likely handed to the next outgoing connection of
    // a test running beside this one, before the agent gets to bind it.
    static std::mt19937 rng{std::random_device{}()};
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
        a.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return port;
    }
    boost::asio::ip::tcp::acceptor a(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

bool hasSanitizerReport(const std::string& err) {
    return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos;
}

AgentProcess::AgentProcess(Options options) : options_(std::move(options)) {
    if (!makeCertPair(work_.path())) throw std::runtime_error("cannot make the test certificate");
    std::filesystem::create_directories(work_.path() / "home");
    wsPort_ = freePort();
    wssPort_ = freePort();
    std::string config = "ws:\n  port: " + std::to_string(wsPort_) + "\n";
    if (options_.handshakeTimeoutSeconds > 0)
        config += "  handshake_timeout_seconds: " + std::to_string(options_.handshakeTimeoutSeconds) + "\n";
    config += "wss:\n  port: " + std::to_string(wssPort_) +
              "\nshutdown:\n  idle_timeout_seconds: " + std::to_string(options_.idleTimeoutSeconds) +
              "\ncollector:\n  production_domain: http://127.0.0.1:1\n  test_domain: http://127.0.0.1:1\n";
    writeFile(work_.path() / "config.yaml", config);
}

AgentProcess::~AgentProcess() = default;

std::map<std::string, std::string> AgentProcess::env() const {
    std::map<std::string, std::string> env = {{"HOME", (work_.path() / "home").string()}, {"APP_FORCE_DEBUG", "1"}};
    for (const auto& [key, value] : options_.extraEnv) env[key] = value;
    return env;
}

bool AgentProcess::start(std::chrono::milliseconds bound) {
    child_ = std::make_unique<ChildProcess>(agentBinary(), work_.path(), env());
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
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long AgentProcess::cpuTicks() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return -1;
    // Fields after the command name (which may hold spaces): utime and
    // stime are the 12th and 13th of them.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace testsupport
