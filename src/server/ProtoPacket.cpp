/*
 * Ties the 20-byte protocol to the shared PacketFramer. One table of rules says where service and
 * length stand, how a header is written and tested, and what follows a bad one; building packets
 * goes through that table, and so does the receive framing. Headers are read and written word by
 * word at fixed offsets, never by a cast.
 */
#include "server/ProtoPacket.h"

#include "core/Logger.h"
#include "core/WireBytes.h"

using wire::readU32;
using wire::writeU32;

namespace {

// The writer the framer calls. The reserved words stay zero and the check is computed last, over
// the filled header: service 3 with length 5 gives check 6.
void writeProtoHeader(uint8_t* header, uint32_t service, uint32_t length) {
    PROTO_HEADER h;
    h.svc = service;
    h.len = length;
    h.check = protoPacketCheck(h);
    writeProtoHeader(header, h);
}

void logProtoFault(FrameFault fault, const uint8_t* header) {
    if (fault == FrameFault::BadCheck) {
        LOG_ERROR("Proto 체크섬 오류");
    } else if (fault == FrameFault::BadLength) {
        LOG_ERROR("Proto 데이터 길이 오류: {}", readProtoHeader(header).len);
    }
}

PacketRules makeProtoRules() {
    PacketRules r;
    r.headerSize = PROTO_HEADER_SIZE;
    r.serviceOffset = 0;
    r.serviceWidth = 4;
    // The length is the third word, behind the service and the first reserved word.
    r.lengthOffset = 8;
    r.maxBodyLength = PROTO_MAX_BODY_LENGTH;
    r.checkHeader = &ProtoPacketUtils::checkProtoHeader;
    r.writeHeader = &writeProtoHeader;
    r.logFault = &logProtoFault;
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

}  // namespace

PROTO_HEADER readProtoHeader(const uint8_t* bytes) {
    PROTO_HEADER h;
    h.svc = readU32(bytes);
    h.reserved1 = readU32(bytes + 4);
    h.len = readU32(bytes + 8);
    h.reserved2 = readU32(bytes + 12);
    h.check = readU32(bytes + 16);
    return h;
}

void writeProtoHeader(uint8_t* bytes, const PROTO_HEADER& h) {
    writeU32(bytes, h.svc);
    writeU32(bytes + 4, h.reserved1);
    writeU32(bytes + 8, h.len);
    writeU32(bytes + 12, h.reserved2);
    writeU32(bytes + 16, h.check);
}

const PacketRules& ProtoPacketUtils::protoPacketRules() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const PacketRules rules = makeProtoRules();
    return rules;
}

FrameFault ProtoPacketUtils::checkProtoHeader(const uint8_t* header) {
    const PROTO_HEADER h = readProtoHeader(header);
    // Reserved words count too: a peer may set them as long as its check word covers them.
    return h.check == protoPacketCheck(h) ? FrameFault::None : FrameFault::BadCheck;
}

std::vector<uint8_t> ProtoPacketUtils::makeProtoPacket(uint32_t svc, const void* body, std::size_t len) {
    return PacketFramer::makePacket(protoPacketRules(), svc, body, len);
}

GatherBuffer ProtoPacketUtils::makeSharedProtoPacket(uint32_t svc, const SharedBytes& body) {
    return PacketFramer::makeSharedPacket(protoPacketRules(), svc, body);
}
