#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "p2p/StreamRecords.h"

// The decoded description of a stream: picture, audio and codec codes.
struct StreamHeaderFields {
    uint32_t uWidth = 0;
    uint32_t uHeight = 0;
    uint32_t uBits_per_pixel = 0;
    uint32_t uColor_space = 0;
    float fFrame_rate = 0;
    uint16_t uAudioChannels = 0;
    uint16_t uAudioBit = 0;
    uint32_t uAudioSampling = 0;  // the sampling rate (the record's value / 10,000)
    uint32_t uAudioBitRate = 0;   // the record's value % 10,000
    uint32_t nAudioFourCC = 0;
    uint32_t nVideoFourCC = 0;    // 30, 40 and 50 raise the player copy's type
};

// Stream description of one watched quality, decoded from the received
// LIVE_INIT_HEADER_VER2 (or filled by the integration source), with the
// record's bytes 4..35 kept as they came for the agent's own answer to
// children. One per P2PInfo; every access takes mutex_ (writers exclusive,
// readers shared), so a reader always sees one whole header.
class StreamHeader {
public:
    using RawHeader = std::array<uint8_t, LIVE_INIT_HEADER_VER2::kRawSize>;

    StreamHeader() = default;

    // Takes a received header: every field is replaced; the codec codes
    // only when the record carries them (audio header of 8 bytes or more,
    // present in the body), otherwise they keep their values with a warning.
    void setHeader(const LIVE_INIT_HEADER_VER2& header);
    // The same from a 51015 body; false, and nothing changed, when the body
    // is shorter than the record's fixed 36 bytes.
    bool setHeader(const uint8_t* body, std::size_t len);

    // The integration source's fill: replaces the decoded fields and leaves
    // the raw bytes as they were.
    void setFields(const StreamHeaderFields& fields);

    StreamHeaderFields getFields() const;
    // Bytes 4..35 of the last header given to setHeader (zeros before one).
    RawHeader getInitHeaderRaw() const;
    uint32_t getNVideoFourCC() const;
    float getFrameRate() const;
    // Its integer part (cut), 0 when the peer's rate is no usable rate (NaN,
    // negative, absurdly large).
    int32_t getFramesPerSecond() const;

private:
    mutable std::shared_mutex mutex_;
    StreamHeaderFields fields_;
    RawHeader initHeaderRaw_{};
};
