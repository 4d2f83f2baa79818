#pragma once
// Little-endian serialisation into a byte array. The data files are little-endian with no
// padding, whatever the host; every header field goes through these, never a struct copy.

#include <cstdint>
#include <cstring>

namespace storage {

inline uint8_t* PutU8(uint8_t* p, uint8_t v) {
    p[0] = v;
    return p + 1;
}

inline uint8_t* PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    return p + 2;
}

inline uint8_t* PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    return p + 4;
}

inline uint8_t* PutI16(uint8_t* p, int16_t v) { return PutU16(p, static_cast<uint16_t>(v)); }
inline uint8_t* PutI32(uint8_t* p, int32_t v) { return PutU32(p, static_cast<uint32_t>(v)); }

// IEEE single precision, bit pattern preserved (NaN payloads included).
inline uint8_t* PutF32(uint8_t* p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return PutU32(p, bits);
}

inline uint8_t* PutBytes(uint8_t* p, const void* src, std::size_t n) {
    std::memcpy(p, src, n);
    return p + n;
}

}  // namespace storage
