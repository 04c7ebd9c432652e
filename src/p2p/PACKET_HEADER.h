#pragma once

#include <cstddef>
#include <cstdint>

// Header of every P2P stream packet (16 bytes, little-endian on the wire):
// version 0x0202, service, body length, check word (service ^ length ^
// 0x0202), a reserved word written 0 and not examined on receipt.
// Only a value holder: read and write it with readPacketHeader /
// writePacketHeader, never by casting a buffer to it.
struct PACKET_HEADER {
    uint16_t usVersion = 0;
    uint16_t usService = 0;
    uint32_t uLength = 0;
    uint32_t uCheck = 0;
    uint32_t uReserved = 0;
};
static_assert(sizeof(PACKET_HEADER) == 16, "PACKET_HEADER must stay 16 bytes");

constexpr std::size_t P2P_PACKET_HEADER_SIZE = 16;
constexpr uint16_t P2P_PACKET_VERSION = 0x0202;
// The largest body accepted and written (10 MiB).
constexpr uint32_t P2P_MAX_BODY_LENGTH = 0xA00000;

// The header fields of 16 wire bytes.
PACKET_HEADER readPacketHeader(const uint8_t* bytes);
// The 16 wire bytes of a header.
void writePacketHeader(uint8_t* bytes, const PACKET_HEADER& header);
// The check word a header of this service and length must carry.
constexpr uint32_t streamPacketCheck(uint16_t service, uint32_t length) {
    return (uint32_t{service} ^ P2P_PACKET_VERSION) ^ length;
}

// Service codes of the P2P stream protocol. V2S_ go from the requesting side
// (parent and feature links) to the serving side (child relay), S2V_ back,
// P2P_ are the peer-to-peer forms.
enum P2P_SERVICE : uint16_t {
    P2P_KEEP_ALIVE_MESSAGE = 0,
    P2P_ACK_BROADCAST_STREAM_RIGHT = 7102,
    P2P_ACK_BROADCAST_STREAM_NONE = 7103,
    P2P_REP_LIVE_CACHE_HEADER = 7105,
    P2P_HEALTH_CHECK = 7108,
    P2P_IGNORED_7110 = 7110,
    P2P_REP_BROADCAST_STREAM_VER2 = 7111,
    P2P_REQ_FRAME_CHECK = 7212,
    S2V_ACK_BROADCAST_STREAM_FULL = 10021,
    S2V_ACK_BROADCAST_STREAM_RIGHT = 51002,
    S2V_ACK_BROADCAST_STREAM_NONE = 51003,
    S2V_REP_LIVE_CACHE_HEADER = 51005,
    S2V_REP_PUSH_FRAME = 51010,
    S2V_REP_BROADCAST_STREAM_VER2 = 51014,
    S2V_REP_CACHE_HEADER_VER2 = 51015,
    S2V_REP_CACHE_DATA_VER2 = 51016,
    S2V_REP_STREAM_STATUS = 51017,
    V2S_REQ_BROADCAST_STREAM = 52001,
    V2S_REQ_CACHE_HEADER = 52004,
    // Goes out under the code of the cache-header request, right behind it;
    // a version-1 parent tells the two apart by the body length (4 or 12).
    V2S_REQ_CACHE_DATA_IGNORE_FRAME = 52004,
    V2S_REQ_CACHE_STOP = 52011,
    V2S_REQ_BROADCAST_STREAM_VER2 = 52014,
    V2S_REQ_CACHE_HEADER_VER2 = 52015,
    V2S_REQ_CACHE_DATA_VER2 = 52016,
};
