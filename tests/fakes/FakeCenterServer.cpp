/*
 * Turns center packets into wire bytes and back, and leaves the network work to a scripted packet
 * server. Incoming packets go through one conversion, from raw header and body to CenterPacket,
 * both on their way to a responder and when a test asks for what was received. Replies and
 * unsolicited sends leave as plain bytes. The framing rules are taken from the agent's own center
 * rules, so a change there also changes which packets the fake accepts.
 */
#include "fakes/FakeCenterServer.h"

#include "core/WireBytes.h"
#include "server/CCPPacket.h"

namespace testsupport {

namespace {

// The agent's center rules without its log lines: the fake's faults must not
// show up as the agent's.
const PacketRules& fakeRules() {
    static const PacketRules rules = [] {
        PacketRules r = CCPPacketUtils::centerPacketRules();
        r.logFault = nullptr;
        return r;
    }();
    return rules;
}

}  // namespace

std::string encodeCenterPacket(uint32_t svc, const std::string& body, int32_t errorCode, uint32_t reserved,
                               uint32_t checkSumXor) {
    const auto len = static_cast<uint32_t>(body.size());
    // XOR of the other four words: service 5, error 0, length 3 and reserved 0 give 6. A
    // checkSumXor of 0 leaves that value valid.
    const uint32_t check = svc ^ static_cast<uint32_t>(errorCode) ^ len ^ reserved;
    return le32(svc) + le32(static_cast<uint32_t>(errorCode)) + le32(len) + le32(reserved) + le32(check ^ checkSumXor) +
           body;
}

std::string lengthPrefixed(const std::string& text) { return le32(static_cast<uint32_t>(text.size())) + text; }

std::string keyValueText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    // The last pair is closed by 0x12 too. Separator bytes inside a key or value are not escaped.
    for (const auto& [key, value] : pairs) text += key + '\x11' + value + '\x12';
    return text;
}

namespace {

// The header must be complete, because read() gets a bare pointer and no size.
CenterPacket centerPacket(const ReceivedPacket& p) {
    const tCCP_HEADER h = tCCP_HEADER::read(reinterpret_cast<const uint8_t*>(p.header.data()));
    return CenterPacket{h.svc, h.errorCode, h.reserved, p.body};
}

std::vector<CenterPacket> centerPackets(const std::vector<ReceivedPacket>& packets) {
    std::vector<CenterPacket> out;
    out.reserve(packets.size());
    for (const auto& p : packets) out.push_back(centerPacket(p));
    return out;
}

ScriptedPacketServer::Responder adapt(FakeCenterServer::Responder responder) {
    return [responder = std::move(responder)](const ReceivedPacket& p) {
        return responder(p.connection, centerPacket(p));
    };
}

}  // namespace

FakeCenterServer::FakeCenterServer() : server_(fakeRules()) {}

void FakeCenterServer::onService(uint32_t svc, Responder responder) { server_.onService(svc, adapt(std::move(responder))); }

void FakeCenterServer::replyTo(uint32_t svc, std::string bytes) {
    onService(svc, [bytes = std::move(bytes)](size_t, const CenterPacket&) { return bytes; });
}

void FakeCenterServer::onAnyOther(Responder responder) { server_.onAnyOther(adapt(std::move(responder))); }

void FakeCenterServer::send(size_t connection, uint32_t svc, const std::string& body, int32_t errorCode) {
    sendRaw(connection, encodeCenterPacket(svc, body, errorCode));
}

std::vector<CenterPacket> FakeCenterServer::received(size_t connection) const {
    return centerPackets(server_.received(connection));
}

std::vector<CenterPacket> FakeCenterServer::receivedService(uint32_t svc) const {
    return centerPackets(server_.receivedService(svc));
}

}  // namespace testsupport
