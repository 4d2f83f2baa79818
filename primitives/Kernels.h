#pragma once
// Internal to the primitives library: the per-variant kernel table.
//
// A kernel does the arithmetic only. The public entry points (FillCopy.cpp, IntArith.cpp,
// ...) validate arguments first, so every kernel may assume non-null pointers and
// len >= 1. Kernels never allocate and never fail.
//
// Each variant (generic, AVX2, AVX-512) fills one table. The generic table is the
// readable reference; the wider tables must give bit-identical results, so their files
// are compiled with -ffp-contract=off and sum in the same order as the generic loops.

#include <cstdint>

#include "primitives/PrimTypes.h"

namespace prim {

struct KernelTable {
    void (*fillInt16)(Int16 value, Int16* dst, int32_t len);
    void (*fillComplex32)(Complex32 value, Complex32* dst, int32_t len);

    void (*addInPlaceInt16)(const Int16* src, Int16* srcdst, int32_t len);
    void (*mulConstInPlaceInt16)(Int16 value, Int16* srcdst, int32_t len);
    // Component-wise sat16(src1 + src2) (scale factor 0).
    void (*addComplex16)(const Complex16* src1, const Complex16* src2, Complex16* dst, int32_t len);

    void (*addFloat32)(const Float32* src1, const Float32* src2, Float32* dst, int32_t len);
    void (*addInPlaceFloat32)(const Float32* src, Float32* srcdst, int32_t len);
    // Multiplies len floats by one factor; the FFT scaling runs through it.
    void (*scaleInPlaceFloat32)(Float32 factor, Float32* srcdst, int32_t len);
    // dst = src x factor over len floats (the scaled copy-back of an in-place transform).
    void (*scaleFloat32)(Float32 factor, const Float32* src, Float32* dst, int32_t len);
    void (*addComplex32)(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
    void (*addInPlaceComplex32)(const Complex32* src, Complex32* srcdst, int32_t len);
    void (*mulComplex32)(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
    void (*mulInPlaceComplex32)(const Complex32* src, Complex32* srcdst, int32_t len);
    // srcdst = conj(src) x srcdst; the spectral step of the transform-based correlation.
    void (*mulConjInPlaceComplex32)(const Complex32* src, Complex32* srcdst, int32_t len);
    void (*conjComplex32)(const Complex32* src, Complex32* dst, int32_t len);
    void (*conjInPlaceComplex32)(Complex32* srcdst, int32_t len);
    // Returns the number of zero divisors met (their quotients are negative quiet NaNs).
    int32_t (*divInPlaceComplex32)(const Complex32* src, Complex32* srcdst, int32_t len);
    void (*powerSpectrumComplex32)(const Complex32* src, Float32* dst, int32_t len);
    // The spectra products straight from two spectra, and their sums (see Primitives.h).
    void (*mulConjComplex32)(const Complex32* src1, const Complex32* src2, Complex32* dst,
                             int32_t len);
    void (*addMulConjComplex32)(const Complex32* src1, const Complex32* src2, Complex32* srcdst,
                                int32_t len);
    void (*addPowerSpectrumComplex32)(const Complex32* src, Float32* srcdst, int32_t len);

    void (*convertInt16ToFloat32)(const Int16* src, Float32* dst, int32_t len);
    void (*complexToReal16)(const Complex16* src, Int16* dstRe, Int16* dstIm, int32_t len);
    // re or im may be null (zeros), not both.
    void (*realToComplex16)(const Int16* re, const Int16* im, Complex16* dst, int32_t len);
    void (*realToComplex32)(const Float32* re, const Float32* im, Complex32* dst, int32_t len);

    // Direct correlation over a code span a[0..lenA-1] that the caller has trimmed of
    // leading and trailing zeros:
    //   dst[n] = sum_i conj(a[i]) x b[i + n + lag], i over the indices where
    //   0 <= i + n + lag < lenB, summed in increasing i; exact zero where no i qualifies.
    void (*crossCorrDirect)(const Complex32* a, int32_t lenA, const Complex32* b, int32_t lenB,
                            Complex32* dst, int32_t dstLen, int64_t lag);
};

// Variant slots. Index 0 is the generic code; a slot whose code is not built returns null.
enum : int { VariantGeneric = 0, VariantAvx2 = 1, VariantAvx512 = 2, VariantSlots = 3 };

const KernelTable& GenericKernels();
const KernelTable* Avx2Kernels();    // null when the build lacks it
const KernelTable* Avx512Kernels();  // null when the build lacks it

// Table of the variant in use; generic until SelectPrimitiveVariant runs.
const KernelTable& Kernels();

}  // namespace prim
