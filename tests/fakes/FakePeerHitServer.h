#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakeSpeedChkServer.h"

namespace testsupport {

// The peer-hit test server (20-byte header protocol, service 1000). It
// records every hit request (a 6-byte body: IPv4 address in network order
// and a little-endian port) and answers each with a result: scripted ones
// first, then the default. In connect-back mode it answers by trying to
// reach the address and port it was asked to hit, as the real server does:
// 1 when a TCP connect succeeds within a second, -1 otherwise.
class FakePeerHitServer : public FakePacketServer {
public:
    static constexpr uint32_t kHitCheck = 1000;

    struct HitRequest {
        size_t connection = 0;
        std::string bytes;  // the whole packet as received (header and body)
        std::string ip;     // dotted text of the body's address ("" when the body is short)
        uint16_t port = 0;
    };

    FakePeerHitServer();

    // Results for the next requests, in order.
    void queueResults(const std::vector<int32_t>& results);
    // Bytes sent instead of a result for the next request (malformed or
    // other-service replies).
    void queueRaw(std::string bytes);
    // Answer once the queue is empty; nullopt stays silent (the default).
    void setDefaultResult(std::optional<int32_t> result);
    void setConnectBack(bool on) { connectBack_ = on; }

    std::vector<HitRequest> hitRequests() const;
    bool waitForHitRequests(size_t n, std::chrono::milliseconds bound) const;

    // A service-1000 reply with this result.
    static std::string resultPacket(int32_t result);

private:
    std::string answer(const Packet& packet);

    mutable std::mutex mutex_;
    std::deque<std::string> queued_;
    std::optional<int32_t> defaultResult_;
    std::atomic<bool> connectBack_{false};
};

}  // namespace testsupport
