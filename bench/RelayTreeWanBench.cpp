// A relay tree of real agents (15, agent k's parent k/2, each with its own
// player) over wide-area links: the links between agents (their peer ports
// 10000-10100) get delay, jitter and loss from the user-space emulator wanem
// (bench/wanem/wanem.c; NFQUEUE, run in a real-time class so that a loaded
// machine does not stretch its delays), while the players, the fake servers
// and the fake parent feeding the root agent stay on plain loopback. The
// stream is a live one (StreamPlan: 30 video frames a second of 16-44 KiB, a
// 200 KiB key frame every 2 s, audio frames, a status record a second; about
// 8 Mbit/s). Beside the tree, in the same run and through the same emulated
// path, plain TCP connections carry the same frames: one from a steady
// sender per emulated hop (or --baseline=N), each frame at its due time; and
// one per hop that relays the frames as they reach that hop's parent agent's
// player (--no-relayed leaves these out), so a hop and its plain twin carry
// the same input, bursts after an upstream stall included. A relayed link
// starts where that parent would start a new child (the key frame at or
// before the frame 3 s behind its newest), not at the stream's first frame.
// Both are timed as the hops are: each frame from the moment its sender had
// it (its due time; the parent's player's receipt) to its receipt, so a
// frame waiting behind a blocked write counts. The loss is on from the
// start: the tree is built over the lossy path.
//
// --cc=cubic puts cubic on every socket of the run (the agents', the
// baseline's, the fakes'): a route attribute of the namespace's loopback
// routes, so that nothing in the agent chooses it (the system's allow-list
// may forbid cubic as the namespace's default). Without it every socket has
// the system's default.
//
// Per run:
// - frames lost (missing between the first and the last a player got, or
//   never reached), repeated or altered at the players;
// - per-hop latency (a frame's arrival at an agent's player less its arrival
//   at the parent's player) over the emulated links, p50 / p99 / max, by
//   depth and by agent, and at the deepest level the time behind the root
//   agent's player;
// - the baselines' frame latency (a frame's due time, or the moment the
//   parent's player had it, to its receipt; a frame that never came counts
//   until the links are stopped), the ratio of the tree's per-hop p99 to
//   each, and how many of their frames came later than the stream window
//   (11 s): what a relay would have lost to it;
// - every new-parent request after the build (agent, time), with its kind
//   as each agent logged it (allocation type / detail reason) and the
//   warning before;
// - children cut for falling behind and children passed over to a later key
//   frame;
// - the kernel's view of every emulated link, agent links beside the plain
//   ones (ss every 250 ms): congestion control, window, pacing and delivery
//   rates, how often the sender had nothing to send, how often bbr's
//   bandwidth estimate sat below the stream's rate, retransmissions, bytes
//   unsent in the kernel, send and receive queues, and all of it again for
//   the samples in which the link's receiver was behind (its next frame
//   waiting at the sender for over 300 ms);
// - the namespace's TCP counters over the window and wanem's counters; the
//   load average at the start and the end.
//
// With --runs=N the configurations take turns, run by run (a configuration
// whose tree was not built gets another turn, up to N more), and a last
// table gives each configuration's median figures over its measured runs
// with their spread (min - max), and its counts run by run.
//
// It exits with 1, saying why, when a tree is not built, a frame is lost, or
// a row would be empty (no hop or baseline latency measured).
//
// A configuration is DELAY/JITTER/LOSS[/kill|stop] (ms each way, ms, %),
// or "lo" for plain loopback; kill and stop act on agent 2 (children 4 and 5)
// 5 s into the window, stop resuming it 10 s later; then the latencies leave
// agent 2's subtree out (the relayed links of the same hops too). "table"
// stands for 50/10/0.5, 50/10/1, 50/10/2, 50/10/0.5/kill and
// 50/10/0.5/stop; "loss" for 50/10/0.5, 50/10/1 and 50/10/2.
//
// Usage (root: the run makes a network namespace of its own and sets
// iptables rules in it; bench/wan-lab.sh installs, builds and runs it all):
//   RelayTreeWanBench --wanem=PATH [--configs=table] [--runs=1] [--agents=15]
//                     [--baseline=N] [--no-relayed] [--warmup=5] [--measure=60]
//                     [--cc=cubic] [--trace] [--logs=DIR]
// --trace prints, for each agent whose hop p99 is over twice the baseline's,
// its hop latency by half second beside ss's view of its incoming link;
// --logs=DIR keeps each agent's log there, with every ss sample and every
// frame's arrival at each player.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "BenchText.h"
#include "PrivateNetwork.h"
#include "StreamPlan.h"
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

constexpr uint16_t kBaselinePort = 10100;  // in the emulated range; agents take ports from 10000 up
// Plain links that each send the frames as they reach one agent's player,
// one for every emulated hop of the tree (the hop's parent): a relay's
// input, bursts and all, without the agent.
constexpr uint16_t kRelayedPort = 10099;
constexpr int kVictim = 2;
constexpr auto kEventAfter = 5s;  // into the window
constexpr auto kStopFor = 10s;
constexpr uint32_t kPlanSeed = 34;
// Frame times start a second in: a time of 0 means something else.
constexpr int64_t kPtsBase = 10'000'000;
constexpr uint32_t kFrameHead = 69;  // LIVE_CACHE2 header
// The stream window a relay keeps: a frame later than this would have left it.
constexpr double kWindowMs = 11'000;
// A link whose receiver's next frame has waited this long at the sender is behind.
constexpr double kBehindMs = 300;
// Behind by less than this: a lag the link can still win back.
constexpr double kShortLagMs = 2000;
// A new child starts this far behind its parent's newest frame (at the key
// frame before): the buffer the players ask for (SSBUF 3).
constexpr auto kChildBuffer = 3s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using benchtext::fmtMs;
using benchtext::percentile;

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

// The live stream's frames, numbered by the plan, timed from its start.
std::function<testsupport::PlannedFrame()> livePlan() {
    auto plan = std::make_shared<StreamPlan>(kPlanSeed);
    return [plan] {
        const StreamPlan::Frame f = plan->next();
        testsupport::PlannedFrame out;
        out.spec.frameNo = f.frameNo;
        out.spec.type = f.type;
        out.spec.pts = kPtsBase + f.offsetNs / 100;
        out.spec.raw = f.bytes - kFrameHead;
        out.offsetNs = f.offsetNs;
        out.statusAfter = f.statusAfter;
        return out;
    };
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
// directions) to the emulator's queue. With --queue-bypass a packet passes
// unchanged only while no emulator listens (before it starts).
class Rules {
public:
    ~Rules() { clear(); }
    bool route(int queue) {
        for (const char* dir : {"--sport", "--dport"})
            if (run("iptables -I INPUT 1 " + rule(dir, queue)) != 0) return false;
        routed_ = true;
        return true;
    }
    void clear() {
        if (routed_) run("iptables -F INPUT");
        routed_ = false;
    }

private:
    static std::string rule(const char* dir, int queue) {
        return "-i lo -p tcp " + std::string(dir) + " 10000:10100 -j NFQUEUE --queue-num " + std::to_string(queue) +
               " --queue-bypass";
    }
    bool routed_ = false;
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

// Every socket of the namespace gets cubic through its route (loopback's
// local routes carry the attribute); false when the routes refuse it.
bool cubicOnEveryRoute() {
    for (const char* dst : {"127.0.0.0/8", "127.0.0.1"})
        if (run(std::string("ip route replace local ") + dst +
                " dev lo table local proto kernel scope host src 127.0.0.1 congctl cubic") != 0)
            return false;
    return true;
}

// ---- the plan's frames by number ---------------------------------------------

// The live stream's frames by number (the fake parent's and every plain
// link's), for the plain links' start and timing.
class PlanTimes {
public:
    explicit PlanTimes(std::chrono::seconds span) {
        StreamPlan plan(kPlanSeed);
        const int64_t until = std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
        for (StreamPlan::Frame f = plan.next(); f.offsetNs <= until; f = plan.next()) frames_.push_back(f);
    }
    // Frame n's time from the stream's start.
    Clock::duration offset(int64_t n) const { return std::chrono::nanoseconds(at(n).offsetNs); }
    // The newest frame due `elapsed` into the stream.
    int64_t dueBy(Clock::duration elapsed) const {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
        const auto it = std::upper_bound(frames_.begin(), frames_.end(), ns,
                                         [](int64_t t, const StreamPlan::Frame& f) { return t < f.offsetNs; });
        return it == frames_.begin() ? 0 : std::prev(it)->frameNo;
    }
    // Where an agent starts a new child whose parent's newest frame is
    // `newest`: the key frame at or before the frame kChildBuffer earlier.
    int64_t childStart(int64_t newest) const {
        const int64_t target =
            at(newest).offsetNs - std::chrono::duration_cast<std::chrono::nanoseconds>(kChildBuffer).count();
        int64_t key = 1;
        for (const auto& f : frames_) {
            if (f.offsetNs > target || f.frameNo > newest) break;
            if (f.type == 'I') key = f.frameNo;
        }
        return key;
    }

private:
    const StreamPlan::Frame& at(int64_t n) const {
        return frames_[static_cast<size_t>(std::clamp<int64_t>(n - 1, 0, static_cast<int64_t>(frames_.size()) - 1))];
    }
    std::vector<StreamPlan::Frame> frames_;
};

// ---- the baseline: plain TCP connections ---------------------------------------

// N connections to one listener; the accepted side sends the broadcast's
// frames (the same plan, the same packets and status records the fake
// parent sends) with blocking writes, the connecting side reads them. A
// frame is timed as an agent's hop is, from the moment its sender had it:
// a steady sender has each at its due time, a relaying one (see start())
// when the hop's parent's player got it. A write still blocked on the
// frames before it counts against the link, as a relay's backlog counts
// against its hop.
class Baseline {
public:
    explicit Baseline(uint16_t port = kBaselinePort) : port_(port), acceptor_(ioc_) {
        boost::system::error_code ec;
        acceptor_.open(tcp::v4(), ec);
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (!ec) acceptor_.listen(16, ec);
        bound_ = !ec;
    }
    ~Baseline() { stop(); }
    bool bound() const { return bound_; }

    // n more connections. With `available`, frame n is written as soon as
    // available(n) says it may (checked every millisecond): the link relays
    // a stream as it reaches a relay, starting at frame first() (where the
    // relay would start a new child), not at the stream's first frame.
    bool start(int n, std::function<bool(int64_t)> available = {}, std::function<int64_t()> first = {}) {
        for (int i = 0; i < n; ++i) {
            auto link = std::make_unique<Link>(ioc_);
            boost::system::error_code ec;
            link->in.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            if (!ec) acceptor_.accept(link->out, ec);
            if (ec) return false;
            link->out.set_option(tcp::no_delay(true), ec);
            link->in.set_option(tcp::no_delay(true), ec);
            link->inPort = link->in.local_endpoint(ec).port();
            Link& l = *link;
            l.reader = std::thread([&l] { l.read(); });
            l.writer = std::thread([this, &l, available, first] { l.write(stopping_, available, first); });
            links_.push_back(std::move(link));
        }
        return true;
    }
    // Waits until every connection i has frame target(i), or the deadline.
    bool waitFor(const std::function<int64_t(size_t)>& target, Clock::time_point deadline) const {
        while (true) {
            bool all = true;
            for (size_t i = 0; i < links_.size() && all; ++i) all = links_[i]->newest.load() >= target(i);
            if (all) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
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
    size_t size() const { return links_.size(); }
    // The reading end's port of connection i.
    uint16_t readerPort(size_t i) const { return links_[i]->inPort; }
    // Connection i's first frame (0 before its writer chose it) and when its writer started.
    std::pair<int64_t, Clock::time_point> startOf(size_t i) const {
        std::lock_guard lock(links_[i]->mutex);
        return {links_[i]->first, links_[i]->startedAt};
    }
    // Connection i's frames: when its writer wrote each (a steady sender:
    // when it was due) and when each came.
    std::pair<std::map<int64_t, Clock::time_point>, std::map<int64_t, Clock::time_point>> times(size_t i) const {
        std::lock_guard lock(links_[i]->mutex);
        return {links_[i]->sent, links_[i]->received};
    }

private:
    struct Link {
        explicit Link(asio::io_context& ioc) : in(ioc), out(ioc) {}
        void write(const std::atomic<bool>& stopping, const std::function<bool(int64_t)>& available,
                   const std::function<int64_t()>& firstFrame) {
            const auto plan = livePlan();
            const auto start = Clock::now();
            const int64_t from = firstFrame ? firstFrame() : 1;
            {
                std::lock_guard lock(mutex);
                first = from;
                startedAt = start;
            }
            int16_t sinceStatus = 0;
            while (!stopping) {
                const testsupport::PlannedFrame f = plan();
                if (f.spec.frameNo < from) continue;
                const auto packet = testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(f.spec));
                auto due = start + std::chrono::nanoseconds(f.offsetNs);
                if (available) {
                    while (!stopping && !available(f.spec.frameNo)) std::this_thread::sleep_for(1ms);
                    due = Clock::now();
                }
                std::this_thread::sleep_until(due);
                {
                    std::lock_guard lock(mutex);
                    sent[f.spec.frameNo] = due;
                }
                boost::system::error_code ec;
                asio::write(out, asio::buffer(packet), ec);
                if (f.spec.type != 'A') ++sinceStatus;
                if (!ec && f.statusAfter) {
                    const auto status = testsupport::makeP2PPacket(
                        51017, testsupport::makeStatusRecord(static_cast<uint32_t>(f.spec.frameNo), sinceStatus));
                    asio::write(out, asio::buffer(status), ec);
                    sinceStatus = 0;
                }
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
                if (wire::readU16(header.data() + 2) != 51016 || body.size() < 20) continue;
                const auto now = Clock::now();
                const int64_t n = wire::readI64(body.data() + 12);
                std::lock_guard lock(mutex);
                received[n] = now;
                if (n > newest.load()) newest.store(n);
            }
            done = true;
        }
        tcp::socket in, out;
        uint16_t inPort = 0;
        std::thread reader, writer;
        std::atomic<bool> done{false};
        std::atomic<int64_t> newest{0};
        mutable std::mutex mutex;
        int64_t first = 0;
        Clock::time_point startedAt;
        std::map<int64_t, Clock::time_point> sent, received;
    };

    const uint16_t port_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    bool bound_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Link>> links_;
};

// One plain link's frames timed as an agent's hop: each frame its sender
// had in [from, to) (`had`: frame, moment), from that moment to its
// receipt. A frame that never came counts until `end`, so that a link far
// behind keeps its tail; `missing` counts those.
std::vector<double> timedAlike(const std::map<int64_t, Clock::time_point>& had,
                               const std::map<int64_t, Clock::time_point>& received, int64_t first,
                               Clock::time_point from, Clock::time_point to, Clock::time_point end, size_t& missing) {
    std::vector<double> out;
    for (auto it = had.lower_bound(first); it != had.end(); ++it) {
        const auto& [n, at] = *it;
        if (at < from || at >= to) continue;
        if (const auto got = received.find(n); got != received.end())
            out.push_back(ms(got->second - at));
        else {
            out.push_back(ms(end - at));
            ++missing;
        }
    }
    return out;
}

// ---- the kernel's view of the emulated links -------------------------------

// One socket in one sample of `ss -tinp`.
struct Sample {
    Clock::time_point at;
    int localPort = 0, peerPort = 0, pid = 0;
    uint64_t recvQ = 0, sendQ = 0;
    std::string algorithm;
    double cwnd = 0, pacingRate = 0, deliveryRate = 0;  // segments, bit/s
    bool appLimited = false;
    uint64_t retrans = 0;   // retransmitted segments so far
    uint64_t notsent = 0;   // bytes the kernel holds unsent
    double busyMs = 0, rwndLimitedMs = 0, sndbufLimitedMs = 0;
    std::string info;  // ss's details
};

// A number of ss's details: after `key`, with a rate unit (bps, Kbps, Mbps,
// Gbps) or a time unit (ms) when there is one; 0 when absent.
double field(const std::string& info, std::string_view key) {
    size_t at = 0;
    // A key must start a word ("cwnd:" is not "snd_cwnd:").
    while ((at = info.find(key, at)) != std::string::npos && at > 0 && info[at - 1] != ' ' && info[at - 1] != '\t' &&
           info[at - 1] != '(' && info[at - 1] != ',')
        at += key.size();
    if (at == std::string::npos) return 0;
    const char* p = info.c_str() + at + key.size();
    char* end = nullptr;
    double v = std::strtod(p, &end);
    if (end == p) return 0;
    if (std::strncmp(end, "Gbps", 4) == 0) v *= 1e9;
    else if (std::strncmp(end, "Mbps", 4) == 0) v *= 1e6;
    else if (std::strncmp(end, "Kbps", 4) == 0) v *= 1e3;
    return v;
}

// Samples `ss` every 250 ms: every established socket with an end on an
// emulated port (an agent's peer link or a baseline connection, either end).
class LinkSampler {
public:
    ~LinkSampler() { stop(); }
    void start() {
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
    std::vector<Sample> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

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
        const auto at = Clock::now();
        // A socket's line ("Recv-Q Send-Q local peer users:..."), then its
        // indented details.
        std::stringstream in(text);
        Sample cur;
        std::vector<Sample> got;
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
            std::stringstream f(line);
            f >> cur.algorithm;
            cur.cwnd = field(line, "cwnd:");
            cur.pacingRate = field(line, "pacing_rate ");
            cur.deliveryRate = field(line, "delivery_rate ");
            cur.appLimited = line.find(" app_limited") != std::string::npos;
            if (const auto r = line.find(" retrans:"); r != std::string::npos)
                if (const auto slash = line.find('/', r); slash != std::string::npos)
                    cur.retrans = std::strtoull(line.c_str() + slash + 1, nullptr, 10);
            cur.notsent = static_cast<uint64_t>(field(line, "notsent:"));
            cur.busyMs = field(line, "busy:");
            cur.rwndLimitedMs = field(line, "rwnd_limited:");
            cur.sndbufLimitedMs = field(line, "sndbuf_limited:");
            cur.info = line;
            got.push_back(cur);
        }
        std::lock_guard lock(mutex_);
        if (samples_.size() < 400'000) samples_.insert(samples_.end(), got.begin(), got.end());
    }

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
};

// The few fields of ss's details worth a look.
std::string shortInfo(const std::string& info) {
    std::string out;
    for (const char* key : {"cwnd:", "rtt:", "bytes_retrans:", "bw:", "pacing_gain:", "pacing_rate ", "delivery_rate ",
                            "unacked:", "retrans:", "lost:", "notsent:", "app_limited", "backoff:", "rwnd_limited:"}) {
        const auto at = info.find(key);
        if (at == std::string::npos) continue;
        auto end = info.find_first_of(" ,)", at + std::string_view(key).size() + 1);
        if (end == std::string::npos) end = info.size();
        out.append(1, ' ');
        out.append(info, at, end - at);
    }
    return out;
}

// One emulated link: its sender's samples and its receiver's, and when its
// receiver was behind.
struct Link {
    std::string name;
    std::vector<Sample> send, receive;
    // Frames as the sending side had them (arrival at the parent's player,
    // or a baseline frame's due time) and as the receiving side got them.
    const std::map<int64_t, Clock::time_point>* above = nullptr;
    const std::map<int64_t, Clock::time_point>* below = nullptr;
};

// How long the receiver's next frame had waited at the sender at time t (0
// when it had everything the sender had).
double behindAt(const Link& link, Clock::time_point t, int64_t& cursor) {
    // The newest frame the receiver had by t (frames come in order).
    int64_t have = 0;
    for (auto it = link.below->upper_bound(cursor); it != link.below->end() && it->second <= t; ++it) have = it->first;
    if (have > cursor) cursor = have;
    const auto next = link.above->upper_bound(cursor);
    if (next == link.above->end() || next->second >= t) return 0;
    return ms(t - next->second);
}

// What the samples of one kind of link say, over the window.
struct Evidence {
    size_t links = 0, samples = 0, behind = 0;
    std::map<std::string, size_t> algorithms;
    std::vector<double> cwnd, pacing, delivery, notsent, sendQ, recvQ;
    size_t appLimited = 0;
    // bbr's bandwidth estimate under 6 Mbit/s outside its start-up (below
    // the stream's rate): the link falls behind until it probes back.
    size_t collapsed = 0;
    // bbr still in its start-up (pacing gain 2.89): a flow that has always
    // had less to send than the path would take never leaves it.
    size_t startup = 0;
    // Of the samples behind: the sender had nothing to send / under 64 KiB unsent in the kernel.
    size_t behindAppLimited = 0, behindStarved = 0;
    // Of the samples behind by under kShortLagMs: how many, and app-limited.
    size_t shortLag = 0, shortLagAppLimited = 0;
    std::vector<double> behindCwnd, behindPacing, behindDelivery, behindNotsent;
    double retrans = 0;  // segments, over the window, all links
    double busyMs = 0, rwndMs = 0, sndbufMs = 0;
};

Evidence evidenceOf(const std::vector<Link>& links, Clock::time_point from, Clock::time_point to) {
    Evidence e;
    for (const auto& link : links) {
        std::vector<const Sample*> in;
        for (const auto& s : link.send)
            if (s.at >= from && s.at <= to) in.push_back(&s);
        if (in.empty()) continue;
        ++e.links;
        int64_t cursor = link.below && !link.below->empty() ? link.below->begin()->first - 1 : 0;
        for (const Sample* s : in) {
            ++e.samples;
            ++e.algorithms[s->algorithm];
            e.cwnd.push_back(s->cwnd);
            e.pacing.push_back(s->pacingRate / 1e6);
            e.delivery.push_back(s->deliveryRate / 1e6);
            e.notsent.push_back(static_cast<double>(s->notsent) / 1024);
            e.sendQ.push_back(static_cast<double>(s->sendQ) / 1024);
            if (s->appLimited) ++e.appLimited;
            if (const double bw = field(s->info, "bw:"); s->algorithm == "bbr" && bw > 0 && bw < 6e6 &&
                                                           s->info.find("pacing_gain:2.8") == std::string::npos)
                ++e.collapsed;
            if (s->algorithm == "bbr" && s->info.find("pacing_gain:2.8") != std::string::npos) ++e.startup;
            if (const double lag = link.above && link.below ? behindAt(link, s->at, cursor) : 0; lag > kBehindMs) {
                ++e.behind;
                if (s->appLimited) ++e.behindAppLimited;
                if (lag < kShortLagMs) {
                    ++e.shortLag;
                    if (s->appLimited) ++e.shortLagAppLimited;
                }
                if (s->notsent < 64 * 1024) ++e.behindStarved;
                e.behindCwnd.push_back(s->cwnd);
                e.behindPacing.push_back(s->pacingRate / 1e6);
                e.behindDelivery.push_back(s->deliveryRate / 1e6);
                e.behindNotsent.push_back(static_cast<double>(s->notsent) / 1024);
            }
        }
        e.retrans += static_cast<double>(in.back()->retrans - std::min(in.back()->retrans, in.front()->retrans));
        e.busyMs += in.back()->busyMs - in.front()->busyMs;
        e.rwndMs += in.back()->rwndLimitedMs - in.front()->rwndLimitedMs;
        e.sndbufMs += in.back()->sndbufLimitedMs - in.front()->sndbufLimitedMs;
        for (const auto& s : link.receive)
            if (s.at >= from && s.at <= to) e.recvQ.push_back(static_cast<double>(s.recvQ) / 1024);
    }
    return e;
}

std::string share(size_t part, size_t whole) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f %%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return b;
}
std::string pair(const std::vector<double>& v, double lo, const char* unit, const char* fmt = "%.1f") {
    char a[32], b[32];
    std::snprintf(a, sizeof a, fmt, percentile(v, 0.5));
    std::snprintf(b, sizeof b, fmt, percentile(v, lo));
    return std::string(a) + " / " + b + unit;
}

void printEvidence(const Evidence& agent, const Evidence& plain, const Evidence& relayed) {
    const auto algos = [](const Evidence& e) {
        std::string out;
        for (const auto& [a, n] : e.algorithms) out += (out.empty() ? "" : ", ") + a + " " + std::to_string(n);
        return out.empty() ? std::string("-") : out;
    };
    const auto row = [&](const char* what, const std::function<std::string(const Evidence&)>& of) {
        std::printf("    | %s | %s | %s | %s |\n", what, of(agent).c_str(), of(plain).c_str(), of(relayed).c_str());
    };
    const auto pct = [](double lo, const char* unit, const char* fmt, std::vector<double> Evidence::*field) {
        return [=](const Evidence& e) { return pair(e.*field, lo, unit, fmt); };
    };
    std::printf("  the links as the kernel saw them (ss every 250 ms over the window; sender's end unless said):\n");
    std::printf("    | | agent links (%zu, %zu samples) | plain TCP, steady (%zu, %zu samples) | plain TCP, relayed (%zu, %zu "
                "samples) |\n",
                agent.links, agent.samples, plain.links, plain.samples, relayed.links, relayed.samples);
    std::printf("    |---|---|---|---|\n");
    row("congestion control (samples)", algos);
    row("cwnd p50 / p10 (segments)", pct(0.1, "", "%.0f", &Evidence::cwnd));
    row("pacing rate p50 / p10", pct(0.1, " Mbit/s", "%.1f", &Evidence::pacing));
    row("delivery rate p50 / p10", pct(0.1, " Mbit/s", "%.1f", &Evidence::delivery));
    row("app-limited samples", [](const Evidence& e) { return share(e.appLimited, e.samples); });
    row("bbr in its start-up (pacing gain 2.89)", [](const Evidence& e) { return share(e.startup, e.samples); });
    row("bbr's bandwidth estimate under 6 Mbit/s", [](const Evidence& e) { return share(e.collapsed, e.samples); });
    row("retransmitted segments a link", [](const Evidence& e) {
        return std::to_string(static_cast<long long>(e.links ? e.retrans / static_cast<double>(e.links) : 0));
    });
    row("unsent in the kernel p50 / p99", pct(0.99, " KiB", "%.0f", &Evidence::notsent));
    row("send queue p50 / p99", pct(0.99, " KiB", "%.0f", &Evidence::sendQ));
    row("rwnd- / sndbuf-limited (of busy time)", [](const Evidence& e) {
        return share(static_cast<size_t>(e.rwndMs), static_cast<size_t>(e.busyMs)) + " / " +
               share(static_cast<size_t>(e.sndbufMs), static_cast<size_t>(e.busyMs));
    });
    row("receiver's unread bytes p50 / p99", pct(0.99, " KiB", "%.0f", &Evidence::recvQ));
    row("samples behind (next frame waiting > 300 ms)", [](const Evidence& e) { return share(e.behind, e.samples); });
    row("  of them app-limited", [](const Evidence& e) { return share(e.behindAppLimited, e.behind); });
    row("  of them under 64 KiB unsent", [](const Evidence& e) { return share(e.behindStarved, e.behind); });
    row("  cwnd p50 / p10", pct(0.1, "", "%.0f", &Evidence::behindCwnd));
    row("  pacing rate p50 / p10", pct(0.1, " Mbit/s", "%.1f", &Evidence::behindPacing));
    row("  delivery rate p50 / p10", pct(0.1, " Mbit/s", "%.1f", &Evidence::behindDelivery));
    row("  unsent p50 / p10", pct(0.1, " KiB", "%.0f", &Evidence::behindNotsent));
    row("  behind 0.3-2 s: samples, app-limited",
        [](const Evidence& e) { return std::to_string(e.shortLag) + ", " + share(e.shortLagAppLimited, e.shortLag); });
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

using benchtext::loggedRequests;
using benchtext::childCuts;

// Children passed over to a later key frame for falling out of the window.
size_t childSkips(std::string_view log) { return benchtext::logLines(log, "[TCPChildSession::", "번으로 건너뜀"); }

// ---- one run ------------------------------------------------------------------------

struct Options {
    std::string wanem;
    int agents = 15;
    int baseline = 0;  // 0: one per emulated hop
    bool relayed = true;
    bool trace = false;
    bool cubic = false;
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
void traceSlowLinks(const std::vector<Link>& links, const std::vector<std::map<int64_t, Clock::time_point>>& arrival,
                    const std::map<int, std::vector<double>>& byAgent, double baseP99, Clock::time_point start,
                    const std::vector<int>& parentOf) {
    for (const auto& [k, v] : byAgent) {
        if (k == 1 || percentile(v, 0.99) <= 2 * baseP99) continue;
        std::printf("  agent %d: hop latency by half second, then ss of each of its incoming links\n", k);
        std::map<int, double> worst;
        const auto& mine = arrival[static_cast<size_t>(k)];
        const auto& above = arrival[static_cast<size_t>(parentOf[static_cast<size_t>(k)])];
        for (const auto& [f, t] : mine)
            if (const auto it = above.find(f); it != above.end()) {
                const int bucket = static_cast<int>(ms(t - start) / 500);
                worst[bucket] = std::max(worst[bucket], ms(t - it->second));
            }
        std::string line;
        for (const auto& [b, w] : worst) {
            char item[48];
            std::snprintf(item, sizeof item, " %.1f:%.0f", b / 2.0, w);
            line += item;
        }
        std::printf("   latency (s:ms)%s\n", line.c_str());
        for (const Link& link : links) {
            if (link.below != &mine) continue;
            std::printf("   %s\n", link.name.c_str());
            for (const auto& s : link.send)
            std::printf("   %6.2f send-q %6llu KiB%s\n", ms(s.at - start) / 1000, static_cast<unsigned long long>(s.sendQ / 1024),
                        shortInfo(s.info).c_str());
            for (const auto& s : link.receive)
                if (s.recvQ > 64 * 1024)
                    std::printf("   %6.2f recv-q %6llu KiB at the agent\n", ms(s.at - start) / 1000,
                                static_cast<unsigned long long>(s.recvQ / 1024));
        }
    }
}

struct Row {
    std::string config, load;
    double loadAtStart = 0, loadAtEnd = 0;  // the one-minute figure
    bool failed = false;
    std::vector<std::string> failures;
    size_t lost = 0, repeated = 0, altered = 0;
    Stats hop, deepest, base, relayed;
    size_t baseLate = 0, baseFrames = 0;  // baseline frames later than the window / measured
    size_t relayedLate = 0, relayedFrames = 0;
    size_t baseMissing = 0, relayedMissing = 0;  // plain frames that never came (timed to the end)
    size_t requests = 0, buildRequests = 0, cuts = 0, skips = 0;
    // New-parent requests after the build by kind ("allocType/detailReason").
    std::map<std::string, size_t> kinds;
    unsigned long long timeouts = 0;
    std::string reasons, algorithms;
};

double loadNow() { return std::atof(loadAverage().c_str()); }

Row runOnce(const Options& opt, const Config& cfg, int runNo) {
    Row row;
    row.config = cfg.name;
    const auto fail = [&](const std::string& why) {
        row.failed = true;
        row.failures.push_back(why);
        std::printf("  FAILED: %s\n", why.c_str());
        std::fflush(stdout);
        return row;
    };
    const std::string loadAtStart = loadAverage();
    std::printf("\n=== %s%s, run %d (load average %s) ===\n", cfg.name.c_str(), opt.cubic ? ", cubic" : "", runNo,
                loadAtStart.c_str());
    std::fflush(stdout);

    Baseline baseline, relayed(kRelayedPort);
    if (!baseline.bound() || !relayed.bound())
        return fail("the baseline's ports " + std::to_string(kBaselinePort) + ", " + std::to_string(kRelayedPort) + " are taken");
    const int baselineLinks = opt.baseline > 0 ? opt.baseline : opt.agents - 1;
    testsupport::RelayTree::Options treeOptions;
    treeOptions.stallTimeoutMs = 5000;  // the agent's own default
    treeOptions.feed.plan = livePlan();
    testsupport::RelayTree tree(halvingTree(opt.agents), treeOptions);

    Rules rules;
    const std::string stats = "/tmp/wanem-stats-" + std::to_string(getpid());
    Emulator emulator(opt.wanem, 7, stats);
    // The loss is on while the tree is built, as viewers join a lossy internet.
    if (cfg.emulated && (!emulator.start(cfg.delayMs, cfg.jitterMs, cfg.lossPct) || !rules.route(emulator.queue())))
        return fail("iptables or wanem failed (root? iptables installed? --wanem=" + opt.wanem + ")");
    const auto keepLogs = [&](const char* suffix) {
        if (opt.logs.empty()) return;
        std::string name = cfg.name + (opt.cubic ? "-cubic" : "");
        std::replace(name.begin(), name.end(), '/', '_');
        for (int k = 1; k <= opt.agents; ++k)
            if (const auto* w = tree.started(k); w && w->agent)
                std::ofstream(opt.logs + "/" + name + "-run" + std::to_string(runNo) + "-agent" + std::to_string(k) + suffix +
                              ".log")
                    << w->agent->out();
    };
    if (const std::string error = tree.build(); !error.empty()) {
        keepLogs("-build");
        std::printf("  parent requests while building (agent: parent named, its port):");
        for (const auto& r : tree.firstRequests()) std::printf(" %d: %d %u;", r.agent, r.assigned, r.port);
        for (const auto& r : tree.buildRequests()) std::printf(" again %d: %d %u;", r.agent, r.assigned, r.port);
        std::printf("\n");
        return fail("the tree was not built: " + error);
    }
    if (!baseline.start(baselineLinks)) return fail("the baseline did not connect");
    // One relayed link per emulated hop, carrying what the hop's parent got
    // from where the parent would start a new child.
    const auto parentOfHop = halvingTree(opt.agents);
    const PlanTimes planTimes(std::chrono::seconds(3600) + opt.warmUp + opt.measure);
    if (opt.relayed)
        for (int k = 2; k <= opt.agents; ++k) {
            const int p = parentOfHop[static_cast<size_t>(k)];
            if (!relayed.start(
                    1, [&tree, p](int64_t n) { return tree.lastFrameAt(p) >= n; },
                    [&tree, &planTimes, p] { return planTimes.childStart(tree.lastFrameAt(p)); })) {
                // Its writers use the tree and the plan: they end before these go.
                relayed.stop();
                return fail("the relayed plain links did not connect");
            }
        }
    LinkSampler sampler;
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
    // What each plain link's sender had by then (agent 2's subtree is left
    // out with an event, as in the hops' figures).
    std::vector<int64_t> relayedTarget;
    const auto victimTree = tree.descendants(kVictim);
    for (int k = 2; k <= opt.agents && opt.relayed; ++k) {
        const bool out = cfg.signal != 0 && (k == kVictim || std::count(victimTree.begin(), victimTree.end(), k) > 0);
        relayedTarget.push_back(out ? 0 : tree.lastFrameAt(parentOfHop[static_cast<size_t>(k)]));
    }
    // The last frames reach the leaves and the plain links' readers
    // (bounded: a link seconds behind shows as late frames, one minutes
    // behind as missing ones, or on a plain link as timed to the end).
    const auto drainUntil = Clock::now() + 20s;
    tree.waitForFrame(watched, to, 20s);
    baseline.waitFor([&](size_t i) { return planTimes.dueBy(windowEnd - baseline.startOf(i).second); }, drainUntil);
    relayed.waitFor([&](size_t i) { return relayedTarget[i]; }, drainUntil);
    sampler.stop();
    std::map<int, size_t> cuts;
    // The logs as the window ends: the agents' stop makes children ask again.
    std::vector<std::string> logs(static_cast<size_t>(opt.agents) + 1);
    for (int k = 1; k <= opt.agents; ++k) logs[static_cast<size_t>(k)] = tree.agent(k).agent->out();
    // Who is who on the emulated ports, before the agents go.
    std::map<int, int> agentOfPort, agentOfPid;
    for (int k = 1; k <= opt.agents; ++k) {
        if (const auto port = tree.outside().center.peerPort(tree.agent(k).centerConnection)) agentOfPort[*port] = k;
        agentOfPid[tree.agent(k).agent->pid()] = k;
    }
    const auto sent = tree.feed().sentTimes();
    baseline.stop();
    relayed.stop();
    const auto plainEnd = Clock::now();
    tree.stop();
    rules.clear();
    const std::string wanemStats = emulator.stop();
    for (int k = 1; k <= opt.agents; ++k) {
        if (const size_t c = childCuts(logs[static_cast<size_t>(k)])) cuts[k] = c;
        row.skips += childSkips(logs[static_cast<size_t>(k)]);
    }
    keepLogs("");
    row.load = loadAtStart + " → " + loadAverage();
    row.loadAtStart = std::atof(loadAtStart.c_str());
    row.loadAtEnd = loadNow();

    // Arrival of each frame at each player (index 0: the fake parent's send).
    std::vector<std::map<int64_t, Clock::time_point>> arrival(static_cast<size_t>(opt.agents) + 1);
    std::map<int, std::pair<size_t, size_t>> lostBy;  // agent: lost, repeated
    for (const auto& [f, t] : sent) arrival[0][f] = t;
    for (int k = 1; k <= opt.agents; ++k) {
        const auto& p = *tree.agent(k).player;
        for (size_t i = 0; i < p.media.size(); ++i)
            arrival[static_cast<size_t>(k)].emplace(testsupport::frameNoOfPlayerMessage(p.media[i]), p.mediaAt[i]);
    }
    for (int k : watched) {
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
            if (f < from || f > to) continue;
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
    // The plain links timed as the hops are. A steady sender had each frame
    // at its due time; a relayed link when its hop's parent's player got it
    // (only the hops timed above: with an event, agent 2's subtree is out).
    std::vector<std::map<int64_t, Clock::time_point>> due(baseline.size());
    std::vector<double> base;
    std::vector<std::vector<double>> perLink;
    for (size_t i = 0; i < baseline.size(); ++i) {
        const auto [first, startedAt] = baseline.startOf(i);
        for (int64_t n = first, last = planTimes.dueBy(plainEnd - startedAt); first > 0 && n <= last; ++n)
            due[i][n] = startedAt + planTimes.offset(n);
        perLink.push_back(
            timedAlike(due[i], baseline.times(i).second, first, windowStart, windowEnd, plainEnd, row.baseMissing));
        base.insert(base.end(), perLink.back().begin(), perLink.back().end());
    }
    row.base = statsOf(base);
    row.baseFrames = base.size();
    row.baseLate = static_cast<size_t>(std::count_if(base.begin(), base.end(), [](double v) { return v > kWindowMs; }));
    std::vector<double> rel, relAsWritten;
    std::map<int, std::vector<double>> perRelayed;  // by hop (child)
    for (size_t i = 0; i < relayed.size(); ++i) {
        const int k = static_cast<int>(i) + 2;
        if (std::find(timed.begin(), timed.end(), k) == timed.end()) continue;
        const auto [first, startedAt] = relayed.startOf(i);
        const auto [written, received] = relayed.times(i);
        auto& v = perRelayed[k];
        v = timedAlike(arrival[static_cast<size_t>(parentOf[static_cast<size_t>(k)])], received,
                       std::max<int64_t>(first, 1), windowStart, windowEnd, plainEnd, row.relayedMissing);
        rel.insert(rel.end(), v.begin(), v.end());
        // As it was timed before: from the moment its writer reached each frame.
        size_t ignored = 0;
        const auto w = timedAlike(written, received, first, windowStart, windowEnd, plainEnd, ignored);
        relAsWritten.insert(relAsWritten.end(), w.begin(), w.end());
    }
    row.relayed = statsOf(rel);
    row.relayedFrames = rel.size();
    row.relayedLate = static_cast<size_t>(std::count_if(rel.begin(), rel.end(), [](double v) { return v > kWindowMs; }));

    // The emulated links, each with its sender's and receiver's samples.
    const auto samples = sampler.samples();
    std::vector<Link> agentLinks, plainLinks, relayedLinks;
    std::vector<std::pair<std::map<int64_t, Clock::time_point>, std::map<int64_t, Clock::time_point>>> baseTimes;
    for (size_t i = 0; i < baseline.size(); ++i) baseTimes.push_back(baseline.times(i));
    decltype(baseTimes) relayedTimes;
    for (size_t i = 0; i < relayed.size(); ++i) relayedTimes.push_back(relayed.times(i));
    {
        // Sockets by (local, peer) port.
        std::map<std::pair<int, int>, std::vector<Sample>> bySocket;
        std::map<std::pair<int, int>, int> pidOf;
        for (const auto& s : samples) {
            bySocket[{s.localPort, s.peerPort}].push_back(s);
            pidOf[{s.localPort, s.peerPort}] = s.pid;
        }
        for (const auto& [ports, list] : bySocket) {
            const auto [local, peer] = ports;
            const auto back = bySocket.find({peer, local});
            if (local == kBaselinePort || local == kRelayedPort) {
                const Baseline& b = local == kRelayedPort ? relayed : baseline;
                const auto& times = local == kRelayedPort ? relayedTimes : baseTimes;
                auto& into = local == kRelayedPort ? relayedLinks : plainLinks;
                for (size_t i = 0; i < b.size(); ++i)
                    if (b.readerPort(i) == peer) {
                        // A relayed link's sender had a frame when the hop's parent did.
                        const int hop = static_cast<int>(i) + 2;
                        if (local == kRelayedPort && std::find(timed.begin(), timed.end(), hop) == timed.end())
                            continue;
                        Link l;
                        l.name = "plain " + std::to_string(local) + "/" + std::to_string(i + 1);
                        l.send = list;
                        if (back != bySocket.end()) l.receive = back->second;
                        l.above = local == kRelayedPort
                                      ? &arrival[static_cast<size_t>(parentOf[static_cast<size_t>(hop)])]
                                      : &due[i];
                        l.below = &times[i].second;
                        into.push_back(std::move(l));
                    }
                continue;
            }
            const auto parent = agentOfPort.find(local);
            if (parent == agentOfPort.end() || agentOfPid[pidOf[ports]] != parent->second) continue;
            // The child: whoever holds the other end.
            const auto childPid = pidOf.find({peer, local});
            const auto child = childPid == pidOf.end() ? agentOfPid.end() : agentOfPid.find(childPid->second);
            if (child == agentOfPid.end()) continue;
            Link l;
            l.name = "agent " + std::to_string(parent->second) + " -> " + std::to_string(child->second);
            l.send = list;
            if (back != bySocket.end()) l.receive = back->second;
            l.above = &arrival[static_cast<size_t>(parent->second)];
            l.below = &arrival[static_cast<size_t>(child->second)];
            // With an event the links of the victim's subtree change; they stay out.
            const auto& timedList = timed;
            if (std::find(timedList.begin(), timedList.end(), child->second) == timedList.end()) continue;
            agentLinks.push_back(std::move(l));
        }
    }
    const Evidence agentEvidence = evidenceOf(agentLinks, windowStart, windowEnd);
    const Evidence plainEvidence = evidenceOf(plainLinks, windowStart, windowEnd);
    const Evidence relayedEvidence = evidenceOf(relayedLinks, windowStart, windowEnd);
    for (const auto& [a, n] : agentEvidence.algorithms) row.algorithms += (row.algorithms.empty() ? "" : "+") + a;
    for (const auto& [a, n] : plainEvidence.algorithms)
        if (!agentEvidence.algorithms.count(a)) row.algorithms += (row.algorithms.empty() ? "" : "+") + a;

    // New-parent requests after the build, with what each agent logged.
    const auto requests = tree.requests();
    row.requests = requests.size();
    row.buildRequests = tree.buildRequests().size();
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
    const auto whileBuilt = tree.buildRequests();
    for (int k = 1; k <= opt.agents; ++k) {
        const auto logged = loggedRequests(logs[static_cast<size_t>(k)]);
        // Each agent's first request is its own start's, then come those it
        // sent while later agents started.
        const size_t skip = 1 + static_cast<size_t>(std::count_if(whileBuilt.begin(), whileBuilt.end(),
                                                                  [k](const auto& r) { return r.agent == k; }));
        for (size_t i = skip; i < logged.size(); ++i) {
            const auto& r = logged[i];
            const std::string kind = std::to_string(r.allocType) + "/" + std::to_string(r.detailReason);
            ++row.kinds[kind];
            ++reasonCount[kind + " \"" + r.reason + "\""];
        }
    }
    for (const auto& [reason, n] : reasonCount) row.reasons += (row.reasons.empty() ? "" : "; ") + std::to_string(n) + "x " + reason;
    for (const auto& [k, c] : cuts) row.cuts += c;

    std::printf("  load average %s\n", row.load.c_str());
    std::printf(
        "  frames %lld..%lld: lost %zu, repeated %zu, altered %zu (plain TCP frames that never came: steady %zu, "
        "relayed %zu)\n",
        static_cast<long long>(from), static_cast<long long>(to), row.lost, row.repeated, row.altered, row.baseMissing,
        row.relayedMissing);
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
    std::printf("  baseline, %d plain TCP connection(s) from a steady sender: %s", baselineLinks, fmtStats(row.base).c_str());
    if (perLink.size() > 1) {
        std::printf("; per connection p99:");
        for (const auto& v : perLink) std::printf(" %s", fmtMs(percentile(v, 0.99)).c_str());
    }
    std::printf(
        "\n  plain TCP relaying each hop's parent's frames as they came (from the parent's player, starting where "
        "the parent starts a new child), %zu connection(s): %s",
        perRelayed.size(), fmtStats(row.relayed).c_str());
    if (!perRelayed.empty()) {
        std::printf("; per hop (child: p99):");
        for (const auto& [k, v] : perRelayed) std::printf(" %d: %s", k, fmtMs(percentile(v, 0.99)).c_str());
        std::printf("\n    (timed from when its writer reached each frame instead: %s)",
                    fmtStats(statsOf(relAsWritten)).c_str());
    }
    std::printf("\n  plain TCP frames later than the window (%.0f s): steady %zu of %zu, relayed %zu of %zu\n",
                kWindowMs / 1000, row.baseLate, row.baseFrames, row.relayedLate, row.relayedFrames);
    std::printf("  per-hop p99 / plain TCP p99: %.2f steady, %.2f relayed\n", row.base.p99 > 0 ? row.hop.p99 / row.base.p99 : 0.0,
                row.relayed.p99 > 0 ? row.hop.p99 / row.relayed.p99 : 0.0);
    std::printf("  new-parent requests: %zu%s%s\n", row.requests, who.empty() ? "" : ", by agent (time after the ",
                who.empty() ? "" : (std::string(eventAt ? "event" : "window's start") + "):" + who).c_str());
    if (cfg.signal != 0) std::printf("    of them by agent %d's children: %zu\n", kVictim, byChildren);
    std::printf("  new-parent requests while the tree was built (agents already running): %zu", row.buildRequests);
    for (const auto& r : tree.buildRequests()) std::printf(" %d", r.agent);
    std::printf("\n");
    if (!reasonCount.empty())
        std::printf(
            "  new-parent requests after the build as the agents logged them, by kind (allocType/detailReason) and "
            "the warning before:\n");
    for (const auto& [reason, n] : reasonCount) std::printf("    %zux %s\n", n, reason.c_str());
    std::printf("  children cut: %zu", row.cuts);
    for (const auto& [k, c] : cuts) std::printf(" (agent %d: %zu)", k, c);
    std::printf("; passed over to a later key frame: %zu\n", row.skips);
    if (eventAt) {
        double longest = 0;
        for (int k : tree.descendants(kVictim)) longest = std::max(longest, tree.longestGapMs(k, *eventAt));
        std::printf("  below agent %d: longest wait for frames %s\n", kVictim, fmtMs(longest).c_str());
    }
    printEvidence(agentEvidence, plainEvidence, relayedEvidence);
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
    if (opt.trace) traceSlowLinks(agentLinks, arrival, byAgent, row.base.p99, windowStart, parentOf);
    if (!opt.logs.empty()) {
        // Every sample, for a closer look: time into the window, ports, pid, queues, ss's details.
        std::string name = cfg.name + (opt.cubic ? "-cubic" : "");
        std::replace(name.begin(), name.end(), '/', '_');
        std::ofstream out(opt.logs + "/" + name + "-run" + std::to_string(runNo) + "-ss.txt");
        for (const auto& s : samples)
            out << ms(s.at - windowStart) / 1000 << ' ' << s.localPort << ' ' << s.peerPort << ' ' << s.pid << ' '
                << s.recvQ << ' ' << s.sendQ << ' ' << s.info << '\n';
        std::ofstream arr(opt.logs + "/" + name + "-run" + std::to_string(runNo) + "-arrivals.txt");
        for (size_t k = 0; k < arrival.size(); ++k)
            for (const auto& [f, t] : arrival[k]) arr << k << ' ' << f << ' ' << ms(t - windowStart) / 1000 << '\n';
    }

    if (row.lost > 0) fail(std::to_string(row.lost) + " frames lost at the players");
    if (row.hop.n == 0) fail("no hop latency measured");
    if (row.base.n == 0) fail("no baseline latency measured");
    if (opt.relayed && row.relayed.n == 0) fail("no relayed baseline latency measured");
    if (opt.cubic && row.algorithms != "cubic") fail("not cubic on every link: " + row.algorithms);
    std::fflush(stdout);
    return row;
}

// "median (min - max)" of the runs' values.
std::string spread(std::vector<double> v, const std::function<std::string(double)>& fmt) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    const double median = v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
    if (v.size() == 1) return fmt(median);
    return fmt(median) + " (" + fmt(v.front()) + " - " + fmt(v.back()) + ")";
}

// Each run's count, in run order: "0, 0, 1".
std::string each(const std::vector<size_t>& v) {
    std::string out;
    for (size_t n : v) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

// Per configuration over its runs: the median of each figure and its
// spread, and the counts of each run.
void printSummary(const std::vector<Row>& rows, int runs) {
    std::vector<std::string> order;
    for (const auto& r : rows)
        if (std::find(order.begin(), order.end(), r.config) == order.end()) order.push_back(r.config);
    const auto ratio = [](double v) {
        char b[16];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    const auto load = [](double v) {
        char b[16];
        std::snprintf(b, sizeof b, "%.1f", v);
        return std::string(b);
    };
    std::printf("\nOver the runs (%d a configuration): median (min - max); counts run by run\n\n", runs);
    std::printf(
        "| peer links | runs measured | load average, 1 min | frames lost | per-hop p50 | per-hop p99 | deepest behind "
        "the "
        "root p50 | deepest p99 | plain TCP steady p50 | steady p99 | plain TCP relayed p50 | relayed p99 | hop p99 / "
        "steady p99 | hop p99 / relayed p99 | new-parent requests (by kind) | cuts | passed over |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& config : order) {
        std::vector<const Row*> in;
        size_t failed = 0, unmeasured = 0;
        for (const auto& r : rows)
            if (r.config == config) {
                if (r.hop.n > 0)
                    in.push_back(&r);
                else
                    ++unmeasured;
                if (r.failed && r.hop.n > 0) ++failed;
            }
        std::string runsText = std::to_string(in.size());
        if (failed) runsText += ", " + std::to_string(failed) + " failed";
        if (unmeasured) runsText += " (+" + std::to_string(unmeasured) + " not measured)";
        const auto of = [&](const std::function<double(const Row&)>& f) {
            std::vector<double> v;
            for (const Row* r : in) v.push_back(f(*r));
            return v;
        };
        const auto counts = [&](const std::function<size_t(const Row&)>& f) {
            std::vector<size_t> v;
            for (const Row* r : in) v.push_back(f(*r));
            return each(v);
        };
        std::vector<double> loads;
        for (const Row* r : in) {
            loads.push_back(r->loadAtStart);
            loads.push_back(r->loadAtEnd);
        }
        std::set<std::string> kinds;
        for (const Row* r : in)
            for (const auto& [k, n] : r->kinds) kinds.insert(k);
        std::string requests = counts([](const Row& r) {
            size_t n = 0;
            for (const auto& [k, c] : r.kinds) n += c;
            return n;
        });
        std::string byKind;
        for (const auto& kind : kinds)
            byKind += (byKind.empty() ? "" : "; ") + kind + ": " + counts([&](const Row& r) {
                          const auto it = r.kinds.find(kind);
                          return it == r.kinds.end() ? size_t{0} : it->second;
                      });
        if (!byKind.empty()) requests += " (" + byKind + ")";
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", config.c_str(),
            runsText.c_str(),
            loads.empty() ? "-"
                          : (load(*std::min_element(loads.begin(), loads.end())) + " - " +
                             load(*std::max_element(loads.begin(), loads.end())))
                                .c_str(),
            counts([](const Row& r) { return r.lost; }).c_str(),
            spread(of([](const Row& r) { return r.hop.p50; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.hop.p99; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.deepest.p50; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.deepest.p99; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.base.p50; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.base.p99; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.relayed.p50; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.relayed.p99; }), fmtMs).c_str(),
            spread(of([](const Row& r) { return r.base.p99 > 0 ? r.hop.p99 / r.base.p99 : 0.0; }), ratio).c_str(),
            spread(of([](const Row& r) { return r.relayed.p99 > 0 ? r.hop.p99 / r.relayed.p99 : 0.0; }), ratio).c_str(),
            requests.c_str(), counts([](const Row& r) { return r.cuts; }).c_str(),
            counts([](const Row& r) { return r.skips; }).c_str());
    }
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
        else if (a == "--no-relayed") opt.relayed = false;
        else if (auto v = value("warmup")) opt.warmUp = std::chrono::seconds(std::atoi(v->c_str()));
        else if (auto v = value("cc"); v && (*v == "cubic" || *v == "system")) opt.cubic = *v == "cubic";
        else if (a == "--trace") opt.trace = true;
        else if (auto v = value("logs")) opt.logs = *v;
        else if (auto v = value("measure")) opt.measure = std::chrono::seconds(std::max(10, std::atoi(v->c_str())));
        else {
            std::fprintf(stderr,
                         "usage: %s --wanem=PATH [--configs=table|loss|lo|D/J/L[/kill|stop],...] [--runs=1] [--agents=15] "
                         "[--baseline=N] [--no-relayed] [--warmup=5] [--measure=60] [--cc=cubic|system] [--trace] [--logs=DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    if (configs == "table") configs = "50/10/0.5,50/10/1,50/10/2,50/10/0.5/kill,50/10/0.5/stop";
    if (configs == "loss") configs = "50/10/0.5,50/10/1,50/10/2";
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
    if (opt.cubic && !cubicOnEveryRoute()) {
        std::fprintf(stderr, "the loopback routes do not take congctl cubic\n");
        return 1;
    }
    run("iptables -F INPUT");
    signal(SIGPIPE, SIG_IGN);

    std::vector<Row> rows;
    // Round by round, so that a spell of load falls on every configuration.
    // A run whose tree was not built measured nothing: its configuration
    // gets another round (at most `runs` more), the failure still stands.
    std::map<std::string, int> measured;
    for (int r = 1; r <= 2 * runs; ++r) {
        bool ran = false;
        for (const auto& c : list) {
            if (measured[c.name] >= runs) continue;
            ran = true;
            rows.push_back(runOnce(opt, c, r));
            if (rows.back().hop.n > 0) ++measured[c.name];
        }
        if (!ran) break;
    }

    std::printf("\n| peer links | cc | load average | frames lost | per-hop p50 / p99 (max) | deepest behind the root p50 / "
                "p99 (max) | plain TCP, steady, p50 / p99 (max) | plain TCP, relayed, p50 / p99 (max) | hop p99 / plain p99 "
                "(steady, relayed) | plain TCP frames later than 11 s (steady, relayed) | new-parent requests | cuts | "
                "passed over | RTOs |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const auto& r : rows) {
        if (r.failed) {
            failed = true;
            std::string why;
            for (const auto& f : r.failures) why += (why.empty() ? "" : "; ") + f;
            std::printf("| %s | %s | FAILED: %s |\n", r.config.c_str(), opt.cubic ? "cubic" : "system", why.c_str());
            if (r.hop.n == 0) continue;
        }
        std::printf("| %s | %s | %s | %zu | %s | %s | %s | %s | %.2f, %.2f | %zu of %zu, %zu | %zu (+%zu while built)%s%s | "
                    "%zu | %zu | %llu |\n",
                    r.config.c_str(), r.algorithms.c_str(), r.load.c_str(), r.lost, fmtStats(r.hop).c_str(),
                    fmtStats(r.deepest).c_str(), fmtStats(r.base).c_str(), fmtStats(r.relayed).c_str(),
                    r.base.p99 > 0 ? r.hop.p99 / r.base.p99 : 0.0, r.relayed.p99 > 0 ? r.hop.p99 / r.relayed.p99 : 0.0,
                    r.baseLate, r.baseFrames, r.relayedLate, r.requests, r.buildRequests, r.reasons.empty() ? "" : ": ",
                    r.reasons.c_str(), r.cuts, r.skips, r.timeouts);
    }
    printSummary(rows, runs);
    if (failed) {
        std::printf("\nFAILED: a row above says why\n");
        return 1;
    }
    return 0;
}
