/*
 * Cuts the byte stream of each connection into packets by their length word, records them and
 * answers them from a script. The TCP server hands each received chunk to onChunk(), whose return
 * value goes back to the same connection. mutex_ guards the buffers, the record and the script,
 * which test threads and the I/O thread share.
 */
#include "fakes/FakePacketServer.h"

#include "TestSupport.h"

namespace testsupport {

FakePacketServer::FakePacketServer(Layout layout, uint16_t port) : layout_(layout), tcp_(port) {
    tcp_.setReplyScript([this](size_t connection, const std::string& chunk) { return onChunk(connection, chunk); });
}

std::string FakePacketServer::onChunk(size_t connection, const std::string& chunk) {
    std::vector<Packet> complete;
    Script script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() <= connection) pending_.resize(connection + 1);
        std::string& buf = pending_[connection];
        buf += chunk;
        // A chunk can hold part of a packet or several. With a 16-byte header and length 8, 30
        // buffered bytes yield one 24-byte packet and leave 6 for the next chunk.
        while (buf.size() >= layout_.headerSize) {
            const uint32_t len = readLe32(buf, layout_.lengthOffset);
            if (len > layout_.maxBody) {
                ++badHeaders_;
                buf.clear();
                break;
            }
            if (buf.size() < layout_.headerSize + len) break;
            Packet p;
            p.connection = connection;
            p.header = buf.substr(0, layout_.headerSize);
            p.body = buf.substr(layout_.headerSize, len);
            p.at = std::chrono::steady_clock::now();
            buf.erase(0, layout_.headerSize + len);
            packets_.push_back(p);
            complete.push_back(std::move(p));
        }
        // Copied so that it runs without the lock: a script that calls packets() or setScript()
        // would otherwise deadlock.
        script = script_;
    }
    std::string reply;
    if (script)
        for (const auto& p : complete) reply += script(p);
    return reply;
}

void FakePacketServer::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
}

std::vector<FakePacketServer::Packet> FakePacketServer::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

std::vector<FakePacketServer::Packet> FakePacketServer::packetsWith(size_t serviceOffset, uint32_t svc) const {
    std::vector<Packet> out;
    // packets() returns a copy, so moving from it leaves the record whole.
    for (auto& p : packets())
        if (p.word(serviceOffset) == svc) out.push_back(std::move(p));
    return out;
}

size_t FakePacketServer::badHeaders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badHeaders_;
}

bool FakePacketServer::waitForPackets(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return packets().size() >= n; }, bound);
}

}  // namespace testsupport
