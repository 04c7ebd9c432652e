// What relaying one live broadcast costs, measured as a user sees it: the
// relay in a process of its own, fed by another process that plays the
// stream at its live rate, read by children in a third, all in a private
// network namespace, beside a bare Boost.Asio relay in the same run.
//
// The stream: 8 Mbit/s, 30 video frames a second of 16-44 KiB with a
// 200 KiB key frame every 2 s, about 47 audio frames a second of ~340 bytes
// interleaved by time, and a stream-status record every second. Every frame
// carries its send time (CLOCK_MONOTONIC, at the start of its payload), so a
// receiver in any process knows the frame's time through the relay.
//
// Relays:
// - agent: the agent binary, watching through its web player (over ws, read
//   by this process) with the parent assigned by the fake center being the
//   feeder; N child peers on its peer port, each asking for the stream as a
//   fresh agent does (3 s back, then live).
// - bare4 / bare1: one acceptor, one shared buffer per P2P packet read from
//   the feeder (cut straight out of the read buffer); what a read completes
//   goes to each receiver as one job on its strand and one gathered write;
//   4 and 1 threads. It serves N + 1 receivers: as many outputs as the agent
//   has (its children and its player), read as the agent's are: the first
//   by this process on a thread of its own, the N others by the children's
//   process. (Read all by one process, its readers were often still awake
//   from the send before: at one child the bare relay woke 250 threads a
//   second, against 360 read as the agent's outputs are.)
//
// Per run: CPU of the relay process alone (/proc/<pid>/task/*/schedstat)
// and its page faults (/proc/<pid>/stat) over a window after the children
// have caught up, the bytes delivered to all its outputs in the window, and
// the time from the feeder's send to a child's read of the whole frame
// (per-hop latency, every frame received in the window; with no children,
// the player's; with children, the agent's player on a line of its own).
// The agent keeps 11 s of frames: a warm-up shorter than that measures its
// queue still filling (fresh memory, page faults), hence the default of
// 30 s, which also lets its buffer pool settle. Runs are interleaved:
// every repetition runs every N with every relay, one after the other, so
// load on the shared machine spreads over all of them; the summary gives
// min and median over repetitions. With --side-by-side=1 the relays of a
// repetition run at the same time instead, each with its own feeder and
// readers, over one window that starts a warm-up plus a join allowance
// after they start: on a virtual machine whose host now and then takes
// its CPUs away for seconds (charged to whichever task runs), one after
// the other leaves it to chance which relay pays; side by side both do.
//
// Usage (root, for the network namespace; from a Release build):
//   RelayFanoutBench [--reps=3] [--n=0,1,10,50] [--relays=agent,bare4,bare1]
//                    [--warmup=30] [--measure=10] [--side-by-side=1 [--join=20]]
// The feeder, bare relay and children roles are this same program started
// with --role=...
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "BenchText.h"
#include "StreamPlan.h"
#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "core/WireBytes.h"
#include "e2e/WatchingAgent.h"
#include "fakes/FakeParentPeer.h"
#include "fakes/OutsideServers.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamRecords.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the stream ---------------------------------------------------------

constexpr std::size_t kLiveHead = 69;
constexpr std::size_t kStampAt = kLiveHead;  // send time: first payload bytes
constexpr int kQuality = 2;                  // ORI
constexpr int32_t kPushTime = 3;             // what a fresh agent asks for (ssBuf)

int64_t monoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> p2pPacket(uint16_t service, const std::vector<uint8_t>& body) {
    return testsupport::makeP2PPacket(service, body);
}

// ---- small process helpers ----------------------------------------------

std::atomic<bool> gStop{false};

void onTerm(int) { gStop = true; }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<int> intList(const std::string& text) {
    std::vector<int> out;
    for (const auto& item : benchtext::commaList(text)) out.push_back(std::stoi(item));
    return out;
}

// Key=value pairs of a line that starts with `tag`.
std::optional<std::map<std::string, std::string>> findLine(const std::string& out, const std::string& tag) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line != tag && line.rfind(tag + " ", 0) != 0) continue;
        std::map<std::string, std::string> kv;
        std::istringstream words(line.substr(tag.size()));
        for (std::string w; words >> w;) {
            const auto eq = w.find('=');
            if (eq != std::string::npos) kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
        return kv;
    }
    return std::nullopt;
}

// ---- feeder role --------------------------------------------------------

// A parent peer (the test suite's fake) that plays the stream to every
// connection that asked for cache data, from the first such request on.
int runFeeder() {
    testsupport::FakeParentPeer::Script script;
    script.cacheAnswer.push_back({S2V_REP_PUSH_FRAME, {}});
    testsupport::FakeParentPeer parent(script);
    say("port port=" + std::to_string(parent.port()));

    std::vector<size_t> subscribed;
    auto refresh = [&] {
        subscribed.clear();
        for (const auto& p : parent.received(V2S_REQ_CACHE_DATA_VER2))
            if (std::find(subscribed.begin(), subscribed.end(), p.connection) == subscribed.end() &&
                !parent.peerClosed(p.connection))
                subscribed.push_back(p.connection);
    };
    testsupport::waitFor(
        [&] {
            refresh();
            return gStop || !subscribed.empty();
        },
        120s);
    if (subscribed.empty()) return 1;
    say("streaming");

    StreamPlan plan(34);
    const auto start = Clock::now() + 20ms;
    // Times start a second in: a frame time of 0 means something else.
    constexpr int64_t kPtsBase = 10'000'000;
    uint32_t statusKey = 0;
    auto lastRefresh = Clock::now();
    while (!gStop) {
        const StreamPlan::Frame f = plan.next();
        testsupport::LiveFrameSpec spec;
        spec.frameNo = f.frameNo;
        spec.type = f.type;
        spec.pts = kPtsBase + f.offsetNs / 100;
        spec.raw = f.bytes - static_cast<uint32_t>(kLiveHead);
        std::vector<uint8_t> body = testsupport::makeLiveCache2(spec);
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(f.offsetNs));
        if (Clock::now() - lastRefresh > 200ms) {
            refresh();
            lastRefresh = Clock::now();
        }
        wire::writeI64(body.data() + kStampAt, monoNs());
        for (size_t c : subscribed) parent.send(c, S2V_REP_CACHE_DATA_VER2, body);
        if (f.statusAfter) {
            ++statusKey;
            for (size_t c : subscribed) parent.sendStatus(c, statusKey, StreamPlan::kStatusEvery);
        }
    }
    return 0;
}

// ---- bare relay role ----------------------------------------------------

// One acceptor; each packet read from the feeder is cut straight into a
// shared buffer of its own (one copy out of the read buffer), and what one
// read completes goes to every receiver as one job on its strand and one
// gathered write: header and body in one buffer, as many packets as wait.
class BareRelay {
public:
    explicit BareRelay(int threads) : threads_(threads), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    int run(uint16_t feederPort) {
        upstream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), feederPort));
        upstream_.set_option(tcp::no_delay(true));
        CACHE_DATA_REQ_VER2 request;
        request.StreamType = qualityToStreamType(kQuality);
        asio::write(upstream_, asio::buffer(p2pPacket(V2S_REQ_CACHE_DATA_VER2, request.toBytes())));
        accept();
        read();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads_; ++i) pool.emplace_back([this] { ioc_.run(); });
        while (!gStop) std::this_thread::sleep_for(20ms);
        ioc_.stop();
        for (auto& t : pool) t.join();
        return 0;
    }

private:
    using Packet = std::shared_ptr<const std::vector<uint8_t>>;
    using Packets = std::shared_ptr<const std::vector<Packet>>;

    struct Receiver {
        explicit Receiver(asio::io_context& ioc) : socket(ioc), strand(asio::make_strand(ioc)) {}
        tcp::socket socket;
        asio::strand<asio::io_context::executor_type> strand;
        std::deque<Packet> queue;
        std::vector<asio::const_buffer> buffers;  // of the write in flight
        std::size_t writing = 0;                  // packets of the write in flight
        bool dead = false;
    };
    using Receivers = std::vector<std::shared_ptr<Receiver>>;

    void accept() {
        auto r = std::make_shared<Receiver>(ioc_);
        acceptor_.async_accept(r->socket, [this, r](boost::system::error_code ec) {
            if (ec) return;
            r->socket.set_option(tcp::no_delay(true));
            {
                std::lock_guard lock(mutex_);
                auto next = std::make_shared<Receivers>(*receivers_);
                next->push_back(r);
                receivers_ = std::move(next);
            }
            accept();
        });
    }

    // Cuts chunk_[0, n) into packets: the header collects in head_, then the
    // packet's own buffer takes header and body.
    void cut(std::size_t n, std::vector<Packet>& done) {
        std::size_t at = 0;
        while (at < n) {
            if (!packet_) {
                const std::size_t take = std::min(P2P_PACKET_HEADER_SIZE - headHave_, n - at);
                std::memcpy(head_.data() + headHave_, chunk_.data() + at, take);
                headHave_ += take;
                at += take;
                if (headHave_ < P2P_PACKET_HEADER_SIZE) return;
                const std::size_t whole = P2P_PACKET_HEADER_SIZE + wire::readU32(head_.data() + 4);
                packet_ = std::make_unique<std::vector<uint8_t>>();
                packet_->reserve(whole);
                packet_->insert(packet_->end(), head_.begin(), head_.begin() + P2P_PACKET_HEADER_SIZE);
                want_ = whole;
            }
            const std::size_t take = std::min(want_ - packet_->size(), n - at);
            packet_->insert(packet_->end(), chunk_.begin() + static_cast<std::ptrdiff_t>(at),
                            chunk_.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (packet_->size() < want_) return;
            done.push_back(Packet(std::move(packet_)));
            headHave_ = 0;
        }
    }

    void read() {
        upstream_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            std::vector<Packet> done;
            cut(n, done);
            if (!done.empty()) {
                std::shared_ptr<const Receivers> receivers;
                {
                    std::lock_guard lock(mutex_);
                    receivers = receivers_;
                }
                auto packets = std::make_shared<const std::vector<Packet>>(std::move(done));
                for (const auto& r : *receivers) {
                    asio::post(r->strand, [this, r, packets] {
                        if (r->dead) return;
                        r->queue.insert(r->queue.end(), packets->begin(), packets->end());
                        if (r->writing == 0) write(r);
                    });
                }
            }
            read();
        });
    }

    // Strand of r: writes what is queued, in one gathered write.
    void write(const std::shared_ptr<Receiver>& r) {
        r->buffers.clear();
        for (std::size_t i = 0; i < r->queue.size() && i < 64; ++i) r->buffers.push_back(asio::buffer(*r->queue[i]));
        r->writing = r->buffers.size();
        asio::async_write(r->socket, r->buffers, asio::bind_executor(r->strand, [this, r](boost::system::error_code ec, std::size_t) {
                              if (ec) {
                                  r->dead = true;
                                  r->queue.clear();
                                  return;
                              }
                              r->queue.erase(r->queue.begin(), r->queue.begin() + static_cast<std::ptrdiff_t>(r->writing));
                              r->writing = 0;
                              if (!r->queue.empty()) write(r);
                          }));
    }

    int threads_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket upstream_{ioc_};
    std::array<uint8_t, 64 * 1024> chunk_{};
    // The packet being cut (read loop only).
    std::array<uint8_t, P2P_PACKET_HEADER_SIZE> head_{};
    std::size_t headHave_ = 0;
    std::unique_ptr<std::vector<uint8_t>> packet_;
    std::size_t want_ = 0;
    std::mutex mutex_;
    std::shared_ptr<const Receivers> receivers_ = std::make_shared<Receivers>();
};

int runBare(const std::map<std::string, std::string>& args) {
    BareRelay relay(std::stoi(benchtext::arg(args, "threads", "4")));
    say("port port=" + std::to_string(relay.port()));
    return relay.run(static_cast<uint16_t>(std::stoi(benchtext::arg(args, "feeder", "0"))));
}

// ---- children role ------------------------------------------------------

// The window of a run, in CLOCK_MONOTONIC nanoseconds.
struct Window {
    std::atomic<int64_t> from{INT64_MAX};
    std::atomic<int64_t> to{INT64_MAX};
    bool contains(int64_t t) const { return t >= from.load() && t <= to.load(); }
};

// What one receiver saw in the window.
struct Tally {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t gaps = 0;  // frame numbers skipped between two frames received
    std::vector<int32_t> latencyUs;
};

// A child peer reading P2P packets; with the agent's protocol it asks for
// the broadcast and then for the stream, as a fresh agent does.
class Reader {
public:
    Reader(asio::io_context& ioc, const Window& window, bool agentProtocol, int index)
        : socket_(ioc), window_(window), agentProtocol_(agentProtocol), index_(index) {}

    bool connect(uint16_t port, int32_t broadNo) {
        boost::system::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        socket_.set_option(tcp::no_delay(true));
        if (agentProtocol_) {
            BROADCAST_STREAM_REQ_VER2 request;
            request.BrNo = static_cast<uint32_t>(broadNo);
            request.nNodeKey = static_cast<uint32_t>(5000 + index_);
            request.streamKey = qualityToStreamType(kQuality);
            asio::write(socket_, asio::buffer(p2pPacket(V2S_REQ_BROADCAST_STREAM_VER2, request.toBytes())), ec);
        }
        return !ec;
    }
    void start() { read(); }

    std::atomic<bool> live{false};    // frames arrive
    std::atomic<bool> failed{false};
    std::atomic<bool> pastWindow{false};  // a frame came after the window
    Tally tally;                      // read once the I/O has stopped

private:
    void read() {
        socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
            if (ec) {
                failed = true;
                return;
            }
            const int64_t now = monoNs();
            pending_.insert(pending_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
            std::size_t at = 0;
            while (pending_.size() - at >= P2P_PACKET_HEADER_SIZE) {
                const uint8_t* h = pending_.data() + at;
                const uint16_t service = wire::readU16(h + 2);
                const std::size_t length = wire::readU32(h + 4);
                if (length > P2P_MAX_BODY_LENGTH) {
                    failed = true;
                    return;
                }
                if (pending_.size() - at < P2P_PACKET_HEADER_SIZE + length) break;
                onPacket(service, h + P2P_PACKET_HEADER_SIZE, length, now);
                at += P2P_PACKET_HEADER_SIZE + length;
            }
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
            read();
        });
    }

    void onPacket(uint16_t service, const uint8_t* body, std::size_t length, int64_t now) {
        const bool inWindow = window_.contains(now);
        if (now > window_.to.load()) pastWindow = true;
        if (inWindow) tally.bytes += P2P_PACKET_HEADER_SIZE + length;
        if (service == P2P_REP_BROADCAST_STREAM_VER2 && agentProtocol_) {
            CACHE_DATA_REQ_VER2 request;
            request.StreamType = qualityToStreamType(kQuality);
            request.FrNo = 0;
            request.PushTime = kPushTime;
            boost::system::error_code ec;
            asio::write(socket_, asio::buffer(p2pPacket(V2S_REQ_CACHE_DATA_VER2, request.toBytes())), ec);
            if (ec) failed = true;
            return;
        }
        if (service != S2V_REP_CACHE_DATA_VER2 || length < kStampAt + 8) return;
        const int64_t frameNo = wire::readI64(body + 12);
        const int64_t sent = wire::readI64(body + kStampAt);
        // The first frame of a child is its catch-up; from the first frame
        // that came through live on, it is a live reader.
        if (now - sent < 500'000'000) live = true;
        if (inWindow) {
            ++tally.frames;
            if (lastFrameNo_ != 0 && frameNo > lastFrameNo_ + 1) tally.gaps += static_cast<uint64_t>(frameNo - lastFrameNo_ - 1);
            tally.latencyUs.push_back(static_cast<int32_t>(std::min<int64_t>((now - sent) / 1000, INT32_MAX)));
        }
        lastFrameNo_ = std::max(lastFrameNo_, frameNo);
    }

    tcp::socket socket_;
    const Window& window_;
    const bool agentProtocol_;
    const int index_;
    std::array<uint8_t, 64 * 1024> chunk_{};
    std::vector<uint8_t> pending_;
    int64_t lastFrameNo_ = 0;
};

double percentileUs(std::vector<int32_t>& v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

int runChildren(const std::map<std::string, std::string>& args) {
    const auto port = static_cast<uint16_t>(std::stoi(benchtext::arg(args, "port", "0")));
    const int count = std::stoi(benchtext::arg(args, "count", "1"));
    const bool agentProtocol = benchtext::arg(args, "protocol", "agent") == "agent";
    const int32_t broadNo = std::stoi(benchtext::arg(args, "broad", "0"));
    const auto warmup = std::chrono::milliseconds(std::stoi(benchtext::arg(args, "warmup-ms", "4000")));
    const auto measure = std::chrono::milliseconds(std::stoi(benchtext::arg(args, "measure-ms", "10000")));
    // A window set by the orchestrator (side by side), else one a warm-up
    // after all are live.
    const int64_t fixedFrom = std::stoll(benchtext::arg(args, "from-ns", "0"));
    const int64_t fixedTo = std::stoll(benchtext::arg(args, "to-ns", "0"));

    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    Window window;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < count; ++i) {
        auto r = std::make_unique<Reader>(ioc, window, agentProtocol, i);
        if (!r->connect(port, broadNo)) {
            say("error connect " + std::to_string(i));
            return 1;
        }
        r->start();
        readers.push_back(std::move(r));
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([&] { ioc.run(); });
    auto finish = [&](int code) {
        guard.reset();
        ioc.stop();
        for (auto& t : pool) t.join();
        return code;
    };

    const auto joinEnd = Clock::now() + 60s;
    auto allLive = [&] { return std::all_of(readers.begin(), readers.end(), [](auto& r) { return r->live.load(); }); };
    auto anyFailed = [&] { return std::any_of(readers.begin(), readers.end(), [](auto& r) { return r->failed.load(); }); };
    testsupport::waitFor([&] { return allLive() || anyFailed() || gStop; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(joinEnd - Clock::now()));
    if (!allLive()) {
        say("error not-live");
        return finish(1);
    }
    int64_t from = fixedFrom, to = fixedTo;
    if (from == 0) {
        from = monoNs() + std::chrono::nanoseconds(warmup).count();
        to = from + std::chrono::nanoseconds(measure).count();
    } else if (monoNs() >= from) {
        say("error live-after-window-start");
        return finish(1);
    }
    window.to = to;
    window.from = from;
    say("window from=" + std::to_string(from) + " to=" + std::to_string(to));
    // The frames sent by the end of the window are read by now.
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(to)) + 1s);
    const bool failed = anyFailed();
    finish(0);

    uint64_t bytes = 0, frames = 0, gaps = 0, minFrames = UINT64_MAX;
    std::vector<int32_t> all;
    for (auto& r : readers) {
        bytes += r->tally.bytes;
        frames += r->tally.frames;
        gaps += r->tally.gaps;
        minFrames = std::min<uint64_t>(minFrames, r->tally.frames);
        all.insert(all.end(), r->tally.latencyUs.begin(), r->tally.latencyUs.end());
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "result bytes=%" PRIu64 " frames=%" PRIu64 " minframes=%" PRIu64 " gaps=%" PRIu64
                  " p50us=%.0f p99us=%.0f maxus=%.0f failed=%d",
                  bytes, frames, minFrames, gaps, percentileUs(all, 0.50), percentileUs(all, 0.99),
                  percentileUs(all, 1.0), failed ? 1 : 0);
    say(line);
    return 0;
}

// ---- the orchestrator ---------------------------------------------------

// CPU time of every thread of a process (ns), and the system's 1-minute
// load.
int64_t processCpuNs(int pid) {
    int64_t sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        int64_t run = 0;
        if (in >> run) sum += run;
    }
    return sum;
}

// Page faults (minor and major) of a process so far.
int64_t processFaults(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 10;) f.push_back(w);
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt
    if (f.size() < 10) return 0;
    return std::stoll(f[7]) + std::stoll(f[9]);
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A role of this program in a process of its own.
class Role {
public:
    explicit Role(const std::vector<std::string>& args)
        : process_(selfExe(), dir_.path(), {}, true, args) {}
    ~Role() { stop(); }
    // Waits (bounded) for a line starting with tag.
    std::optional<std::map<std::string, std::string>> line(const std::string& tag, std::chrono::milliseconds bound) {
        std::optional<std::map<std::string, std::string>> found;
        testsupport::waitFor(
            [&] {
                found = findLine(process_.currentOut(), tag);
                return found || findLine(process_.currentOut(), "error");
            },
            bound);
        return found;
    }
    int pid() const { return process_.pid(); }
    std::string out() const { return process_.currentOut() + process_.currentErr(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        process_.sendSignal(SIGTERM);
        process_.wait(5s);
    }

private:
    testsupport::TempDir dir_;
    testsupport::ChildProcess process_;
    bool stopped_ = false;
};

struct RunResult {
    bool ok = false;
    std::string error;
    double cpuMs = 0;
    double seconds = 0;
    double mib = 0;
    double msPerMiB = 0;
    double cpuMsPerSecond = 0;
    double faultsPerSecond = 0;
    double p50Ms = -1, p99Ms = -1;
    // The agent's own player beside its children (N > 0).
    double playerP50Ms = -1, playerP99Ms = -1;
    uint64_t gaps = 0;
    uint64_t minFrames = 0;
    double load = 0;
};

RunResult failed(RunResult& r, std::string why) {
    r.ok = false;
    r.error = std::move(why);
    return r;
}

struct Options {
    std::chrono::milliseconds warmup{30000};
    std::chrono::milliseconds measure{10000};
    // Side by side: both relays measured over this one window (monotonic
    // ns), so that the host's slow spells fall on both alike.
    int64_t fixedFrom = 0;
    int64_t fixedTo = 0;
};

// Samples the relay's CPU over [from, to].
void sampleCpu(int pid, int64_t from, int64_t to, RunResult& r) {
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(from)));
    const int64_t cpu0 = processCpuNs(pid);
    const int64_t faults0 = processFaults(pid);
    const double load0 = loadAverage();
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(to)));
    const int64_t cpu1 = processCpuNs(pid);
    const int64_t faults1 = processFaults(pid);
    r.cpuMs = static_cast<double>(cpu1 - cpu0) / 1e6;
    r.seconds = static_cast<double>(to - from) / 1e9;
    r.cpuMsPerSecond = r.cpuMs / r.seconds;
    r.faultsPerSecond = static_cast<double>(faults1 - faults0) / r.seconds;
    r.load = (load0 + loadAverage()) / 2;
}

void fillFromChildren(const std::map<std::string, std::string>& kv, RunResult& r, uint64_t extraBytes) {
    const double bytes = std::stod(kv.at("bytes")) + static_cast<double>(extraBytes);
    r.mib = bytes / (1024.0 * 1024.0);
    r.msPerMiB = r.mib > 0 ? r.cpuMs / r.mib : 0;
    r.p50Ms = std::stod(kv.at("p50us")) / 1000.0;
    r.p99Ms = std::stod(kv.at("p99us")) / 1000.0;
    r.gaps = std::stoull(kv.at("gaps"));
    r.minFrames = std::stoull(kv.at("minframes"));
    r.ok = kv.at("failed") == "0" && r.minFrames > 0;
    if (!r.ok) r.error = "a reader failed or got nothing";
}

// A run whose only output is the one read in this process.
void fillFromOneOutput(Tally& tally, RunResult& r) {
    r.mib = static_cast<double>(tally.bytes) / (1024.0 * 1024.0);
    r.msPerMiB = r.mib > 0 ? r.cpuMs / r.mib : 0;
    r.p50Ms = percentileUs(tally.latencyUs, 0.5) / 1000.0;
    r.p99Ms = percentileUs(tally.latencyUs, 0.99) / 1000.0;
    r.minFrames = tally.frames;
    r.gaps = tally.gaps;
}

// Starts the N children (none for N = 0) and sets the window: the
// children's once all are live, else one a warm-up from now. False when the
// children did not get live.
bool openWindow(int n, std::vector<std::string> childArgs, const Options& o, std::chrono::milliseconds joinBound,
                std::optional<Role>& children, Window& window) {
    int64_t from = 0, to = 0;
    if (n > 0) {
        childArgs.push_back("--count=" + std::to_string(n));
        childArgs.push_back("--warmup-ms=" + std::to_string(o.warmup.count()));
        childArgs.push_back("--measure-ms=" + std::to_string(o.measure.count()));
        if (o.fixedFrom != 0) {
            childArgs.push_back("--from-ns=" + std::to_string(o.fixedFrom));
            childArgs.push_back("--to-ns=" + std::to_string(o.fixedTo));
        }
        children.emplace(childArgs);
        const auto line = children->line("window", joinBound);
        if (!line) return false;
        from = std::stoll(line->at("from"));
        to = std::stoll(line->at("to"));
    } else if (o.fixedFrom != 0) {
        if (monoNs() >= o.fixedFrom) return false;
        from = o.fixedFrom;
        to = o.fixedTo;
    } else {
        from = monoNs() + std::chrono::nanoseconds(o.warmup).count();
        to = from + std::chrono::nanoseconds(o.measure).count();
    }
    window.to = to;
    window.from = from;
    return true;
}

// The bare relay's first output, read in this process on a thread of its
// own as the agent's player is: with the children in a process of their
// own, both relays' sends wake the same readers.
class FirstOutputDrain {
public:
    explicit FirstOutputDrain(const Window& window) : reader_(ioc_, window, false, 0) {}
    ~FirstOutputDrain() { stop(); }
    bool start(uint16_t port) {
        if (!reader_.connect(port, 0)) return false;
        reader_.start();
        thread_ = std::thread([this] { ioc_.run(); });
        return true;
    }
    void stop() {
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Its tally may be read once stopped.
    Reader& reader() { return reader_; }

private:
    asio::io_context ioc_;
    Reader reader_;
    std::thread thread_;
};

RunResult runBareRelay(int threads, int n, const Options& o) {
    RunResult r;
    Role feeder({"--role=feeder"});
    const auto feederPort = feeder.line("port", 10s);
    if (!feederPort) return failed(r, "feeder did not start: " + feeder.out());
    Role bare({"--role=bare", "--threads=" + std::to_string(threads), "--feeder=" + feederPort->at("port")});
    const auto port = bare.line("port", 10s);
    if (!port) return failed(r, "bare relay did not start: " + bare.out());
    if (!feeder.line("streaming", 10s)) return failed(r, "feeder did not stream");

    Window window;
    FirstOutputDrain drain(window);
    if (!drain.start(static_cast<uint16_t>(std::stoi(port->at("port"))))) return failed(r, "could not read the bare relay");
    testsupport::waitFor([&] { return drain.reader().live.load() || drain.reader().failed.load(); }, 20s);
    if (!drain.reader().live) return failed(r, "the first output did not get live");

    std::optional<Role> children;
    if (!openWindow(n, {"--role=children", "--port=" + port->at("port"), "--protocol=bare"}, o, 60s, children, window))
        return failed(r, "receivers did not get live before the window: " + (children ? children->out() : std::string()));
    sampleCpu(bare.pid(), window.from, window.to, r);
    testsupport::waitFor([&] { return drain.reader().pastWindow.load() || drain.reader().failed.load(); }, 10s);
    drain.stop();
    if (drain.reader().failed) return failed(r, "the first output's read failed");
    Tally& first = drain.reader().tally;
    if (children) {
        const auto result = children->line("result", 20s);
        if (!result) return failed(r, "no result: " + children->out());
        fillFromChildren(*result, r, first.bytes);
        r.minFrames = std::min<uint64_t>(r.minFrames, first.frames);
        r.gaps += first.gaps;
    } else {
        fillFromOneOutput(first, r);
        r.ok = r.minFrames > 0;
        if (!r.ok) r.error = "the first output got nothing";
    }
    return r;
}

// Reads the player's messages until stopped, tallying those of the window.
class PlayerDrain {
public:
    PlayerDrain(testsupport::PlayerWatch& player, const Window& window)
        : thread_([this, &player, &window] {
              while (!stop_) {
                  // The stream never pauses for seconds: a read that ends
                  // without a message ends the drain.
                  auto m = player.client().read(3s);
                  if (m.ec) {
                      if (!stop_) failed = true;
                      return;
                  }
                  const int64_t now = monoNs();
                  if (!m.text && now > window.to.load()) pastWindow = true;
                  if (m.text || !window.contains(now)) continue;
                  tally.bytes += m.data.size();
                  const auto* d = reinterpret_cast<const uint8_t*>(m.data.data());
                  if (m.data.size() < 8 + kStampAt + 8) continue;
                  ++tally.frames;
                  tally.latencyUs.push_back(static_cast<int32_t>((now - wire::readI64(d + 8 + kStampAt)) / 1000));
              }
          }) {}
    ~PlayerDrain() { join(); }
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Tally tally;
    std::atomic<bool> failed{false};
    // A frame arrived after the window: everything of the window is in.
    std::atomic<bool> pastWindow{false};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

RunResult runAgent(int n, const Options& o) {
    RunResult r;
    testsupport::OutsideServers outside;
    Role feeder({"--role=feeder"});
    const auto feederPort = feeder.line("port", 10s);
    if (!feederPort) return failed(r, "feeder did not start: " + feeder.out());

    testsupport::WatchingAgent w;
    testsupport::startWatching(outside, w, kQuality);
    if (!w.agent || !w.player || outside.center.parentRequests().empty())
        return failed(r, "agent did not start watching: " + (w.agent ? w.agent->out() : std::string()));
    outside.center.assignParent(static_cast<uint16_t>(std::stoi(feederPort->at("port"))));
    if (!feeder.line("streaming", 20s)) return failed(r, "the agent did not ask the feeder: " + w.agent->out());
    if (!w.player->readMedia(5, 20s)) return failed(r, "no frames reached the player: " + w.agent->out());

    Window window;
    PlayerDrain drain(*w.player, window);
    std::optional<Role> children;
    const auto peerPort = outside.center.peerPort(w.centerConnection);
    if (n > 0 && !peerPort) return failed(r, "no peer port");
    const std::vector<std::string> childArgs{"--role=children", "--port=" + std::to_string(peerPort.value_or(0)),
                                             "--protocol=agent", "--broad=" + std::to_string(outside.broadNo)};
    if (!openWindow(n, childArgs, o, 90s, children, window))
        return failed(r, "children did not get live before the window: " + (children ? children->out() : std::string()) +
                             w.agent->out());
    sampleCpu(w.agent->pid(), window.from, window.to, r);
    testsupport::waitFor([&] { return drain.pastWindow.load() || drain.failed.load(); }, 10s);
    drain.join();
    if (drain.failed) return failed(r, "the player's read failed");
    if (children) {
        const auto result = children->line("result", 20s);
        if (!result) return failed(r, "no result: " + children->out());
        fillFromChildren(*result, r, drain.tally.bytes);
        r.playerP50Ms = percentileUs(drain.tally.latencyUs, 0.5) / 1000.0;
        r.playerP99Ms = percentileUs(drain.tally.latencyUs, 0.99) / 1000.0;
    } else {
        fillFromOneOutput(drain.tally, r);
        r.ok = true;
    }
    children.reset();
    w.player.reset();
    w.agent->stop();
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

int orchestrate(const std::map<std::string, std::string>& args) {
    if (const std::string error = testsupport::enterPrivateNetwork(); !error.empty()) {
        std::fprintf(stderr, "no private network namespace (run as root): %s\n", error.c_str());
        return 1;
    }
    const int reps = std::stoi(benchtext::arg(args, "reps", "3"));
    const auto ns = intList(benchtext::arg(args, "n", "0,1,10,50"));
    const auto relays = benchtext::commaList(benchtext::arg(args, "relays", "agent,bare4,bare1"));
    Options o;
    o.warmup = std::chrono::milliseconds(static_cast<int>(std::stod(benchtext::arg(args, "warmup", "30")) * 1000));
    o.measure = std::chrono::milliseconds(static_cast<int>(std::stod(benchtext::arg(args, "measure", "10")) * 1000));

    // Side by side: every relay of a repetition runs at once, on the same
    // cores, measured over one window set here; the join allowance is the
    // time every relay and its children get to be live before it.
    const bool sideBySide = benchtext::arg(args, "side-by-side", "0") == "1";
    const auto joinAllowance =
        std::chrono::milliseconds(static_cast<int>(std::stod(benchtext::arg(args, "join", "20")) * 1000));

    auto runOne = [](const std::string& relay, int n, const Options& options) {
        if (relay == "agent") return runAgent(n, options);
        if (relay.rfind("bare", 0) == 0) return runBareRelay(std::stoi(relay.substr(4)), n, options);
        RunResult unknown;
        return failed(unknown, "unknown relay " + relay);
    };

    // results[n][relay] = one per repetition
    std::map<int, std::map<std::string, std::vector<RunResult>>> results;
    for (int rep = 1; rep <= reps; ++rep) {
        for (int n : ns) {
            std::vector<RunResult> side(relays.size());
            if (sideBySide) {
                Options fixed = o;
                fixed.fixedFrom = monoNs() + std::chrono::nanoseconds(o.warmup + joinAllowance).count();
                fixed.fixedTo = fixed.fixedFrom + std::chrono::nanoseconds(o.measure).count();
                std::vector<std::thread> running;
                for (std::size_t i = 0; i < relays.size(); ++i)
                    running.emplace_back([&, i] { side[i] = runOne(relays[i], n, fixed); });
                for (auto& t : running) t.join();
            }
            for (std::size_t i = 0; i < relays.size(); ++i) {
                const std::string& relay = relays[i];
                const RunResult r = sideBySide ? side[i] : runOne(relay, n, o);
                if (!r.ok) {
                    std::printf("rep %d N=%-2d %-6s FAILED: %s\n", rep, n, relay.c_str(), r.error.substr(0, 2000).c_str());
                } else {
                    std::printf("rep %d N=%-2d %-6s cpu %8.1f ms in %.1f s (%6.1f ms/s)  %7.1f MiB  %6.2f ms/MiB  "
                                "hop p50 %6.2f ms p99 %6.2f ms  min frames %" PRIu64 " gaps %" PRIu64
                                "  faults %.1f/s  load %.1f\n",
                                rep, n, relay.c_str(), r.cpuMs, r.seconds, r.cpuMsPerSecond, r.mib, r.msPerMiB, r.p50Ms,
                                r.p99Ms, r.minFrames, r.gaps, r.faultsPerSecond, r.load);
                    if (r.playerP50Ms >= 0)
                        std::printf("rep %d N=%-2d %-6s its player: hop p50 %6.2f ms p99 %6.2f ms\n", rep, n,
                                    relay.c_str(), r.playerP50Ms, r.playerP99Ms);
                }
                std::fflush(stdout);
                results[n][relay].push_back(r);
            }
        }
    }

    std::printf("\nSummary over %d repetitions (min / median); ratios: agent to bare in the same repetition\n", reps);
    std::printf("%-3s %-6s %-17s %-17s %-15s %-15s %-15s %-15s %s\n", "N", "relay", "ms/MiB", "CPU ms/s",
                "hop p50 ms", "hop p99 ms", "faults/s", "load", "agent/relay ms/MiB (ms/s)");
    for (int n : ns) {
        for (const auto& relay : relays) {
            std::vector<double> perMiB, perSec, p50, p99, faults, load, ratio, ratioSec;
            const auto& mine = results[n][relay];
            const auto& agent = results[n]["agent"];
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (!mine[i].ok) continue;
                perMiB.push_back(mine[i].msPerMiB);
                perSec.push_back(mine[i].cpuMsPerSecond);
                p50.push_back(mine[i].p50Ms);
                p99.push_back(mine[i].p99Ms);
                faults.push_back(mine[i].faultsPerSecond);
                load.push_back(mine[i].load);
                if (relay != "agent" && i < agent.size() && agent[i].ok) {
                    ratio.push_back(agent[i].msPerMiB / mine[i].msPerMiB);
                    ratioSec.push_back(agent[i].cpuMsPerSecond / mine[i].cpuMsPerSecond);
                }
            }
            char ratios[64] = "";
            if (!ratio.empty())
                std::snprintf(ratios, sizeof ratios, "%.2f / %.2f (%.2f / %.2f)", minimum(ratio), median(ratio),
                              minimum(ratioSec), median(ratioSec));
            std::printf("%-3d %-6s %6.2f / %-8.2f %6.1f / %-8.1f %5.2f / %-7.2f %5.2f / %-7.2f %5.1f / %-7.1f %5.1f / %-7.1f "
                        "%s\n",
                        n, relay.c_str(), minimum(perMiB), median(perMiB), minimum(perSec), median(perSec), minimum(p50),
                        median(p50), minimum(p99), median(p99), minimum(faults), median(faults), minimum(load),
                        median(load), ratios);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, onTerm);
    std::signal(SIGPIPE, SIG_IGN);
    const auto args = benchtext::parseArgs(argc, argv);
    const std::string role = benchtext::arg(args, "role", "");
    if (role == "feeder") return runFeeder();
    if (role == "bare") return runBare(args);
    if (role == "children") return runChildren(args);
    return orchestrate(args);
}
