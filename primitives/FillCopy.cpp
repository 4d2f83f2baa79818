// Fills and copies. Zeroing and copying go to the C library, which already picks the
// widest moves the processor has; the two fills with a value use the variant kernels.

#include <cstring>

#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

using prim::Kernels;

// Every routine here rejects null pointers first, then lengths below 1, so a zero-length request
// returns PrimErrLength instead of succeeding.
PrimStatus ZeroInt16(Int16* dst, int32_t len) {
    if (!dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // The byte count is formed in size_t after the length check, so it is always positive; e.g.
    // len 3 clears 6 bytes.
    std::memset(dst, 0, sizeof(Int16) * static_cast<std::size_t>(len));
    return PrimOk;
}

PrimStatus ZeroFloat32(Float32* dst, int32_t len) {
    if (!dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    std::memset(dst, 0, sizeof(Float32) * static_cast<std::size_t>(len));  // +0.0f is all zero bits
    return PrimOk;
}

PrimStatus ZeroComplex32(Complex32* dst, int32_t len) {
    if (!dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // Clearing every byte sets both float parts of each element to +0.0f.
    std::memset(dst, 0, sizeof(Complex32) * static_cast<std::size_t>(len));
    return PrimOk;
}

PrimStatus FillInt16(Int16 value, Int16* dst, int32_t len) {
    if (!dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // Fills with a value go to the variant kernel, because memset can only repeat a single byte.
    Kernels().fillInt16(value, dst, len);
    return PrimOk;
}

PrimStatus FillComplex32(Complex32 value, Complex32* dst, int32_t len) {
    if (!dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().fillComplex32(value, dst, len);
    return PrimOk;
}

PrimStatus CopyInt16(const Int16* src, Int16* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // Source and destination must not overlap, as memcpy requires.
    std::memcpy(dst, src, sizeof(Int16) * static_cast<std::size_t>(len));
    return PrimOk;
}

PrimStatus CopyComplex16(const Complex16* src, Complex16* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    std::memcpy(dst, src, sizeof(Complex16) * static_cast<std::size_t>(len));
    return PrimOk;
}

PrimStatus CopyComplex32(const Complex32* src, Complex32* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // Complex32 elements are copied as raw bytes, len times sizeof(Complex32), so the copy is
    // bit-exact, NaN payloads included.
    std::memcpy(dst, src, sizeof(Complex32) * static_cast<std::size_t>(len));
    return PrimOk;
}
