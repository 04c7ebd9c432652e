/*
 * Converts between the integration protocol's wire bytes and the structs the agent works with, and
 * supplies the rules PacketFramer needs to frame this protocol. Outgoing bodies are built at a
 * fixed size by the toBytes methods and makeIssKeepAliveBody, and makeISSStreamPacket has the
 * framer put the header in front. Join results are decoded field by field, while
 * issCache2ToLiveCache2 rebuilds received frames as LIVE_CACHE2 records in pooled buffers. Apart
 * from the one rules object, built on first use, nothing is kept between calls.
 */
#include "p2p/IssStreamRecords.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/Logger.h"
#include "core/WireBytes.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamRecords.h"

using namespace wire;

namespace {

// Header writer handed to the framer. The reserved word keeps its default 0, so the check comes to
// service ^ length: 40011 with a 2584-byte body gives 0x9C4B ^ 0x0A18 = 0x9653.
void writeIssHeader(uint8_t* header, uint32_t service, uint32_t length) {
    sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER h;
    h.service = service;
    h.length = length;
    h.check = issPacketCheck(h.service, h.reserved, h.length);
    writeIssPacketHeader(header, h);
}

PacketRules makeIssRules() {
    PacketRules r;
    r.headerSize = ISS_PACKET_HEADER_SIZE;
    r.serviceOffset = 0;
    // The service fills the whole first word; these offsets must agree with readIssPacketHeader.
    r.serviceWidth = 4;
    r.lengthOffset = 8;
    r.maxBodyLength = ISS_MAX_BODY_LENGTH;
    r.checkHeader = &checkIssPacketValid;
    r.writeHeader = &writeIssHeader;
    r.logFault = nullptr;  // the protocol drops bad headers without a word
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

// A zero-terminated, zero-padded text field of `size` bytes.
void writeTextField(uint8_t* at, std::size_t size, const std::string& text) {
    std::memset(at, 0, size);
    // Stops one byte short of the field so that a zero byte ends the text: a 300-character id is
    // cut to 255. `size` must be at least 1, or size - 1 wraps.
    std::memcpy(at, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER readIssPacketHeader(const uint8_t* bytes) {
    sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER h;
    h.service = readU32(bytes);
    h.reserved = readU32(bytes + 4);
    h.length = readU32(bytes + 8);
    h.check = readU32(bytes + 12);
    return h;
}

void writeIssPacketHeader(uint8_t* bytes, const sINTEGRATION_STREAM_SYSTEM_PACKET_HEADER& h) {
    writeU32(bytes, h.service);
    writeU32(bytes + 4, h.reserved);
    writeU32(bytes + 8, h.length);
    writeU32(bytes + 12, h.check);
}

const PacketRules& issStreamPacketRules() {
    static const PacketRules rules = makeIssRules();
    return rules;
}

// Recomputes the check from the received words, the reserved one included, so a non-zero reserved
// word passes when the check covers it. The length limit is not tested here.
FrameFault checkIssPacketValid(const uint8_t* header) {
    const auto h = readIssPacketHeader(header);
    return h.check == issPacketCheck(h.service, h.reserved, h.length) ? FrameFault::None : FrameFault::BadCheck;
}

// Indexed by the client type number, so the two empty entries must stay to keep "multi" at 8.
const char gIssStreamClientTypeString[kIssClientTypeCount][20] = {
    "common", "chromecast", "mobile", "emergency", "flash", "app", "", "", "multi",
};

IssStreamKind issStreamKindOf(int quality) {
    switch (quality) {
        case 1: return {"hd", ISS_CLIENT_APP};
        case 3: return {"hd", ISS_CLIENT_MULTI};
        case 4: return {"sd", ISS_CLIENT_APP};
        case 10: return {"hd4k", ISS_CLIENT_APP};
        case 11: return {"hd8k", ISS_CLIENT_APP};
        default: return {"original", ISS_CLIENT_APP};  // 2, 5 to 9 and any other
    }
}

std::string makeIssStreamId(int32_t broadNo, eISS_STREAM_CLIENT_TYPE clientType, const std::string& qualityWord) {
    const auto index = static_cast<std::size_t>(clientType);
    // A negative type becomes a huge index and fails this test too. Types without a text leave
    // their part empty: 6 gives 123--hd-live.
    const char* client = index < kIssClientTypeCount ? gIssStreamClientTypeString[index] : "";
    return fmt::format("{}-{}-{}-{}", broadNo, client, qualityWord, "live");
}

std::vector<uint8_t> ISS_JOIN_REQ_V2::toBytes() const {
    // Zeroing the whole body first fills the gaps between the fields written below.
    std::vector<uint8_t> out(kSize, 0);
    writeTextField(out.data(), kIssStreamIdFieldSize, streamId);
    writeU32(out.data() + 256, 1);
    writeTextField(out.data() + 260, 256, "Mac");
    // 516..1539 zero, 1540 a zero word, 1544..2567 zero.
    writeU32(out.data() + 2568, streamType);
    writeI64(out.data() + 2572, lastFrameNo);
    // These four bytes end at 2584, exactly kSize; a field placed after them needs a larger body.
    writeI32(out.data() + 2580, startOffset);
    return out;
}

std::vector<uint8_t> ISS_STREAM_CONTROL_REQ::toBytes() const {
    std::vector<uint8_t> out(kSize, 0);
    writeTextField(out.data(), kIssStreamIdFieldSize, streamId);
    return out;
}

std::vector<uint8_t> makeIssKeepAliveBody(const std::string& streamId) {
    std::vector<uint8_t> out(kIssStreamIdFieldSize, 0);
    writeTextField(out.data(), kIssStreamIdFieldSize, streamId);
    return out;
}

std::optional<ISS_JOIN_RESULT_V2> ISS_JOIN_RESULT_V2::read(const uint8_t* body, std::size_t len) {
    // The last field read ends at byte 2639, so kMinSize covers the reads below. Longer bodies
    // pass and their extra bytes are ignored.
    if (body == nullptr || len < kMinSize) return std::nullopt;
    ISS_JOIN_RESULT_V2 r;
    r.videoCodec = readU32(body + 1567);
    r.width = readU32(body + 1571);
    r.height = readU32(body + 1575);
    r.frameRate = readF32(body + 1579);
    r.audioCodec = readU32(body + 2619);
    r.audioChannels = static_cast<uint16_t>(readU32(body + 2623));
    r.audioBits = static_cast<uint16_t>(readU32(body + 2627));
    r.audioSampling = readU32(body + 2631);
    r.audioBitRate = readU32(body + 2635);
    return r;
}

uint32_t ISS_JOIN_RESULT_V2::videoFourCC() const {
    switch (videoCodec) {
        case 1: return 21;
        case 6: return 40;
        case 7: return 50;
        case 8: return 30;
        default: return 0;
    }
}

uint32_t ISS_JOIN_RESULT_V2::audioFourCC() const {
    switch (audioCodec) {
        case 2: return 11;
        case 3: return 10;
        default: return 0;
    }
}

// The integration members of StreamPacketUtils live here, beside the
// protocol they speak.

std::vector<uint8_t> StreamPacketUtils::makeISSStreamPacket(uint16_t service, const void* body, size_t len) {
    // An oversized body yields an empty vector, which callers must tell apart from a packet.
    if (len > ISS_MAX_BODY_LENGTH) {
        LOG_ERROR("ISS 패킷 생성 실패: 크기 초과 ({} bytes)", len);
        return {};
    }
    return PacketFramer::makePacket(issStreamPacketRules(), service, body, len);
}

SharedBytes StreamPacketUtils::issCache2ToLiveCache2(const uint8_t* body, size_t length, BufferPool& pool) {
    // The raw size sits in the last four header bytes, so the header must be complete before it is
    // read.
    if (body == nullptr || length < ISS_CACHE2::kHeaderSize) return nullptr;
    const int32_t rawSize = readI32(body + ISS_CACHE2::kRawSizeOffset);
    // Sums in 64 bits: a raw size near 2^31 must not wrap past the checks.
    const int64_t needed = int64_t{ISS_CACHE2::kHeaderSize} + rawSize;
    // A negative size needs its own test: -10 makes `needed` 30, which could pass the length test.
    // A raw size of 1000 needs 1040 bytes; bytes beyond that are accepted but not copied.
    if (rawSize < 0 || static_cast<uint64_t>(needed) > length) {
        LOG_ERROR("패킷 데이터가 불완전합니다: {} < {}", length, needed);
        return nullptr;
    }
    const uint64_t total = uint64_t{LIVE_CACHE2::kSize} + static_cast<uint32_t>(rawSize);
    // The limit is on the rebuilt record, counted with its own header in place of the 40 bytes
    // received.
    if (total > ISS_MAX_BODY_LENGTH) {
        LOG_ERROR("프레임 크기가 너무 큽니다: {} bytes", total);
        return nullptr;
    }

    LIVE_CACHE2 h;
    h.usType = 1;
    h.usHeaderSize = LIVE_CACHE2::kSize;
    h.uExtSize = 0;
    h.uRawSize = static_cast<uint32_t>(rawSize);
    h.llFrameNo = readI64(body + ISS_CACHE2::kFrameNoOffset);
    h.llSeq = readI64(body + ISS_CACHE2::kTimeOffset);
    h.llAux1 = h.llSeq;
    h.uAux2 = 1;
    h.cFrameType = static_cast<char>(body[ISS_CACHE2::kFrameTypeOffset]);
    h.llPts = readI64(body + ISS_CACHE2::kPtsOffset);
    const int32_t aux = readI32(body + ISS_CACHE2::kAuxOffset);
    h.llAux3 = aux;
    // Both fields carry the same signed word; here it is taken as unsigned, so -1 becomes
    // 4294967295.
    h.uAux4 = static_cast<uint32_t>(aux);
    h.dAux5 = 0;

    BufferPool::Lease packet = pool.take(static_cast<std::size_t>(total));
    // Makes room for the header before it is written; the frame data is then appended behind it.
    packet->resize(LIVE_CACHE2::kSize);
    h.write(packet->data());
    const uint8_t* raw = body + ISS_CACHE2::kHeaderSize;
    if (rawSize > 0) packet->insert(packet->end(), raw, raw + rawSize);
    return pool.share(std::move(packet));
}
