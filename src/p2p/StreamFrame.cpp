/*
 * Reads a frame's header fields straight from its shared packet bytes and hands those same bytes
 * on for sending. The field readers all go through header(), so a missing or short packet gives
 * zeros instead of a read past the end. The two message builders leave framing and size tests to
 * StreamPacketUtils.
 */
#include "p2p/StreamFrame.h"

#include <algorithm>

#include "core/WireBytes.h"
#include "p2p/StreamPacketUtils.h"

StreamFrame::StreamFrame(SharedBytes bytes) : data(std::move(bytes)) {}

const uint8_t* StreamFrame::header() const {
    return data && data->size() >= LIVE_CACHE2::kSize ? data->data() : nullptr;
}

int64_t StreamFrame::frameNo() const {
    const uint8_t* h = header();
    // A 0 here can mean no readable header as well as a stored 0.
    return h ? wire::readI64(h + LIVE_CACHE2::kFrameNoOffset) : 0;
}

int64_t StreamFrame::pts() const {
    const uint8_t* h = header();
    return h ? wire::readI64(h + LIVE_CACHE2::kPtsOffset) : 0;
}

char StreamFrame::frameType() const {
    const uint8_t* h = header();
    return h ? static_cast<char>(h[LIVE_CACHE2::kFrameTypeOffset]) : '\0';
}

std::array<uint8_t, LIVE_CACHE2::kExtInfoSize> StreamFrame::extInfo() const {
    std::array<uint8_t, LIVE_CACHE2::kExtInfoSize> out{};
    if (const uint8_t* h = header()) std::copy_n(h + LIVE_CACHE2::kExtInfoOffset, out.size(), out.begin());
    return out;
}

GatherBuffer StreamFrame::childPacket() const {
    return StreamPacketUtils::makeSharedStreamPacket(S2V_REP_CACHE_DATA_VER2, data);
}

std::optional<GatherBuffer> StreamFrame::playerMessage(uint16_t videoFourCC) const {
    return StreamPacketUtils::getStreamPacketData(data, videoFourCC);
}
