#pragma once

#include <cstdint>

// Header of every P2P stream packet (16 bytes, little-endian on the wire).
// Only a value holder: read and write it with byte helpers, never by casting
// a buffer to it.
struct PACKET_HEADER {
    uint16_t usVersion = 0;
    uint16_t usService = 0;
    uint32_t uLength = 0;
    uint32_t uCheck = 0;
    uint32_t uReserved = 0;
};
static_assert(sizeof(PACKET_HEADER) == 16, "PACKET_HEADER must stay 16 bytes");
