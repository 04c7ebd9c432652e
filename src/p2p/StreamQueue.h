#pragma once

#include <cstdint>

// Recent frames of one watched quality of one broadcast.
// Placeholder: the frame store itself (frames by number and time, key-frame
// index, stream-status records, locks) comes with the stream-intake work;
// for now it holds no frames.
class StreamQueue {
public:
    StreamQueue(int32_t broadNo, uint32_t quality);

    // Largest queued key-frame number, 0 when there is none.
    int64_t getLastIFrameNo() const;

    int32_t broadNo() const { return broadNo_; }
    uint32_t quality() const { return quality_; }

private:
    int32_t broadNo_;
    uint32_t quality_;
};
