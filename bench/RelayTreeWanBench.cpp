// A relay tree of real agents (15, agent k's parent k/2, each with its own
// player) over wide-area links: the links between agents (their peer ports
// 10000-10100) get delay, jitter and loss from the user-space emulator wanem
// (NFQUEUE, run in a real-time class so that a loaded machine does not
// stretch its delays), while the players, the fake servers and the fake
// parent feeding the root agent (8 Mbit/s) stay on plain loopback. Beside the
// tree, in the same run and through the same emulated path, plain TCP
// connections (one, or --baseline=N) carry the same frames at the same rate.
// The tree is built over the path without loss; the loss comes on with a
// second emulator (the rules switch queues, so no packet ever passes
// undelayed) before the warm-up.
//
// Per run:
// - frames lost (missing between the first and the last a player got, or
//   never reached), repeated or altered at the players;
// - per-hop latency (a frame's arrival at an agent's player less its arrival
//   at the parent's player) over the emulated links, p50 / p99 / max, by
//   depth and by agent, and at the deepest level the time behind the root
//   agent's player;
// - the baseline's frame latency (send to receipt), and the ratio of the
//   tree's per-hop p99 to it;
// - every new-parent request after the build (agent, time), with the reason
//   each agent logged (allocation type / detail reason and the warning before);
// - children cut for falling behind;
// - the namespace's TCP counters over the window (retransmissions, RTOs,
//   loss probes), the largest kernel send queue on an agent's link and on a
//   baseline connection (ss every 250 ms) and the largest receive queue;
// - wanem's counters and the load average at the start and the end.
//
// A configuration is DELAY/JITTER/LOSS[/kill|stop] (ms each way, ms, %),
// or "lo" for plain loopback; kill and stop act on agent 2 (children 4 and 5)
// 5 s into the window, stop resuming it 10 s later; then the latencies leave
// agent 2's subtree out. "table" stands for 20/5/0, 50/10/0.5, 50/10/1,
// 50/10/2, 50/10/0.5/kill and 50/10/0.5/stop.
//
// Usage (root: the run makes a network namespace of its own and sets
// iptables rules in it; bench/wan-lab.sh installs, builds and runs it all):
//   RelayTreeWanBench --wanem=PATH [--configs=table] [--runs=1] [--agents=15]
//                     [--baseline=1] [--warmup=5] [--measure=60] [--trace]
//                     [--logs=DIR]
// --trace prints, for each agent whose hop p99 is over twice the baseline's,
// its hop latency by half second beside ss's view of its incoming link;
// --logs=DIR keeps each agent's log there.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "BenchText.h"
#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "e2e/RelayTree.h"
#include "fakes/LiveFeed.h"
#include "fakes/StreamPacketBuilder.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRaw = 33'000;  // ~8.1 Mbit/s at 30 frames a second, as the other relay benchmarks
constexpr uint16_t kBaselinePort = 10100;  // in the emulated range; agents take ports from 10000 up
constexpr int kVictim = 2;
constexpr auto kEventAfter = 5s;  // into the window
constexpr auto kStopFor = 10s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0;
};
Stats statsOf(const std::vector<double>& v) {
    Stats s;
    s.n = v.size();
    s.p50 = percentile(v, 0.50);
    s.p99 = percentile(v, 0.99);
    s.max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    return s;
}
std::string fmtMs(double v) {
    char b[32];
    if (v >= 1000)
        std::snprintf(b, sizeof b, "%.2f s", v / 1000);
    else
        std::snprintf(b, sizeof b, "%.1f ms", v);
    return b;
}
std::string fmtStats(const Stats& s) { return fmtMs(s.p50) + " / " + fmtMs(s.p99) + " (max " + fmtMs(s.max) + ")"; }

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

int run(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// ---- the configuration ------------------------------------------------------

struct Config {
    std::string name;
    bool emulated = false;
    double delayMs = 0, jitterMs = 0, lossPct = 0;
    int signal = 0;  // SIGKILL or SIGSTOP on agent 2, or 0
};

std::optional<Config> parseConfig(const std::string& text) {
    Config c;
    c.name = text;
    if (text == "lo") return c;
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
    if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
    try {
        c.delayMs = std::stod(parts[0]);
        c.jitterMs = std::stod(parts[1]);
        c.lossPct = std::stod(parts[2]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    c.emulated = true;
    if (parts.size() == 4) {
        if (parts[3] == "kill")
            c.signal = SIGKILL;
        else if (parts[3] == "stop")
            c.signal = SIGSTOP;
        else
            return std::nullopt;
    }
    return c;
}

// ---- the emulated path ------------------------------------------------------

// The iptables rules that send the emulated ports (10000-10100, both
// directions) to one emulator's queue. A switch to another queue inserts the
// new rules ahead of the old ones before it deletes those, so every packet
// goes through one emulator or the other: a packet that passed undelayed
// would leave a loopback round trip in the connection's minimum RTT (TCP's
// loss detection scales its reordering window by it for minutes). With
// --queue-bypass a packet passes unchanged only while no emulator listens
// at all (before the first starts).
class Rules {
public:
    ~Rules() { clear(); }
    bool route(int queue) {
        for (const char* dir : {"--sport", "--dport"})
            if (run("iptables -I INPUT 1 " + rule(dir, queue)) != 0) return false;
        if (queue_ >= 0)
            for (const char* dir : {"--sport", "--dport"}) run("iptables -D INPUT " + rule(dir, queue_));
        queue_ = queue;
        return true;
    }
    void clear() {
        if (queue_ >= 0) run("iptables -F INPUT");
        queue_ = -1;
    }

private:
    static std::string rule(const char* dir, int queue) {
        return "-i lo -p tcp " + std::string(dir) + " 10000:10100 -j NFQUEUE --queue-num " + std::to_string(queue) +
               " --queue-bypass";
    }
    int queue_ = -1;
};

// One wanem process on its queue.
class Emulator {
public:
    Emulator(std::string path, int queue, std::string statsFile)
        : path_(std::move(path)), queue_(queue), statsFile_(std::move(statsFile)) {}
    ~Emulator() { stop(); }
    int queue() const { return queue_; }
    bool start(double delayMs, double jitterMs, double lossPct) {
        stop();
        // Made before the fork: the child only execs.
        const std::string q = std::to_string(queue_), d = std::to_string(delayMs), j = std::to_string(jitterMs),
                          l = std::to_string(lossPct);
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(path_.c_str(), path_.c_str(), q.c_str(), d.c_str(), j.c_str(), l.c_str(), "900", statsFile_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The emulator is the network: it must not wait for a processor
        // behind the agents on a loaded machine (it sleeps in ppoll between
        // packets, so a real-time class costs nothing while idle).
        if (pid_ > 0) {
            sched_param param{};
            param.sched_priority = 10;
            if (sched_setscheduler(pid_, SCHED_FIFO, &param) != 0) std::fprintf(stderr, "wanem keeps its normal priority\n");
        }
        // Its "ready" line, or its end.
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        close(out[0]);
        return pid_ > 0 && n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("ready") != std::string_view::npos;
    }
    // Ends it; its counters line.
    std::string stop() {
        if (pid_ <= 0) return {};
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::ifstream in(statsFile_);
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    std::string path_;
    int queue_;
    std::string statsFile_;
    pid_t pid_ = -1;
};

// ---- the baseline: plain TCP connections ---------------------------------------

// N connections to one listener on kBaselinePort; the accepted side sends
// the broadcast's frames (the same packets the fake parent sends) at 30 a
// second with blocking writes, the connecting side reads them. A frame's
// time is taken just before its write.
class Baseline {
public:
    Baseline() : acceptor_(ioc_) {
        boost::system::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kBaselinePort), ec);
        if (!ec) acceptor_.listen(16, ec);
        bound_ = !ec;
    }
    ~Baseline() { stop(); }
    bool bound() const { return bound_; }

    bool start(int n) {
        for (int i = 0; i < n; ++i) {
            auto link = std::make_unique<Link>(ioc_);
            boost::system::error_code ec;
            link->in.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), kBaselinePort), ec);
            if (!ec) acceptor_.accept(link->out, ec);
            if (ec) return false;
            link->out.set_option(tcp::no_delay(true), ec);
            link->in.set_option(tcp::no_delay(true), ec);
            Link& l = *link;
            l.reader = std::thread([&l] { l.read(); });
            l.writer = std::thread([this, &l] { l.write(stopping_); });
            links_.push_back(std::move(link));
        }
        return true;
    }
    void stop() {
        stopping_ = true;
        for (auto& l : links_) {
            if (l->writer.joinable()) l->writer.join();
            boost::system::error_code ec;
            l->out.shutdown(tcp::socket::shutdown_send, ec);
        }
        for (auto& l : links_) {
            // The reader ends at the end of the stream; a stuck link is closed.
            for (int i = 0; i < 300 && !l->done; ++i) std::this_thread::sleep_for(100ms);
            boost::system::error_code ec;
            if (!l->done) l->in.close(ec);
            if (l->reader.joinable()) l->reader.join();
        }
    }
    // Latencies of the frames sent in [from, to), per connection.
    std::vector<std::vector<double>> latencies(Clock::time_point from, Clock::time_point to) const {
        std::vector<std::vector<double>> out;
        for (const auto& l : links_) {
            std::lock_guard lock(l->mutex);
            std::vector<double> v;
            for (const auto& [n, sent] : l->sent) {
                if (sent < from || sent >= to) continue;
                if (const auto it = l->received.find(n); it != l->received.end()) v.push_back(ms(it->second - sent));
            }
            out.push_back(std::move(v));
        }
        return out;
    }
    // Frames sent in [from, to) that never arrived.
    size_t lost(Clock::time_point from, Clock::time_point to) const {
        size_t lost = 0;
        for (const auto& l : links_) {
            std::lock_guard lock(l->mutex);
            for (const auto& [n, sent] : l->sent)
                if (sent >= from && sent < to && !l->received.count(n)) ++lost;
        }
        return lost;
    }

private:
    struct Link {
        explicit Link(asio::io_context& ioc) : in(ioc), out(ioc) {}
        void write(const std::atomic<bool>& stopping) {
            const auto period = std::chrono::microseconds(1'000'000 / 30);
            auto next = Clock::now();
            for (int64_t n = 1; !stopping; ++n) {
                const auto packet = testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(testsupport::liveFrame(n, kRaw)));
                std::this_thread::sleep_until(next);
                next += period;
                {
                    std::lock_guard lock(mutex);
                    sent[n] = Clock::now();
                }
                boost::system::error_code ec;
                asio::write(out, asio::buffer(packet), ec);
                if (ec) break;
            }
        }
        void read() {
            std::vector<uint8_t> header(16), body;
            boost::system::error_code ec;
            while (true) {
                asio::read(in, asio::buffer(header), ec);
                if (ec) break;
                body.resize(wire::readU32(header.data() + 4));
                asio::read(in, asio::buffer(body), ec);
                if (ec) break;
                const auto now = Clock::now();
                std::lock_guard lock(mutex);
                received[wire::readI64(body.data() + 12)] = now;
            }
            done = true;
        }
        tcp::socket in, out;
        std::thread reader, writer;
        std::atomic<bool> done{false};
        mutable std::mutex mutex;
        std::map<int64_t, Clock::time_point> sent, received;
    };

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    bool bound_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Link>> links_;
};

// ---- the kernel's view: send queues of the emulated links -------------------

// Samples `ss` every 250 ms: the largest Send-Q of an established socket
// whose local port is an agent's peer port, and of one on the baseline's
// port, each with the congestion window of that sample; and the largest
// Recv-Q of a receiving end (a child's parent link, a baseline reader): a
// receiver that does not read shows there, not as a small window. With
// trace it keeps every sample of every link for a look at what the kernel
// did (links()).
class SendQueueSampler {
public:
    struct Peak {
        uint64_t bytes = 0;
        uint64_t cwnd = 0;
    };
    // One socket in one sample.
    struct Sample {
        double at = 0;  // seconds since start()
        int localPort = 0, peerPort = 0, pid = 0;
        uint64_t recvQ = 0, sendQ = 0;
        std::string info;  // ss's details
    };
    explicit SendQueueSampler(bool trace) : trace_(trace) {}
    ~SendQueueSampler() { stop(); }
    void start() {
        start_ = Clock::now();
        thread_ = std::thread([this] {
            while (!stopping_) {
                sample();
                for (int i = 0; i < 5 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Peak agents() const {
        std::lock_guard lock(mutex_);
        return agents_;
    }
    Peak baseline() const {
        std::lock_guard lock(mutex_);
        return baseline_;
    }
    Peak receivers() const {
        std::lock_guard lock(mutex_);
        return receivers_;
    }
    std::vector<Sample> links() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    Clock::time_point started() const { return start_; }

private:
    static int portOf(const std::string& endpoint) {
        const auto colon = endpoint.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(endpoint.c_str() + colon + 1);
    }
    void sample() {
        FILE* p = popen("ss -tinpH state established '( sport >= :10000 and sport <= :10100 ) or ( dport >= :10000 and "
                        "dport <= :10100 )' 2>/dev/null",
                        "r");
        if (!p) return;
        std::string text;
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        pclose(p);
        const double at = ms(Clock::now() - start_) / 1000;
        // A socket's line ("Recv-Q Send-Q local peer users:..."), then its
        // indented details.
        std::stringstream in(text);
        Sample cur;
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            if (line[0] != ' ' && line[0] != '\t') {
                std::stringstream f(line);
                std::string local, peer;
                cur = Sample{};
                f >> cur.recvQ >> cur.sendQ >> local >> peer;
                cur.at = at;
                cur.localPort = portOf(local);
                cur.peerPort = portOf(peer);
                if (const auto pid = line.find("pid="); pid != std::string::npos) cur.pid = std::atoi(line.c_str() + pid + 4);
                continue;
            }
            uint64_t cwnd = 0;
            if (const auto c = line.find("cwnd:"); c != std::string::npos) cwnd = std::strtoull(line.c_str() + c + 5, nullptr, 10);
            std::lock_guard lock(mutex_);
            const bool sender = cur.localPort >= 10000 && cur.localPort <= kBaselinePort;
            if (!sender) {
                if (cur.recvQ > receivers_.bytes) receivers_ = {cur.recvQ, cwnd};
            } else {
                Peak& peak = cur.localPort == kBaselinePort ? baseline_ : agents_;
                if (cur.sendQ > peak.bytes) peak = {cur.sendQ, cwnd};
            }
            if (trace_ && samples_.size() < 200'000) {
                cur.info = line;
                samples_.push_back(cur);
            }
        }
    }

    const bool trace_;
    Clock::time_point start_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    Peak agents_, baseline_, receivers_;
    std::vector<Sample> samples_;
};

// The few fields of ss's details worth a look.
std::string shortInfo(const std::string& info) {
    std::string out;
    for (const char* key : {"cwnd:", "rtt:", "bytes_retrans:", "bw:", "pacing_gain:", "delivery_rate ", "unacked:",
                            "retrans:", "lost:", "notsent:", "app_limited", "backoff:", "rwnd_limited:"}) {
        const auto at = info.find(key);
        if (at == std::string::npos) continue;
        auto end = info.find_first_of(" ,)", at + std::string_view(key).size());
        if (end == std::string::npos) end = info.size();
        out.append(1, ' ');
        out.append(info, at, end - at);
    }
    return out;
}

// The namespace's TCP counters (/proc/net/snmp and netstat: "Tcp: RetransSegs",
// "TcpExt: TCPTimeouts", ...), summed over every connection in it.
std::map<std::string, uint64_t> tcpCounters() {
    std::map<std::string, uint64_t> out;
    for (const char* file : {"/proc/net/snmp", "/proc/net/netstat"}) {
        std::ifstream in(file);
        for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
            std::stringstream n(names), v(values);
            std::string prefix, name, value;
            n >> prefix;
            v >> value;
            while (n >> name && v >> value) out[prefix + name] = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
    return out;
}

// ---- the agents' logs ----------------------------------------------------------

struct LoggedRequest {
    int allocType = 0, detailReason = 0;
    std::string time;    // the log line's clock
    std::string reason;  // the warning before it
};

// The new-parent requests an agent sent ("새 부모 요청 전송 완료"), each
// with the last warning of the parent link or the status checker before it.
std::vector<LoggedRequest> loggedRequests(const std::string& log) {
    std::vector<LoggedRequest> out;
    std::string lastWarn;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + at, end - at);
        at = end + 1;
        if (line.find("[warning]") != std::string_view::npos &&
            (line.find("ParentSocketHandler") != std::string_view::npos ||
             line.find("ParentHealthChecks") != std::string_view::npos ||
             line.find("StreamStatusChecker") != std::string_view::npos)) {
            const auto text = line.rfind("] ");
            lastWarn = std::string(text == std::string_view::npos ? line : line.substr(text + 2));
            continue;
        }
        const auto sent = line.find("새 부모 요청 전송 완료");
        if (sent == std::string_view::npos) continue;
        LoggedRequest r;
        const auto field = [&](std::string_view key) {
            const auto k = line.find(key, sent);
            return k == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(k + key.size(), 8)).c_str());
        };
        r.allocType = field("allocType=");
        r.detailReason = field("detailReason=");
        r.time = std::string(line.substr(1, std::min<size_t>(23, line.size() > 1 ? line.size() - 1 : 0)));
        r.reason = lastWarn;
        lastWarn.clear();
        out.push_back(std::move(r));
    }
    return out;
}

using benchtext::childCuts;

// ---- one run ------------------------------------------------------------------------

struct Options {
    std::string wanem;
    int agents = 15;
    int baseline = 1;
    bool trace = false;
    std::string logs;  // a folder to keep the agents' logs in
    std::chrono::seconds warmUp{5}, measure{60};
};

std::vector<int> halvingTree(int n) {
    std::vector<int> parentOf(static_cast<size_t>(n) + 1, 0);
    for (int k = 2; k <= n; ++k) parentOf[static_cast<size_t>(k)] = k / 2;
    return parentOf;
}

// For each agent whose hop p99 is over twice the baseline's: its hop
// latency by half second beside what ss saw of its incoming link then
// (the parent's sending socket and its own receiving one).
void traceSlowLinks(testsupport::RelayTree& tree, const Options& opt, const SendQueueSampler& sampler,
                    const std::vector<std::map<int64_t, Clock::time_point>>& arrival,
                    const std::map<int, std::vector<double>>& byAgent, double baseP99) {
    const auto samples = sampler.links();
    const auto parentOf = halvingTree(opt.agents);
    for (const auto& [k, v] : byAgent) {
        if (k == 1 || percentile(v, 0.99) <= 2 * baseP99) continue;
        const int pid = tree.agent(k).agent->pid();
        const auto parentPort = tree.outside().center.peerPort(tree.agent(parentOf[static_cast<size_t>(k)]).centerConnection);
        if (!parentPort) continue;
        // The agent's end of its parent link.
        int own = 0;
        for (const auto& s : samples)
            if (s.pid == pid && s.peerPort == *parentPort) own = s.localPort;
        std::printf("  agent %d (parent on port %u, own end %d): hop latency by half second, then ss\n", k, *parentPort, own);
        std::map<int, double> worst;
        const auto& mine = arrival[static_cast<size_t>(k)];
        const auto& above = arrival[static_cast<size_t>(parentOf[static_cast<size_t>(k)])];
        for (const auto& [f, t] : mine)
            if (const auto it = above.find(f); it != above.end()) {
                const int bucket = static_cast<int>(ms(t - sampler.started()) / 500);
                worst[bucket] = std::max(worst[bucket], ms(t - it->second));
            }
        std::string line;
        for (const auto& [b, w] : worst) {
            char item[48];
            std::snprintf(item, sizeof item, " %.1f:%.0f", b / 2.0, w);
            line += item;
        }
        std::printf("   latency (s:ms)%s\n", line.c_str());
        for (const auto& s : samples) {
            const bool sending = s.localPort == *parentPort && s.peerPort == own;
            const bool receiving = s.localPort == own && s.peerPort == *parentPort;
            if (!sending && !receiving) continue;
            if (sending)
                std::printf("   %6.2f send-q %6llu KiB%s\n", s.at, static_cast<unsigned long long>(s.sendQ / 1024),
                            shortInfo(s.info).c_str());
            else if (s.recvQ > 64 * 1024)
                std::printf("   %6.2f recv-q %6llu KiB at the agent\n", s.at, static_cast<unsigned long long>(s.recvQ / 1024));
        }
    }
}

struct Row {
    std::string config, load;
    size_t lost = 0, repeated = 0, altered = 0;
    Stats hop, deepest, base;
    size_t requests = 0, cuts = 0;
    unsigned long long timeouts = 0;
    std::string reasons;
};

std::optional<Row> runOnce(const Options& opt, const Config& cfg, int runNo) {
    Row row;
    row.config = cfg.name;
    const std::string loadAtStart = loadAverage();
    std::printf("\n=== %s, run %d (load average %s) ===\n", cfg.name.c_str(), runNo, loadAtStart.c_str());
    std::fflush(stdout);

    Baseline baseline;
    if (!baseline.bound()) {
        std::printf("  the baseline's port %u is taken\n", kBaselinePort);
        return std::nullopt;
    }
    testsupport::RelayTree::Options treeOptions;
    treeOptions.stallTimeoutMs = 5000;  // the agent's own default
    treeOptions.feed.raw = kRaw;
    testsupport::RelayTree tree(halvingTree(opt.agents), treeOptions);

    Rules rules;
    const std::string stats = "/tmp/wanem-stats-" + std::to_string(getpid());
    Emulator building(opt.wanem, 7, stats + "-build"), emulator(opt.wanem, 8, stats);
    if (cfg.emulated) {
        // The tree is built over the path without loss (a stray parent
        // request would take another agent's assignment), then the loss
        // comes on.
        if (!building.start(cfg.delayMs, cfg.jitterMs, 0) || !rules.route(building.queue())) {
            std::printf("  iptables or wanem failed (root? iptables installed? --wanem=%s)\n", opt.wanem.c_str());
            return std::nullopt;
        }
    }
    const std::string error = tree.build();
    if (!error.empty()) {
        std::printf("  the tree was not built: %s\n", error.c_str());
        return std::nullopt;
    }
    if (cfg.emulated) {
        if (!emulator.start(cfg.delayMs, cfg.jitterMs, cfg.lossPct) || !rules.route(emulator.queue())) {
            std::printf("  the second wanem did not start\n");
            return std::nullopt;
        }
        // What the first still holds leaves on its time.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2 * (cfg.delayMs + 4 * cfg.jitterMs))));
        building.stop();
    }
    if (!baseline.start(opt.baseline)) {
        std::printf("  the baseline did not connect\n");
        return std::nullopt;
    }
    SendQueueSampler sampler(opt.trace);
    sampler.start();
    std::this_thread::sleep_for(opt.warmUp);

    const auto countersAtStart = tcpCounters();
    const auto windowStart = Clock::now();
    const int64_t from = tree.feed().lastSent() + 1;
    std::vector<int> watched;
    for (int k = 1; k <= opt.agents; ++k)
        if (cfg.signal != SIGKILL || k != kVictim) watched.push_back(k);
    std::optional<Clock::time_point> eventAt;
    if (cfg.signal != 0) {
        std::this_thread::sleep_for(kEventAfter);
        eventAt = Clock::now();
        tree.signal(kVictim, cfg.signal);
        if (cfg.signal == SIGSTOP) {
            std::this_thread::sleep_for(kStopFor);
            tree.resume(kVictim);
        }
    }
    std::this_thread::sleep_until(windowStart + opt.measure);
    const auto windowEnd = Clock::now();
    const auto countersAtEnd = tcpCounters();
    const int64_t to = tree.feed().lastSent();
    // The last frames reach the leaves (bounded: a link seconds behind
    // shows as late frames, one minutes behind as missing ones).
    tree.waitForFrame(watched, to, 20s);
    sampler.stop();
    std::map<int, size_t> cuts;
    // The logs as the window ends: the agents' stop makes children ask again.
    std::vector<std::string> logs(static_cast<size_t>(opt.agents) + 1);
    for (int k = 1; k <= opt.agents; ++k) logs[static_cast<size_t>(k)] = tree.agent(k).agent->out();
    const auto sent = tree.feed().sentTimes();
    baseline.stop();
    tree.stop();
    rules.clear();
    const std::string wanemStats = emulator.stop();
    for (int k = 1; k <= opt.agents; ++k) {
        if (const size_t c = childCuts(logs[static_cast<size_t>(k)])) cuts[k] = c;
        if (!opt.logs.empty()) {
            std::string name = cfg.name;
            std::replace(name.begin(), name.end(), '/', '_');
            std::ofstream(opt.logs + "/" + name + "-run" + std::to_string(runNo) + "-agent" + std::to_string(k) + ".log")
                << logs[static_cast<size_t>(k)];
        }
    }
    row.load = loadAtStart + " → " + loadAverage();

    // Arrival of each frame of the window at each player (index 0: the fake
    // parent's send).
    std::vector<std::map<int64_t, Clock::time_point>> arrival(static_cast<size_t>(opt.agents) + 1);
    std::map<int, std::pair<size_t, size_t>> lostBy;  // agent: lost, repeated
    for (const auto& [f, t] : sent)
        if (f >= from && f <= to) arrival[0][f] = t;
    for (int k : watched) {
        const auto& p = *tree.agent(k).player;
        for (size_t i = 0; i < p.media.size(); ++i) {
            const int64_t f = testsupport::frameNoOfPlayerMessage(p.media[i]);
            if (f >= from && f <= to) arrival[static_cast<size_t>(k)].emplace(f, p.mediaAt[i]);
        }
        const auto d = tree.delivery(k);
        // What never came (a player whose last frame is before the window's end).
        const size_t lost = d.lost + (d.last < to ? static_cast<size_t>(to - std::max(d.last, from - 1)) : 0);
        if (lost > 0 || d.repeated > 0) lostBy[k] = {lost, d.repeated};
        row.lost += lost;
        row.repeated += d.repeated;
        row.altered += d.altered;
    }
    const auto parentOf = halvingTree(opt.agents);
    int deepest = 0;
    for (int k = 1; k <= opt.agents; ++k) deepest = std::max(deepest, tree.depth(k));
    // With an event, the latencies leave out agent 2 and everyone below it
    // (they change parents; their frames are counted above).
    std::vector<int> timed = watched;
    if (cfg.signal != 0) {
        const auto below = tree.descendants(kVictim);
        std::erase_if(timed, [&](int k) { return k == kVictim || std::find(below.begin(), below.end(), k) != below.end(); });
    }
    std::vector<double> hops, deep;
    std::map<int, std::vector<double>> byDepth, byAgent;
    for (int k : timed) {
        const auto& own = arrival[static_cast<size_t>(k)];
        const auto& above = arrival[static_cast<size_t>(parentOf[static_cast<size_t>(k)])];
        const auto& root = arrival[1];
        for (const auto& [f, t] : own) {
            if (const auto it = above.find(f); it != above.end()) {
                // Depth 1 is the root's own link from the fake parent, not emulated.
                if (k != 1) hops.push_back(ms(t - it->second));
                byAgent[k].push_back(ms(t - it->second));
                byDepth[tree.depth(k)].push_back(ms(t - it->second));
            }
            if (const auto it = root.find(f); tree.depth(k) == deepest && it != root.end())
                deep.push_back(ms(t - it->second));
        }
    }
    row.hop = statsOf(hops);
    row.deepest = statsOf(deep);
    std::vector<double> base;
    const auto perLink = baseline.latencies(windowStart, windowEnd);
    for (const auto& v : perLink) base.insert(base.end(), v.begin(), v.end());
    row.base = statsOf(base);
    const size_t baseLost = baseline.lost(windowStart, windowEnd);

    // New-parent requests after the build, with what each agent logged.
    const auto requests = tree.requests();
    row.requests = requests.size();
    std::map<std::string, size_t> reasonCount;
    std::string who;
    const auto children = tree.children(kVictim);
    size_t byChildren = 0;
    for (const auto& r : requests) {
        char item[64];
        const auto at = r.at - (eventAt ? *eventAt : windowStart);
        std::snprintf(item, sizeof item, " %d(%+.1fs)", r.agent, ms(at) / 1000);
        who += item;
        if (std::find(children.begin(), children.end(), r.agent) != children.end()) ++byChildren;
    }
    for (int k = 1; k <= opt.agents; ++k) {
        const auto logged = loggedRequests(logs[static_cast<size_t>(k)]);
        // The build's own request is the first of each agent.
        for (size_t i = 1; i < logged.size(); ++i) {
            const auto& r = logged[i];
            ++reasonCount[std::to_string(r.allocType) + "/" + std::to_string(r.detailReason) + " \"" + r.reason + "\""];
        }
    }
    for (const auto& [reason, n] : reasonCount) row.reasons += (row.reasons.empty() ? "" : "; ") + std::to_string(n) + "x " + reason;
    for (const auto& [k, c] : cuts) row.cuts += c;

    std::printf("  load average %s\n", row.load.c_str());
    std::printf("  frames %lld..%lld: lost %zu, repeated %zu, altered %zu (baseline lost %zu)\n",
                static_cast<long long>(from), static_cast<long long>(to), row.lost, row.repeated, row.altered, baseLost);
    if (!lostBy.empty()) {
        std::printf("  lost / repeated by agent:");
        for (const auto& [k, lr] : lostBy) std::printf(" %d: %zu / %zu;", k, lr.first, lr.second);
        std::printf("\n");
    }
    std::printf("  per hop p50 / p99: %s; by depth (1: the fake parent's loopback link):", fmtStats(row.hop).c_str());
    for (const auto& [d, v] : byDepth) {
        const Stats s = statsOf(v);
        std::printf(" %d: %s / %s;", d, fmtMs(s.p50).c_str(), fmtMs(s.p99).c_str());
    }
    std::printf("\n  per-hop p99 by agent:");
    for (const auto& [k, v] : byAgent) std::printf(" %d: %s;", k, fmtMs(percentile(v, 0.99)).c_str());
    std::printf("\n  deepest (depth %d) behind the root agent's player p50 / p99: %s\n", deepest,
                fmtStats(row.deepest).c_str());
    std::printf("  baseline, %d plain TCP connection(s): %s", opt.baseline, fmtStats(row.base).c_str());
    if (perLink.size() > 1) {
        std::printf("; per connection p99:");
        for (const auto& v : perLink) std::printf(" %s", fmtMs(percentile(v, 0.99)).c_str());
    }
    std::printf("\n  per-hop p99 / baseline p99: %.2f\n", row.base.p99 > 0 ? row.hop.p99 / row.base.p99 : 0.0);
    std::printf("  new-parent requests: %zu%s%s\n", row.requests, who.empty() ? "" : ", by agent (time after the ",
                who.empty() ? "" : (std::string(eventAt ? "event" : "window's start") + "):" + who).c_str());
    if (cfg.signal != 0) std::printf("    of them by agent %d's children: %zu\n", kVictim, byChildren);
    for (const auto& [reason, n] : reasonCount) std::printf("    %zux %s\n", n, reason.c_str());
    std::printf("  children cut: %zu", row.cuts);
    for (const auto& [k, c] : cuts) std::printf(" (agent %d: %zu)", k, c);
    std::printf("\n");
    if (eventAt) {
        double longest = 0;
        for (int k : tree.descendants(kVictim)) longest = std::max(longest, tree.longestGapMs(k, *eventAt));
        std::printf("  below agent %d: longest wait for frames %s\n", kVictim, fmtMs(longest).c_str());
    }
    const auto qa = sampler.agents(), qb = sampler.baseline(), qr = sampler.receivers();
    std::printf("  largest kernel send queue: agents %.0f KiB (cwnd %llu), baseline %.0f KiB (cwnd %llu); largest "
                "receive queue %.0f KiB\n",
                static_cast<double>(qa.bytes) / 1024, static_cast<unsigned long long>(qa.cwnd),
                static_cast<double>(qb.bytes) / 1024, static_cast<unsigned long long>(qb.cwnd),
                static_cast<double>(qr.bytes) / 1024);
    const auto delta = [&](const char* key) {
        const auto a = countersAtStart.find(key), b = countersAtEnd.find(key);
        return a == countersAtStart.end() || b == countersAtEnd.end() ? 0ull
                                                                       : static_cast<unsigned long long>(b->second - a->second);
    };
    std::printf("  TCP in the window (all links): %llu segments out, %llu retransmitted, %llu timeouts (RTO), %llu loss "
                "probes, %llu lost retransmissions\n",
                delta("Tcp:OutSegs"), delta("Tcp:RetransSegs"), delta("TcpExt:TCPTimeouts"), delta("TcpExt:TCPLossProbes"),
                delta("TcpExt:TCPLostRetransmit"));
    row.timeouts = delta("TcpExt:TCPTimeouts");
    if (!wanemStats.empty()) std::printf("  wanem: %s\n", wanemStats.c_str());
    if (opt.trace) traceSlowLinks(tree, opt, sampler, arrival, byAgent, row.base.p99);
    std::fflush(stdout);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string configs = "table";
    int runs = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const char* key) -> std::optional<std::string> {
            const std::string k = std::string("--") + key + "=";
            if (a.rfind(k, 0) == 0) return a.substr(k.size());
            return std::nullopt;
        };
        if (auto v = value("wanem")) opt.wanem = *v;
        else if (auto v = value("configs")) configs = *v;
        else if (auto v = value("runs")) runs = std::max(1, std::atoi(v->c_str()));
        else if (auto v = value("agents")) opt.agents = std::max(3, std::atoi(v->c_str()));
        else if (auto v = value("baseline")) opt.baseline = std::max(1, std::atoi(v->c_str()));
        else if (auto v = value("warmup")) opt.warmUp = std::chrono::seconds(std::atoi(v->c_str()));
        else if (a == "--trace") opt.trace = true;
        else if (auto v = value("logs")) opt.logs = *v;
        else if (auto v = value("measure")) opt.measure = std::chrono::seconds(std::max(10, std::atoi(v->c_str())));
        else {
            std::fprintf(stderr,
                         "usage: %s --wanem=PATH [--configs=table|lo|D/J/L[/kill|stop],...] [--runs=1] [--agents=15] "
                         "[--baseline=1] [--warmup=5] [--measure=60] [--trace] [--logs=DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (configs == "table") configs = "20/5/0,50/10/0.5,50/10/1,50/10/2,50/10/0.5/kill,50/10/0.5/stop";
    std::vector<Config> list;
    for (const auto& text : benchtext::commaList(configs)) {
        const auto c = parseConfig(text);
        if (!c) {
            std::fprintf(stderr, "bad configuration: %s\n", text.c_str());
            return 2;
        }
        if (c->emulated && opt.wanem.empty()) {
            std::fprintf(stderr, "%s needs --wanem=PATH\n", text.c_str());
            return 2;
        }
        list.push_back(*c);
    }

    if (const std::string error = testsupport::enterPrivateNetwork(); !error.empty()) {
        std::fprintf(stderr, "no network namespace of its own (run as root): %s\n", error.c_str());
        return 1;
    }
    // Internet-sized segments: GSO packets are cut to the MTU before the queue.
    if (run("ip link set lo mtu 1500") != 0) std::fprintf(stderr, "could not set the loopback MTU\n");
    run("iptables -F INPUT");
    signal(SIGPIPE, SIG_IGN);

    std::vector<Row> rows;
    for (const auto& c : list)
        for (int r = 1; r <= runs; ++r)
            if (auto row = runOnce(opt, c, r)) rows.push_back(*row);

    std::printf("\n| peer links | load average | frames lost | per-hop p50 / p99 (max) | deepest behind the root p50 / p99 "
                "(max) | plain TCP p50 / p99 (max) | hop p99 / TCP p99 | new-parent requests | cuts | RTOs |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %s | %zu | %s | %s | %s | %.2f | %zu%s%s | %zu | %llu |\n", r.config.c_str(),
                    r.load.c_str(), r.lost, fmtStats(r.hop).c_str(), fmtStats(r.deepest).c_str(), fmtStats(r.base).c_str(),
                    r.base.p99 > 0 ? r.hop.p99 / r.base.p99 : 0.0, r.requests, r.reasons.empty() ? "" : ": ",
                    r.reasons.c_str(), r.cuts, r.timeouts);
    return 0;
}
