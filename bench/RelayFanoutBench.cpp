// One incoming stream relayed to 1, 10 and 50 child peers over loopback:
// the agent's route (a reader adding each frame to the quality's
// StreamQueue, the ChildSocketHandler's sessions streaming it from there to
// children handed over as the peer listener does) beside a bare Asio
// fan-out (the same reader, then one strand, queue and async_write chain per
// child) in the same run, with the same frames and the same kind of sockets.
//
// The frames have the sizes of the highest quality: 8,000 kbit/s at 110
// frames a second, a 60,000-byte key frame every 110 frames and 8,600 bytes
// otherwise. A fake parent writes them to the reader over loopback.
//
// Throughput (BM_*Throughput): the parent writes as fast as the children
// take them (at most kWindow frames ahead of the slowest child); each
// iteration is a batch of frames and ends when every child has the last
// one. Counters: relayed bytes per second (frame bytes times children) and
// the process CPU time (CLOCK_PROCESS_CPUTIME_ID, every thread: parent,
// reader, relay and children alike) per relayed byte.
//
// Latency (BM_*Latency): the parent writes at the stream's own pace
// (8 Mbit/s) for two seconds; each child notes, per frame, the time from
// the parent's write to the whole frame read. Counters p50_us and p99_us;
// the relay's added latency per hop is its p99 less the bare p99.
//
// Every wait is bounded; a wait that runs out ends the benchmark with an
// error instead of hanging.
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include "child/ChildSocketHandler.h"
#include "child/TCPChildSession.h"
#include "core/BaseManager.h"
#include "core/GatherBuffer.h"
#include "core/Message.h"
#include "core/WireBytes.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamHeader.h"
#include "p2p/StreamQueue.h"
#include "p2p/StreamRecords.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"
#include "NullManager.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kBroadNo = 8000;
constexpr int32_t kQuality = 2;  // ORI, at the rate below
constexpr int32_t kRateKbps = 8000;
constexpr int kWorkers = 2;       // threads of the relay's (or the bare writers') I/O context
constexpr int kChildThreads = 2;  // threads reading the children's sockets
constexpr int64_t kBatch = 220;   // frames per throughput iteration (two seconds of stream)
constexpr int64_t kWindow = 64;   // frames the parent may run ahead of the slowest child
constexpr int64_t kFramesPerSecond = 110;
constexpr int64_t kPtsPerSecond = 10'000'000;
constexpr int64_t kLatencyFrames = 2 * kFramesPerSecond;
constexpr std::size_t kLiveCacheHead = 69;
constexpr auto kBound = 20s;

std::size_t frameSize(int64_t n) { return n % kFramesPerSecond == 1 ? 60'000 : 8'600; }

int64_t processCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void setTimeouts(int fd) {
    timeval tv{0, 100'000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::array<uint8_t, P2P_PACKET_HEADER_SIZE> packetHeader(uint16_t service, uint32_t length) {
    std::array<uint8_t, P2P_PACKET_HEADER_SIZE> h{};
    PACKET_HEADER header;
    header.usVersion = P2P_PACKET_VERSION;
    header.usService = service;
    header.uLength = length;
    header.uCheck = streamPacketCheck(service, length);
    writePacketHeader(h.data(), header);
    return h;
}

// An I/O context on a few threads, stopped and joined on demand.
class Runner {
public:
    explicit Runner(int threads) : guard_(asio::make_work_guard(ioc)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc.run(); });
    }
    ~Runner() { stop(); }
    void stop() {
        guard_.reset();
        ioc.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    asio::io_context ioc;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Send times of the frames, by frame number, for the latency runs.
struct SendTimes {
    explicit SendTimes(std::size_t n) : at(n) {}
    std::vector<std::atomic<int64_t>> at;
};

// Progress of all children, for the parent's window and the ends of
// iterations.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    void notify() { changed.notify_all(); }
    // Waits until pred holds; false when the bound passes first.
    template <typename Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds bound = kBound) {
        const auto end = Clock::now() + bound;
        std::unique_lock lock(mutex);
        while (!pred()) {
            if (Clock::now() > end) return false;
            changed.wait_for(lock, 1ms);
        }
        return true;
    }
};

// A child peer: reads whole P2P packets from its socket and counts the
// frames (51016); notes each frame's latency when send times are given.
class Child {
public:
    Child(asio::io_context& ioc, Progress& progress, const SendTimes* times)
        : socket_(ioc), progress_(progress), times_(times) {}

    void connect(uint16_t port) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket_.set_option(tcp::no_delay(true));
    }
    void start() {
        asio::post(socket_.get_executor(), [this] { readHeader(); });
    }
    // Sends a request packet (blocking; the agent reads at once).
    void sendPacket(uint16_t service, const std::vector<uint8_t>& body) {
        const auto h = packetHeader(service, static_cast<uint32_t>(body.size()));
        std::vector<uint8_t> bytes(h.begin(), h.end());
        bytes.insert(bytes.end(), body.begin(), body.end());
        asio::write(socket_, asio::buffer(bytes));
    }

    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> lastFrameNo{0};
    std::atomic<bool> gotResult{false};
    std::atomic<bool> failed{false};
    std::vector<int64_t> latenciesNs;  // read after the children's I/O has stopped

private:
    void readHeader() {
        asio::async_read(socket_, asio::buffer(header_), [this](boost::system::error_code ec, std::size_t) {
            if (ec) return fail();
            const PACKET_HEADER h = readPacketHeader(header_.data());
            if (h.usVersion != P2P_PACKET_VERSION || h.uLength > P2P_MAX_BODY_LENGTH) return fail();
            service_ = h.usService;
            body_.resize(h.uLength);
            if (body_.empty()) return done();
            asio::async_read(socket_, asio::buffer(body_), [this](boost::system::error_code ec2, std::size_t) {
                if (ec2) return fail();
                done();
            });
        });
    }
    void done() {
        if (service_ == S2V_REP_CACHE_DATA_VER2 && body_.size() >= kLiveCacheHead) {
            const int64_t frameNo = wire::readI64(body_.data() + 12);
            if (times_ && frameNo > 0 && static_cast<std::size_t>(frameNo) < times_->at.size()) {
                const int64_t sent = times_->at[static_cast<std::size_t>(frameNo)].load();
                if (sent > 0) latenciesNs.push_back(nowNs() - sent);
            }
            lastFrameNo = frameNo;
            frames.fetch_add(1);
            progress_.notify();
        } else if (service_ == P2P_REP_BROADCAST_STREAM_VER2) {
            gotResult = true;
            progress_.notify();
        }
        readHeader();
    }
    void fail() {
        failed = true;
        progress_.notify();
    }

    tcp::socket socket_;
    Progress& progress_;
    const SendTimes* times_;
    std::array<uint8_t, P2P_PACKET_HEADER_SIZE> header_{};
    uint16_t service_ = 0;
    std::vector<uint8_t> body_;
};

// The parent's connection and the intake reader at the relay's end: the
// parent writes 51016 packets on one socket, the reader thread frames them
// from the other and hands each frame body, as one shared buffer, to sink.
class Intake {
public:
    using Sink = std::function<void(SharedBytes)>;

    explicit Intake(Sink sink) : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
                                 parent_(ioc_), agentSide_(ioc_), sink_(std::move(sink)) {
        parent_.connect(acceptor_.local_endpoint());
        acceptor_.accept(agentSide_);
        parent_.set_option(tcp::no_delay(true));
        setTimeouts(parent_.native_handle());
        setTimeouts(agentSide_.native_handle());
        // The raw pool of frame bytes (the bodies differ only in their heads).
        pool_.resize(frameSize(1), 0x5A);
        reader_ = std::thread([this] { readLoop(); });
    }
    ~Intake() {
        stop_ = true;
        reader_.join();
    }

    // Writes frame n (blocking, bounded); false when the reader is gone.
    bool writeFrame(int64_t n, SendTimes* times) {
        const std::size_t size = frameSize(n);
        std::array<uint8_t, kLiveCacheHead> head{};
        uint8_t* p = head.data();
        wire::writeU16(p, 0);
        wire::writeU16(p + 2, kLiveCacheHead);
        wire::writeU32(p + 4, 0);
        wire::writeU32(p + 8, static_cast<uint32_t>(size - kLiveCacheHead));
        wire::writeI64(p + 12, n);
        wire::writeI64(p + 20, n);
        p[40] = static_cast<uint8_t>(n % kFramesPerSecond == 1 ? 'I' : 'P');
        wire::writeI64(p + 41, n * kPtsPerSecond / kFramesPerSecond);
        const auto h = packetHeader(S2V_REP_CACHE_DATA_VER2, static_cast<uint32_t>(size));
        if (times && static_cast<std::size_t>(n) < times->at.size()) times->at[static_cast<std::size_t>(n)] = nowNs();
        iovec parts[3] = {{const_cast<uint8_t*>(h.data()), h.size()},
                          {head.data(), head.size()},
                          {pool_.data(), size - kLiveCacheHead}};
        std::size_t left = h.size() + size;
        const auto end = Clock::now() + kBound;
        int first = 0;
        while (left > 0) {
            if (Clock::now() > end) return false;
            msghdr msg{};
            msg.msg_iov = parts + first;
            msg.msg_iovlen = static_cast<std::size_t>(3 - first);
            const ssize_t sent = sendmsg(parent_.native_handle(), &msg, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            left -= static_cast<std::size_t>(sent);
            auto s = static_cast<std::size_t>(sent);
            while (first < 3 && s >= parts[first].iov_len) s -= parts[first++].iov_len;
            if (first < 3) {
                parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + s;
                parts[first].iov_len -= s;
            }
        }
        return true;
    }

private:
    // Exactly n bytes; false at the end of the stream or on stop.
    bool readExactly(uint8_t* to, std::size_t n) {
        while (n > 0) {
            if (stop_) return false;
            const ssize_t got = recv(agentSide_.native_handle(), to, n, 0);
            if (got == 0) return false;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
            to += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void readLoop() {
        std::array<uint8_t, P2P_PACKET_HEADER_SIZE> h{};
        while (readExactly(h.data(), h.size())) {
            const PACKET_HEADER header = readPacketHeader(h.data());
            if (header.uLength > P2P_MAX_BODY_LENGTH) return;
            std::vector<uint8_t> body(header.uLength);
            if (!readExactly(body.data(), body.size())) return;
            sink_(makeSharedBytes(std::move(body)));
        }
    }

    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    tcp::socket parent_;
    tcp::socket agentSide_;
    Sink sink_;
    std::vector<uint8_t> pool_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};


// The agent's route: StreamQueue and ChildSocketHandler of one quality.
class RelayRig {
public:
    RelayRig(int children, Progress& progress, const SendTimes* times) {
        info_ = std::make_shared<P2PInfo>(kQuality);
        info_->broadInfo = std::make_shared<BroadInfo>();
        info_->broadInfo->broadNo = kBroadNo;
        info_->broadInfo->rate = kRateKbps;
        info_->streamQueue = std::make_shared<StreamQueue>(kBroadNo, static_cast<uint32_t>(kQuality));
        info_->streamHeader = std::make_shared<StreamHeader>();
        manager_ = std::make_shared<NullManager>(agent_.ioc);
        handler_ = std::make_shared<ChildSocketHandler>(agent_.ioc, manager_);
        handler_->setInfo(info_);
        handler_->post(Message(MsgTarget::ChildSocketHandler, MsgAction::Start));
        auto queue = info_->streamQueue;
        intake_ = std::make_unique<Intake>([queue](SharedBytes body) { queue->addFrame(std::move(body)); });

        tcp::acceptor acceptor(agent_.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint32_t streamType = qualityToStreamType(kQuality);
        for (int i = 0; i < children; ++i) {
            auto child = std::make_unique<Child>(childIo_.ioc, progress, times);
            child->connect(acceptor.local_endpoint().port());
            // The peer listener's hand-over: the accepted socket and the
            // broadcast request it has read.
            auto payload = std::make_shared<ChildSessionPayload>();
            payload->socket = std::make_shared<tcp::socket>(agent_.ioc);
            acceptor.accept(*payload->socket);
            std::vector<uint8_t> body(12);
            wire::writeU32(body.data(), static_cast<uint32_t>(kBroadNo));
            wire::writeU32(body.data() + 4, static_cast<uint32_t>(100 + i));
            wire::writeU32(body.data() + 8, streamType);
            PACKET_HEADER header;
            header.usVersion = P2P_PACKET_VERSION;
            header.usService = V2S_REQ_BROADCAST_STREAM_VER2;
            header.uLength = static_cast<uint32_t>(body.size());
            header.uCheck = streamPacketCheck(V2S_REQ_BROADCAST_STREAM_VER2, header.uLength);
            writePacketHeader(payload->header.data(), header);
            payload->body = std::move(body);
            handler_->post(Message(MsgTarget::ChildSocketHandler, MsgAction::CreateChild, kBroadNo, kQuality,
                                   MessagePayload(payload)));
            child->start();
            children_.push_back(std::move(child));
        }
    }

    // Frame 1 into the queue, then every child asks for the stream from
    // it (PushTime 1: 30 packets a tick).
    bool join(Progress& progress, SendTimes* times) {
        if (!progress.waitUntil([&] {
                return std::all_of(children_.begin(), children_.end(), [](auto& c) { return c->gotResult.load(); });
            }))
            return false;
        if (!intake_->writeFrame(1, times)) return false;
        if (!progress.waitUntil([&] { return info_->streamQueue->getLastFrameNo() == 1; }, 5s)) return false;
        const uint32_t streamType = qualityToStreamType(kQuality);
        std::vector<uint8_t> request(16);
        wire::writeU32(request.data(), streamType);
        wire::writeI64(request.data() + 4, 1);
        wire::writeI32(request.data() + 12, 1);
        for (auto& c : children_) c->sendPacket(V2S_REQ_CACHE_DATA_VER2, request);
        return progress.waitUntil([&] {
            return std::all_of(children_.begin(), children_.end(), [](auto& c) { return c->frames.load() == 1; });
        });
    }

    ~RelayRig() { stop(); }
    // Stops the relay and every thread; the children's counts stay.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        auto stopped = std::make_shared<std::promise<void>>();
        auto done = stopped->get_future();
        asio::post(handler_->strand(), [h = handler_, stopped] {
            h->stop();
            stopped->set_value();
        });
        done.wait_for(5s);
        intake_.reset();
        childIo_.stop();
        agent_.stop();
    }

    Intake& intake() { return *intake_; }
    std::vector<std::unique_ptr<Child>>& children() { return children_; }

private:
    Runner agent_{kWorkers};
    Runner childIo_{kChildThreads};
    std::shared_ptr<P2PInfo> info_;
    std::shared_ptr<NullManager> manager_;
    std::shared_ptr<ChildSocketHandler> handler_;
    std::unique_ptr<Intake> intake_;
    std::vector<std::unique_ptr<Child>> children_;
    bool stopped_ = false;
};

// The bare fan-out: the same reader, then per child a strand, a queue and
// one async_write chain of {header, shared body}.
class BareRig {
    struct Writer {
        explicit Writer(asio::io_context& ioc) : socket(ioc), strand(asio::make_strand(ioc)) {}
        tcp::socket socket;
        asio::strand<asio::io_context::executor_type> strand;
        std::deque<std::pair<SharedBytes, SharedBytes>> queue;
        bool writing = false;
    };

public:
    BareRig(int children, Progress& progress, const SendTimes* times) {
        tcp::acceptor acceptor(writers_.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        for (int i = 0; i < children; ++i) {
            auto child = std::make_unique<Child>(childIo_.ioc, progress, times);
            child->connect(acceptor.local_endpoint().port());
            auto w = std::make_unique<Writer>(writers_.ioc);
            acceptor.accept(w->socket);
            w->socket.set_option(tcp::no_delay(true));
            child->start();
            children_.push_back(std::move(child));
            out_.push_back(std::move(w));
        }
        intake_ = std::make_unique<Intake>([this](SharedBytes body) {
            const auto h = packetHeader(S2V_REP_CACHE_DATA_VER2, static_cast<uint32_t>(body->size()));
            auto header = makeSharedBytes(std::vector<uint8_t>(h.begin(), h.end()));
            for (auto& w : out_) {
                asio::post(w->strand, [this, w = w.get(), header, body] {
                    w->queue.emplace_back(header, body);
                    if (!w->writing) pump(w);
                });
            }
        });
    }
    ~BareRig() { stop(); }
    // Stops every thread; the children's counts stay.
    void stop() {
        intake_.reset();
        childIo_.stop();
        writers_.stop();
    }

    bool join(Progress& progress, SendTimes* times) {
        if (!intake_->writeFrame(1, times)) return false;
        return progress.waitUntil([&] {
            return std::all_of(children_.begin(), children_.end(), [](auto& c) { return c->frames.load() == 1; });
        });
    }

    Intake& intake() { return *intake_; }
    std::vector<std::unique_ptr<Child>>& children() { return children_; }

private:
    void pump(Writer* w) {
        w->writing = true;
        const auto& [header, body] = w->queue.front();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(*header), asio::buffer(*body)};
        asio::async_write(w->socket, buffers, asio::bind_executor(w->strand, [this, w](boost::system::error_code ec, std::size_t) {
            w->queue.pop_front();
            w->writing = false;
            if (!ec && !w->queue.empty()) pump(w);
        }));
    }

    Runner writers_{kWorkers};
    Runner childIo_{kChildThreads};
    std::vector<std::unique_ptr<Writer>> out_;
    std::unique_ptr<Intake> intake_;
    std::vector<std::unique_ptr<Child>> children_;
};

int64_t slowest(const std::vector<std::unique_ptr<Child>>& children) {
    int64_t least = INT64_MAX;
    for (auto& c : children) least = std::min(least, c->frames.load());
    return least;
}
bool anyFailed(const std::vector<std::unique_ptr<Child>>& children) {
    return std::any_of(children.begin(), children.end(), [](auto& c) { return c->failed.load(); });
}

template <typename Rig>
void throughput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Progress progress;
    Rig rig(n, progress, nullptr);
    if (!rig.join(progress, nullptr)) return state.SkipWithError("children did not join");
    auto& children = rig.children();

    int64_t next = 2;
    int64_t frameBytes = 0;
    int64_t frames = 0;
    const int64_t cpuStart = processCpuNs();
    for (auto _ : state) {
        const int64_t last = next + kBatch - 1;
        for (; next <= last; ++next) {
            // Frames delivered to every child so far: next - 1 (frame 1 included).
            if (!progress.waitUntil([&] { return next - 1 - slowest(children) < kWindow || anyFailed(children); }))
                return state.SkipWithError("children stopped taking frames");
            if (anyFailed(children)) return state.SkipWithError("a child's connection failed");
            if (!rig.intake().writeFrame(next, nullptr)) return state.SkipWithError("parent write failed");
            frameBytes += static_cast<int64_t>(frameSize(next));
            ++frames;
        }
        if (!progress.waitUntil([&] { return slowest(children) >= last || anyFailed(children); }) ||
            anyFailed(children))
            return state.SkipWithError("children did not get the batch");
    }
    const int64_t cpuNs = processCpuNs() - cpuStart;
    const int64_t relayed = frameBytes * n;
    state.SetBytesProcessed(relayed);
    state.SetItemsProcessed(frames * n);
    state.counters["cpu_ns_per_byte"] = static_cast<double>(cpuNs) / static_cast<double>(std::max<int64_t>(relayed, 1));
    state.counters["children"] = n;
}

template <typename Rig>
void latency(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Progress progress;
    SendTimes times(static_cast<std::size_t>(kLatencyFrames + 2));
    std::vector<int64_t> all;
    {
        Rig rig(n, progress, &times);
        if (!rig.join(progress, &times)) return state.SkipWithError("children did not join");
        auto& children = rig.children();
        for (auto _ : state) {
            const auto start = Clock::now();
            for (int64_t f = 2; f <= kLatencyFrames + 1; ++f) {
                std::this_thread::sleep_until(start + (f - 2) * std::chrono::nanoseconds(1'000'000'000 / kFramesPerSecond));
                if (!rig.intake().writeFrame(f, &times)) return state.SkipWithError("parent write failed");
            }
            if (!progress.waitUntil([&] { return slowest(children) >= kLatencyFrames + 1 || anyFailed(children); }) ||
                anyFailed(children))
                return state.SkipWithError("children did not get the stream");
        }
        rig.stop();
        // Frame 1 waited for the join: left out.
        for (auto& c : children)
            if (c->latenciesNs.size() > 1) all.insert(all.end(), c->latenciesNs.begin() + 1, c->latenciesNs.end());
    }
    if (all.empty()) return state.SkipWithError("no samples");
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return static_cast<double>(all[static_cast<std::size_t>(q * (all.size() - 1))]) / 1000.0; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = at(1.0);
    state.counters["samples"] = static_cast<double>(all.size());
    state.counters["children"] = n;
}

void BM_RelayThroughput(benchmark::State& state) { throughput<RelayRig>(state); }
void BM_BareThroughput(benchmark::State& state) { throughput<BareRig>(state); }
void BM_RelayLatency(benchmark::State& state) { latency<RelayRig>(state); }
void BM_BareLatency(benchmark::State& state) { latency<BareRig>(state); }

}  // namespace

BENCHMARK(BM_RelayThroughput)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareThroughput)->Arg(1)->Arg(10)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayLatency)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLatency)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
