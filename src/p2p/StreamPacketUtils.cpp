/*
 * Builds and checks the packets that carry the stream, and turns a stored frame into the player's
 * message. One set of rules, built on first use, gives PacketFramer the header layout, the check
 * and the writer, so packets made here pass the same check that incoming ones face. Frame bytes
 * are shared between outputs; what must differ for one receiver goes into that message's own head.
 */
#include "p2p/StreamPacketUtils.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/Logger.h"
#include "core/WireBytes.h"
#include "p2p/StreamQueue.h"

using wire::readU16;
using wire::readU32;

namespace {

void writeStreamHeader(uint8_t* header, uint32_t service, uint32_t length) {
    PACKET_HEADER h;
    h.usVersion = P2P_PACKET_VERSION;
    // The check below is computed from this narrowed value, because the receiver computes it from
    // the 16-bit field.
    h.usService = static_cast<uint16_t>(service);
    h.uLength = length;
    h.uCheck = streamPacketCheck(h.usService, length);
    writePacketHeader(header, h);
}

void logStreamFault(FrameFault fault, const uint8_t* header) {
    // Only a wrong version is worth a line; check and length faults are
    // dropped silently.
    if (fault == FrameFault::BadVersion) LOG_ERROR("패킷 버전 에러 : {}", readU16(header));
}

PacketRules makeStreamPacketRules() {
    PacketRules r;
    r.headerSize = P2P_PACKET_HEADER_SIZE;
    r.serviceOffset = 2;
    r.serviceWidth = 2;
    r.lengthOffset = 4;
    r.maxBodyLength = P2P_MAX_BODY_LENGTH;
    r.checkHeader = &StreamPacketUtils::checkStreamPacketValid;
    r.writeHeader = &writeStreamHeader;
    r.logFault = &logStreamFault;
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

// A body of exactly the limit still passes. Callers answer true with an empty packet, so an empty
// result means nothing to send.
bool bodyTooLarge(uint16_t service, size_t len) {
    if (len <= P2P_MAX_BODY_LENGTH) return false;
    LOG_ERROR("비정상적으로 큰 패킷 크기: {} bytes (service: {})", len, service);
    return true;
}

uint16_t typeRaise(uint16_t videoFourCC) {
    switch (videoFourCC) {
        case 30: return 100;
        case 40: return 300;
        case 50: return 200;
        default: return 0;
    }
}

}  // namespace

const PacketRules& StreamPacketUtils::streamPacketRules() {
    static const PacketRules rules = makeStreamPacketRules();
    return rules;
}

FrameFault StreamPacketUtils::checkStreamPacketValid(const uint8_t* header) {
    const PACKET_HEADER h = readPacketHeader(header);
    // Version is tested first, so a header wrong in both ways is reported as BadVersion, the one
    // fault that gets logged.
    if (h.usVersion != P2P_PACKET_VERSION) return FrameFault::BadVersion;
    if (h.uCheck != streamPacketCheck(h.usService, h.uLength)) return FrameFault::BadCheck;
    return FrameFault::None;
}

std::vector<uint8_t> StreamPacketUtils::makeStreamPacket(uint16_t service, const void* const& body, size_t len) {
    if (bodyTooLarge(service, len)) return {};
    return PacketFramer::makePacket(streamPacketRules(), service, body, len);
}

GatherBuffer StreamPacketUtils::makeSharedStreamPacket(uint16_t service, const SharedBytes& body) {
    // A null body skips the size test and is passed on to the framer as it is.
    if (body && bodyTooLarge(service, body->size())) return {};
    return PacketFramer::makeSharedPacket(streamPacketRules(), service, body);
}

std::optional<GatherBuffer> StreamPacketUtils::getStreamPacketData(const SharedBytes& packet, uint16_t videoFourCC) {
    if (!packet || packet->size() < kLiveCache2HeaderSize) return std::nullopt;
    const uint8_t* p = packet->data();
    // Summed wide: a 32-bit sum could wrap to a small total and pass.
    const uint64_t total = uint64_t{readU16(p + 2)} + readU32(p + 4) + readU32(p + 8);
    // A total below a frame header would leave part of the header unsent.
    if (total < kLiveCache2HeaderSize || total > UINT32_MAX || packet->size() < total) return std::nullopt;

    // Head: the prefix and the frame's type, which the copy may raise.
    std::array<uint8_t, kPlayerFramePrefixSize + 2> head{};
    // This zeroed array is a private copy: raising the type in the packet itself would change it
    // for every other holder of the shared bytes.
    std::fill_n(head.begin(), kPlayerFramePrefixSize, 0xFF);
    const std::size_t typeBytes = 2;
    std::memcpy(head.data() + kPlayerFramePrefixSize, p, typeBytes);
    if (p[LIVE_CACHE2::kFrameTypeOffset] != kAudioFrameType) {
        // The sum is cut to 16 bits and stored low byte first: type 1 with code 40 becomes 301,
        // written as 2D 01. Codes without a raise leave the type as it was.
        const auto raised = static_cast<uint16_t>(readU16(p) + typeRaise(videoFourCC));
        head[kPlayerFramePrefixSize] = static_cast<uint8_t>(raised & 0xFF);
        head[kPlayerFramePrefixSize + 1] = static_cast<uint8_t>(raised >> 8);
    }
    // The slice skips the two type bytes because the head already carries them. With a total of
    // 1000, it starts at byte 2 and holds 998 bytes; anything in the packet past the total is not
    // sent.
    GatherBuffer out(packet, typeBytes, static_cast<std::size_t>(total) - typeBytes);
    out.setHead(head.data(), kPlayerFramePrefixSize + typeBytes);
    return out;
}

std::string StreamPacketUtils::makePushFramePacket(int status, int quality) {
    nlohmann::json j;
    j["SVC"] = 50;
    j["RESULT"] = 0;
    j["DATA"] = {{"status", status}, {"quality", quality}};
    // The library's default object sorts its keys, so status 1 and quality 2 give
    // {"DATA":{"quality":2,"status":1},"RESULT":0,"SVC":50}, whatever the order of assignment
    // above.
    return j.dump();
}
