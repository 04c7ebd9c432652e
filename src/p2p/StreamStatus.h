#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/GatherBuffer.h"
#include "p2p/StreamRecords.h"

// One stream-status record (51017, or the integration server's 40009) as the
// stream queue keeps it. The bytes are shared: a child gets the record as it
// came, without a copy.
class StreamStatus {
public:
    // state: stored, then judged by the stream status checker.
    static constexpr int32_t kStateLate = 0;
    static constexpr int32_t kStateInTime = 1;
    static constexpr int32_t kStateStored = 2;

    // data holds at least the 26-byte record header (the queue tests it).
    StreamStatus(SharedBytes data, int64_t recvTimeMs);

    // The sequence key (u32 at 6) and the frame count (i16 at 18).
    uint32_t key() const;
    int16_t frameCount() const;
    // S2V_REP_STREAM_STATUS (51017) carrying this record, ready to write.
    GatherBuffer childPacket() const;

    std::array<uint8_t, STREAM_STATUS_PACKET::kHeaderSize> header{};
    int64_t recvTimeMs = 0;  // link-clock milliseconds when queued
    // Read and written under the queue's status lock; atomic as well, so a
    // stray reader cannot tear it.
    std::atomic<int32_t> state{kStateStored};
    SharedBytes data;  // the whole record as received
};
