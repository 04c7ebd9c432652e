#pragma once

#include <cstdint>
#include <shared_mutex>

// Stream description of one watched quality.
// Placeholder: decoding the received stream header (setHeader and the other
// fields) comes with the stream-intake work; for now it stays empty.
class StreamHeader {
public:
    StreamHeader() = default;

    // The stream's video codec number; selects the player copy's type raise.
    uint32_t getNVideoFourCC() const;

private:
    mutable std::shared_mutex mutex_;
    uint32_t nVideoFourCC_ = 0;
};
