#pragma once

#include <cstdint>
#include <string>

#include "fakes/ScriptedPacketServer.h"

namespace testsupport {

// A gateway server on 127.0.0.1: frames the gateway protocol (16-byte
// header, check word svc ^ result ^ length) with rules of its own, records
// every packet, answers by service from a script and sends unsolicited
// packets. See ScriptedPacketServer for the rest of its API.
class FakeGatewayServer : public ScriptedPacketServer {
public:
    FakeGatewayServer();

    // The wire bytes of one gateway packet; checkSumXor flips bits of the
    // check word (a broken packet).
    static std::string encode(uint32_t svc, const std::string& body = {}, int32_t result = 0,
                              uint32_t checkSumXor = 0);
    // The header's result word of a received packet.
    static int32_t resultOf(const ReceivedPacket& packet);

    // Answers every packet of this service with the same bytes.
    void replyTo(uint32_t svc, std::string bytes);
    // One unsolicited packet.
    void send(size_t connection, uint32_t svc, const std::string& body = {}, int32_t result = 0);
};

}  // namespace testsupport
