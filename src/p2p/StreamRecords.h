#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Body records of the P2P stream protocol. Packed and little-endian on the
// wire; these structs only hold the decoded values. read() takes a body and
// its length and gives nothing when the body is too short for the record;
// toBytes() gives the wire form.

// Body of V2S_REQ_BROADCAST_STREAM_VER2 (52014).
struct BROADCAST_STREAM_REQ_VER2 {
    static constexpr std::size_t kSize = 12;
    uint32_t BrNo = 0;       // broadcast number
    uint32_t nNodeKey = 0;   // requester's node key
    uint32_t streamKey = 0;  // stream-type bit of the wanted quality

    static std::optional<BROADCAST_STREAM_REQ_VER2> read(const uint8_t* body, std::size_t len);
    std::vector<uint8_t> toBytes() const;
};

// Body of P2P_REP_BROADCAST_STREAM_VER2 (7111) and S2V_REP_BROADCAST_STREAM_VER2
// (51014).
struct BROADCAST_STREAM_RESULT_VER2 {
    static constexpr std::size_t kSize = 24;
    uint32_t StreamType = 0;     // stream-type bits the sender serves
    int64_t llLastFrameNo = 0;   // newest queued frame, 0 when empty
    int64_t llLastPts = 0;       // its llPts, 0 when empty
    uint32_t uReserved = 0;

    static std::optional<BROADCAST_STREAM_RESULT_VER2> read(const uint8_t* body, std::size_t len);
    std::vector<uint8_t> toBytes() const;
};

// Body of V2S_REQ_CACHE_DATA_VER2 (52016).
struct CACHE_DATA_REQ_VER2 {
    static constexpr std::size_t kSize = 16;
    static constexpr int32_t kOldestKeyFrame = 0x7FFFFFFF;  // PushTime: start at the oldest key frame
    uint32_t StreamType = 0;  // bit of the wanted quality
    int64_t FrNo = 0;         // first frame wanted; 0 or less lets PushTime decide
    int32_t PushTime = 0;     // start point in the past (seconds, or hundredths from 100)

    static std::optional<CACHE_DATA_REQ_VER2> read(const uint8_t* body, std::size_t len);
    std::vector<uint8_t> toBytes() const;
};

// Picture and audio fields, 28 bytes in this order in both stream-header
// records (at 0 in LIVE_INIT_HEADER, at 4 in LIVE_INIT_HEADER_VER2).
struct LIVE_MEDIA_INFO {
    static constexpr std::size_t kMediaInfoSize = 28;
    uint32_t uWidth = 0;
    uint32_t uHeight = 0;
    uint32_t uBits_per_pixel = 0;
    uint32_t uColor_space = 0;
    float fFrame_rate = 0;
    uint16_t uAudioChannels = 0;
    uint16_t uAudioBit = 0;
    uint32_t uAudioSampling = 0;  // sampling rate * 10,000 + audio bit rate

    void readMediaInfo(const uint8_t* at);
    void writeMediaInfo(uint8_t* at) const;
};

// Body of S2V_REP_CACHE_HEADER_VER2 (51015): the stream header.
struct LIVE_INIT_HEADER_VER2 : LIVE_MEDIA_INFO {
    static constexpr std::size_t kSize = 36;     // the fixed part
    static constexpr std::size_t kRawOffset = 4;  // bytes 4..35 are served to children as they came
    static constexpr std::size_t kRawSize = 32;
    static constexpr std::size_t kCodecBytes = 8;  // two codec codes open the audio header

    uint32_t StreamType = 0;
    // (the media fields, bytes 4..31)
    uint32_t uAudioHeaderSize = 0;
    // The codec codes, only when uAudioHeaderSize is 8 or more and the body
    // holds them.
    bool hasCodecCodes = false;
    uint32_t nAudioFourCC = 0;
    uint32_t nVideoFourCC = 0;
    std::array<uint8_t, kRawSize> raw{};  // bytes 4..35 of the body

    static std::optional<LIVE_INIT_HEADER_VER2> read(const uint8_t* body, std::size_t len);
    std::vector<uint8_t> toBytes() const;  // the fixed part, then the codec codes when present
};

// Body of P2P_REP_LIVE_CACHE_HEADER (7105) and S2V_REP_LIVE_CACHE_HEADER
// (51005): the version-1 stream header; only logged.
struct LIVE_INIT_HEADER : LIVE_MEDIA_INFO {
    static constexpr std::size_t kMinSize = 32;

    static std::optional<LIVE_INIT_HEADER> read(const uint8_t* body, std::size_t len);
};

// The 69-byte header of a media frame (body of S2V_REP_CACHE_DATA_VER2,
// 51016), followed by uExtSize extension and uRawSize payload bytes. The aux
// fields are carried unchanged and never interpreted.
struct LIVE_CACHE2 {
    static constexpr std::size_t kSize = 69;
    static constexpr std::size_t kFrameNoOffset = 12;
    static constexpr std::size_t kFrameTypeOffset = 40;
    static constexpr std::size_t kPtsOffset = 41;
    static constexpr std::size_t kExtInfoOffset = 41;  // llPts and llAux3 travel to the player handler
    static constexpr std::size_t kExtInfoSize = 16;
    static constexpr char kKeyFrame = 'I';
    static constexpr char kAudioFrame = 'A';

    uint16_t usType = 0;
    uint16_t usHeaderSize = 0;
    uint32_t uExtSize = 0;
    uint32_t uRawSize = 0;
    int64_t llFrameNo = 0;
    int64_t llSeq = 0;
    int64_t llAux1 = 0;
    uint32_t uAux2 = 0;
    char cFrameType = 0;
    int64_t llPts = 0;  // units of 100 ns
    int64_t llAux3 = 0;
    uint32_t uAux4 = 0;
    double dAux5 = 0;

    static std::optional<LIVE_CACHE2> read(const uint8_t* packet, std::size_t len);
    // Writes the 69 header bytes.
    void write(uint8_t* out) const;
};

// The check of a received LIVE_CACHE2 packet: the first failed test.
enum LiveCache2State : int {
    LIVE_CACHE2_OK = 0,
    LIVE_CACHE2_TOO_SHORT = 1,        // below 69 bytes
    LIVE_CACHE2_BAD_HEADER_SIZE = 2,  // usHeaderSize is not 69
    LIVE_CACHE2_BAD_LENGTH = 3,       // 69 + uExtSize + uRawSize is not the length
    LIVE_CACHE2_BAD_FRAME_NO = 4,     // llFrameNo is negative
    LIVE_CACHE2_BAD_SEQ = 5,          // llSeq is negative
};
LiveCache2State checkLiveCache2State(const uint8_t* packet, std::size_t len);

// Body of S2V_REP_STREAM_STATUS (51017) and integration service 40009: a
// 26-byte header, of which the sequence key and the frame count are read,
// and bytes relayed unchanged.
struct STREAM_STATUS_PACKET {
    static constexpr std::size_t kHeaderSize = 26;
    static constexpr std::size_t kKeyOffset = 6;
    static constexpr std::size_t kFrameCountOffset = 18;
    uint32_t key = 0;          // records are accepted in increasing order only
    int16_t frameCount = 0;    // frames sent since the previous record

    static std::optional<STREAM_STATUS_PACKET> read(const uint8_t* body, std::size_t len);
};

// The one-bit stream type of a quality (1 for any quality outside 1..11).
uint32_t qualityToStreamType(int quality);
// The quality of a stream type (2 for every value without one, 1 included).
int streamTypeToQuality(uint32_t streamType);
