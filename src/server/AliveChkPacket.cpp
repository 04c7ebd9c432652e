/*
 * Converts the 16-byte alive header between bytes and struct, and describes it to the packet code
 * as a set of rules. Writing and checking both take the check value from aliveHeaderCheck, so the
 * two sides agree.
 */
#include "server/AliveChkPacket.h"

#include "core/WireBytes.h"

namespace {

void writeAliveChkHeader(uint8_t* header, uint32_t service, uint32_t length) {
    ALIVE_HEADER h;
    h.svc = service;
    h.len = length;
    // Computed once service and length are in place, because the function is given the whole
    // header.
    h.check = aliveHeaderCheck(h);
    writeAliveHeader(header, h);
}

FrameFault checkAliveHeader(const uint8_t* header) {
    const ALIVE_HEADER h = readAliveHeader(header);
    return h.check == aliveHeaderCheck(h) ? FrameFault::None : FrameFault::BadCheck;
}

PacketRules makeAliveRules() {
    PacketRules r;
    r.headerSize = ALIVE_HEADER_SIZE;
    // These offsets must match readAliveHeader and writeAliveHeader: service at byte 0, length at
    // byte 8, after the four-byte result.
    r.serviceOffset = 0;
    r.serviceWidth = 4;
    r.lengthOffset = 8;
    r.maxBodyLength = ALIVE_MAX_BODY_LENGTH;
    r.checkHeader = &checkAliveHeader;
    r.writeHeader = &writeAliveChkHeader;
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

}  // namespace

ALIVE_HEADER readAliveHeader(const uint8_t* bytes) {
    ALIVE_HEADER h;
    h.svc = wire::readU32(bytes);
    h.result = wire::readI32(bytes + 4);
    h.len = wire::readU32(bytes + 8);
    h.check = wire::readU32(bytes + 12);
    return h;
}

void writeAliveHeader(uint8_t* bytes, const ALIVE_HEADER& h) {
    wire::writeU32(bytes, h.svc);
    wire::writeI32(bytes + 4, h.result);
    wire::writeU32(bytes + 8, h.len);
    wire::writeU32(bytes + 12, h.check);
}

const PacketRules& aliveCheckPacketRules() {
    // Built on the first call, which C++ makes thread-safe, then shared.
    static const PacketRules rules = makeAliveRules();
    return rules;
}
