/*
 * Answers hit requests from three sources in a fixed order: queued replies, then a real connect
 * back to the requested address, then the default result. The base server calls answer for each
 * packet through the script set in the constructor, and hitRequests later decodes the packets the
 * base has recorded. The mutex guards the queue and the default, which the test may change while
 * requests come in.
 */
#include "fakes/FakePeerHitServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "TestSupport.h"

namespace testsupport {

namespace {

// A body under 6 bytes leaves ip empty and port 0 but still keeps the raw bytes for the test to
// inspect.
FakePeerHitServer::HitRequest decode(const FakePacketServer::Packet& p) {
    FakePeerHitServer::HitRequest r;
    r.connection = p.connection;
    r.bytes = p.header + p.body;
    if (p.body.size() >= 6) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, p.body.data(), text, sizeof text);
        r.ip = text;
        // Low byte first: 0x90 0x1F gives 0x1F90, port 8080. The casts to uint8_t keep a byte of
        // 0x80 or more from being sign-extended over the other one.
        r.port = static_cast<uint16_t>(static_cast<uint8_t>(p.body[4]) | (static_cast<uint8_t>(p.body[5]) << 8));
    }
    return r;
}

// One TCP connect to ip:port within the bound; the connection is closed at once.
bool canConnect(const std::string& ip, uint16_t port, std::chrono::milliseconds bound) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The empty ip of a short request fails here, so connect-back mode answers it with -1.
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return false;
    // Non-blocking, so that connect returns at once and the poll below sets the time limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(bound.count())) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            // A refused connect also wakes the poll, so only SO_ERROR tells success from failure.
            // On a timeout ok stays false.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

FakePeerHitServer::FakePeerHitServer() : FakePacketServer(ProtoWire::layout()) {
    setScript([this](const Packet& p) { return answer(p); });
}

std::string FakePeerHitServer::resultPacket(int32_t result) {
    return ProtoWire::packet(kHitCheck, le32(static_cast<uint32_t>(result)));
}

std::string FakePeerHitServer::answer(const Packet& packet) {
    if (ProtoWire::svc(packet) != kHitCheck) return {};
    {
        // The lock ends with this block, so a connect back of up to a second does not hold up a
        // test that is queueing results.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queued_.empty()) {
            std::string reply = std::move(queued_.front());
            queued_.pop_front();
            return reply;
        }
    }
    if (connectBack_) {
        const HitRequest request = decode(packet);
        return resultPacket(canConnect(request.ip, request.port, std::chrono::seconds(1)) ? 1 : -1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return defaultResult_ ? resultPacket(*defaultResult_) : std::string();
}

void FakePeerHitServer::queueResults(const std::vector<int32_t>& results) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Results are built into packets now, so they share one first-in, first-out queue with raw
    // bytes; the single lock keeps a batch together.
    for (int32_t r : results) queued_.push_back(resultPacket(r));
}

void FakePeerHitServer::queueRaw(std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(bytes));
}

void FakePeerHitServer::setDefaultResult(std::optional<int32_t> result) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultResult_ = result;
}

std::vector<FakePeerHitServer::HitRequest> FakePeerHitServer::hitRequests() const {
    std::vector<HitRequest> out;
    for (const auto& p : packetsWith(0, kHitCheck)) out.push_back(decode(p));
    return out;
}

bool FakePeerHitServer::waitForHitRequests(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return hitRequests().size() >= n; }, bound);
}

}  // namespace testsupport
