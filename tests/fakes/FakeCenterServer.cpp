#include "fakes/FakeCenterServer.h"

#include <array>
#include <deque>
#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "TestSupport.h"
#include "core/WireBytes.h"
#include "server/CCPPacket.h"
#include "socket/PacketFramer.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace testsupport {

namespace {

// The agent's center rules without its log lines: the fake's faults must not
// show up as the agent's.
const PacketRules& fakeRules() {
    static const PacketRules rules = [] {
        PacketRules r = CCPPacketUtils::centerPacketRules();
        r.logFault = nullptr;
        return r;
    }();
    return rules;
}

}  // namespace

std::string le32(uint32_t v) {
    std::string out(4, '\0');
    wire::writeU32(reinterpret_cast<uint8_t*>(out.data()), v);
    return out;
}

std::string le16(uint16_t v) {
    std::string out(2, '\0');
    wire::writeU16(reinterpret_cast<uint8_t*>(out.data()), v);
    return out;
}

std::string encodeCenterPacket(uint32_t svc, const std::string& body, int32_t errorCode, uint32_t reserved,
                               uint32_t checkSumXor) {
    const auto len = static_cast<uint32_t>(body.size());
    const uint32_t check = svc ^ static_cast<uint32_t>(errorCode) ^ len ^ reserved;
    return le32(svc) + le32(static_cast<uint32_t>(errorCode)) + le32(len) + le32(reserved) + le32(check ^ checkSumXor) +
           body;
}

std::string lengthPrefixed(const std::string& text) { return le32(static_cast<uint32_t>(text.size())) + text; }

struct FakeCenterServer::Connection {
    Connection(tcp::socket s, size_t i) : socket(std::move(s)), index(i), framer(fakeRules()) {}
    tcp::socket socket;
    size_t index;
    std::array<uint8_t, 65536> buffer{};
    PacketFramer framer;                                  // I/O thread only
    std::deque<std::shared_ptr<std::string>> outbox;      // I/O thread only
    std::string received;                                 // guarded by the server's mutex
    bool closed = false;                                  // guarded by the server's mutex
};

FakeCenterServer::FakeCenterServer() : acceptor_(ioc_) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

FakeCenterServer::~FakeCenterServer() {
    asio::post(ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) c->socket.close(ignored);
    });
    if (!waitFor([this] { return ioc_.stopped(); }, std::chrono::milliseconds(2000))) ioc_.stop();
    thread_.join();
}

void FakeCenterServer::onService(uint32_t svc, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[svc] = std::move(responder);
}

void FakeCenterServer::replyTo(uint32_t svc, std::string bytes) {
    onService(svc, [bytes = std::move(bytes)](size_t, const CenterPacket&) { return bytes; });
}

void FakeCenterServer::onAnyOther(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(responder);
}

void FakeCenterServer::accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec) return;
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conn = std::make_shared<Connection>(std::move(socket), connections_.size());
            connections_.push_back(conn);
        }
        read(conn);
        accept();
    });
}

std::string FakeCenterServer::respond(size_t connection, const CenterPacket& packet) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.emplace_back(connection, packet);
        const auto it = responders_.find(packet.svc);
        responder = it != responders_.end() ? it->second : fallback_;
    }
    return responder ? responder(connection, packet) : std::string();
}

void FakeCenterServer::read(const std::shared_ptr<Connection>& conn) {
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
            const tCCP_HEADER h = tCCP_HEADER::read(p.header.data());
            CenterPacket packet{h.svc, h.errorCode, h.reserved,
                                std::string(reinterpret_cast<const char*>(p.bodyData()), p.length)};
            replies += respond(conn->index, packet);
        });
        if (result.fault != FrameFault::None) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++faults_;
        }
        if (!replies.empty()) sendRaw(conn->index, std::move(replies));
        read(conn);
    });
}

std::shared_ptr<FakeCenterServer::Connection> FakeCenterServer::at(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size()) throw std::out_of_range("no such center connection");
    return connections_[connection];
}

void FakeCenterServer::send(size_t connection, uint32_t svc, const std::string& body, int32_t errorCode) {
    sendRaw(connection, encodeCenterPacket(svc, body, errorCode));
}

void FakeCenterServer::sendRaw(size_t connection, std::string bytes) {
    auto conn = at(connection);
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::post(ioc_, [conn, data] {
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

void FakeCenterServer::close(size_t connection, bool reset) {
    auto conn = at(connection);
    asio::post(ioc_, [conn, reset] {
        error_code ignored;
        if (reset) conn->socket.set_option(tcp::socket::linger(true, 0), ignored);
        else conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
    });
}

void FakeCenterServer::stopAccepting() {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    asio::post(ioc_, [this, done] {
        error_code ignored;
        acceptor_.close(ignored);
        done->set_value();
    });
    closed.wait_for(std::chrono::seconds(2));
}

size_t FakeCenterServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool FakeCenterServer::waitForConnections(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() >= n; }, bound);
}

bool FakeCenterServer::peerClosed(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->closed;
}

bool FakeCenterServer::waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() > connection && peerClosed(connection); }, bound);
}

std::vector<CenterPacket> FakeCenterServer::received(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CenterPacket> out;
    for (const auto& [conn, packet] : packets_)
        if (conn == connection) out.push_back(packet);
    return out;
}

std::string FakeCenterServer::receivedBytes(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->received;
}

std::vector<CenterPacket> FakeCenterServer::receivedService(uint32_t svc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CenterPacket> out;
    for (const auto& entry : packets_)
        if (entry.second.svc == svc) out.push_back(entry.second);
    return out;
}

bool FakeCenterServer::waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return countService(svc) >= n; }, bound);
}

size_t FakeCenterServer::framingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

}  // namespace testsupport
