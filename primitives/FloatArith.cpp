// Element-wise float and complex-float arithmetic, computed in single precision.

#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

using prim::Kernels;

// Element-wise float and complex-float wrappers: each checks its pointers, then its length, and
// only then hands the arrays to the kernel table that Kernels() returns, so a rejected call writes
// nothing. Null checks come first, so a null pointer with a length of 0 reports PrimErrNullPtr
// rather than PrimErrLength. Apart from the division, each call returns PrimOk once the kernel has
// run, since kernels never fail.
PrimStatus AddFloat32(const Float32* src1, const Float32* src2, Float32* dst, int32_t len) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addFloat32(src1, src2, dst, len);
    return PrimOk;
}

// srcdst is both the second operand and the output, so its old contents are replaced by the sums.
PrimStatus AddInPlaceFloat32(const Float32* src, Float32* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addInPlaceFloat32(src, srcdst, len);
    return PrimOk;
}

PrimStatus AddComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addComplex32(src1, src2, dst, len);
    return PrimOk;
}

PrimStatus AddInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addInPlaceComplex32(src, srcdst, len);
    return PrimOk;
}

PrimStatus MulComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().mulComplex32(src1, src2, dst, len);
    return PrimOk;
}

PrimStatus MulInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().mulInPlaceComplex32(src, srcdst, len);
    return PrimOk;
}

PrimStatus ConjComplex32(const Complex32* src, Complex32* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().conjComplex32(src, dst, len);
    return PrimOk;
}

PrimStatus ConjInPlaceComplex32(Complex32* srcdst, int32_t len) {
    if (!srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().conjInPlaceComplex32(srcdst, len);
    return PrimOk;
}

// srcdst is the dividend and is overwritten with the quotients srcdst / src.
PrimStatus DivInPlaceComplex32(const Complex32* src, Complex32* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    // The kernel counts zero divisors, and any count above zero becomes the warning. For example,
    // len 4 with one zero divisor gives a count of 1 and status 6, and the other three quotients
    // are still valid.
    return Kernels().divInPlaceComplex32(src, srcdst, len) > 0 ? PrimWarnDivByZero : PrimOk;
}

// dst holds len floats, one power per complex input element.
PrimStatus PowerSpectrumComplex32(const Complex32* src, Float32* dst, int32_t len) {
    if (!src || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().powerSpectrumComplex32(src, dst, len);
    return PrimOk;
}

PrimStatus MulConjComplex32(const Complex32* src1, const Complex32* src2, Complex32* dst,
                            int32_t len) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().mulConjComplex32(src1, src2, dst, len);
    return PrimOk;
}

// srcdst keeps its old value and has src1 x conj(src2) added to it, so repeated calls accumulate.
PrimStatus AddMulConjComplex32(const Complex32* src1, const Complex32* src2, Complex32* srcdst,
                               int32_t len) {
    if (!src1 || !src2 || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addMulConjComplex32(src1, src2, srcdst, len);
    return PrimOk;
}

// Each call adds re^2 + im^2 to the running sum in srcdst.
PrimStatus AddPowerSpectrumComplex32(const Complex32* src, Float32* srcdst, int32_t len) {
    if (!src || !srcdst) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    Kernels().addPowerSpectrumComplex32(src, srcdst, len);
    return PrimOk;
}
