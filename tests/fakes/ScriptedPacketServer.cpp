#include "fakes/ScriptedPacketServer.h"

#include <array>
#include <deque>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "TestSupport.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace testsupport {

struct ScriptedPacketServer::Connection {
    Connection(tcp::socket s, size_t i, const PacketRules& rules) : socket(std::move(s)), index(i), framer(rules) {}
    tcp::socket socket;
    size_t index;
    std::array<uint8_t, 65536> buffer{};
    PacketFramer framer;                              // I/O thread only
    std::deque<std::shared_ptr<std::string>> outbox;  // I/O thread only
    std::string received;                             // guarded by the server's mutex
    bool closed = false;                              // guarded by the server's mutex
};

ScriptedPacketServer::ScriptedPacketServer(const PacketRules& rules) : rules_(rules), acceptor_(ioc_) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

ScriptedPacketServer::~ScriptedPacketServer() {
    asio::post(ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) c->socket.close(ignored);
    });
    // Everything pending ends once the sockets are closed; stop() is the
    // backstop so the join is bounded.
    if (!waitFor([this] { return ioc_.stopped(); }, std::chrono::milliseconds(2000))) ioc_.stop();
    thread_.join();
}

void ScriptedPacketServer::onService(uint32_t svc, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[svc] = std::move(responder);
}

void ScriptedPacketServer::onAnyOther(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(responder);
}

void ScriptedPacketServer::accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec) return;
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn = std::make_shared<Connection>(std::move(socket), connections_.size(), rules_);
            connections_.push_back(conn);
        }
        read(conn);
        accept();
    });
}

std::string ScriptedPacketServer::respond(const ReceivedPacket& packet) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(packet);
        const auto it = responders_.find(packet.svc);
        responder = it != responders_.end() ? it->second : fallback_;
    }
    // Outside the lock: a script may look at what was received.
    return responder ? responder(packet) : std::string();
}

void ScriptedPacketServer::read(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](const error_code& ec, size_t n) {
        if (ec) {
            std::lock_guard<std::mutex> lock(mutex_);
            conn->closed = true;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn->received.append(reinterpret_cast<const char*>(conn->buffer.data()), n);
        }
        std::string replies;
        const FeedResult result = conn->framer.feed(conn->buffer.data(), n, [&](FramedPacket&& p) {
            ReceivedPacket packet;
            packet.connection = conn->index;
            packet.svc = p.service;
            packet.header.assign(reinterpret_cast<const char*>(p.header.data()), rules_.headerSize);
            packet.body.assign(reinterpret_cast<const char*>(p.bodyData()), p.length);
            packet.at = std::chrono::steady_clock::now();
            replies += respond(packet);
        });
        if (result.fault != FrameFault::None) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++faults_;
        }
        if (!replies.empty()) sendRaw(conn->index, std::move(replies));
        read(conn);
    });
}

std::shared_ptr<ScriptedPacketServer::Connection> ScriptedPacketServer::at(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size()) throw std::out_of_range("no such connection");
    return connections_[connection];
}

void ScriptedPacketServer::sendRaw(size_t connection, std::string bytes) {
    auto conn = at(connection);
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(ioc_, [conn, data] {
        // Writes go out one after another, each whole.
        struct Pump {
            static void next(const std::shared_ptr<Connection>& c) {
                if (c->outbox.empty()) return;
                auto front = c->outbox.front();
                asio::async_write(c->socket, asio::buffer(*front), [c, front](const error_code& ec, size_t) {
                    c->outbox.pop_front();
                    if (ec) {
                        c->outbox.clear();
                        return;
                    }
                    next(c);
                });
            }
        };
        const bool idle = conn->outbox.empty();
        conn->outbox.push_back(data);
        if (idle) Pump::next(conn);
    });
}

void ScriptedPacketServer::close(size_t connection, bool reset) {
    auto conn = at(connection);
    asio::post(ioc_, [conn, reset] {
        error_code ignored;
        if (reset) conn->socket.set_option(tcp::socket::linger(true, 0), ignored);
        else conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
    });
}

void ScriptedPacketServer::stopAccepting() {
    asio::post(ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
    });
}

size_t ScriptedPacketServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool ScriptedPacketServer::waitForConnections(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() >= n; }, bound);
}

bool ScriptedPacketServer::peerClosed(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->closed;
}

bool ScriptedPacketServer::waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() > connection && peerClosed(connection); }, bound);
}

std::vector<ReceivedPacket> ScriptedPacketServer::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::vector<ReceivedPacket> ScriptedPacketServer::received(size_t connection) const {
    std::vector<ReceivedPacket> out;
    for (auto& p : packets())
        if (p.connection == connection) out.push_back(p);
    return out;
}

std::vector<ReceivedPacket> ScriptedPacketServer::receivedService(uint32_t svc) const {
    std::vector<ReceivedPacket> out;
    for (auto& p : packets())
        if (p.svc == svc) out.push_back(p);
    return out;
}

bool ScriptedPacketServer::waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return countService(svc) >= n; }, bound);
}

std::string ScriptedPacketServer::receivedBytes(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->received;
}

size_t ScriptedPacketServer::framingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

}  // namespace testsupport
