#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/ByteText.h"
#include "fakes/ScriptedPacketServer.h"

namespace testsupport {

// One center packet as the fake received it (or as a test builds it).
struct CenterPacket {
    uint32_t svc = 0;
    int32_t errorCode = 0;
    uint32_t reserved = 0;
    std::string body;
};

// The wire bytes of one center packet; the check word covers all four
// header words. checkSumXor flips bits of the check word (a broken packet).
std::string encodeCenterPacket(uint32_t svc, const std::string& body = {}, int32_t errorCode = 0,
                               uint32_t reserved = 0, uint32_t checkSumXor = 0);
// A length-prefixed text body: u32 n, then the n bytes.
std::string lengthPrefixed(const std::string& text);
// A key/value text as the center writes it: key 0x11 value 0x12, per pair.
std::string keyValueText(const std::vector<std::pair<std::string, std::string>>& pairs);
// Little-endian integers as body bytes.
using bytetext::le32;
using bytetext::le16;

// A center server on 127.0.0.1 (free port) with its own I/O thread: a
// scripted packet server with the center rules, seen as center packets. It
// records every packet, answers by service from a script, and lets the test
// send packets or raw bytes, close or reset a connection, and stop
// accepting new ones.
class FakeCenterServer {
public:
    // Bytes to send back for one received packet (any number of packets made
    // with encodeCenterPacket, or anything else; empty sends nothing). Runs
    // on the server's I/O thread and may use the server's calls.
    using Responder = std::function<std::string(size_t connection, const CenterPacket& packet)>;

    FakeCenterServer();
    FakeCenterServer(const FakeCenterServer&) = delete;
    FakeCenterServer& operator=(const FakeCenterServer&) = delete;

    uint16_t port() const { return server_.port(); }

    // Answers every packet of this service (its full 32-bit code).
    void onService(uint32_t svc, Responder responder);
    // Answers every packet of this service with the same bytes.
    void replyTo(uint32_t svc, std::string bytes);
    // Answers packets that no service script takes.
    void onAnyOther(Responder responder);

    // Unsolicited traffic to a connection.
    void send(size_t connection, uint32_t svc, const std::string& body = {}, int32_t errorCode = 0);
    void sendRaw(size_t connection, std::string bytes) { server_.sendRaw(connection, std::move(bytes)); }
    // Closes a connection; with reset, the agent sees a reset.
    void close(size_t connection, bool reset = false) { server_.close(connection, reset); }
    // Closes the listener: later connects are refused.
    void stopListening() { server_.stopListening(); }

    size_t connectionCount() const { return server_.connectionCount(); }
    bool waitForConnections(size_t n, std::chrono::milliseconds bound) const {
        return server_.waitForConnections(n, bound);
    }
    bool peerClosed(size_t connection) const { return server_.peerClosed(connection); }
    bool waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
        return server_.waitForPeerClosed(connection, bound);
    }

    // Packets of one connection, in order of arrival.
    std::vector<CenterPacket> received(size_t connection) const;
    // Every byte one connection sent, as it came (for byte-level checks).
    std::string receivedBytes(size_t connection) const { return server_.receivedBytes(connection); }
    // Packets of this service over all connections, in order of arrival.
    std::vector<CenterPacket> receivedService(uint32_t svc) const;
    size_t countService(uint32_t svc) const { return server_.countService(svc); }
    bool waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
        return server_.waitForService(svc, n, bound);
    }
    // Headers the fake could not frame (bad check word or length).
    size_t framingFaults() const { return server_.framingFaults(); }

private:
    ScriptedPacketServer server_;
};

}  // namespace testsupport
