// Media frames to local players: SendFrameToWeb through WebClientSocketHandler
// and its WebClientSocket, beside bare Beast writers (blocking, and
// asynchronous with a queue per player) sending the same messages to the
// same kind of readers. Both report messages and bytes per
// second delivered to the readers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/BaseManager.h"
#include "session/BroadInfo.h"
#include "session/WebClientSocketHandler.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Messages one writer may have ahead of its slowest reader.
constexpr int64_t kWindow = 64;

class NullManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};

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
                bytes.fetch_add(n, std::memory_order_relaxed);
                messages.fetch_add(1, std::memory_order_release);
            }
        });
    }
    ~Reader() {
        boost::system::error_code ec;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().close(ec);
        thread_.join();
    }
    std::atomic<int64_t> messages{0};
    std::atomic<int64_t> bytes{0};

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    std::thread thread_;
};

// Waits until every reader has at least `count` messages (bounded spin);
// false when one fell behind for good.
bool waitReaders(const std::vector<std::unique_ptr<Reader>>& readers, int64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& r : readers)
        while (r->messages.load(std::memory_order_acquire) < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    return true;
}

std::string lagReport(const std::vector<std::unique_ptr<Reader>>& readers, int64_t sent) {
    std::string text = "readers stalled; sent " + std::to_string(sent) + ", received";
    for (auto& r : readers) text += " " + std::to_string(r->messages.load());
    return text;
}

std::vector<uint8_t> frameBytes(size_t size) {
    std::vector<uint8_t> data(size, 0x5A);
    for (size_t i = 0; i < 8 && i < size; ++i) data[i] = 0xFF;
    return data;
}

void report(benchmark::State& state, const std::vector<std::unique_ptr<Reader>>& readers) {
    int64_t messages = 0, bytes = 0;
    for (auto& r : readers) {
        messages += r->messages.load();
        bytes += r->bytes.load();
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(bytes);
}

// The agent's path: one handler with a real WebClientSocket per player, the
// I/O context on two workers.
void BM_SendFrameToWeb(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int players = static_cast<int>(state.range(1));
    asio::io_context ioc;
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ioc.run(); });

    auto manager = std::make_shared<NullManager>(ioc);
    std::vector<std::shared_ptr<WebClientSocketHandler>> handlers;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < players; ++i) {
        auto info = std::make_shared<BroadInfo>();
        info->broadNoUuid = i + 1;
        info->broadNo = i + 1;
        auto handler = std::make_shared<WebClientSocketHandler>(ioc, manager);
        handler->setInfo(info);
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::promise<void> accepted;
        acceptor.async_accept(asio::make_strand(ioc), [&](boost::system::error_code ec, tcp::socket s) {
            if (!ec) {
                handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::WsSocketAccepted, i + 1, 0,
                                      std::make_shared<tcp::socket>(std::move(s))));
                handler->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::Start, i + 1, -1));
            }
            accepted.set_value();
        });
        readers.push_back(std::make_unique<Reader>(acceptor.local_endpoint().port()));
        accepted.get_future().wait();
        handlers.push_back(handler);
    }

    const auto bytes = frameBytes(size);
    int64_t sent = 0;
    for (auto _ : state) {
        for (auto& h : handlers) {
            FramePayload frame;
            // A stream source hands over a fresh frame each time.
            frame.data = GatherBuffer::copyOf(bytes.data(), bytes.size());
            h->post(Message(MsgTarget::WebClientSocketHandler, MsgAction::SendFrameToWeb, 0, 0, std::move(frame)));
        }
        ++sent;
        if (sent % kWindow == 0 && !waitReaders(readers, sent - kWindow)) {
            state.SkipWithError(lagReport(readers, sent).c_str());
            break;
        }
    }
    waitReaders(readers, sent);
    report(state, readers);

    readers.clear();
    handlers.clear();
    guard.reset();
    ioc.stop();
    for (auto& t : workers) t.join();
}

// The bare writer: one Beast server stream per player, written in turn from
// the benchmark thread.
void BM_BareBeastWriter(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int players = static_cast<int>(state.range(1));
    asio::io_context ioc;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> streams;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < players; ++i) {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto stream = std::make_unique<websocket::stream<tcp::socket>>(ioc);
        std::thread accept([&] {
            acceptor.accept(stream->next_layer());
            stream->next_layer().set_option(tcp::no_delay(true));
            stream->set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(boost::beast::http::field::sec_websocket_protocol, "agent"); }));
            stream->accept();
        });
        readers.push_back(std::make_unique<Reader>(acceptor.local_endpoint().port()));
        accept.join();
        stream->binary(true);
        streams.push_back(std::move(stream));
    }

    const auto bytes = frameBytes(size);
    int64_t sent = 0;
    for (auto _ : state) {
        for (auto& s : streams) {
            std::vector<uint8_t> copy = bytes;  // the same one copy per message as the agent's path
            s->write(asio::buffer(copy));
        }
        ++sent;
        if (sent % kWindow == 0 && !waitReaders(readers, sent - kWindow)) {
            state.SkipWithError(lagReport(readers, sent).c_str());
            break;
        }
    }
    waitReaders(readers, sent);
    report(state, readers);

    for (auto& s : streams) {
        boost::system::error_code ec;
        s->next_layer().close(ec);
    }
    readers.clear();
}

// The bare writer the asynchronous way, as a server with many players must
// write: per player a strand, a queue and one async_write chain, on an I/O
// context with the same two workers as the agent's path.
class AsyncWriter : public std::enable_shared_from_this<AsyncWriter> {
public:
    explicit AsyncWriter(asio::io_context& ioc) : ws_(asio::make_strand(ioc)) {}
    websocket::stream<tcp::socket>& stream() { return ws_; }
    void send(std::vector<uint8_t>&& bytes) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
            self->queue_.push_back(std::move(bytes));
            if (self->queue_.size() == 1) self->writeFront();
        });
    }

private:
    void writeFront() {
        ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return;
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->writeFront();
        });
    }
    websocket::stream<tcp::socket> ws_;
    std::deque<std::vector<uint8_t>> queue_;
};

void BM_BareBeastAsyncWriter(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int players = static_cast<int>(state.range(1));
    asio::io_context ioc;
    std::vector<std::shared_ptr<AsyncWriter>> writers;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < players; ++i) {
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto writer = std::make_shared<AsyncWriter>(ioc);
        std::thread accept([&] {
            acceptor.accept(writer->stream().next_layer());
            writer->stream().next_layer().set_option(tcp::no_delay(true));
            writer->stream().set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(boost::beast::http::field::sec_websocket_protocol, "agent"); }));
            writer->stream().accept();
        });
        readers.push_back(std::make_unique<Reader>(acceptor.local_endpoint().port()));
        accept.join();
        writer->stream().binary(true);
        writers.push_back(writer);
    }
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ioc.run(); });

    const auto bytes = frameBytes(size);
    int64_t sent = 0;
    for (auto _ : state) {
        for (auto& w : writers) w->send(std::vector<uint8_t>(bytes));
        ++sent;
        if (sent % kWindow == 0 && !waitReaders(readers, sent - kWindow)) {
            state.SkipWithError(lagReport(readers, sent).c_str());
            break;
        }
    }
    waitReaders(readers, sent);
    report(state, readers);

    readers.clear();
    for (auto& w : writers)
        asio::post(w->stream().get_executor(), [w] {
            boost::system::error_code ec;
            w->stream().next_layer().close(ec);
        });
    writers.clear();
    guard.reset();
    for (auto& t : workers) t.join();
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {8 << 10, 64 << 10})
        for (int64_t players : {1, 10}) b->Args({size, players});
    b->ArgNames({"bytes", "players"})->UseRealTime()->MinTime(1.0);
}

}  // namespace

BENCHMARK(BM_SendFrameToWeb)->Apply(Sizes);
BENCHMARK(BM_BareBeastWriter)->Apply(Sizes);
BENCHMARK(BM_BareBeastAsyncWriter)->Apply(Sizes);
