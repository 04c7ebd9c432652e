/*
 * Converts the P2P packet header between its struct and 16 wire bytes; both functions must keep
 * the same offsets, and neither tests the version, length or check word.
 */
#include "p2p/PACKET_HEADER.h"

#include "core/WireBytes.h"

PACKET_HEADER readPacketHeader(const uint8_t* bytes) {
    PACKET_HEADER h;
    h.usVersion = wire::readU16(bytes);
    h.usService = wire::readU16(bytes + 2);
    h.uLength = wire::readU32(bytes + 4);
    h.uCheck = wire::readU32(bytes + 8);
    h.uReserved = wire::readU32(bytes + 12);
    return h;
}

void writePacketHeader(uint8_t* bytes, const PACKET_HEADER& header) {
    wire::writeU16(bytes, header.usVersion);
    wire::writeU16(bytes + 2, header.usService);
    wire::writeU32(bytes + 4, header.uLength);
    wire::writeU32(bytes + 8, header.uCheck);
    wire::writeU32(bytes + 12, header.uReserved);
}
