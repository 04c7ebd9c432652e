/*
 * Builds byte vectors for stream records and P2P packets by writing each header field at a fixed
 * offset. makeRawP2PPacket takes every header word from its caller, so length and check may
 * disagree with the body; makeP2PPacket goes through it with both worked out from the body.
 */
#include "fakes/StreamPacketBuilder.h"

#include <algorithm>

#include "core/WireBytes.h"

namespace testsupport {

std::vector<uint8_t> makeLiveCache2(const LiveFrameSpec& spec) {
    std::vector<uint8_t> b(69 + spec.ext + spec.raw);
    // The pattern uses the index in the whole record, so the payload starts at i = 69: with
    // frameNo 1 and content 0 its first byte is 2140 mod 256 = 92.
    for (std::size_t i = 69; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + spec.frameNo + spec.content);
    // Written by offset, apart from the agent's own record code.
    uint8_t* p = b.data();
    wire::writeU16(p, spec.usType);
    wire::writeU16(p + 2, 69);
    wire::writeU32(p + 4, spec.ext);
    wire::writeU32(p + 8, spec.raw);
    wire::writeI64(p + 12, spec.frameNo);
    wire::writeI64(p + 20, spec.frameNo);
    wire::writeI64(p + 28, 0x1111);
    wire::writeU32(p + 36, 0x22);
    p[40] = static_cast<uint8_t>(spec.type);
    wire::writeI64(p + 41, spec.pts);
    wire::writeI64(p + 49, 0x3333);
    wire::writeU32(p + 57, 0x44);
    wire::writeF64(p + 61, 5.5);
    return b;
}

SharedBytes makeSharedLiveCache2(const LiveFrameSpec& spec) { return makeSharedBytes(makeLiveCache2(spec)); }

std::vector<uint8_t> makeStatusRecord(uint32_t key, int16_t frameCount, std::size_t extra) {
    std::vector<uint8_t> b(26 + extra);
    // The pattern covers the header too; key and count are written over it afterwards, so the
    // other header bytes stay non-zero.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    wire::writeU32(b.data() + 6, key);
    wire::writeI16(b.data() + 18, frameCount);
    return b;
}

std::vector<uint8_t> makeRawP2PPacket(uint16_t version, uint16_t service, uint32_t length, uint32_t check,
                                      const std::vector<uint8_t>& body, uint32_t reserved) {
    std::vector<uint8_t> b(16 + body.size());
    wire::writeU16(b.data(), version);
    wire::writeU16(b.data() + 2, service);
    wire::writeU32(b.data() + 4, length);
    wire::writeU32(b.data() + 8, check);
    wire::writeU32(b.data() + 12, reserved);
    std::copy(body.begin(), body.end(), b.begin() + 16);
    return b;
}

std::vector<uint8_t> makeP2PPacket(uint16_t service, const std::vector<uint8_t>& body) {
    const auto len = static_cast<uint32_t>(body.size());
    // Service 5 with a 3-byte body gives 5 ^ 3 ^ 0x0202 = 0x0204 as check word.
    return makeRawP2PPacket(0x0202, service, len, uint32_t{service} ^ len ^ 0x0202u, body);
}

}  // namespace testsupport
