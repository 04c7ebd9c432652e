/*
 * Runs accept, read and write chains on one I/O thread while test threads look on and give orders.
 * Orders that touch a socket are posted to that thread, so sockets, timers and outboxes need no
 * lock; the received bytes, the closed flags, the connection list and the reply script are shared
 * under mutex_. A connection is named by its place in the list, and entries are never removed, so
 * an index stays valid after the connection closes. Each send goes through an outbox that pump()
 * empties one entry at a time.
 */
#include "fakes/LoopbackTcpServer.h"

#include <array>
#include <deque>
#include <future>
#include <stdexcept>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "TestSupport.h"
#include "fakes/CloseOnExec.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace testsupport {

struct LoopbackTcpServer::Connection {
    // The timer takes its executor from the member `socket`, which is declared and so built first;
    // the parameter has been moved from by then.
    explicit Connection(tcp::socket s, size_t i) : socket(std::move(s)), timer(socket.get_executor()), index(i) {}
    tcp::socket socket;
    asio::steady_timer timer;  // a send's delay
    size_t index;
    std::array<char, 65536> buffer{};
    std::string received;  // guarded by the server's mutex
    bool closed = false;   // guarded by the server's mutex
    struct Out {
        std::shared_ptr<std::string> bytes;
        std::chrono::milliseconds delay;
        std::function<void()> onWrite;
    };
    // I/O thread only. The front is going out while the outbox is not empty.
    std::deque<Out> outbox;
};

LoopbackTcpServer::LoopbackTcpServer(uint16_t port) : acceptor_(ioc_) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), port);
    openCloseOnExec(acceptor_, local.protocol());
    // Set before bind, so a fixed port can be taken again while old connections on it are still in
    // TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts: run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

LoopbackTcpServer::~LoopbackTcpServer() {
    asio::post(ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) {
            c->timer.cancel();
            c->socket.close(ignored);
        }
    });
    // Everything pending ends once the sockets are closed; stop() is the
    // backstop so the join is bounded.
    if (!waitFor([this] { return ioc_.stopped(); }, std::chrono::milliseconds(2000))) ioc_.stop();
    thread_.join();
}

void LoopbackTcpServer::setReplyScript(ReplyScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

void LoopbackTcpServer::setCloseOnAccept(bool close) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeOnAccept_ = close;
}

void LoopbackTcpServer::accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        // Closing the acceptor ends up here, and not accepting again is what ends the chain.
        if (ec) return;
        closeOnExec(socket);
        std::shared_ptr<Connection> conn;
        bool dropAtOnce = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The index is the size before the push, which is the place the connection gets.
            conn = std::make_shared<Connection>(std::move(socket), connections_.size());
            connections_.push_back(conn);
            dropAtOnce = closeOnAccept_;
        }
        if (dropAtOnce) {
            error_code ignored;
            conn->socket.close(ignored);
            std::lock_guard<std::mutex> lock(mutex_);
            conn->closed = true;
            accept();
            return;
        }
        read(conn);
        accept();
    });
}

void LoopbackTcpServer::read(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](const error_code& ec, size_t n) {
        const std::string chunk(conn->buffer.data(), ec ? 0 : n);
        ReplyScript script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ec) {
                // Any read error counts, so closing from this side sets the flag too, not just the
                // peer's end of stream.
                conn->closed = true;
                return;
            }
            conn->received += chunk;
            // Copied so that it can run after the lock is released: calls such as send() lock the
            // same mutex_.
            script = script_;
        }
        const std::string reply = script ? script(conn->index, chunk) : std::string();
        if (!reply.empty()) send(conn->index, reply);
        read(conn);
    });
}

std::shared_ptr<LoopbackTcpServer::Connection> LoopbackTcpServer::at(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size()) throw std::out_of_range("no such connection");
    return connections_[connection];
}

size_t LoopbackTcpServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::string LoopbackTcpServer::received(size_t connection) const {
    // at() locks mutex_ itself, and the mutex is not recursive, so it is called before the lock
    // below.
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->received;
}

bool LoopbackTcpServer::peerClosed(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->closed;
}

void LoopbackTcpServer::send(size_t connection, std::string bytes, std::chrono::milliseconds delay,
                             std::function<void()> onWrite) {
    // Looked up on the caller's thread, so an unknown index throws there and not on the I/O
    // thread.
    auto conn = at(connection);
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(ioc_, [conn, data, delay, onWrite = std::move(onWrite)]() mutable {
        // Read before the push. If A is going out when B is sent, B is only queued, and the end of
        // A's write starts it; a second pump would have two writes running at once.
        const bool idle = conn->outbox.empty();
        conn->outbox.push_back({data, delay, std::move(onWrite)});
        if (idle) pump(conn);
    });
}

void LoopbackTcpServer::pump(const std::shared_ptr<Connection>& conn) {
    if (conn->outbox.empty()) return;
    // A send after close would only wait out its delay to fail.
    if (!conn->socket.is_open()) {
        conn->outbox.clear();
        return;
    }
    auto write = [conn] {
        auto front = conn->outbox.front().bytes;
        if (const auto& onWrite = conn->outbox.front().onWrite) onWrite();
        // The handler holds `front` so the bytes live until the write ends. The entry is popped
        // only then, which keeps the outbox non-empty and later sends waiting.
        asio::async_write(conn->socket, asio::buffer(*front), [conn, front](const error_code& ec, size_t) {
            conn->outbox.pop_front();
            if (ec) {
                conn->outbox.clear();
                return;
            }
            pump(conn);
        });
    };
    const auto delay = conn->outbox.front().delay;
    if (delay.count() <= 0) {
        write();
        return;
    }
    conn->timer.expires_after(delay);
    conn->timer.async_wait([conn, write](const error_code& ec) {
        if (ec) {
            conn->outbox.clear();
            return;
        }
        write();
    });
}

void LoopbackTcpServer::dropQueued(size_t connection) {
    auto conn = at(connection);
    asio::post(ioc_, [conn] {
        // The front stays because its write handler will pop it.
        if (conn->outbox.size() > 1) conn->outbox.erase(conn->outbox.begin() + 1, conn->outbox.end());
    });
}

void LoopbackTcpServer::close(size_t connection, bool reset) {
    auto conn = at(connection);
    asio::post(ioc_, [conn, reset] {
        error_code ignored;
        conn->timer.cancel();
        // Linger with a zero timeout makes close() send a reset and discard unsent data.
        if (reset) conn->socket.set_option(tcp::socket::linger(true, 0), ignored);
        else conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
    });
}

void LoopbackTcpServer::stopListening() {
    // Shared with the handler, which may run after the bounded wait has given up.
    auto done = std::make_shared<std::promise<void>>();
    asio::post(ioc_, [this, done] {
        error_code ignored;
        acceptor_.close(ignored);
        done->set_value();
    });
    done->get_future().wait_for(std::chrono::seconds(5));
}

bool LoopbackTcpServer::waitForConnections(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() >= n; }, bound);
}

bool LoopbackTcpServer::waitForReceived(size_t connection, size_t bytes, std::chrono::milliseconds bound) const {
    // The count is tested first because received() throws for a connection not yet accepted.
    return waitFor([&] { return connectionCount() > connection && received(connection).size() >= bytes; }, bound);
}

bool LoopbackTcpServer::waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() > connection && peerClosed(connection); }, bound);
}

}  // namespace testsupport
