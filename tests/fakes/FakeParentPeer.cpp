#include "fakes/FakeParentPeer.h"

#include <array>
#include <deque>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "TestSupport.h"
#include "core/WireBytes.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace testsupport {

namespace {

constexpr size_t kHeaderSize = 16;
constexpr uint16_t kVersion = 0x0202;
constexpr uint32_t kMaxBody = 0xA00000;

}  // namespace

struct FakeParentPeer::Connection {
    Connection(tcp::socket s, size_t i) : socket(std::move(s)), timer(socket.get_executor()), index(i) {}
    tcp::socket socket;
    asio::steady_timer timer;
    size_t index;
    std::array<uint8_t, 65536> buffer{};
    std::vector<uint8_t> pending;  // received bytes not yet framed (I/O thread)
    bool closed = false;           // guarded by the fake's mutex
    bool cacheStopped = false;     // I/O thread
    struct Out {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        std::chrono::milliseconds delay;
    };
    std::deque<Out> outbox;  // I/O thread
    bool writing = false;    // I/O thread
};

FakeParentPeer::FakeParentPeer() : FakeParentPeer(Script{}) {}

FakeParentPeer::FakeParentPeer(Script script) : acceptor_(ioc_), script_(std::move(script)) {
    const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

FakeParentPeer::~FakeParentPeer() {
    asio::post(ioc_, [this] {
        error_code ignored;
        acceptor_.close(ignored);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : connections_) {
            c->timer.cancel();
            c->socket.close(ignored);
        }
    });
    if (!waitFor([this] { return ioc_.stopped(); }, std::chrono::milliseconds(2000))) ioc_.stop();
    thread_.join();
}

void FakeParentPeer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

FakeParentPeer::Script FakeParentPeer::script() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_;
}

void FakeParentPeer::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void FakeParentPeer::accept() {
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

void FakeParentPeer::read(const std::shared_ptr<Connection>& conn) {
    conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](const error_code& ec, size_t n) {
        if (ec) {
            std::lock_guard<std::mutex> lock(mutex_);
            conn->closed = true;
            return;
        }
        conn->pending.insert(conn->pending.end(), conn->buffer.begin(), conn->buffer.begin() + n);
        frame(conn);
        read(conn);
    });
}

void FakeParentPeer::frame(const std::shared_ptr<Connection>& conn) {
    auto& in = conn->pending;
    size_t pos = 0;
    while (in.size() - pos >= kHeaderSize) {
        const uint8_t* h = in.data() + pos;
        const uint16_t version = wire::readU16(h);
        const uint16_t service = wire::readU16(h + 2);
        const uint32_t length = wire::readU32(h + 4);
        const uint32_t check = wire::readU32(h + 8);
        if (version != kVersion || check != (uint32_t{service} ^ length ^ kVersion) || length > kMaxBody) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++badHeaders_;
            in.clear();
            return;
        }
        if (in.size() - pos - kHeaderSize < length) break;
        Packet packet;
        packet.connection = conn->index;
        packet.service = service;
        packet.body.assign(h + kHeaderSize, h + kHeaderSize + length);
        packet.at = std::chrono::steady_clock::now();
        pos += kHeaderSize + length;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(packet);
        }
        serve(conn, packet);
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
}

void FakeParentPeer::serve(const std::shared_ptr<Connection>& conn, const Packet& packet) {
    const Script s = script();
    auto reply = [&](uint16_t service, const std::vector<uint8_t>& body, std::chrono::milliseconds delay) {
        queue(conn, makeP2PPacket(service, body), delay);
    };
    switch (packet.service) {
        case 52014: {
            if (s.streamAnswer == 0) break;
            std::vector<uint8_t> body;
            if (s.streamAnswer == 7111 || s.streamAnswer == 51014) {
                uint32_t type = s.streamType;
                if (type == 0) {
                    const auto request = readBroadcastRequest(packet.body);
                    type = request ? request->streamKey : 0;
                }
                body = s.streamResultBody ? *s.streamResultBody : streamResult(type, s.lastFrameNo, s.lastPts);
            } else if (s.streamAnswer == 7102 || s.streamAnswer == 51002) {
                body.assign(20, 0);
            }
            reply(s.streamAnswer, body, std::chrono::milliseconds(0));
            break;
        }
        case 52015:
            if (s.answerHeader) reply(51015, s.headerBody, std::chrono::milliseconds(0));
            break;
        case 52016:
            conn->cacheStopped = false;
            for (const auto& out : s.cacheAnswer) reply(out.service, out.body, out.delay);
            break;
        case 52011: {
            conn->cacheStopped = true;
            // Drops what is still waiting of the cache answer.
            std::deque<Connection::Out> keep;
            if (conn->writing && !conn->outbox.empty()) keep.push_back(conn->outbox.front());
            conn->outbox.swap(keep);
            break;
        }
        case 7108:
            if (s.healthEchoDelay) reply(7108, packet.body, *s.healthEchoDelay);
            break;
        default: break;
    }
}

void FakeParentPeer::queue(const std::shared_ptr<Connection>& conn, std::vector<uint8_t> bytes,
                           std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_) return;
    }
    conn->outbox.push_back({std::make_shared<std::vector<uint8_t>>(std::move(bytes)), delay});
    if (!conn->writing) pump(conn);
}

void FakeParentPeer::pump(const std::shared_ptr<Connection>& conn) {
    if (conn->outbox.empty()) {
        conn->writing = false;
        return;
    }
    conn->writing = true;
    auto write = [this, conn] {
        if (conn->outbox.empty()) {
            conn->writing = false;
            return;
        }
        auto bytes = conn->outbox.front().bytes;
        asio::async_write(conn->socket, asio::buffer(*bytes), [this, conn, bytes](const error_code& ec, size_t) {
            if (!conn->outbox.empty() && conn->outbox.front().bytes == bytes) conn->outbox.pop_front();
            if (ec) {
                conn->outbox.clear();
                conn->writing = false;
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
    conn->outbox.front().delay = std::chrono::milliseconds(0);
    conn->timer.expires_after(delay);
    conn->timer.async_wait([conn, write](const error_code& ec) {
        if (ec) {
            conn->writing = false;
            return;
        }
        write();
    });
}

std::shared_ptr<FakeParentPeer::Connection> FakeParentPeer::at(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection >= connections_.size()) throw std::out_of_range("no such connection");
    return connections_[connection];
}

size_t FakeParentPeer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

bool FakeParentPeer::waitForConnections(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() >= n; }, bound);
}

bool FakeParentPeer::peerClosed(size_t connection) const {
    auto conn = at(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    return conn->closed;
}

bool FakeParentPeer::waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
    return waitFor([&] { return connectionCount() > connection && peerClosed(connection); }, bound);
}

std::vector<FakeParentPeer::Packet> FakeParentPeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<FakeParentPeer::Packet> FakeParentPeer::received(uint16_t service) const {
    std::vector<Packet> out;
    for (auto& p : received())
        if (p.service == service) out.push_back(p);
    return out;
}

size_t FakeParentPeer::count(uint16_t service) const { return received(service).size(); }

bool FakeParentPeer::waitForPacket(uint16_t service, size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return count(service) >= n; }, bound);
}

size_t FakeParentPeer::badHeaders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badHeaders_;
}

void FakeParentPeer::send(size_t connection, uint16_t service, std::vector<uint8_t> body) {
    sendRaw(connection, makeP2PPacket(service, body));
}

void FakeParentPeer::sendRaw(size_t connection, std::vector<uint8_t> bytes) {
    auto conn = at(connection);
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    asio::post(ioc_, [this, conn, data] { queue(conn, std::move(*data), std::chrono::milliseconds(0)); });
}

void FakeParentPeer::sendFrame(size_t connection, const LiveFrameSpec& frame) {
    send(connection, 51016, makeLiveCache2(frame));
}

void FakeParentPeer::sendStatus(size_t connection, uint32_t key, int16_t frameCount) {
    send(connection, 51017, makeStatusRecord(key, frameCount));
}

void FakeParentPeer::close(size_t connection, bool reset) {
    auto conn = at(connection);
    asio::post(ioc_, [conn, reset] {
        error_code ignored;
        conn->timer.cancel();
        if (reset)
            conn->socket.set_option(tcp::socket::linger(true, 0), ignored);
        else
            conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
    });
}

std::vector<uint8_t> FakeParentPeer::streamResult(uint32_t streamType, int64_t lastFrameNo, int64_t lastPts) {
    std::vector<uint8_t> b(24, 0);
    wire::writeU32(b.data(), streamType);
    wire::writeI64(b.data() + 4, lastFrameNo);
    wire::writeI64(b.data() + 12, lastPts);
    return b;
}

std::vector<uint8_t> FakeParentPeer::initHeader(uint32_t streamType, float frameRate, uint32_t videoFourCC,
                                                bool withCodecs) {
    std::vector<uint8_t> b(withCodecs ? 44 : 36, 0);
    uint8_t* p = b.data();
    wire::writeU32(p, streamType);
    wire::writeU32(p + 4, 1280);
    wire::writeU32(p + 8, 720);
    wire::writeU32(p + 12, 24);
    wire::writeU32(p + 16, 1);
    wire::writeF32(p + 20, frameRate);
    wire::writeU16(p + 24, 2);
    wire::writeU16(p + 26, 16);
    wire::writeU32(p + 28, 44100 * 10000 + 128);
    wire::writeU32(p + 32, withCodecs ? 8 : 0);
    if (withCodecs) {
        wire::writeU32(p + 36, 0x41414141);
        wire::writeU32(p + 40, videoFourCC);
    }
    return b;
}

std::optional<FakeParentPeer::BroadcastRequest> FakeParentPeer::readBroadcastRequest(
    const std::vector<uint8_t>& body) {
    if (body.size() < 12) return std::nullopt;
    return BroadcastRequest{wire::readU32(body.data()), wire::readU32(body.data() + 4),
                            wire::readU32(body.data() + 8)};
}

std::optional<FakeParentPeer::CacheDataRequest> FakeParentPeer::readCacheDataRequest(
    const std::vector<uint8_t>& body) {
    if (body.size() < 16) return std::nullopt;
    return CacheDataRequest{wire::readU32(body.data()), wire::readI64(body.data() + 4),
                            wire::readI32(body.data() + 12)};
}

}  // namespace testsupport
