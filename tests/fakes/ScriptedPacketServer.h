#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/LoopbackTcpServer.h"
#include "socket/PacketFramer.h"

namespace testsupport {

// One packet as a scripted server received it.
struct ReceivedPacket {
    size_t connection = 0;
    uint32_t svc = 0;
    std::string header;  // the header bytes as they came
    std::string body;
    std::chrono::steady_clock::time_point at;
};

// A TCP server on 127.0.0.1 (free port) for one binary protocol. It frames
// what each connection sends by the given rules, records every packet,
// answers by service from a script, and lets the test send bytes, close or
// reset a connection, and stop accepting. The protocol's fake (gateway,
// center...) wraps it with the protocol's packet encoder; the rules should
// be the fake's own, so that a fault in the agent's rules does not hide on
// both ends.
class ScriptedPacketServer {
public:
    // Bytes to send back for one received packet (empty sends nothing). Runs
    // on the server's I/O thread and may use the server's calls.
    using Responder = std::function<std::string(const ReceivedPacket& packet)>;

    explicit ScriptedPacketServer(const PacketRules& rules);
    ScriptedPacketServer(const ScriptedPacketServer&) = delete;
    ScriptedPacketServer& operator=(const ScriptedPacketServer&) = delete;

    uint16_t port() const { return tcp_.port(); }

    // Answers every packet of this service; a later call replaces it.
    void onService(uint32_t svc, Responder responder);
    // Answers packets that no service script takes.
    void onAnyOther(Responder responder);

    // Unsolicited bytes to a connection (any number of packets, or garbage).
    void sendRaw(size_t connection, std::string bytes) { tcp_.send(connection, std::move(bytes)); }
    // Closes a connection; with reset, the peer sees a reset.
    void close(size_t connection, bool reset = false) { tcp_.close(connection, reset); }
    void stopListening() { tcp_.stopListening(); }

    size_t connectionCount() const { return tcp_.connectionCount(); }
    bool waitForConnections(size_t n, std::chrono::milliseconds bound) const {
        return tcp_.waitForConnections(n, bound);
    }
    bool peerClosed(size_t connection) const { return tcp_.peerClosed(connection); }
    bool waitForPeerClosed(size_t connection, std::chrono::milliseconds bound) const {
        return tcp_.waitForPeerClosed(connection, bound);
    }
    // Every byte one connection sent, as it came.
    std::string receivedBytes(size_t connection) const { return tcp_.received(connection); }

    // Every packet, in order of arrival, over all connections.
    std::vector<ReceivedPacket> packets() const;
    // The packets of one connection / of one service.
    std::vector<ReceivedPacket> received(size_t connection) const;
    std::vector<ReceivedPacket> receivedService(uint32_t svc) const;
    size_t countService(uint32_t svc) const { return receivedService(svc).size(); }
    bool waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const;
    // Headers the rules refused.
    size_t framingFaults() const;

private:
    // Frames one received chunk and returns the scripted answers.
    std::string frame(size_t connection, const std::string& chunk);
    // Records one packet and runs its script.
    std::string answer(const ReceivedPacket& packet);

    const PacketRules& rules_;
    mutable std::mutex mutex_;
    std::map<size_t, std::unique_ptr<PacketFramer>> framers_;  // I/O thread only
    std::vector<ReceivedPacket> packets_;
    std::map<uint32_t, Responder> responders_;
    Responder fallback_;
    size_t faults_ = 0;
    // Last: it stops its I/O thread before the members above go.
    LoopbackTcpServer tcp_;
};

}  // namespace testsupport
