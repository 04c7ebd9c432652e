// Media frames to local players along the agent's real route: a stream
// source hands {1204, SendFrameToWeb} to its quality's P2PManager, which
// passes it up to the session's BroadManager, which gives it to the
// WebClientSocketHandler, which queues it on the player's WebClientSocket.
// Beside it, the bare asynchronous Beast writer (a strand, a queue and one
// async_write chain per player) sends the same shared bytes to the same
// kind of readers on the same number of workers.
//
// Each iteration sends a batch of frames to every player and ends when the
// last reader has the last frame, so the drain is timed. The producer waits
// for the readers on a condition variable, never spinning. Reported: frames
// and bytes per second, and the CPU time the worker pool spent per frame
// (thread CPU clocks of the workers), which is the cost the agent adds.
#include <pthread.h>
#include <time.h>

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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/BaseManager.h"
#include "core/GatherBuffer.h"
#include "fakes/FrameRoute.h"
#include "NullManager.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr int kWorkers = 2;
// Frames per player in one iteration, and how far the producer may run
// ahead of the slowest reader.
constexpr int64_t kBatch = 128;
constexpr int64_t kWindow = 32;
constexpr int kQuality = 2;

// A player: a WebSocket client reading whole messages on its own thread.
class Reader {
public:
    explicit Reader(uint16_t port) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(boost::beast::http::field::sec_websocket_protocol, "agent"); }));
        ws_.read_message_max(16u << 20);
        ws_.handshake("127.0.0.1", "/");
        thread_ = std::thread([this] {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            while (!ec) {
                const auto n = ws_.read(buffer, ec);
                if (ec) break;
                buffer.consume(n);
                std::lock_guard lock(mutex_);
                bytes_ += static_cast<int64_t>(n);
                ++messages_;
                if (messages_ >= wanted_) cv_.notify_one();
            }
        });
    }
    ~Reader() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        thread_.join();
    }
    // Waits (bounded) until `count` messages have arrived.
    bool waitFor(int64_t count) {
        std::unique_lock lock(mutex_);
        wanted_ = count;
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_ >= count; });
    }
    int64_t messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int64_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t messages_ = 0;
    int64_t bytes_ = 0;
    int64_t wanted_ = 0;
};

// The I/O context on kWorkers threads whose CPU time can be read.
class WorkerPool {
public:
    WorkerPool() : guard_(asio::make_work_guard(ioc)) {
        std::vector<std::promise<clockid_t>> clocks(kWorkers);
        for (int i = 0; i < kWorkers; ++i) {
            threads_.emplace_back([this, &clocks, i] {
                clockid_t id;
                pthread_getcpuclockid(pthread_self(), &id);
                clocks[i].set_value(id);
                ioc.run();
            });
            clocks_.push_back(clocks[i].get_future().get());
        }
    }
    ~WorkerPool() {
        guard_.reset();
        ioc.stop();
        for (auto& t : threads_) t.join();
    }
    // CPU time all workers have used so far.
    int64_t cpuNanoseconds() const {
        int64_t total = 0;
        for (clockid_t id : clocks_) {
            timespec ts{};
            clock_gettime(id, &ts);
            total += static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
        return total;
    }

    asio::io_context ioc;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    std::vector<clockid_t> clocks_;
};

SharedBytes frameBytes(size_t size) {
    std::vector<uint8_t> data(size, 0x5A);
    for (size_t i = 0; i < 8 && i < size; ++i) data[i] = 0xFF;
    return makeSharedBytes(std::move(data));
}

// Sends kBatch frames to every player through send(player, frame), keeping
// at most kWindow in flight per player, and waits until every reader has
// them all. False when a reader fell behind for good.
template <typename Send>
bool runBatch(std::vector<std::unique_ptr<Reader>>& readers, int64_t& sent, Send&& send) {
    const int64_t end = sent + kBatch;
    for (; sent < end; ++sent) {
        if (sent >= kWindow)
            for (auto& r : readers)
                if (!r->waitFor(sent - kWindow + 1)) return false;
        for (size_t p = 0; p < readers.size(); ++p) send(p);
    }
    for (auto& r : readers)
        if (!r->waitFor(sent)) return false;
    return true;
}

void report(benchmark::State& state, std::vector<std::unique_ptr<Reader>>& readers, int64_t cpuNs) {
    int64_t messages = 0, bytes = 0;
    for (auto& r : readers) {
        messages += r->messages();
        bytes += r->bytes();
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(bytes);
    state.counters["worker_cpu_ns_per_frame"] =
        benchmark::Counter(messages ? static_cast<double>(cpuNs) / static_cast<double>(messages) : 0.0);
}

// ---- the agent's route -----------------------------------------------------


template <typename Actor>
void drain(Actor& actor) {
    std::promise<void> done;
    asio::post(actor.strand(), [&] { done.set_value(); });
    done.get_future().wait();
}

using testsupport::FrameRouteSession;

FrameRouteSession openSession(asio::io_context& ioc, const std::shared_ptr<NullManager>& top, int key,
                              std::vector<std::unique_ptr<Reader>>& readers) {
    auto s = testsupport::makeFrameRouteSession(ioc, top, key, kQuality);
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::promise<void> accepted;
    acceptor.async_accept(asio::make_strand(ioc), [&](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) {
            s.broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, key, 0,
                                  std::make_shared<tcp::socket>(std::move(socket))));
            s.broad->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, key, -1));
        }
        accepted.set_value();
    });
    readers.push_back(std::make_unique<Reader>(acceptor.local_endpoint().port()));
    accepted.get_future().wait();
    return s;
}

void BM_AgentRoute(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int players = static_cast<int>(state.range(1));
    WorkerPool pool;
    auto top = std::make_shared<NullManager>(pool.ioc);
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<FrameRouteSession> sessions;
    for (int i = 0; i < players; ++i) sessions.push_back(openSession(pool.ioc, top, i + 1, readers));

    const SharedBytes bytes = frameBytes(size);
    int64_t sent = 0, cpuNs = 0;
    for (auto _ : state) {
        const int64_t cpuBefore = pool.cpuNanoseconds();
        const bool ok = runBatch(readers, sent, [&](size_t p) {
            FramePayload frame;
            frame.frameNo = sent;
            frame.data = GatherBuffer(bytes);
            sessions[p].source->routeToManager(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb,
                                                       static_cast<int32_t>(p + 1), kQuality, std::move(frame)));
        });
        cpuNs += pool.cpuNanoseconds() - cpuBefore;
        if (!ok) {
            state.SkipWithError("a reader stalled");
            break;
        }
    }
    report(state, readers, cpuNs);
    readers.clear();
    for (auto& s : sessions) drain(*s.broad);
    sessions.clear();
}

// ---- the bare asynchronous writer ------------------------------------------

class AsyncWriter : public std::enable_shared_from_this<AsyncWriter> {
public:
    explicit AsyncWriter(asio::io_context& ioc) : ws_(asio::make_strand(ioc)) {}
    websocket::stream<tcp::socket>& stream() { return ws_; }
    void send(SharedBytes bytes) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            self->queue_.push_back(std::move(bytes));
            if (self->queue_.size() == 1) self->writeFront();
        });
    }

private:
    void writeFront() {
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return;
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->writeFront();
        });
    }
    websocket::stream<tcp::socket> ws_;
    std::deque<SharedBytes> queue_;
};

void BM_BareAsyncWriter(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int players = static_cast<int>(state.range(1));
    WorkerPool pool;
    std::vector<std::shared_ptr<AsyncWriter>> writers;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < players; ++i) {
        tcp::acceptor acceptor(pool.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto writer = std::make_shared<AsyncWriter>(pool.ioc);
        std::thread accept([&] {
            acceptor.accept(writer->stream().next_layer());
            writer->stream().next_layer().set_option(tcp::no_delay(true));
            writer->stream().set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
                res.set(boost::beast::http::field::sec_websocket_protocol, "agent");
            }));
            writer->stream().accept();
        });
        readers.push_back(std::make_unique<Reader>(acceptor.local_endpoint().port()));
        accept.join();
        writer->stream().binary(true);
        writers.push_back(writer);
    }

    const SharedBytes bytes = frameBytes(size);
    int64_t sent = 0, cpuNs = 0;
    for (auto _ : state) {
        const int64_t cpuBefore = pool.cpuNanoseconds();
        const bool ok = runBatch(readers, sent, [&](size_t p) { writers[p]->send(bytes); });
        cpuNs += pool.cpuNanoseconds() - cpuBefore;
        if (!ok) {
            state.SkipWithError("a reader stalled");
            break;
        }
    }
    report(state, readers, cpuNs);
    readers.clear();
    for (auto& w : writers)
        asio::post(w->stream().get_executor(), [w] {
            boost::system::error_code ec;
            w->stream().next_layer().close(ec);
        });
    writers.clear();
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {8 << 10, 64 << 10})
        for (int64_t players : {1, 10}) b->Args({size, players});
    b->ArgNames({"bytes", "players"})->UseRealTime()->MinTime(0.5)->Repetitions(5);
}

}  // namespace

BENCHMARK(BM_AgentRoute)->Apply(Sizes);
BENCHMARK(BM_BareAsyncWriter)->Apply(Sizes);

// Repetitions of the two run interleaved, so each agent run has a baseline
// run beside it under the same machine load.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
