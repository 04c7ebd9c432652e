#include "fakes/FakeCenterServer.h"

#include "TestSupport.h"
#include "core/WireBytes.h"
#include "server/CCPPacket.h"
#include "socket/PacketFramer.h"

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
    const uint32_t check = svc ^ static_cast<uint32_t>(errorCode) ^ len ^ reserved;
    return le32(svc) + le32(static_cast<uint32_t>(errorCode)) + le32(len) + le32(reserved) + le32(check ^ checkSumXor) +
           body;
}

std::string lengthPrefixed(const std::string& text) { return le32(static_cast<uint32_t>(text.size())) + text; }

FakeCenterServer::FakeCenterServer() {
    tcp_.setReplyScript([this](size_t connection, const std::string& chunk) { return onChunk(connection, chunk); });
}

FakeCenterServer::~FakeCenterServer() = default;

void FakeCenterServer::onService(uint32_t svc, Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responders_[svc] = std::move(responder);
}

void FakeCenterServer::replyTo(uint32_t svc, std::string bytes) {
    onService(svc, [bytes = std::move(bytes)](size_t, const CenterPacket&) { return bytes; });
}

void FakeCenterServer::onAnyOther(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(responder);
}

std::string FakeCenterServer::onChunk(size_t connection, const std::string& chunk) {
    std::vector<CenterPacket> framed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& framer = framers_[connection];
        if (!framer) framer = std::make_unique<PacketFramer>(fakeRules());
        const FeedResult result = framer->feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                                               [&](FramedPacket&& p) {
                                                   const tCCP_HEADER h = tCCP_HEADER::read(p.header.data());
                                                   framed.push_back(CenterPacket{
                                                       h.svc, h.errorCode, h.reserved,
                                                       std::string(reinterpret_cast<const char*>(p.bodyData()),
                                                                   p.length)});
                                               });
        if (result.fault != FrameFault::None) ++faults_;
    }
    std::string replies;
    for (const auto& packet : framed) {
        Responder responder;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.emplace_back(connection, packet);
            const auto it = responders_.find(packet.svc);
            responder = it != responders_.end() ? it->second : fallback_;
        }
        if (responder) replies += responder(connection, packet);
    }
    return replies;
}

void FakeCenterServer::send(size_t connection, uint32_t svc, const std::string& body, int32_t errorCode) {
    sendRaw(connection, encodeCenterPacket(svc, body, errorCode));
}

std::vector<CenterPacket> FakeCenterServer::received(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CenterPacket> out;
    for (const auto& [conn, packet] : packets_)
        if (conn == connection) out.push_back(packet);
    return out;
}

std::vector<CenterPacket> FakeCenterServer::receivedService(uint32_t svc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CenterPacket> out;
    for (const auto& entry : packets_)
        if (entry.second.svc == svc) out.push_back(entry.second);
    return out;
}

bool FakeCenterServer::waitForService(uint32_t svc, size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return countService(svc) >= n; }, bound);
}

size_t FakeCenterServer::framingFaults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

}  // namespace testsupport
