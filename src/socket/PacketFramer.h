#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/BufferPool.h"
#include "core/GatherBuffer.h"

// Why a header was refused.
enum class FrameFault : uint8_t {
    None = 0,
    BadVersion,  // a version word that is not the protocol's
    BadCheck,    // the check word does not match the header
    BadLength,   // the body length is above the protocol's limit
};

const char* toString(FrameFault fault);

// What the framer does with a refused header.
enum class BadHeaderAction : uint8_t {
    // Drop everything buffered and the rest of the chunk; frame the next
    // bytes from scratch. The connection stays.
    Discard,
    // Drop everything and refuse all further bytes until reset(): the owner
    // sees the fault in the feed result and closes the connection.
    Close,
};

// One binary protocol's header: where its fields sit, how its check word is
// tested and written, its body limit and what a bad header does. A protocol
// defines one constant of this and every connection's framer refers to it.
// All header words are little-endian.
struct PacketRules {
    static constexpr std::size_t kMaxHeaderSize = 32;

    std::size_t headerSize = 0;     // bytes before the body; at most kMaxHeaderSize
    std::size_t serviceOffset = 0;  // the service word
    std::size_t serviceWidth = 4;   // 2 or 4 bytes
    std::size_t lengthOffset = 0;   // the u32 body length
    uint32_t maxBodyLength = 0;     // the largest body accepted (inclusive)
    // Every test of a header but the length limit (version, check word), run
    // once per header, before the length test. None accepts the header.
    FrameFault (*checkHeader)(const uint8_t* header) = nullptr;
    // Fills a whole header for an outgoing packet of this service and body
    // length (the buffer is zeroed and headerSize bytes long).
    void (*writeHeader)(uint8_t* header, uint32_t service, uint32_t length) = nullptr;
    // Logs a refused header with the protocol's own text; null logs nothing.
    void (*logFault)(FrameFault fault, const uint8_t* header) = nullptr;
    BadHeaderAction onBadHeader = BadHeaderAction::Discard;
};

// One received packet: the header as it came, its decoded service and
// length, and the body in bytes of its own that the receiver may keep and
// share (a stored frame is this very buffer, which returns to the framer's
// pool once nobody holds it any more).
struct FramedPacket {
    std::array<uint8_t, PacketRules::kMaxHeaderSize> header{};
    uint32_t service = 0;
    uint32_t length = 0;
    // Exactly `length` bytes; never null (an empty body is a shared empty
    // buffer).
    SharedBytes body;

    const uint8_t* bodyData() const { return body->data(); }
};

// What one feed did.
struct FeedResult {
    std::size_t packets = 0;               // packets handed over
    FrameFault fault = FrameFault::None;   // the first header refused, if any
};

// Cuts a byte stream into packets of one protocol. Used by one connection
// from one strand at a time; it has no lock.
//
// The header collects in a small array; once it passes the checks, the body
// goes straight from the received chunks into a buffer of its own, taken
// from a BufferPool with room for the announced length, and that buffer is
// handed over as shared bytes. So each received byte is copied once, into
// memory that earlier packets used and gave back, consumed bytes are never
// kept and nothing has to be compacted: what the framer holds is at most one
// header and the part of one body received so far (at most header +
// maxBodyLength).
class PacketFramer {
public:
    explicit PacketFramer(const PacketRules& rules, BufferPool& pool = BufferPool::process());

    // Frames n bytes: every packet completed by them goes to
    // onPacket(FramedPacket&&), in order, before feed returns. A bad header
    // is logged by the rules and handled as they say. If onPacket calls
    // reset(), the rest of the chunk is dropped and feed returns.
    template <typename OnPacket>
    FeedResult feed(const uint8_t* data, std::size_t n, OnPacket&& onPacket) {
        FeedResult result;
        if (data == nullptr) return result;
        const uint64_t epoch = epoch_;
        std::size_t pos = 0;
        FramedPacket packet;
        while (pos < n && !failed_) {
            const FrameFault fault = next(data, n, pos, packet);
            if (fault != FrameFault::None) {
                if (result.fault == FrameFault::None) result.fault = fault;
                break;
            }
            if (!packet.body) break;  // the chunk is used up mid-packet
            ++result.packets;
            onPacket(std::move(packet));
            if (epoch_ != epoch) break;
            packet = FramedPacket{};
        }
        return result;
    }
    // The first n bytes of a received chunk (n is clamped to its size).
    template <typename OnPacket>
    FeedResult feed(const std::vector<uint8_t>& data, std::size_t n, OnPacket&& onPacket) {
        return feed(data.data(), n < data.size() ? n : data.size(), std::forward<OnPacket>(onPacket));
    }

    // Drops what is buffered and clears a Close fault: the next byte starts
    // a header.
    void reset();

    // Bytes held for the packet in progress (header and body so far).
    std::size_t buffered() const { return headerHave_ + body_.size(); }
    // A header was refused under BadHeaderAction::Close and no reset() since.
    bool failed() const { return failed_; }
    const PacketRules& rules() const { return *rules_; }

    // One whole packet with a copy of the body; body may be null when len is
    // 0. The caller keeps len within what the protocol allows.
    static std::vector<uint8_t> makePacket(const PacketRules& rules, uint32_t service, const void* body,
                                           std::size_t len);
    // The packet of a stored body, without copying it: the header is the
    // buffer's head and the body its shared slice.
    static GatherBuffer makeSharedPacket(const PacketRules& rules, uint32_t service, const SharedBytes& body);
    // The header alone, as a packet of `len` body bytes would carry it.
    static std::array<uint8_t, PacketRules::kMaxHeaderSize> makeHeader(const PacketRules& rules, uint32_t service,
                                                                       uint32_t len);

    // Decoded fields of a header laid out by these rules.
    static uint32_t serviceOf(const PacketRules& rules, const uint8_t* header);
    static uint32_t lengthOf(const PacketRules& rules, const uint8_t* header);

private:
    // Takes bytes from data[pos, n): fills `out` (body set) when a packet is
    // complete; leaves out.body null when more bytes are needed.
    FrameFault next(const uint8_t* data, std::size_t n, std::size_t& pos, FramedPacket& out);
    FrameFault refuse(FrameFault fault);
    void clear();

    const PacketRules* rules_;
    BufferPool* pool_;
    std::array<uint8_t, PacketRules::kMaxHeaderSize> header_{};
    std::size_t headerHave_ = 0;
    bool inBody_ = false;
    uint32_t service_ = 0;
    uint32_t length_ = 0;
    BufferPool::Lease body_;
    bool failed_ = false;
    // Counts resets, so that feed notices one made by the packet handler.
    uint64_t epoch_ = 0;
};

// The receive buffer of a connection speaking the protocol whose header is
// `Header`; the protocol supplies PacketRulesFor<Header>::get().
template <typename Header>
struct PacketRulesFor;

template <typename Header>
class StreamPacket : public PacketFramer {
public:
    StreamPacket() : PacketFramer(PacketRulesFor<Header>::get()) {}
};
