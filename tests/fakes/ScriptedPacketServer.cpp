/*
 * Cuts the byte stream of each connection into packets, records them and answers from the test's
 * script. The TCP server hands every chunk to frame(), which feeds that connection's framer; each
 * complete packet goes through answer(), and the joined replies go back as the result for that
 * chunk. Responders may be set or replaced while connections are running, since they share a mutex
 * with the packet log. Received packets are kept for the server's whole life, so the counts
 * include everything since it was made.
 */
#include "fakes/ScriptedPacketServer.h"

#include "TestSupport.h"

namespace testsupport {

ScriptedPacketServer::ScriptedPacketServer(const PacketRules& rules) : rules_(rules) {
    tcp_.setReplyScript([this](size_t connection, const std::string& chunk) { return frame(connection, chunk); });
}

void ScriptedPacketServer::onService(uint32_t svc, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[svc] = std::move(responder);
}

void ScriptedPacketServer::onAnyOther(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(responder);
}

std::string ScriptedPacketServer::frame(size_t connection, const std::string& chunk) {
    // One framer per connection keeps a partial packet between chunks, so a packet split over two
    // chunks is answered with the second. The map is used without the mutex, so calls to frame()
    // must not overlap.
    auto& framer = framers_[connection];
    if (!framer) framer = std::make_unique<PacketFramer>(rules_);
    std::string replies;
    const auto* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
    const FeedResult result = framer->feed(bytes, chunk.size(), [&](FramedPacket&& p) {
        ReceivedPacket packet;
        packet.connection = connection;
        packet.svc = p.service;
        packet.header.assign(reinterpret_cast<const char*>(p.header.data()), rules_.headerSize);
        packet.body.assign(reinterpret_cast<const char*>(p.bodyData()), p.length);
        packet.at = std::chrono::steady_clock::now();
        // A chunk may complete several packets; their replies are joined in packet order and
        // returned together.
        replies += answer(packet);
    });
    // Counts at most one fault per chunk. Replies to packets completed before the fault are still
    // returned.
    if (result.fault != FrameFault::None) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++faults_;
    }
    return replies;
}

std::string ScriptedPacketServer::answer(const ReceivedPacket& packet) {
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the responder runs, so a script that looks at the received packets finds
        // the current one among them.
        packets_.push_back(packet);
        const auto it = responders_.find(packet.svc);
        // Copied so that it can run after the lock is released, even if onService() replaces it
        // meanwhile. A responder for the service wins over the fallback; with neither set, the
        // packet is recorded and the reply is empty.
        responder = it != responders_.end() ? it->second : fallback_;
    }
    // Outside the lock: a script may look at what was received.
    return responder ? responder(packet) : std::string();
}

std::vector<ReceivedPacket> ScriptedPacketServer::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::vector<ReceivedPacket> ScriptedPacketServer::received(size_t connection) const {
    std::vector<ReceivedPacket> out;
    for (auto& p : packets())
        if (p.connection == connection) out.push_back(p);
    return out;
}

std::vector<ReceivedPacket> ScriptedPacketServer::receivedService(uint32_t svc) const {
    std::vector<ReceivedPacket> out;
    for (auto& p : packets())
        if (p.svc == svc) out.push_back(p);
    return out;
}

bool ScriptedPacketServer::waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
    // Counts from the start of the server, not from this call: to wait for another packet after 2
    // have come, pass n = 3.
    return waitFor([&] { return countService(svc) >= n; }, bound);
}

size_t ScriptedPacketServer::framingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

}  // namespace testsupport
