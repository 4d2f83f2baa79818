// Conversions between sample formats: exact, no scaling.

#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

using prim::Kernels;

// Each conversion checks its pointers, then requires at least one element, before passing the work
// to the variant kernel table. A len of 0 returns PrimErrLength rather than doing nothing.
PrimStatus ConvertInt16ToFloat32(const Int16* src, Float32* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().convertInt16ToFloat32(src, dst, len);
    return PrimOk;
}

PrimStatus ComplexToReal16(const Complex16* src, Int16* dstRe, Int16* dstIm, int32_t len) {
    if (!src || !dstRe || !dstIm) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().complexToReal16(src, dstRe, dstIm, len);
    return PrimOk;
}

PrimStatus RealToComplex16(const Int16* re, const Int16* im, Complex16* dst, int32_t len) {
    // Only both halves null is rejected; a single null half is passed on to the kernel as it is.
    if ((!re && !im) || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().realToComplex16(re, im, dst, len);
    return PrimOk;
}

PrimStatus RealToComplex32(const Float32* re, const Float32* im, Complex32* dst, int32_t len) {
    if ((!re && !im) || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().realToComplex32(re, im, dst, len);
    return PrimOk;
}
