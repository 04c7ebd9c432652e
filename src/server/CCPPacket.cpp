/*
 * Converts center protocol headers and text bodies between wire bytes and values. One set of
 * framing rules joins the header check, the header writer and the fault log, so outgoing packets
 * and the receive buffer agree on what a packet is. The text helpers keep no state; those that
 * return a string_view point into the caller's buffer, which must outlive the view.
 */
#include "server/CCPPacket.h"

#include <algorithm>
#include <cstring>

#include "core/Logger.h"
#include "core/WireBytes.h"

tCCP_HEADER tCCP_HEADER::read(const uint8_t* bytes) {
    tCCP_HEADER h;
    h.svc = wire::readU32(bytes);
    h.errorCode = wire::readI32(bytes + 4);
    h.dataLen = wire::readU32(bytes + 8);
    h.reserved = wire::readU32(bytes + 12);
    h.checkSum = wire::readU32(bytes + 16);
    return h;
}

void tCCP_HEADER::write(uint8_t* bytes) const {
    wire::writeU32(bytes, svc);
    wire::writeI32(bytes + 4, errorCode);
    wire::writeU32(bytes + 8, dataLen);
    wire::writeU32(bytes + 12, reserved);
    wire::writeU32(bytes + 16, checkSum);
}

namespace {

// The check word is computed last because it covers the fields set before it. Service 2 with 5
// body bytes gives 2 ^ 0 ^ 5 ^ 0 = 7.
void writeCenterHeader(uint8_t* header, uint32_t service, uint32_t length) {
    tCCP_HEADER h;
    h.svc = service;
    h.dataLen = length;
    h.checkSum = h.expectedCheckSum();
    h.write(header);
}

void logCenterFault(FrameFault fault, const uint8_t* header) {
    if (fault == FrameFault::BadCheck) LOG_ERROR("CCP 체크섬 오류");
    else if (fault == FrameFault::BadLength) LOG_ERROR("CCP 데이터 길이 오류: {}", tCCP_HEADER::read(header).dataLen);
}

PacketRules makeCenterPacketRules() {
    PacketRules r;
    r.headerSize = CCP_HEADER_SIZE;
    // These offsets must match the layout in tCCP_HEADER::read() and write().
    r.serviceOffset = 0;
    r.serviceWidth = 4;
    r.lengthOffset = 8;
    r.maxBodyLength = CCP_MAX_DATA_LEN;
    r.checkHeader = &CCPPacketUtils::checkPacketValid;
    r.writeHeader = &writeCenterHeader;
    r.logFault = &logCenterFault;
    r.onBadHeader = BadHeaderAction::Discard;
    return r;
}

}  // namespace

const PacketRules& PacketRulesFor<tCCP_HEADER>::get() { return CCPPacketUtils::centerPacketRules(); }

namespace CCPPacketUtils {

const PacketRules& centerPacketRules() {
    // Built once on first use; the reference stays valid for the callers that keep it.
    static const PacketRules rules = makeCenterPacketRules();
    return rules;
}

FrameFault checkPacketValid(const uint8_t* header) {
    const tCCP_HEADER h = tCCP_HEADER::read(header);
    return h.checkSum == h.expectedCheckSum() ? FrameFault::None : FrameFault::BadCheck;
}

std::vector<uint8_t> makePacket(uint32_t svc, const void* body, std::size_t len) {
    return PacketFramer::makePacket(centerPacketRules(), svc, body, len);
}

std::optional<std::string> findValue(std::string_view text, std::string_view key) {
    if (key.empty()) return std::nullopt;
    // A rejected hit moves the search on by one byte, so a key that first occurs inside another
    // key or a value is still found later.
    for (std::size_t pos = text.find(key); pos != std::string_view::npos; pos = text.find(key, pos + 1)) {
        const bool atPairStart = pos == 0 || text[pos - 1] == kValueEnd;
        const std::size_t after = pos + key.size();
        if (!atPairStart || after >= text.size() || text[after] != kKeyEnd) continue;
        const std::string_view rest = text.substr(after + 1);
        // The length 4 is given explicitly because the set begins with NUL, which would otherwise
        // end it at once.
        const std::size_t end = rest.find_first_of(std::string_view("\0\n\r\x12", 4));
        const std::string_view value = rest.substr(0, end);
        return std::string(value.substr(0, kMaxValueLength));
    }
    return std::nullopt;
}

// Nothing is escaped: a value holding 0x12, NUL, LF or CR reads back from findValue() cut at that
// byte.
void appendPair(std::string& text, std::string_view key, std::string_view value) {
    text.append(key);
    text.push_back(kKeyEnd);
    text.append(value);
    text.push_back(kValueEnd);
}

std::string_view textUntilNul(const uint8_t* data, std::size_t len) {
    if (data == nullptr) return {};
    const auto* chars = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(chars, '\0', len);
    return {chars, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : len};
}

// "hi" becomes 02 00 00 00 68 69.
std::vector<uint8_t> makeLengthPrefixed(std::string_view text) {
    std::vector<uint8_t> body(4 + text.size());
    wire::writeU32(body.data(), static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), body.begin() + 4);
    return body;
}

std::optional<std::string_view> readLengthPrefixed(const uint8_t* body, std::size_t len) {
    if (body == nullptr || len < 4) return std::nullopt;
    const int32_t n = wire::readI32(body);
    // len is at least 4 here, so the subtraction can't wrap. A 10-byte body admits n up to 6;
    // bytes beyond n are ignored.
    if (n < 0 || static_cast<std::size_t>(n) > len - 4) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(body + 4), static_cast<std::size_t>(n));
}

}  // namespace CCPPacketUtils
