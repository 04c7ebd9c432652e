/*
 * Converts the gateway's packet header between wire bytes and values, and supplies the callbacks
 * and offsets by which the shared framer cuts the stream into packets. On receipt the framer's
 * rules verify the check word through checkGatewayHeader; on sending, writeGatewayHeader fills it
 * in.
 */
#include "server/GatewayPacket.h"

#include "core/Logger.h"
#include "core/WireBytes.h"

PKT_HDRtag PKT_HDRtag::read(const uint8_t* bytes) {
    PKT_HDRtag h;
    h.svc = wire::readU32(bytes);
    h.result = wire::readI32(bytes + 4);
    h.dataLen = wire::readU32(bytes + 8);
    h.checkSum = wire::readU32(bytes + 12);
    return h;
}

void PKT_HDRtag::write(uint8_t* bytes) const {
    wire::writeU32(bytes, svc);
    wire::writeI32(bytes + 4, result);
    wire::writeU32(bytes + 8, dataLen);
    wire::writeU32(bytes + 12, checkSum);
}

namespace {

FrameFault checkGatewayHeader(const uint8_t* header) {
    return PKT_HDR::read(header).checkSumValid() ? FrameFault::None : FrameFault::BadCheck;
}

void writeGatewayHeader(uint8_t* header, uint32_t service, uint32_t length) {
    PKT_HDR h;
    h.svc = service;
    h.dataLen = length;
    // The result stays 0 and drops out of the XOR: service 994 with a 42-byte body gives 968.
    h.checkSum = service ^ length;
    h.write(header);
}

void logGatewayFault(FrameFault fault, const uint8_t* header) {
    // The header is decoded again to show the refused length; other faults share the checksum
    // message.
    if (fault == FrameFault::BadLength) {
        LOG_ERROR("GW 데이터 길이 오류: {}", PKT_HDR::read(header).dataLen);
        return;
    }
    LOG_ERROR("GW 체크섬 오류");
}

PacketRules makeGatewayRules() {
    PacketRules r;
    r.headerSize = PKT_HDR::kSize;
    r.serviceOffset = 0;
    r.serviceWidth = 4;
    r.lengthOffset = 8;
    r.maxBodyLength = PKT_HDR::kMaxDataLen;
    r.checkHeader = &checkGatewayHeader;
    r.writeHeader = &writeGatewayHeader;
    r.logFault = &logGatewayFault;
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

}  // namespace

namespace GWPacketUtils {

const PacketRules& gatewayPacketRules() {
    // Built on first use; callers may keep the reference.
    static const PacketRules rules = makeGatewayRules();
    return rules;
}

}  // namespace GWPacketUtils
