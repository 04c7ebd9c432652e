#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/FakePacketServer.h"

namespace testsupport {

// Packets of the 20-byte header protocol (speed-check and peer-hit servers):
// service, reserved, length, reserved, check.
struct ProtoWire {
    static constexpr size_t kHeaderSize = 20;
    static FakePacketServer::Layout layout() { return {kHeaderSize, 8, 1u << 26}; }
    // A well-formed packet (reserved words 0, check = svc ^ len).
    static std::string packet(uint32_t svc, const std::string& body);
    // A packet with every header word given.
    static std::string rawPacket(uint32_t svc, uint32_t reserved1, uint32_t len, uint32_t reserved2, uint32_t check,
                                 const std::string& body);
    static uint32_t svc(const FakePacketServer::Packet& p) { return p.word(0); }
};

// The speed-check server: answers TESTMETHOD (1) with the test parameters
// and ENDCHECK (4) with the upload speed, records every packet. Replies can
// be switched off, or replaced with setScript.
class FakeSpeedChkServer : public FakePacketServer {
public:
    FakeSpeedChkServer();

    void setTestParameters(int32_t chunkSize, int32_t chunkCount, int32_t intervalSec);
    void setUploadSpeed(int32_t kbps) { uploadSpeed_ = kbps; }
    void setAnswering(bool on) { answering_ = on; }

    // Packets of one service, in arrival order.
    std::vector<Packet> packetsOf(uint32_t svc) const { return packetsWith(0, svc); }
    // Services of every packet received, in arrival order.
    std::vector<uint32_t> services() const;
    bool waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const;

private:
    std::atomic<int32_t> chunkSize_{0};
    std::atomic<int32_t> chunkCount_{1};
    std::atomic<int32_t> intervalSec_{300};
    std::atomic<int32_t> uploadSpeed_{0};
    std::atomic<bool> answering_{true};
};

}  // namespace testsupport
