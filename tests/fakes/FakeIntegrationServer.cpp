/*
 * Builds integration stream packets by byte offset and serves them from a fake server.
 * issJoinResult() and issFrame() make bodies, issPacket() puts a header with a matching check word
 * before them, and push() sends bytes unasked. The join answer passes from the test to the script
 * under joinMutex_, because the script runs on the server's I/O thread.
 */
#include "fakes/FakeIntegrationServer.h"

#include <cstring>

#include "core/WireBytes.h"

namespace testsupport {

namespace {

void put32(std::string& s, size_t at, uint32_t v) { wire::writeU32(reinterpret_cast<uint8_t*>(&s[at]), v); }
void put64(std::string& s, size_t at, int64_t v) { wire::writeI64(reinterpret_cast<uint8_t*>(&s[at]), v); }

}  // namespace

std::string issRawPacket(uint32_t service, uint32_t reserved, uint32_t length, uint32_t check,
                         const std::string& body) {
    return le32(service) + le32(reserved) + le32(length) + le32(check) + body;
}

std::string issPacket(uint32_t service, const std::string& body, uint32_t reserved) {
    const auto len = static_cast<uint32_t>(body.size());
    return issRawPacket(service, reserved, len, service ^ reserved ^ len, body);
}

std::string issJoinResult(const IssJoinSpec& spec) {
    std::string b(spec.size, '\0');
    // Filler bytes run 0x5A, 0x5B, 0x58 and so on, so a field read at a wrong offset is unlikely
    // to match.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(0x5A ^ (i & 0xFF));
    // The last field ends at 2635 + 4 = 2639; a shorter body stays pure filler, as the writes
    // below would run past it.
    if (b.size() < 2639) return b;
    put32(b, 1567, spec.videoCodec);
    put32(b, 1571, spec.width);
    put32(b, 1575, spec.height);
    uint32_t fps = 0;
    std::memcpy(&fps, &spec.frameRate, 4);
    put32(b, 1579, fps);
    put32(b, 2619, spec.audioCodec);
    put32(b, 2623, spec.audioChannels);
    put32(b, 2627, spec.audioBits);
    put32(b, 2631, spec.audioSampling);
    put32(b, 2635, spec.audioBitRate);
    return b;
}

std::string issFrameData(int64_t frameNo, size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(i * 13 + frameNo);
    return d;
}

std::string issFrame(const IssFrameSpec& spec) {
    std::string b(40, '\0');
    b[0] = 'x';  // bytes the agent does not read
    b[4] = spec.type;
    b[5] = 'y';
    put64(b, 8, spec.frameNo);
    put64(b, 16, spec.time);
    put64(b, 24, spec.pts);
    put32(b, 32, static_cast<uint32_t>(spec.aux));
    put32(b, 36, static_cast<uint32_t>(spec.rawSize));
    // A dataBytes of -1 follows rawSize, with a negative size giving no data. The size word
    // written above keeps the value as given, so the two can be made to disagree.
    const size_t n = spec.dataBytes != static_cast<size_t>(-1) ? spec.dataBytes
                                                               : static_cast<size_t>(spec.rawSize < 0 ? 0 : spec.rawSize);
    b += issFrameData(spec.frameNo, n);
    b += std::string(spec.trailing, '\x7E');
    return b;
}

FakeIntegrationServer::FakeIntegrationServer() : FakePacketServer(Layout{kHeaderSize, 8, kMaxBody}) {
    setScript([this](const Packet& p) -> std::string {
        if (p.word(0) != 40011) return {};
        std::lock_guard<std::mutex> lock(joinMutex_);
        return joinAnswer_.empty() ? std::string() : issPacket(40006, joinAnswer_);
    });
}

void FakeIntegrationServer::answerJoinWith(std::string joinResultBody) {
    std::lock_guard<std::mutex> lock(joinMutex_);
    joinAnswer_ = std::move(joinResultBody);
}

void FakeIntegrationServer::push(const std::string& bytes) {
    // Connections are numbered from 0, so n - 1 is the newest; with none the bytes are dropped.
    const size_t n = tcp().connectionCount();
    if (n > 0) tcp().send(n - 1, bytes);
}

}  // namespace testsupport
