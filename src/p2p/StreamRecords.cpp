/*
 * Translates the stream protocol's records between byte buffers and structs, one field at a time
 * at fixed offsets. The readers that return an optional check for null and a minimum length first
 * and ignore surplus bytes, so a longer body still parses. They judge no field values; for
 * LIVE_CACHE2 packets checkLiveCache2State does that separately. Each writer has to use the same
 * offsets as its reader, so a layout change must be made in both. The two functions at the end map
 * quality numbers to stream type bits and back.
 */
#include "p2p/StreamRecords.h"

#include <algorithm>

#include "core/WireBytes.h"

using namespace wire;

std::optional<BROADCAST_STREAM_REQ_VER2> BROADCAST_STREAM_REQ_VER2::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kSize) return std::nullopt;
    BROADCAST_STREAM_REQ_VER2 r;
    r.BrNo = readU32(body);
    r.nNodeKey = readU32(body + 4);
    r.streamKey = readU32(body + 8);
    return r;
}

std::vector<uint8_t> BROADCAST_STREAM_REQ_VER2::toBytes() const {
    std::vector<uint8_t> b(kSize);
    writeU32(b.data(), BrNo);
    writeU32(b.data() + 4, nNodeKey);
    writeU32(b.data() + 8, streamKey);
    return b;
}

// The 64-bit numbers sit at offsets 4 and 12, directly after a 4-byte field. A struct with natural
// alignment would pad there, so the bytes cannot simply be copied over it.
std::optional<BROADCAST_STREAM_RESULT_VER2> BROADCAST_STREAM_RESULT_VER2::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kSize) return std::nullopt;
    BROADCAST_STREAM_RESULT_VER2 r;
    r.StreamType = readU32(body);
    r.llLastFrameNo = readI64(body + 4);
    r.llLastPts = readI64(body + 12);
    r.uReserved = readU32(body + 20);
    return r;
}

std::vector<uint8_t> BROADCAST_STREAM_RESULT_VER2::toBytes() const {
    std::vector<uint8_t> b(kSize);
    writeU32(b.data(), StreamType);
    writeI64(b.data() + 4, llLastFrameNo);
    writeI64(b.data() + 12, llLastPts);
    writeU32(b.data() + 20, uReserved);
    return b;
}

std::optional<CACHE_DATA_REQ_VER2> CACHE_DATA_REQ_VER2::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kSize) return std::nullopt;
    CACHE_DATA_REQ_VER2 r;
    r.StreamType = readU32(body);
    r.FrNo = readI64(body + 4);
    r.PushTime = readI32(body + 12);
    return r;
}

std::vector<uint8_t> CACHE_DATA_REQ_VER2::toBytes() const {
    std::vector<uint8_t> b(kSize);
    writeU32(b.data(), StreamType);
    writeI64(b.data() + 4, FrNo);
    writeI32(b.data() + 12, PushTime);
    return b;
}

// Reads 28 bytes with no length test, so the caller has to prove them. LIVE_INIT_HEADER has this
// block at offset 0, LIVE_INIT_HEADER_VER2 at 4, where it ends at 32, just before
// uAudioHeaderSize.
void LIVE_MEDIA_INFO::readMediaInfo(const uint8_t* at) {
    uWidth = readU32(at);
    uHeight = readU32(at + 4);
    uBits_per_pixel = readU32(at + 8);
    uColor_space = readU32(at + 12);
    fFrame_rate = readF32(at + 16);
    uAudioChannels = readU16(at + 20);
    uAudioBit = readU16(at + 22);
    uAudioSampling = readU32(at + 24);
}

void LIVE_MEDIA_INFO::writeMediaInfo(uint8_t* at) const {
    writeU32(at, uWidth);
    writeU32(at + 4, uHeight);
    writeU32(at + 8, uBits_per_pixel);
    writeU32(at + 12, uColor_space);
    writeF32(at + 16, fFrame_rate);
    writeU16(at + 20, uAudioChannels);
    writeU16(at + 22, uAudioBit);
    writeU32(at + 24, uAudioSampling);
}

std::optional<LIVE_INIT_HEADER_VER2> LIVE_INIT_HEADER_VER2::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kSize) return std::nullopt;
    LIVE_INIT_HEADER_VER2 r;
    r.StreamType = readU32(body);
    r.readMediaInfo(body + 4);
    r.uAudioHeaderSize = readU32(body + 32);
    // The codes are read only where the body really holds them.
    if (r.uAudioHeaderSize >= kCodecBytes && len >= kSize + kCodecBytes) {
        r.hasCodecCodes = true;
        r.nAudioFourCC = readU32(body + kSize);
        r.nVideoFourCC = readU32(body + kSize + 4);
    }
    // Only kSize bytes are certain at this point, so the raw range has to lie within them.
    std::copy_n(body + kRawOffset, kRawSize, r.raw.begin());
    return r;
}

// Built from the fields alone; raw is not consulted. uAudioHeaderSize is written as it stands, so
// it must be at least kCodecBytes for read() to find the codes again.
std::vector<uint8_t> LIVE_INIT_HEADER_VER2::toBytes() const {
    std::vector<uint8_t> b(kSize + (hasCodecCodes ? kCodecBytes : 0));
    writeU32(b.data(), StreamType);
    writeMediaInfo(b.data() + 4);
    writeU32(b.data() + 32, uAudioHeaderSize);
    if (hasCodecCodes) {
        writeU32(b.data() + kSize, nAudioFourCC);
        writeU32(b.data() + kSize + 4, nVideoFourCC);
    }
    return b;
}

std::optional<LIVE_INIT_HEADER> LIVE_INIT_HEADER::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kMinSize) return std::nullopt;
    LIVE_INIT_HEADER r;
    r.readMediaInfo(body);
    return r;
}

// Decodes without testing the sizes against len. The single type byte at kFrameTypeOffset puts the
// fields after it on odd offsets, such as llPts at 41.
std::optional<LIVE_CACHE2> LIVE_CACHE2::read(const uint8_t* packet, std::size_t len) {
    if (packet == nullptr || len < kSize) return std::nullopt;
    LIVE_CACHE2 r;
    r.usType = readU16(packet);
    r.usHeaderSize = readU16(packet + 2);
    r.uExtSize = readU32(packet + 4);
    r.uRawSize = readU32(packet + 8);
    r.llFrameNo = readI64(packet + 12);
    r.llSeq = readI64(packet + 20);
    r.llAux1 = readI64(packet + 28);
    r.uAux2 = readU32(packet + 36);
    r.cFrameType = static_cast<char>(packet[kFrameTypeOffset]);
    r.llPts = readI64(packet + 41);
    r.llAux3 = readI64(packet + 49);
    r.uAux4 = readU32(packet + 57);
    r.dAux5 = readF64(packet + 61);
    return r;
}

// Writes up to byte 69 without a bounds check; the caller provides the room.
void LIVE_CACHE2::write(uint8_t* out) const {
    writeU16(out, usType);
    writeU16(out + 2, usHeaderSize);
    writeU32(out + 4, uExtSize);
    writeU32(out + 8, uRawSize);
    writeI64(out + 12, llFrameNo);
    writeI64(out + 20, llSeq);
    writeI64(out + 28, llAux1);
    writeU32(out + 36, uAux2);
    out[kFrameTypeOffset] = static_cast<uint8_t>(cFrameType);
    writeI64(out + 41, llPts);
    writeI64(out + 49, llAux3);
    writeU32(out + 57, uAux4);
    writeF64(out + 61, dAux5);
}

// Reports the first failure in this order, so a wrong length hides a bad frame number.
LiveCache2State checkLiveCache2State(const uint8_t* packet, std::size_t len) {
    if (packet == nullptr || len < LIVE_CACHE2::kSize) return LIVE_CACHE2_TOO_SHORT;
    if (readU16(packet + 2) != LIVE_CACHE2::kSize) return LIVE_CACHE2_BAD_HEADER_SIZE;
    // Summed wide, so sizes near 2^32 cannot wrap to the length.
    const uint64_t total = uint64_t{LIVE_CACHE2::kSize} + readU32(packet + 4) + readU32(packet + 8);
    // Must match exactly: trailing bytes fail just as a truncated body does.
    if (total != len) return LIVE_CACHE2_BAD_LENGTH;
    // Read as signed, so a number with the top bit set is refused; 0 passes.
    if (readI64(packet + 12) < 0) return LIVE_CACHE2_BAD_FRAME_NO;
    if (readI64(packet + 20) < 0) return LIVE_CACHE2_BAD_SEQ;
    return LIVE_CACHE2_OK;
}

// Decodes the key and count alone. The count is signed 16-bit, so it can come out negative and
// users have to allow for that.
std::optional<STREAM_STATUS_PACKET> STREAM_STATUS_PACKET::read(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < kHeaderSize) return std::nullopt;
    STREAM_STATUS_PACKET r;
    r.key = readU32(body + kKeyOffset);
    r.frameCount = readI16(body + kFrameCountOffset);
    return r;
}

// Several qualities share a type: 1 and 5 give 2, while 2, 6 and 9 give 1. Anything outside 1 to
// 11 also gives 1, and that test keeps the table index in range.
uint32_t qualityToStreamType(int quality) {
    static constexpr uint32_t kTypes[11] = {2, 1, 4, 8, 2, 1, 4, 8, 1, 16, 32};
    if (quality < 1 || quality > 11) return 1;
    return kTypes[quality - 1];
}

// Returns the lowest quality of a type, so 5 to 9 do not survive a round trip: 7 becomes type 4
// and comes back as 3. Type 1 and unknown values, including combined bits, give 2.
int streamTypeToQuality(uint32_t streamType) {
    switch (streamType) {
        case 2: return 1;
        case 4: return 3;
        case 8: return 4;
        case 16: return 10;
        case 32: return 11;
        default: return 2;
    }
}
