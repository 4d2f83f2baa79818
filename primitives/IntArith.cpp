// Saturating 16-bit arithmetic: every result is clamped to -32768..32767, never wrapped.

#include <cstdint>

#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

using prim::Kernels;

PrimStatus AddInPlaceInt16(const Int16* src, Int16* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addInPlaceInt16(src, srcdst, len);
    return PrimOk;
}

PrimStatus MulConstInPlaceInt16(Int16 value, Int16* srcdst, int32_t len) {
    if (!srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    if (value == 1) return PrimOk;
    if (value == 0) return ZeroInt16(srcdst, len);
    Kernels().mulConstInPlaceInt16(value, srcdst, len);
    return PrimOk;
}

PrimStatus AddComplex16Scaled(const Complex16* src1, const Complex16* src2, Complex16* dst,
                              int32_t len, int scaleFactor) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    if (scaleFactor == 0) {
        Kernels().addComplex16(src1, src2, dst, len);
        return PrimOk;
    }
    // Not used by the system: the sum is divided by 2^scaleFactor, rounding half up
    // (a negative factor multiplies by 2^-scaleFactor), then saturated. Shifts beyond
    // 20 bits give the same result as 20 for any pair of Int16 sums.
    const int shift = scaleFactor > 20 ? 20 : (scaleFactor < -20 ? -20 : scaleFactor);
    const Int16* a = &src1[0].re;
    const Int16* b = &src2[0].re;
    Int16* d = &dst[0].re;
    for (int32_t i = 0; i < 2 * len; ++i) {
        const int64_t sum = int64_t(a[i]) + int64_t(b[i]);
        const int64_t v =
            shift > 0 ? (sum + (int64_t(1) << (shift - 1))) >> shift : sum * (int64_t(1) << -shift);
        d[i] = static_cast<Int16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    return PrimOk;
}
