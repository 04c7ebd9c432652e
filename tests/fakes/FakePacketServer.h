#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/ByteText.h"
#include "fakes/LoopbackTcpServer.h"

namespace testsupport {

// Little-endian words for building and reading packets in tests.
// readLe32 reads 0 past the end of the bytes.
using bytetext::le32;
inline uint32_t readLe32(const std::string& bytes, size_t offset) {
    return offset + 4 > bytes.size() ? 0 : bytetext::readU32(bytes, offset);
}

// A loopback server of a binary protocol whose header carries the body
// length as a little-endian u32. It cuts what each connection sends into
// packets by that length (its own simple framing, independent of the
// agent's), records them in arrival order and answers each with a script.
// A length above the bound drops what that connection has buffered and is
// counted as a bad header.
class FakePacketServer {
public:
    struct Layout {
        size_t headerSize = 0;
        size_t lengthOffset = 0;
        uint32_t maxBody = 1u << 26;
    };
    struct Packet {
        size_t connection = 0;
        std::string header;  // headerSize bytes as received
        std::string body;
        std::chrono::steady_clock::time_point at;
        uint32_t word(size_t offset) const { return readLe32(header, offset); }
    };
    // Bytes to send back on the packet's connection (may be empty).
    using Script = std::function<std::string(const Packet&)>;

    // Binds 127.0.0.1:port (0: a free port); throws when it cannot.
    FakePacketServer(Layout layout, uint16_t port = 0);
    virtual ~FakePacketServer() = default;
    FakePacketServer(const FakePacketServer&) = delete;
    FakePacketServer& operator=(const FakePacketServer&) = delete;

    uint16_t port() const { return tcp_.port(); }
    void setScript(Script script);
    std::vector<Packet> packets() const;
    // The packets whose u32 at serviceOffset of the header is svc.
    std::vector<Packet> packetsWith(size_t serviceOffset, uint32_t svc) const;
    size_t badHeaders() const;
    bool waitForPackets(size_t n, std::chrono::milliseconds bound) const;
    // Connections, raw bytes, sends, closes and the listener itself.
    LoopbackTcpServer& tcp() { return tcp_; }

private:
    std::string onChunk(size_t connection, const std::string& chunk);

    const Layout layout_;
    mutable std::mutex mutex_;
    std::vector<std::string> pending_;  // per connection
    std::vector<Packet> packets_;
    size_t badHeaders_ = 0;
    Script script_;
    // Last: its I/O thread calls onChunk until it is destroyed.
    LoopbackTcpServer tcp_;
};

}  // namespace testsupport
