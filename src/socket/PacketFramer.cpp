/*
 * Turns received chunks into packets and builds outgoing ones from the same rules. Between calls
 * the header count, the body flag and the leased body remember where the stream stopped, so a
 * packet may be split at any byte. feed() calls next() repeatedly, and each call yields one
 * packet, a fault, or a null body once the chunk is used up.
 */
#include "socket/PacketFramer.h"

#include <algorithm>
#include <cstring>

#include "core/WireBytes.h"

namespace {

// feed() reads a null body as an unfinished packet, so an empty one needs a real buffer; this one
// serves them all.
const SharedBytes& emptyBody() {
    static const SharedBytes empty = makeSharedBytes({});
    return empty;
}

}  // namespace

const char* toString(FrameFault fault) {
    switch (fault) {
        case FrameFault::None: return "None";
        case FrameFault::BadVersion: return "BadVersion";
        case FrameFault::BadCheck: return "BadCheck";
        case FrameFault::BadLength: return "BadLength";
    }
    return "Unknown";
}

PacketFramer::PacketFramer(const PacketRules& rules, BufferPool& pool) : rules_(&rules), pool_(&pool) {}

void PacketFramer::clear() {
    headerHave_ = 0;
    inBody_ = false;
    service_ = 0;
    length_ = 0;
    // An unfinished body's buffer goes back to the pool.
    body_.reset();
}

// Unlike clear(), which refuse() also uses, this lifts a Close fault and tells a running feed() to
// stop.
void PacketFramer::reset() {
    clear();
    failed_ = false;
    ++epoch_;
}

FrameFault PacketFramer::refuse(FrameFault fault) {
    if (rules_->logFault) rules_->logFault(fault, header_.data());
    clear();
    if (rules_->onBadHeader == BadHeaderAction::Close) failed_ = true;
    return fault;
}

FrameFault PacketFramer::next(const uint8_t* data, std::size_t n, std::size_t& pos, FramedPacket& out) {
    const PacketRules& r = *rules_;
    if (!inBody_) {
        // With a 12-byte header, 8 bytes held and a chunk of 10, this takes 4; a body of 20 then
        // gets the other 6 and waits for 14.
        const std::size_t take = std::min(r.headerSize - headerHave_, n - pos);
        std::memcpy(header_.data() + headerHave_, data + pos, take);
        headerHave_ += take;
        pos += take;
        if (headerHave_ < r.headerSize) return FrameFault::None;

        // A header is tested once, however many reads its body takes.
        if (r.checkHeader) {
            const FrameFault fault = r.checkHeader(header_.data());
            if (fault != FrameFault::None) return refuse(fault);
        }
        length_ = lengthOf(r, header_.data());
        // Tested before a buffer is taken, so a header cannot reserve more than the limit.
        if (length_ > r.maxBodyLength) return refuse(FrameFault::BadLength);
        service_ = serviceOf(r, header_.data());
        inBody_ = true;
        // Room for the whole body; a buffer of the pool's own was used
        // before, a fresh one is only reserved, and its pages are touched as
        // the body arrives.
        if (length_ != 0) body_ = pool_->take(length_);
    }

    // A zero-length packet skips this and completes in the same call as its header.
    if (length_ != 0) {
        const std::size_t take = std::min<std::size_t>(length_ - body_.size(), n - pos);
        body_->insert(body_->end(), data + pos, data + pos + take);
        pos += take;
        if (body_.size() < length_) return FrameFault::None;
    }

    out.header = header_;
    out.service = service_;
    out.length = length_;
    out.body = length_ == 0 ? emptyBody() : pool_->share(std::move(body_));
    // service_ and length_ may keep old values: the next accepted header overwrites them before
    // they are read.
    headerHave_ = 0;
    inBody_ = false;
    return FrameFault::None;
}

uint32_t PacketFramer::serviceOf(const PacketRules& rules, const uint8_t* header) {
    return rules.serviceWidth == 2 ? wire::readU16(header + rules.serviceOffset)
                                   : wire::readU32(header + rules.serviceOffset);
}

uint32_t PacketFramer::lengthOf(const PacketRules& rules, const uint8_t* header) {
    return wire::readU32(header + rules.lengthOffset);
}

std::array<uint8_t, PacketRules::kMaxHeaderSize> PacketFramer::makeHeader(const PacketRules& rules, uint32_t service,
                                                                          uint32_t len) {
    // Stays all zero when the rules have no writeHeader.
    std::array<uint8_t, PacketRules::kMaxHeaderSize> header{};
    if (rules.writeHeader) rules.writeHeader(header.data(), service, len);
    return header;
}

std::vector<uint8_t> PacketFramer::makePacket(const PacketRules& rules, uint32_t service, const void* body,
                                              std::size_t len) {
    std::vector<uint8_t> packet(rules.headerSize + len);
    const auto header = makeHeader(rules, service, static_cast<uint32_t>(len));
    std::memcpy(packet.data(), header.data(), rules.headerSize);
    // A null body with a nonzero len leaves the vector's zeros there, while the header still
    // announces len.
    if (len != 0 && body != nullptr) std::memcpy(packet.data() + rules.headerSize, body, len);
    return packet;
}

// A null body gives a packet of the header alone, announcing length 0.
GatherBuffer PacketFramer::makeSharedPacket(const PacketRules& rules, uint32_t service, const SharedBytes& body) {
    const std::size_t len = body ? body->size() : 0;
    const auto header = makeHeader(rules, service, static_cast<uint32_t>(len));
    GatherBuffer out = body ? GatherBuffer(body) : GatherBuffer();
    out.setHead(header.data(), rules.headerSize);
    return out;
}
