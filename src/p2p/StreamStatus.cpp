/*
 * Holds one received status record in two forms: the constructor copies up to 26 leading bytes
 * into header, from which key() and frameCount() decode, while childPacket() wraps the shared
 * bytes for sending on.
 */
#include "p2p/StreamStatus.h"

#include <algorithm>

#include "core/WireBytes.h"
#include "p2p/StreamPacketUtils.h"

StreamStatus::StreamStatus(SharedBytes bytes, int64_t recvTime) : recvTimeMs(recvTime), data(std::move(bytes)) {
    if (data) std::copy_n(data->begin(), std::min(header.size(), data->size()), header.begin());
}

uint32_t StreamStatus::key() const { return wire::readU32(header.data() + STREAM_STATUS_PACKET::kKeyOffset); }

int16_t StreamStatus::frameCount() const {
    return wire::readI16(header.data() + STREAM_STATUS_PACKET::kFrameCountOffset);
}

GatherBuffer StreamStatus::childPacket() const {
    return StreamPacketUtils::makeSharedStreamPacket(S2V_REP_STREAM_STATUS, data);
}
