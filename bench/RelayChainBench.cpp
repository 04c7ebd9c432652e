// A broadcast of 8 Mbit/s (30 frames a second of about 33 KB) relayed down
// a chain of three agent binaries, each serving its own player too, beside
// a chain of three bare TCP forwarders carrying the same packets in the
// same run. Reports the per-hop latency (parent send to end-of-chain
// receive, divided by the hops) at p50 and p99, and the CPU time each hop
// spends per relayed byte.
//
// The same broadcast down trees of 15, 31 and 50 agents (agent k's parent
// k/2): by depth, the per-hop latency (a frame's arrival at an agent's player
// less its arrival at the parent's player; at depth 1, less the fake parent's
// send) and the end-to-end latency (fake parent's send to the player), p50
// and p99, and the CPU per delivered MiB; and in the trees of 15 and 31,
// agent 2 stopped for 10 s (then resumed) or killed: who asked for a new
// parent, children cut, the longest time any agent below it went without
// frames, frames lost or repeated.
//
// Run it from a Release build: cmake -DCMAKE_BUILD_TYPE=Release, then
// build/rel/bench/RelayChainBench, in a network namespace of its own
// (unshare -n, ip link set lo up): the trees use the fixed peer ports.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "BenchText.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "e2e/RelayTree.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/LiveFeed.h"
#include "fakes/OutsideServers.h"
#include "fakes/StreamPacketBuilder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;
namespace asio = boost::asio;

constexpr int kHops = 3;
constexpr uint32_t kRaw = 33'000;  // with its header and the size pattern, ~8.1 Mbit/s at 30 fps
// Both chains use these two spans. The agents' chain sleeps through them, while the bare chain
// turns them into frame counts at 30 a second: 90 frames to warm up and 450 to measure.
constexpr auto kWarmUp = 3s;
constexpr auto kMeasure = 15s;

// Takes its values by copy, so sorting leaves the caller's order alone. The index is p times the
// count, cut down to a whole number: of 450 values, p50 is index 225 and p99 is index 445. The
// clamp covers p = 1, which would land one past the end. With no values it returns 0, so a latency
// of 0 means nothing was measured.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Builds each frame again to learn its size, because sizes follow a pattern over the frame
// numbers. The 16 is the packet header that the bare chain's sink also reads in front of each
// body. Both ends are included, and a range with from above to gives 0.
uint64_t frameBytes(int64_t from, int64_t to) {
    uint64_t bytes = 0;
    for (int64_t n = from; n <= to; ++n) bytes += 16 + testsupport::makeLiveCache2(testsupport::liveFrame(n, kRaw)).size();
    return bytes;
}

// Reads a player's media on a thread of its own until stopped.
class PlayerDrain {
public:
    // Asks for one message more than the player already holds, so each pass waits for the next
    // one. The thread ends on stop or when a read fails. It keeps a reference to the player, which
    // must outlive this object.
    explicit PlayerDrain(testsupport::PlayerWatch& p)
        : thread_([this, &p] {
              while (!stop_ && p.readMedia(p.media.size() + 1, 5s)) {
              }
          }) {}
    ~PlayerDrain() { join(); }
    // The flag is looked at only between reads, so joining can take as long as the read in
    // progress. A second call does nothing, which lets the destructor run after an explicit join.
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Must stay declared before thread_: members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds the chain from the top down, each agent receiving frames before the next is hung below
// it. The result is in the counters; the benchmark's own time also includes the setup and the
// sleeps.
void BM_AgentChain(benchmark::State& state) {
    for (auto _ : state) {
        testsupport::OutsideServers outside;
        testsupport::FakeParentPeer::Script script;
        script.cacheAnswer.push_back({51010, {}});
        testsupport::FakeParentPeer parent(script);
        std::array<testsupport::WatchingAgent, kHops> agents;
        std::unique_ptr<testsupport::LiveFeed> feed;
        testsupport::LiveFeed::Options options;
        options.raw = kRaw;
        for (int k = 0; k < kHops; ++k) {
            testsupport::startWatching(outside, agents[k]);
            // The center must have seen exactly one request per agent started so far. A smaller
            // count means this agent has not asked yet, and a larger one that some agent asked
            // more than once, so the next assignment could go to the wrong one.
            if (!agents[k].player || outside.center.parentRequests().size() != static_cast<size_t>(k + 1)) {
                state.SkipWithError("an agent did not start watching");
                return;
            }
            // Only the first agent is given the fake parent. The feed starts once that agent has
            // asked for frames, so none are sent before there is a taker, and the same feed then
            // serves the whole chain.
            if (k == 0) {
                outside.center.assignParent(parent.port());
                if (!parent.waitForPacket(52016, 1, 15s)) {
                    state.SkipWithError("the first agent did not ask the parent for frames");
                    return;
                }
                feed = std::make_unique<testsupport::LiveFeed>(parent, 0, 1, options);
            } else {
                // Later agents get the port the center knows for the agent just above, which links
                // them into a line: the fake parent, then agent 1, 2 and 3.
                outside.center.assignParent(*outside.center.peerPort(agents[k - 1].centerConnection));
            }
            if (!agents[k].player->readMedia(5, 20s)) {
                state.SkipWithError("no frames reached an agent's player");
                return;
            }
        }
        // Started only after the chain stands, because the setup reads the same players on this
        // thread. Declared after the agents, so an early exit joins these threads before the
        // players go away. Held by pointer because each thread keeps its drain's address.
        std::vector<std::unique_ptr<PlayerDrain>> drains;
        for (auto& a : agents) drains.push_back(std::make_unique<PlayerDrain>(*a.player));

        std::this_thread::sleep_for(kWarmUp);
        // CPU time and frame number are read in the same order at both ends of the window, so the
        // two spans match closely and dividing one by the other is fair.
        std::array<double, kHops> cpu0{};
        for (int k = 0; k < kHops; ++k) cpu0[k] = agents[k].agent->cpuSeconds();
        const int64_t from = feed->lastSent() + 1;
        std::this_thread::sleep_for(kMeasure);
        std::array<double, kHops> cpu1{};
        for (int k = 0; k < kHops; ++k) cpu1[k] = agents[k].agent->cpuSeconds();
        const int64_t to = feed->lastSent();
        std::this_thread::sleep_for(2s);  // the last frames reach the end
        feed->stop();
        // The drains append to the players' media, so they must be joined before the loops below
        // read it.
        for (auto& d : drains) d->join();

        const auto sent = feed->sentTimes();
        auto& end = *agents[kHops - 1].player;
        std::vector<double> perHopMs;
        for (size_t i = 0; i < end.media.size(); ++i) {
            const int64_t n = testsupport::frameNoOfPlayerMessage(end.media[i]);
            // Leaves out warm-up frames and those sent during the two extra seconds. The last test
            // also keeps sent.at below from throwing.
            if (n < from || n > to || !sent.count(n)) continue;
            // The whole trip is divided evenly: 6 ms from parent to last player counts as 2 ms a
            // hop. The percentiles are therefore of this average and do not show one slow hop by
            // itself.
            perHopMs.push_back(std::chrono::duration<double, std::milli>(end.mediaAt[i] - sent.at(n)).count() / kHops);
        }
        const double bytes = static_cast<double>(frameBytes(from, to));
        // Counts arrivals at the last player only. Fewer than expected means frames missed the
        // window's count, but a frame that came twice is counted twice.
        state.counters["frames"] = static_cast<double>(perHopMs.size());
        state.counters["expected"] = static_cast<double>(to - from + 1);
        state.counters["hop_p50_ms"] = percentile(perHopMs, 0.50);
        state.counters["hop_p99_ms"] = percentile(perHopMs, 0.99);
        // The window's bytes are counted once, although an agent sends them to its own player and,
        // except for the last, to the next agent. For example, 0.15 s of CPU over 15 MB gives 10
        // ns per byte.
        for (int k = 0; k < kHops; ++k)
            state.counters["agent" + std::to_string(k + 1) + "_cpu_ns_per_B"] = (cpu1[k] - cpu0[k]) * 1e9 / bytes;
        for (auto& a : agents) a.agent->stop();
    }
}

// ---- baseline: bare TCP forwarders ------------------------------------

double threadCpuSeconds() {
    // This clock covers only the calling thread, so a forwarder has to read it on its own thread.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Accepts one connection, connects on to `next` and copies bytes across
// until the upstream ends; keeps its own CPU time.
class Forwarder {
public:
    // Port 0 lets the system choose a free port. The acceptor already listens when the constructor
    // returns, so port() is valid and a neighbour can connect before run() is called.
    Forwarder() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    ~Forwarder() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Uses blocking calls on its own thread, so nobody runs the io_context. When the loop ends,
    // both sockets close as the lambda returns, which passes the end of the stream on to the next
    // hop.
    void run(uint16_t next) {
        thread_ = std::thread([this, next] {
            tcp::socket in(ioc_), out(ioc_);
            acceptor_.accept(in);
            out.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), next));
            // Without this, Nagle's algorithm could hold back the short last piece of a frame
            // until earlier data is acknowledged, and that wait would count as latency.
            in.set_option(tcp::no_delay(true));
            out.set_option(tcp::no_delay(true));
            std::vector<uint8_t> buf(64 * 1024);
            boost::system::error_code ec;
            while (true) {
                const size_t n = in.read_some(asio::buffer(buf), ec);
                if (ec) break;
                // The exchange takes one reading per mark. It happens after the read returns, so
                // that read's own cost falls before the mark and the write that follows falls
                // after it.
                if (cpuMarked_.exchange(false)) cpuAtMark_ = threadCpuSeconds();
                asio::write(out, asio::buffer(buf.data(), n), ec);
                if (ec) break;
            }
            cpuAtEnd_ = threadCpuSeconds();
        });
    }
    // The CPU time from the next read on (measured on the forwarder's thread).
    void markCpu() { cpuMarked_ = true; }
    // Valid only after join(): both values are plain doubles written by the forwarder's thread,
    // and the join makes them visible here. Had no mark been taken, this would be the thread's
    // whole CPU time.
    double cpuSinceMark() const { return cpuAtEnd_ - cpuAtMark_; }

private:
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> cpuMarked_{false};
    double cpuAtMark_ = 0, cpuAtEnd_ = 0;
};

void BM_BareForwarderChain(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context ioc;
        tcp::acceptor sinkAcceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::array<Forwarder, kHops> hops;
        // Wires the chain from its end: hop 3 sends to the sink, hop 2 to hop 3, and hop 1 to hop
        // 2.
        for (int k = kHops - 1; k >= 0; --k)
            hops[k].run(k == kHops - 1 ? sinkAcceptor.local_endpoint().port() : hops[k + 1].port());

        // The end of the chain: frames of the P2P framing, timed on arrival.
        std::map<int64_t, Clock::time_point> received;
        // Only this thread touches the received map until it is joined, so no lock is needed. A
        // frame is timed once its whole body is in, and the loop ends when the last forwarder
        // closes.
        std::thread sink([&] {
            tcp::socket s(ioc);
            sinkAcceptor.accept(s);
            boost::system::error_code ec;
            std::vector<uint8_t> header(16), body;
            while (true) {
                asio::read(s, asio::buffer(header), ec);
                if (ec) break;
                // The body's length is at offset 4 of the header, and the frame number read below
                // is at offset 12 of the body.
                body.resize(wire::readU32(header.data() + 4));
                asio::read(s, asio::buffer(body), ec);
                if (ec) break;
                received[wire::readI64(body.data() + 12)] = Clock::now();
            }
        });

        tcp::socket source(ioc);
        source.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), hops[0].port()));
        source.set_option(tcp::no_delay(true));
        std::map<int64_t, Clock::time_point> sent;
        const auto period = std::chrono::microseconds(1'000'000 / 30);
        auto next = Clock::now();
        const int64_t warmUpFrames = 30 * std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count();
        const int64_t frames = 30 * std::chrono::duration_cast<std::chrono::seconds>(kMeasure).count();
        for (int64_t n = 1; n <= warmUpFrames + frames; ++n) {
            // Set before the sleep, so the flag is normally up when the first bytes of frame 91
            // reach a hop.
            if (n == warmUpFrames + 1)
                for (auto& h : hops) h.markCpu();
            std::this_thread::sleep_until(next);
            // Steps from the planned time, not from now, so time spent building and writing does
            // not add up into a slower rate. After a delay the next sleep returns at once and the
            // sender catches up.
            next += period;
            const auto packet = testsupport::makeP2PPacket(51016, testsupport::makeLiveCache2(testsupport::liveFrame(n, kRaw)));
            // Taken after the packet is built and before it is written, so latency includes the
            // write but not the building.
            sent[n] = Clock::now();
            asio::write(source, asio::buffer(packet));
        }
        // Starts the shutdown: the first forwarder reads the end of the stream and closes, then
        // the next, down to the sink. Without it the join below would wait forever.
        source.shutdown(tcp::socket::shutdown_send);
        sink.join();
        source.close();

        std::vector<double> perHopMs;
        for (int64_t n = warmUpFrames + 1; n <= warmUpFrames + frames; ++n)
            if (received.count(n))
                perHopMs.push_back(std::chrono::duration<double, std::milli>(received[n] - sent[n]).count() / kHops);
        const double bytes = static_cast<double>(frameBytes(warmUpFrames + 1, warmUpFrames + frames));
        state.counters["frames"] = static_cast<double>(perHopMs.size());
        state.counters["expected"] = static_cast<double>(frames);
        state.counters["hop_p50_ms"] = percentile(perHopMs, 0.50);
        state.counters["hop_p99_ms"] = percentile(perHopMs, 0.99);
        for (int k = 0; k < kHops; ++k) {
            // The forwarder stores its final CPU time as its thread ends, so the join has to come
            // before the figure is read.
            hops[k].join();
            state.counters["hop" + std::to_string(k + 1) + "_cpu_ns_per_B"] = hops[k].cpuSinceMark() * 1e9 / bytes;
        }
    }
}

// ---- trees -------------------------------------------------------------

std::vector<int> halvingTree(int n) {
    // Index 0 is unused as an agent and stands for the fake parent, which is agent 1's parent.
    // Agent 15 hangs from 7, then 3, then 1, so 15 agents make 4 levels, 31 make 5 and 50 make 6.
    std::vector<int> parentOf(static_cast<size_t>(n) + 1, 0);
    for (int k = 2; k <= n; ++k) parentOf[static_cast<size_t>(k)] = k / 2;
    return parentOf;
}

using benchtext::childCuts;

testsupport::RelayTree::Options treeOptions() {
    testsupport::RelayTree::Options o;
    o.stallTimeoutMs = 5000;  // the agent's own default
    // Must equal the size used by frameBytes, or the CPU per MiB would be divided by the wrong
    // volume.
    o.feed.raw = kRaw;
    return o;
}

void BM_AgentTree(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        testsupport::RelayTree tree(halvingTree(n), treeOptions());
        const std::string error = tree.build();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kWarmUp);
        double cpu0 = 0, cpu1 = 0;
        for (int k = 1; k <= n; ++k) cpu0 += tree.agent(k).agent->cpuSeconds();
        const int64_t from = tree.feed().lastSent() + 1;
        std::this_thread::sleep_for(kMeasure);
        for (int k = 1; k <= n; ++k) cpu1 += tree.agent(k).agent->cpuSeconds();
        const int64_t to = tree.feed().lastSent();
        std::this_thread::sleep_for(2s);  // the last frames reach the leaves
        const auto sent = tree.feed().sentTimes();
        tree.stop();

        // When each frame of the window first reached each player (index 0:
        // the fake parent's send).
        const auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(a - b).count();
        };
        std::vector<std::map<int64_t, Clock::time_point>> arrival(static_cast<size_t>(n) + 1);
        for (const auto& [f, t] : sent)
            if (f >= from && f <= to) arrival[0][f] = t;
        std::map<int, std::vector<double>> endToEnd, hop;
        std::vector<double> allHops;
        size_t lost = 0, repeated = 0, altered = 0, cuts = 0;
        for (int k = 1; k <= n; ++k) {
            const auto& p = *tree.agent(k).player;
            for (size_t i = 0; i < p.media.size(); ++i) {
                const int64_t f = testsupport::frameNoOfPlayerMessage(p.media[i]);
                // emplace keeps the first arrival, so a repeated frame does not change its
                // latency. Requiring the frame in sent makes sure arrival[0] has it, which the
                // at() further down relies on.
                if (f >= from && f <= to && sent.count(f)) arrival[static_cast<size_t>(k)].emplace(f, p.mediaAt[i]);
            }
            const auto d = tree.delivery(k);
            lost += d.lost;
            repeated += d.repeated;
            altered += d.altered;
            cuts += childCuts(tree.agent(k).agent->out());
        }
        const auto parentOf = halvingTree(n);
        for (int k = 1; k <= n; ++k) {
            const auto& own = arrival[static_cast<size_t>(k)];
            const auto& above = arrival[static_cast<size_t>(k == 1 ? 0 : parentOf[static_cast<size_t>(k)])];
            for (const auto& [f, t] : own) {
                endToEnd[tree.depth(k)].push_back(ms(t, arrival[0].at(f)));
                // A frame the parent's player missed gives an end-to-end value but no hop value.
                // Since two players are compared, a hop can even be negative, when the child's
                // player got the frame first.
                if (const auto it = above.find(f); it != above.end()) {
                    hop[tree.depth(k)].push_back(ms(t, it->second));
                    allHops.push_back(ms(t, it->second));
                }
            }
        }
        for (auto& [depth, v] : endToEnd) {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "d%d_", depth);
            const std::string key = prefix;
            state.counters[key + "p50_ms"] = percentile(v, 0.50);
            state.counters[key + "p99_ms"] = percentile(v, 0.99);
            state.counters[key + "hop_p50_ms"] = percentile(hop[depth], 0.50);
            state.counters[key + "hop_p99_ms"] = percentile(hop[depth], 0.99);
        }
        // Pools the hops of all agents, so the deepest levels weigh most: in the tree of 15, 8 of
        // the agents are at depth 4.
        state.counters["hop_p50_ms"] = percentile(allHops, 0.50);
        state.counters["hop_p99_ms"] = percentile(allHops, 0.99);
        // Every agent delivers the broadcast once to its player and once to
        // each child; counted once per agent.
        const double mib = static_cast<double>(frameBytes(from, to)) * n / (1024.0 * 1024.0);
        // In a tree of 15, about 14.2 MiB of frames in the window make about 212 MiB delivered, so
        // 2.12 s of CPU in total would give 10 ms per MiB.
        state.counters["cpu_ms_per_MiB"] = (cpu1 - cpu0) * 1000 / mib;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["repeated"] = static_cast<double>(repeated);
        state.counters["altered"] = static_cast<double>(altered);
        // Both are 0 in a healthy run.
        state.counters["asked"] = static_cast<double>(tree.requests().size());
        state.counters["cut_lines"] = static_cast<double>(cuts);
    }
}

// Agent 2 (children 4 and 5; below it 8 to 11 too, and 16 to 23 in the tree
// of 31) stopped for 10 s and resumed, or killed.
void BM_AgentTreeLosesInteriorAgent(benchmark::State& state) {
    constexpr int kVictim = 2;
    const int n = static_cast<int>(state.range(0));
    const int sig = static_cast<int>(state.range(1));
    for (auto _ : state) {
        testsupport::RelayTree tree(halvingTree(n), treeOptions());
        const std::string error = tree.build();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::this_thread::sleep_for(kWarmUp);
        // Taken just before the signal, so request times and gaps below include the whole
        // disturbance.
        const auto at = Clock::now();
        tree.signal(kVictim, sig);
        std::vector<int> watched;
        for (int k = 1; k <= n; ++k)
            if (k != kVictim) watched.push_back(k);
        // A stopped process keeps its connections open and its neighbours notice only silence,
        // while a killed one has them closed by the kernel. The resumed agent is expected to catch
        // up and is watched too; the killed one is not.
        if (sig == SIGSTOP) {
            std::this_thread::sleep_until(at + 10s);
            tree.resume(kVictim);
            watched.push_back(kVictim);
        }
        // 90 frames past the newest one is about three seconds of stream, so an agent has to
        // receive frames sent after this point, not just ones buffered earlier.
        tree.waitForFrame(watched, tree.feed().lastSent() + 90, 30s);
        std::this_thread::sleep_for(1s);
        std::map<int, size_t> cuts;
        for (int k = 1; k <= n; ++k)
            if (const size_t c = childCuts(tree.agent(k).agent->out())) cuts[k] = c;
        tree.stop();

        const auto children = tree.children(kVictim);
        size_t byChildren = 0, byOthers = 0;
        std::string who;
        for (const auto& r : tree.requests()) {
            // Agents 4 and 5 lost their own parent. A request from any other agent counts as
            // other, including one from agent 2 itself after it resumes.
            const bool child = std::find(children.begin(), children.end(), r.agent) != children.end();
            (child ? byChildren : byOthers)++;
            char item[64];
            std::snprintf(item, sizeof item, " %d(%lldms)", r.agent,
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - at).count()));
            who += item;
        }
        std::string cutBy;
        for (auto& [k, c] : cuts) {
            char item[64];
            std::snprintf(item, sizeof item, " %dx%zu", k, c);
            cutBy += item;
        }
        // Printed because counters hold only numbers and cannot say which agents asked or cut.
        std::printf("%d agents, %s agent %d: new-parent requests by agent (time after the event):%s; children cut by "
                    "agent:%s\n",
                    n, sig == SIGSTOP ? "stop 10 s" : "kill", kVictim, who.c_str(), cutBy.empty() ? " none" : cutBy.c_str());
        double longest = 0;
        for (int k : tree.descendants(kVictim)) {
            const double gap = tree.longestGapMs(k, at);
            std::printf("  agent %d (depth %d): longest wait for frames %.0f ms\n", k, tree.depth(k), gap);
            longest = std::max(longest, gap);
        }
        size_t lost = 0, repeated = 0, altered = 0;
        // Sums over the watched agents only, so frames a killed agent could no longer receive do
        // not count as lost.
        for (int k : watched) {
            const auto d = tree.delivery(k);
            lost += d.lost;
            repeated += d.repeated;
            altered += d.altered;
        }
        state.counters["asked_children"] = static_cast<double>(byChildren);
        state.counters["asked_others"] = static_cast<double>(byOthers);
        size_t cutLines = 0;
        for (auto& [k, c] : cuts) cutLines += c;
        state.counters["cut_lines"] = static_cast<double>(cutLines);
        state.counters["frames_again_ms"] = longest;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["repeated"] = static_cast<double>(repeated);
        state.counters["altered"] = static_cast<double>(altered);
    }
}

}  // namespace

// One iteration, since each builds a whole tree and sleeps through fixed spans. Real time is used
// because the work is done in other processes while this thread mostly sleeps.
BENCHMARK(BM_AgentTree)->Arg(15)->Arg(31)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentTreeLosesInteriorAgent)
    ->Args({15, SIGSTOP})
    ->Args({15, SIGKILL})
    ->Args({31, SIGSTOP})
    ->Args({31, SIGKILL})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareForwarderChain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
