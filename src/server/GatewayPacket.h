#pragma once

#include <cstddef>
#include <cstdint>

#include "socket/PacketFramer.h"

// Service codes of the gateway protocol (both directions share the space).
enum GW_SVC_DEF : uint32_t {
    GW_SVC_AUTH = 991,
    GW_SVC_LOGIN = 994,
    GW_SVC_NOTIFY = 995,
    GW_SVC_UINF_TICKET = 998,
    GW_SVC_GET_SOLESVR = 999,
    GW_SVC_KEEPALIVE = 1001,
    GW_SVC_MODE_CHANGE = 1003,
    GW_SVC_QUERY_POST_ADV = 1004,
    GW_SVC_CERT_TICKETX = 1045,
    GW_SVC_REG_OPENING_BROAD_NOTI = 1069,
    GW_SVC_OPENING_BROAD_NOTI = 1070,
    GW_SVC_SVR_UTC = 1079,
};

// The 16-byte little-endian header in front of every gateway packet, as
// decoded values; the wire bytes are read and written by read()/write().
struct PKT_HDRtag {
    static constexpr std::size_t kSize = 16;
    // A received body must be below 0xA00001 bytes.
    static constexpr uint32_t kMaxDataLen = 0xA00000;

    uint32_t svc = 0;
    int32_t result = 0;  // written as 0; on receipt part of the check
    uint32_t dataLen = 0;
    uint32_t checkSum = 0;  // svc ^ result ^ dataLen

    static PKT_HDRtag read(const uint8_t* bytes);
    void write(uint8_t* bytes) const;
    bool checkSumValid() const { return checkSum == (svc ^ static_cast<uint32_t>(result) ^ dataLen); }
};
using PKT_HDR = PKT_HDRtag;

namespace GWPacketUtils {
// The gateway's framing rules for the shared framer: check word, 10 MiB
// body limit, a bad header drops what is buffered and keeps the connection.
const PacketRules& gatewayPacketRules();
}  // namespace GWPacketUtils

template <>
struct PacketRulesFor<PKT_HDR> {
    static const PacketRules& get() { return GWPacketUtils::gatewayPacketRules(); }
};

// The receive buffer of one gateway connection.
using GWPacket = StreamPacket<PKT_HDR>;
