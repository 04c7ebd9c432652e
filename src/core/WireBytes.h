#pragma once

#include <cstdint>
#include <cstring>

#include <boost/endian/conversion.hpp>

// Little-endian fields of wire records. Records are packed and their fields
// are often unaligned, so they are read and written byte-wise here, never by
// casting a struct over a buffer. The caller bounds every offset first.
namespace wire {

inline uint8_t readU8(const uint8_t* p) { return *p; }
// A port in network order.
inline uint16_t readPortBE(const uint8_t* p) { return boost::endian::load_big_u16(p); }
inline uint16_t readU16(const uint8_t* p) { return boost::endian::load_little_u16(p); }
inline uint32_t readU32(const uint8_t* p) { return boost::endian::load_little_u32(p); }
inline uint64_t readU64(const uint8_t* p) { return boost::endian::load_little_u64(p); }
inline int16_t readI16(const uint8_t* p) { return boost::endian::load_little_s16(p); }
inline int32_t readI32(const uint8_t* p) { return boost::endian::load_little_s32(p); }
inline int64_t readI64(const uint8_t* p) { return boost::endian::load_little_s64(p); }
inline float readF32(const uint8_t* p) {
    const uint32_t bits = readU32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline double readF64(const uint8_t* p) {
    const uint64_t bits = readU64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline void writeU8(uint8_t* p, uint8_t v) { *p = v; }
inline void writeU16(uint8_t* p, uint16_t v) { boost::endian::store_little_u16(p, v); }
inline void writeU32(uint8_t* p, uint32_t v) { boost::endian::store_little_u32(p, v); }
inline void writeU64(uint8_t* p, uint64_t v) { boost::endian::store_little_u64(p, v); }
inline void writeI16(uint8_t* p, int16_t v) { boost::endian::store_little_s16(p, v); }
inline void writeI32(uint8_t* p, int32_t v) { boost::endian::store_little_s32(p, v); }
inline void writeI64(uint8_t* p, int64_t v) { boost::endian::store_little_s64(p, v); }
inline void writeF32(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU32(p, bits);
}
inline void writeF64(uint8_t* p, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU64(p, bits);
}

}  // namespace wire
