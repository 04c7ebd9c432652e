#pragma once

#include <cstdint>
#include <string>

// Little-endian fields as std::string bytes, for building and reading wire
// records in tests (bodies, headers).
namespace bytetext {

inline std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}
inline std::string le16(uint16_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string i32(int32_t v) { return le32(static_cast<uint32_t>(v)); }
// A text in a zero-filled field of width bytes (cut to fit).
inline std::string field(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, '\0');
    return out;
}

inline uint32_t readU32(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
    return v;
}
inline int32_t readI32(const std::string& bytes, size_t offset) { return static_cast<int32_t>(readU32(bytes, offset)); }

}  // namespace bytetext
