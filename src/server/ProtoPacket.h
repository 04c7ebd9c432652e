#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/GatherBuffer.h"
#include "socket/PacketFramer.h"

// Header of the packets of the speed-check server and of the peer-hit test
// server (20 bytes, little-endian on the wire): service, a reserved word,
// body length, a second reserved word and a check word, the XOR of the four
// words before it. Written packets carry zero reserved words, so their check
// is service XOR length. Receivers dispatch on the low 16 bits of the service.
// Only a value holder: read and write it with readProtoHeader /
// writeProtoHeader, never by casting a buffer to it.
struct PROTO_HEADER {
    uint32_t svc = 0;
    uint32_t reserved1 = 0;
    uint32_t len = 0;
    uint32_t reserved2 = 0;
    uint32_t check = 0;
};
static_assert(sizeof(PROTO_HEADER) == 20, "PROTO_HEADER must stay 20 bytes");

constexpr std::size_t PROTO_HEADER_SIZE = 20;
// The largest body accepted (a received length must be below 0xA00001).
constexpr uint32_t PROTO_MAX_BODY_LENGTH = 0xA00000;

PROTO_HEADER readProtoHeader(const uint8_t* bytes);
void writeProtoHeader(uint8_t* bytes, const PROTO_HEADER& header);
constexpr uint32_t protoPacketCheck(const PROTO_HEADER& h) {
    return h.svc ^ h.reserved1 ^ h.len ^ h.reserved2;
}

// Framing of the 20-byte protocol on the shared PacketFramer.
//
// Receiving: a connection keeps a ProtoPacket and feeds it every chunk:
//
//     packet_.feed(data, n, [&](FramedPacket&& p) {
//         handleService(static_cast<uint16_t>(p.service), p.bodyData(), p.length);
//     });
//
// A wrong check word ("Proto 체크섬 오류") or a length above
// PROTO_MAX_BODY_LENGTH ("Proto 데이터 길이 오류: {}") drops what is
// buffered and the rest of that chunk; the connection stays.
class ProtoPacketUtils {
public:
    static const PacketRules& protoPacketRules();
    // The check-word test of the rules (the length limit is the framer's).
    static FrameFault checkProtoHeader(const uint8_t* header);

    // One whole packet with a copy of the body (body may be null when len is 0).
    static std::vector<uint8_t> makeProtoPacket(uint32_t svc, const void* body, std::size_t len);
    // The packet of shared body bytes without copying them: the header is the
    // buffer's head.
    static GatherBuffer makeSharedProtoPacket(uint32_t svc, const SharedBytes& body);
};

template <>
struct PacketRulesFor<PROTO_HEADER> {
    static const PacketRules& get() { return ProtoPacketUtils::protoPacketRules(); }
};

// The receive framing of one connection of the 20-byte protocol.
using ProtoPacket = StreamPacket<PROTO_HEADER>;
