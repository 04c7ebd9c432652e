#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "socket/PacketFramer.h"

// The integration streaming protocol: the link to an integration streaming
// server, the last stream source of a watched quality. Packets are a 16-byte
// header without a version word and a body; every record is packed and
// little-endian. These structs only hold decoded values: read and write the
// wire bytes with the helpers here, never by casting a buffer.

// Packet header: service (the receiver dispatches on its low 16 bits),
// reserved (0 in what we send), body length and a check word over the three.
struct sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER {
    uint32_t service = 0;
    uint32_t reserved = 0;
    uint32_t length = 0;
    uint32_t check = 0;
};
static_assert(sizeof(sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER) == 16, "the ISS header must stay 16 bytes");

constexpr std::size_t ISS_PACKET_HEADER_SIZE = 16;
// The largest body accepted and written (10 MiB).
constexpr uint32_t ISS_MAX_BODY_LENGTH = 0xA00000;

sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER readIssPacketHeader(const uint8_t* bytes);
void writeIssPacketHeader(uint8_t* bytes, const sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER& header);
constexpr uint32_t issPacketCheck(uint32_t service, uint32_t reserved, uint32_t length) {
    return service ^ reserved ^ length;
}

// The header rules for PacketFramer: a bad check word or a body above
// ISS_MAX_BODY_LENGTH discards what is buffered, silently; the connection
// stays.
const PacketRules& issStreamPacketRules();
FrameFault checkIssPacketValid(const uint8_t* header);

template <>
struct PacketRulesFor<sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER> {
    static const PacketRules& get() { return issStreamPacketRules(); }
};

enum ISS_SERVICE : uint16_t {
    ISS_SVC_STREAM_CONTROL = 40002,    // agent -> server, after each join result
    ISS_SVC_KEEP_ALIVE = 40003,        // agent -> server, every 60 s
    ISS_SVC_JOIN_V2_REP = 40006,       // server -> agent: ISS_JOIN_RESULT_V2
    ISS_SVC_CACHE_DATA_VER2 = 40007,   // server -> agent: ISS_CACHE2
    ISS_SVC_STREAM_STATUS = 40009,     // server -> agent: stream-status record
    ISS_SVC_IGNORED_40010 = 40010,     // server -> agent: accepted and dropped
    ISS_SVC_JOIN_V2_REQ = 40011,       // agent -> server: ISS_JOIN_REQ_V2
    ISS_SVC_PUSH_STOP_NOTIFY = 40012,  // server -> agent, body not read
};

enum eISS_STREAM_CLIENT_TYPE : int {
    ISS_CLIENT_COMMON = 0,
    ISS_CLIENT_CHROMECAST = 1,
    ISS_CLIENT_MOBILE = 2,
    ISS_CLIENT_EMERGENCY = 3,
    ISS_CLIENT_FLASH = 4,
    ISS_CLIENT_APP = 5,
    ISS_CLIENT_MULTI = 8,
};
constexpr std::size_t kIssClientTypeCount = 9;
// Texts of the client types by number; 6 and 7 are empty.
extern const char gIssStreamClientTypeString[kIssClientTypeCount][20];

// The quality word and client type that name a quality's stream.
struct IssStreamKind {
    std::string qualityWord;
    eISS_STREAM_CLIENT_TYPE clientType = ISS_CLIENT_APP;
};
IssStreamKind issStreamKindOf(int quality);
// "{broadNo}-{client text}-{quality word}-live", e.g. 123-app-hd-live.
std::string makeIssStreamId(int32_t broadNo, eISS_STREAM_CLIENT_TYPE clientType, const std::string& qualityWord);

// Text fields that carry the stream id: 256 bytes, at most 255 characters,
// then zeros.
constexpr std::size_t kIssStreamIdFieldSize = 256;

// Body of ISS_SVC_JOIN_V2_REQ (40011).
struct ISS_JOIN_REQ_V2 {
    static constexpr std::size_t kSize = 2584;
    std::string streamId;
    uint32_t streamType = 0;   // stream-type bit of the quality
    int64_t lastFrameNo = 0;   // newest frame given to the player, 0 for none
    int32_t startOffset = 0;   // -1 when lastFrameNo is set, else the player's buffer in ms

    std::vector<uint8_t> toBytes() const;
};

// Body of ISS_SVC_STREAM_CONTROL (40002).
struct ISS_STREAM_CONTROL_REQ {
    static constexpr std::size_t kSize = 1284;
    std::string streamId;

    std::vector<uint8_t> toBytes() const;
};

// Body of ISS_SVC_KEEP_ALIVE (40003): the stream id field alone.
std::vector<uint8_t> makeIssKeepAliveBody(const std::string& streamId);

// The fields of an ISS_SVC_JOIN_V2_REP (40006) body that the agent reads.
struct ISS_JOIN_RESULT_V2 {
    static constexpr std::size_t kMinSize = 2647;
    uint32_t videoCodec = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0;
    uint32_t audioCodec = 0;
    uint16_t audioChannels = 0;  // low half of the word
    uint16_t audioBits = 0;      // low half of the word
    uint32_t audioSampling = 0;
    uint32_t audioBitRate = 0;

    static std::optional<ISS_JOIN_RESULT_V2> read(const uint8_t* body, std::size_t len);
    // The StreamHeader codes of the codec numbers (0 for an unknown one).
    uint32_t videoFourCC() const;
    uint32_t audioFourCC() const;
};

// Layout of an ISS_SVC_CACHE_DATA_VER2 (40007) body: a 40-byte frame header,
// then rawSize data bytes.
struct ISS_CACHE2 {
    static constexpr std::size_t kHeaderSize = 40;
    static constexpr std::size_t kFrameTypeOffset = 4;
    static constexpr std::size_t kFrameNoOffset = 8;
    static constexpr std::size_t kTimeOffset = 16;
    static constexpr std::size_t kPtsOffset = 24;
    static constexpr std::size_t kAuxOffset = 32;
    static constexpr std::size_t kRawSizeOffset = 36;
};
