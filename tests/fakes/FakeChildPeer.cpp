/*
 * Speaks the requesting side of the P2P stream protocol over a non-blocking loopback socket. Once
 * connected, a reader thread appends arriving bytes to pending_ and cuts them into packets_; the
 * accessors read that list under mutex_, and the waits poll the accessors. Requests are sent on
 * the caller's thread, which shares the descriptor with the reader. Closing therefore stops and
 * joins the reader before the descriptor goes away. The functions at the end produce the accepted
 * side of such a connection, for tests that drive a handler without a listener.
 */
#include "fakes/FakeChildPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

#include "TestSupport.h"
#include "fakes/CloseOnExec.h"
#include "fakes/StreamPacketBuilder.h"
#include "p2p/PACKET_HEADER.h"

namespace testsupport {

namespace {

// Little-endian fields, read and written byte by byte: this peer must not
// share the agent's own helpers.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    // Each byte is widened before its shift: as an int, a top byte of 0x80 or more would not fit
    // when shifted by 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
int64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    // Starts at the most significant byte, so each shift moves the bytes already read up by one
    // place.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr std::size_t kHeader = 16;
constexpr uint16_t kFrame = 51016;
constexpr uint16_t kStatus = 51017;

}  // namespace

FakeChildPeer::FakeChildPeer() : FakeChildPeer(Options{}) {}

FakeChildPeer::FakeChildPeer(Options options) : options_(options), paused_(!options.readOnConnect) {}

FakeChildPeer::~FakeChildPeer() { close(); }

// One connection per object: stop_ stays set after close(), so a reader started later would end at
// once. A failed attempt can leave fd_ open with no reader; close() or the destructor then
// releases it.
bool FakeChildPeer::connect(uint16_t port, std::chrono::milliseconds bound) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Must come before connect, because TCP agrees on the window scale during the handshake.
    if (options_.receiveBufferBytes > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBufferBytes, sizeof(int));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A non-blocking connect normally reports EINPROGRESS. The socket becomes writable when
        // the attempt ends, whether it worked or not, so SO_ERROR has to be read to tell the two
        // apart.
        if (errno != EINPROGRESS) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return false;
    }
    reader_ = std::thread([this] { readLoop(); });
    return true;
}

void FakeChildPeer::close(bool reset) {
    // The order matters: closing the descriptor before the join could leave the reader polling a
    // number the system has given to another file. The reader sees stop_ after at most about 50 ms
    // of waiting. A second call finds no thread and fd_ at -1, and does nothing.
    stop_ = true;
    resumed_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (fd_ < 0) return;
    if (reset) {
        // Linger switched on with zero seconds makes close drop unsent data and send a reset.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
}

// Also returns false when the bound runs out, and part of the bytes may have been sent by then. An
// empty vector succeeds without a send.
bool FakeChildPeer::sendBytes(const std::vector<uint8_t>& bytes, std::chrono::milliseconds bound) {
    if (fd_ < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        // A full send buffer or an interrupted call is tried again until the deadline; other
        // errors end the attempt.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
    return true;
}

bool FakeChildPeer::sendPacket(uint16_t service, const std::vector<uint8_t>& body) {
    return sendBytes(makeP2PPacket(service, body));
}

bool FakeChildPeer::sendBroadcastRequest(uint32_t brNo, uint32_t nodeKey, uint32_t streamKey) {
    std::vector<uint8_t> body;
    put32(body, brNo);
    put32(body, nodeKey);
    put32(body, streamKey);
    return sendPacket(52014, body);
}

bool FakeChildPeer::sendCacheHeaderRequest(uint32_t streamType) {
    std::vector<uint8_t> body;
    put32(body, streamType);
    return sendPacket(52015, body);
}

// The body is 16 bytes: stream type at offset 0, frame number at 4, push time at 12.
bool FakeChildPeer::sendCacheDataRequest(uint32_t streamType, int64_t frNo, int32_t pushTime) {
    std::vector<uint8_t> body;
    put32(body, streamType);
    put64(body, static_cast<uint64_t>(frNo));
    put32(body, static_cast<uint32_t>(pushTime));
    return sendPacket(52016, body);
}

// Takes effect at the reader's next turn; a read already past the check can still deliver one
// chunk.
void FakeChildPeer::pauseReading() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void FakeChildPeer::resumeReading() {
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    resumed_.notify_all();
}

void FakeChildPeer::readLoop() {
    std::vector<uint8_t> chunk(64 * 1024);
    const auto started = std::chrono::steady_clock::now();
    uint64_t taken = 0;
    while (!stop_) {
        {
            std::unique_lock lock(mutex_);
            if (paused_) {
                // The wait is bounded because close() sets stop_ without holding mutex_, so its
                // wake-up could fall just before the wait begins.
                resumed_.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
        }
        std::size_t want = chunk.size();
        if (options_.readBytesPerSecond > 0) {
            // What the rate allows so far, a few ms' worth at a time.
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started);
            // At 1,000,000 bytes a second, 250 ms after the start allow 250000 bytes. If 100000
            // were taken, taken is raised to 200000, as 50 ms are worth 50000, and the next read
            // asks for at most 50000. So taken also counts allowance that was given up, unlike
            // bytesReceived_.
            const uint64_t allowed =
                static_cast<uint64_t>(elapsed.count()) * options_.readBytesPerSecond / 1'000'000;
            // Idle time earns no more than 50 ms' worth: no burst after it.
            taken = std::max(taken, allowed - std::min(allowed, options_.readBytesPerSecond / 20));
            if (allowed <= taken) {
                std::unique_lock lock(mutex_);
                resumed_.wait_for(lock, std::chrono::milliseconds(2));
                continue;
            }
            want = static_cast<std::size_t>(std::min<uint64_t>(want, allowed - taken));
        }
        pollfd p{fd_, POLLIN, 0};
        // A timeout goes back to the top, so that stop_ and a pause are noticed on a silent
        // connection.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, chunk.data(), want, 0);
        if (n > 0) taken += static_cast<uint64_t>(n);
        // End of stream and a hard error both count as closed by the peer. Packets parsed earlier
        // stay available.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            peerClosed_ = true;
            return;
        }
        if (n < 0) continue;
        bytesReceived_ += static_cast<uint64_t>(n);
        // Locked after the receive, so accessors never wait on the network; parse() relies on this
        // lock.
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + n);
        parse();
    }
}

// The caller holds mutex_. Complete packets are moved out, and an incomplete one stays in pending_
// for the next call.
void FakeChildPeer::parse() {
    std::size_t off = 0;
    while (!parseFailed_ && pending_.size() - off >= kHeader) {
        const uint8_t* h = pending_.data() + off;
        const uint16_t version = le16(h);
        const uint16_t service = le16(h + 2);
        const uint32_t length = le32(h + 4);
        const uint32_t check = le32(h + 8);
        // With version 0x0202, service 52014 (0xCB2E) and length 12, the check must be 0xC920. The
        // length limit is tested before the body is awaited, so a huge length fails here instead
        // of stalling the parser.
        if (version != kP2PVersion || check != (static_cast<uint32_t>(service) ^ kP2PVersion ^ length) ||
            length > kP2PMaxBody) {
            ++badHeaders_;
            // Never cleared: later bytes are still received and counted, but remain unparsed in
            // pending_.
            parseFailed_ = true;
            break;
        }
        // With a length of 4, a packet needs 20 bytes; at 18 the loop stops and off still points
        // at its header.
        if (pending_.size() - off < kHeader + length) break;
        Packet packet;
        packet.service = service;
        packet.body.assign(h + kHeader, h + kHeader + length);
        packets_.push_back(std::move(packet));
        off += kHeader + length;
    }
    // One erase for the whole call moves the remaining bytes once, not once per packet.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(off));
}

std::vector<FakeChildPeer::Packet> FakeChildPeer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<uint16_t> FakeChildPeer::services() const {
    std::lock_guard lock(mutex_);
    std::vector<uint16_t> out;
    for (const auto& p : packets_) out.push_back(p.service);
    return out;
}

std::vector<FakeChildPeer::StreamItem> FakeChildPeer::streamItems() const {
    std::lock_guard lock(mutex_);
    std::vector<StreamItem> out;
    for (const auto& p : packets_) {
        StreamItem item;
        item.size = p.body.size();
        // The size tests keep the fixed offsets inside the body. Shorter bodies and other services
        // are skipped, so the result can have fewer items than packets().
        if (p.service == kFrame && p.body.size() >= 69) {
            item.kind = StreamItem::Kind::Frame;
            item.frameNo = le64(p.body.data() + 12);
            item.frameType = static_cast<char>(p.body[40]);
        } else if (p.service == kStatus && p.body.size() >= 10) {
            item.kind = StreamItem::Kind::Status;
            item.statusKey = le32(p.body.data() + 6);
        } else {
            continue;
        }
        out.push_back(item);
    }
    return out;
}

std::vector<int64_t> FakeChildPeer::frameNumbers() const {
    std::vector<int64_t> out;
    // No lock here: streamItems() takes mutex_ itself, and locking it twice on one thread is not
    // allowed.
    for (const auto& item : streamItems())
        if (item.kind == StreamItem::Kind::Frame) out.push_back(item.frameNo);
    return out;
}

std::size_t FakeChildPeer::packetCount() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

std::size_t FakeChildPeer::countOf(uint16_t service) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& p : packets_) n += p.service == service ? 1 : 0;
    return n;
}

bool FakeChildPeer::waitForPackets(std::size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return packetCount() >= n; }, bound);
}

bool FakeChildPeer::waitForCount(uint16_t service, std::size_t n, std::chrono::milliseconds bound) const {
    // Met by n or more, so packets that arrive between two polls cannot make the wait miss its
    // target.
    return waitFor([&] { return countOf(service) >= n; }, bound);
}

bool FakeChildPeer::waitForPeerClosed(std::chrono::milliseconds bound) const {
    return waitFor([&] { return peerClosed(); }, bound);
}

std::shared_ptr<boost::asio::ip::tcp::socket> acceptChildPeer(boost::asio::io_context& ioc, FakeChildPeer& peer,
                                                              int sendBufferBytes) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(ioc);
    openCloseOnExec(acceptor);
    // Port 0 lets the system pick a free port, which is read back from local_endpoint() for the
    // peer to connect to.
    acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor.listen();
    // The connection completes in the backlog; accept then returns at once.
    if (!peer.connect(acceptor.local_endpoint().port())) throw std::runtime_error("child peer could not connect");
    auto socket = std::make_shared<tcp::socket>(ioc);
    acceptor.accept(*socket);
    closeOnExec(*socket);
    if (sendBufferBytes > 0) socket->set_option(boost::asio::socket_base::send_buffer_size(sendBufferBytes));
    return socket;
}

// The peer must not be connected yet, since the connection is made here, and ioc must outlive the
// returned message's socket.
Message makeChildHandOver(boost::asio::io_context& ioc, FakeChildPeer& peer, int32_t broadNo, int32_t quality,
                          uint32_t nodeKey, uint32_t streamKey, int sendBufferBytes) {
    auto payload = std::make_shared<ChildSessionPayload>();
    payload->socket = acceptChildPeer(ioc, peer, sendBufferBytes);
    std::vector<uint8_t> body;
    put32(body, static_cast<uint32_t>(broadNo));
    put32(body, nodeKey);
    put32(body, streamKey);
    PACKET_HEADER header;
    header.usVersion = kP2PVersion;
    header.usService = 52014;
    header.uLength = static_cast<uint32_t>(body.size());
    // Same XOR as parse() checks: service, version and length.
    header.uCheck = 52014u ^ kP2PVersion ^ header.uLength;
    writePacketHeader(payload->header.data(), header);
    // Moved last, because uLength above is taken from the body's size.
    payload->body = std::move(body);
    return Message(MsgTarget::ChildSocketHandler, MsgAction::CreateChild, broadNo, quality, MessagePayload(payload));
}

}  // namespace testsupport
