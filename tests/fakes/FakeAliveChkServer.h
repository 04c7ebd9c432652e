#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fakes/FakePacketServer.h"

namespace testsupport {

// The alive-check server on 127.0.0.1 (port 6000 unless told otherwise):
// records every request (16-byte header: service, result, length, check)
// and answers each with the verdict set, or with a script. Construction
// throws std::runtime_error naming the port when it is taken.
class FakeAliveChkServer : public FakePacketServer {
public:
    static constexpr uint16_t kPort = 6000;
    static constexpr size_t kHeaderSize = 16;

    explicit FakeAliveChkServer(uint16_t port = kPort);

    // A packet with a matching check word (len ^ svc ^ result).
    static std::string packet(uint32_t svc, int32_t result, const std::string& body);
    // SVC_CHECK_S2C: centerAddr zero-padded to 24 bytes, iResult, then zero
    // bytes up to totalSize (60 by default) in all.
    static std::string verdict(int32_t iResult, const std::string& centerAddr = "", int32_t result = 0,
                               size_t totalSize = 60);

    // Answer to every request: the verdict of iResult.
    void setVerdict(int32_t iResult) { iResult_ = iResult; }
    void setAnswering(bool on) { answering_ = on; }

private:
    std::atomic<int32_t> iResult_{1};
    std::atomic<bool> answering_{true};
};

}  // namespace testsupport
