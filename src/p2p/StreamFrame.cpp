#include "p2p/StreamFrame.h"

#include <algorithm>

#include "core/WireBytes.h"
#include "p2p/StreamPacketUtils.h"

StreamFrame::StreamFrame(SharedBytes bytes) : data(std::move(bytes)) {
    if (data) std::copy_n(data->begin(), std::min(header.size(), data->size()), header.begin());
}

int64_t StreamFrame::frameNo() const { return wire::readI64(header.data() + LIVE_CACHE2::kFrameNoOffset); }

int64_t StreamFrame::pts() const { return wire::readI64(header.data() + LIVE_CACHE2::kPtsOffset); }

char StreamFrame::frameType() const { return static_cast<char>(header[LIVE_CACHE2::kFrameTypeOffset]); }

std::array<uint8_t, LIVE_CACHE2::kExtInfoSize> StreamFrame::extInfo() const {
    std::array<uint8_t, LIVE_CACHE2::kExtInfoSize> out{};
    std::copy_n(header.begin() + LIVE_CACHE2::kExtInfoOffset, out.size(), out.begin());
    return out;
}

GatherBuffer StreamFrame::childPacket() const {
    return StreamPacketUtils::makeSharedStreamPacket(S2V_REP_CACHE_DATA_VER2, data);
}

std::optional<GatherBuffer> StreamFrame::playerMessage(uint16_t videoFourCC) const {
    return StreamPacketUtils::getStreamPacketData(data, videoFourCC);
}
