#pragma once

#include <cstddef>
#include <cstdint>

#include "socket/PacketFramer.h"

// Header of the alive-check server's packets (16 bytes, little-endian):
// service, result (written 0; negative on receipt reports a server error),
// body length and a check word, length XOR service XOR result.
// Only a value holder: read and write it with the helpers below.
struct ALIVE_HEADER {
    uint32_t svc = 0;
    int32_t result = 0;
    uint32_t len = 0;
    uint32_t check = 0;
};
static_assert(sizeof(ALIVE_HEADER) == 16, "ALIVE_HEADER must stay 16 bytes");

constexpr std::size_t ALIVE_HEADER_SIZE = 16;
// Replies are a few dozen bytes; anything far larger is not this server.
constexpr uint32_t ALIVE_MAX_BODY_LENGTH = 0x10000;
constexpr uint32_t SVC_CHECK_C2S = 1;
constexpr uint32_t SVC_CHECK_S2C = 1;
// SVC_CHECK_C2S body: the center's "ip:port" text zero-padded to 24 bytes,
// then 16 zero bytes.
constexpr std::size_t ALIVE_CENTER_ADDR_SIZE = 24;
constexpr std::size_t ALIVE_REQUEST_BODY_SIZE = 40;
// SVC_CHECK_S2C: centerAddr at packet offset 16, iResult at 40, 60 bytes at
// least.
constexpr std::size_t ALIVE_REPLY_RESULT_OFFSET = 40;
constexpr std::size_t ALIVE_REPLY_MIN_SIZE = 60;

ALIVE_HEADER readAliveHeader(const uint8_t* bytes);
void writeAliveHeader(uint8_t* bytes, const ALIVE_HEADER& header);
constexpr uint32_t aliveHeaderCheck(const ALIVE_HEADER& h) {
    return h.len ^ h.svc ^ static_cast<uint32_t>(h.result);
}

// The alive-check protocol's header rules for PacketFramer. Faults are not
// logged by the rules: the handler logs them with its broadcast prefix.
const PacketRules& aliveCheckPacketRules();

template <>
struct PacketRulesFor<ALIVE_HEADER> {
    static const PacketRules& get() { return aliveCheckPacketRules(); }
};

// The receive buffer of one alive-check connection.
using AliveChkPacket = StreamPacket<ALIVE_HEADER>;
