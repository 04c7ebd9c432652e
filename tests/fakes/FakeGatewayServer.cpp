/*
 * Builds and checks gateway packets for a scripted server in tests. The rules handed to
 * ScriptedPacketServer decide how incoming bytes are framed, while encode() makes outgoing packets
 * with the same layout: service, result, length and check word, four bytes each, then the body.
 */
#include "fakes/FakeGatewayServer.h"

#include "fakes/ByteText.h"

namespace testsupport {

namespace {

uint32_t word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The gateway header as the server side reads it, written apart from the
// agent's rules.
const PacketRules& gatewayRules() {
    static const PacketRules rules = [] {
        PacketRules r;
        r.headerSize = 16;
        r.serviceOffset = 0;
        r.serviceWidth = 4;
        r.lengthOffset = 8;
        r.maxBodyLength = 0xA00000;
        r.checkHeader = [](const uint8_t* h) {
            // For service 5, result 0 and length 3 the check word must be 5 ^ 0 ^ 3 = 6; encode()
            // with checkSumXor 1 writes 7, which fails here.
            return word(h + 12) == (word(h) ^ word(h + 4) ^ word(h + 8)) ? FrameFault::None : FrameFault::BadCheck;
        };
        r.onBadHeader = BadHeaderAction::Discard;
        return r;
    }();
    return rules;
}

}  // namespace

FakeGatewayServer::FakeGatewayServer() : ScriptedPacketServer(gatewayRules()) {}

std::string FakeGatewayServer::encode(uint32_t svc, const std::string& body, int32_t result, uint32_t checkSumXor) {
    using namespace bytetext;
    const auto len = static_cast<uint32_t>(body.size());
    const uint32_t check = svc ^ static_cast<uint32_t>(result) ^ len;
    return le32(svc) + i32(result) + le32(len) + le32(check ^ checkSumXor) + body;
}

int32_t FakeGatewayServer::resultOf(const ReceivedPacket& packet) { return bytetext::readI32(packet.header, 4); }

void FakeGatewayServer::replyTo(uint32_t svc, std::string bytes) {
    // The handler owns the bytes, since it runs after this call has returned.
    onService(svc, [bytes = std::move(bytes)](const ReceivedPacket&) { return bytes; });
}

void FakeGatewayServer::send(size_t connection, uint32_t svc, const std::string& body, int32_t result) {
    sendRaw(connection, encode(svc, body, result));
}

}  // namespace testsupport
