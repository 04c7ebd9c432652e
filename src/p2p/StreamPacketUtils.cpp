#include "p2p/StreamPacketUtils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "p2p/StreamQueue.h"
#include "session/BroadInfo.h"
#include "session/P2PInfo.h"

namespace {

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t typeRaise(uint16_t videoFourCC) {
    switch (videoFourCC) {
        case 30: return 100;
        case 40: return 300;
        case 50: return 200;
        default: return 0;
    }
}

}  // namespace

std::optional<GatherBuffer> StreamPacketUtils::getStreamPacketData(const SharedBytes& packet, uint16_t videoFourCC) {
    if (!packet || packet->size() < kLiveCache2HeaderSize) return std::nullopt;
    const uint8_t* p = packet->data();
    // Summed wide: a 32-bit sum could wrap to a small total and pass.
    const uint64_t total = uint64_t{readU16(p + 2)} + readU32(p + 4) + readU32(p + 8);
    if (total > UINT32_MAX || packet->size() < total) return std::nullopt;

    // Head: the prefix and the frame's type, which the copy may raise.
    std::array<uint8_t, kPlayerFramePrefixSize + 2> head{};
    std::fill_n(head.begin(), kPlayerFramePrefixSize, 0xFF);
    const std::size_t typeBytes = std::min<uint64_t>(total, 2);
    std::memcpy(head.data() + kPlayerFramePrefixSize, p, typeBytes);
    // A header size below 41 leaves the frame-type byte outside the copy; it
    // is still read from the packet, which always holds it.
    if (p[40] != kAudioFrameType && total >= 2) {
        const auto raised = static_cast<uint16_t>(readU16(p) + typeRaise(videoFourCC));
        head[kPlayerFramePrefixSize] = static_cast<uint8_t>(raised & 0xFF);
        head[kPlayerFramePrefixSize + 1] = static_cast<uint8_t>(raised >> 8);
    }
    GatherBuffer out(packet, typeBytes, static_cast<std::size_t>(total) - typeBytes);
    out.setHead(head.data(), kPlayerFramePrefixSize + typeBytes);
    return out;
}

std::string StreamPacketUtils::makePushFramePacket(int status, int quality) {
    nlohmann::json j;
    j["SVC"] = 50;
    j["RESULT"] = 0;
    j["DATA"] = {{"status", status}, {"quality", quality}};
    return j.dump();
}

int StreamPacketUtils::checkSendStreamPacket(const std::shared_ptr<P2PInfo>& info) {
    if (!info || !info->broadInfo) return 0;
    const int64_t ownLastI = info->streamQueue ? info->streamQueue->getLastIFrameNo() : 0;
    return checkSendStreamPacket(*info->broadInfo, info->quality.load(), ownLastI);
}

int StreamPacketUtils::checkSendStreamPacket(BroadInfo& broad, int32_t quality, int64_t ownLastIFrameNo) {
    const int32_t cur = broad.currentQuality.load();
    const int32_t req = broad.requestQuality.load();
    const auto lastI = static_cast<uint64_t>(broad.lastIFrameNo.load());
    const auto ownLastI = static_cast<uint64_t>(ownLastIFrameNo);

    if (cur == req && quality == cur) return 1;
    if (quality != cur) {
        if (quality != req) return 0;
        if (!broad.qualitySwitchArmed.load()) return 0;
        if (lastI >= ownLastI) return 0;
        broad.currentQuality.store(req);
        broad.qualityChangeTimeMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        broad.qualitySwitchArmed.store(false);
        return 2;
    }
    if (lastI == ownLastI) return 1;
    if (broad.qualitySwitchArmed.load()) return 0;
    broad.qualitySwitchArmed.store(true);
    return 0;
}
