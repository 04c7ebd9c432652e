/*
 * Builds packets of the 20-byte header protocol and answers services 1 and 4 from values the test
 * can change at any time. The reply script reads those values as atomics for each request, so no
 * lock is needed.
 */
#include "fakes/FakeSpeedChkServer.h"

#include "TestSupport.h"

namespace testsupport {

std::string ProtoWire::rawPacket(uint32_t svc, uint32_t reserved1, uint32_t len, uint32_t reserved2, uint32_t check,
                                 const std::string& body) {
    return le32(svc) + le32(reserved1) + le32(len) + le32(reserved2) + le32(check) + body;
}

std::string ProtoWire::packet(uint32_t svc, const std::string& body) {
    const auto len = static_cast<uint32_t>(body.size());
    // The check word covers service and length, not the body: service 1 with a 12-byte body gives
    // 1 ^ 12 = 13.
    return rawPacket(svc, 0, len, 0, svc ^ len, body);
}

FakeSpeedChkServer::FakeSpeedChkServer() : FakePacketServer(ProtoWire::layout()) {
    setScript([this](const Packet& p) -> std::string {
        if (!answering_) return {};
        switch (ProtoWire::svc(p)) {
            case 1:
                return ProtoWire::packet(1, le32(static_cast<uint32_t>(chunkSize_.load())) +
                                                le32(static_cast<uint32_t>(chunkCount_.load())) +
                                                le32(static_cast<uint32_t>(intervalSec_.load())));
            case 4: return ProtoWire::packet(4, le32(static_cast<uint32_t>(uploadSpeed_.load())));
            default: return {};
        }
    });
}

// The three values are stored one by one, so set them before the client sends service 1 if its
// reply must carry a matching set.
void FakeSpeedChkServer::setTestParameters(int32_t chunkSize, int32_t chunkCount, int32_t intervalSec) {
    chunkSize_ = chunkSize;
    chunkCount_ = chunkCount;
    intervalSec_ = intervalSec;
}

std::vector<uint32_t> FakeSpeedChkServer::services() const {
    std::vector<uint32_t> out;
    for (const auto& p : packets()) out.push_back(ProtoWire::svc(p));
    return out;
}

bool FakeSpeedChkServer::waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
    // Counts every such packet since the start, including those before this call.
    return waitFor([&] { return packetsOf(svc).size() >= n; }, bound);
}

}  // namespace testsupport
