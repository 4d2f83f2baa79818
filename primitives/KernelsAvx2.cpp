// AVX2 kernels. This file is compiled with -mavx2 -O3 -ffp-contract=off (see
// CMakeLists.txt) and is only entered after the processor reported AVX2. The element
// loops are the shared plain loops, vectorised by the compiler at this level; the direct
// correlation, on which the time-domain decoder spends its time, is written by hand.

#include <cstdint>
#include <cstring>

#include "primitives/Kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace prim {
namespace {
#include "primitives/KernelLoops.inc"

// Complex products, four per register, each lane computed as the generic loop does it:
//   re = a*c - b*d, im = a*d + b*c   (addsub: even lanes subtract, odd lanes add).
// Written by hand because the compiler's complex-multiply pattern would fuse the
// multiply-adds and change the rounding.
static inline __m256 CMul(__m256 x, __m256 y) {
    const __m256 t1 = _mm256_mul_ps(x, _mm256_moveldup_ps(y));                           // (ac, bc)
    const __m256 t2 = _mm256_mul_ps(_mm256_permute_ps(x, 0xB1), _mm256_movehdup_ps(y));  // (bd, ad)
    return _mm256_addsub_ps(t1, t2);
}

// conj(s) x x with s = c + jd, x = a + jb: re = c*a + d*b, im = c*b - d*a.
static inline __m256 CMulConj(__m256 s, __m256 x) {
    const __m256 t1 = _mm256_mul_ps(_mm256_moveldup_ps(s), x);                           // (ca, cb)
    const __m256 t2 = _mm256_mul_ps(_mm256_movehdup_ps(s), _mm256_permute_ps(x, 0xB1));  // (db, da)
    const __m256 oddSign = _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
    return _mm256_add_ps(t1, _mm256_xor_ps(t2, oddSign));
}

static void MulComplex32Avx2(const Complex32* src1, const Complex32* src2, Complex32* dst,
                             int32_t len) {
    int32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256 x = _mm256_loadu_ps(&src1[i].re);
        const __m256 y = _mm256_loadu_ps(&src2[i].re);
        _mm256_storeu_ps(&dst[i].re, CMul(x, y));
    }
    if (i < len) MulComplex32Loop(src1 + i, src2 + i, dst + i, len - i);
}

static void MulInPlaceComplex32Avx2(const Complex32* src, Complex32* srcdst, int32_t len) {
    int32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256 x = _mm256_loadu_ps(&srcdst[i].re);
        const __m256 y = _mm256_loadu_ps(&src[i].re);
        _mm256_storeu_ps(&srcdst[i].re, CMul(x, y));
    }
    if (i < len) MulInPlaceComplex32Loop(src + i, srcdst + i, len - i);
}

static void MulConjInPlaceComplex32Avx2(const Complex32* src, Complex32* srcdst, int32_t len) {
    int32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const __m256 s = _mm256_loadu_ps(&src[i].re);
        const __m256 x = _mm256_loadu_ps(&srcdst[i].re);
        _mm256_storeu_ps(&srcdst[i].re, CMulConj(s, x));
    }
    if (i < len) MulConjInPlaceComplex32Loop(src + i, srcdst + i, len - i);
}

// Accumulates conj(a[i]) x b[i + m .. i + m + 3] into acc for i = 0..lenA-1; all
// four outputs lie where the whole code overlaps b. Lanes hold (re, im) pairs.
//   even lane: acc.re += ar*br + ai*bi      odd lane: acc.im += ar*bi + (-ai)*br
// which is the generic order term by term (x + (-y) equals x - y exactly).
static inline __m256 CorrTerm(__m256 acc, __m256 ar, __m256 aiSigned, const float* p) {
    const __m256 bv = _mm256_loadu_ps(p);
    const __m256 bswap = _mm256_permute_ps(bv, 0xB1);  // (bi, br) pairs
    return _mm256_add_ps(acc, _mm256_add_ps(_mm256_mul_ps(ar, bv), _mm256_mul_ps(aiSigned, bswap)));
}

static void CrossCorrDirectAvx2(const Complex32* a, int32_t lenA, const Complex32* b, int32_t lenB,
                                Complex32* dst, int32_t dstLen, int64_t lag) {
    // Outputs n in [nBeg, nEnd) see the whole code inside b; the rest take the scalar path.
    int64_t nBeg = lag < 0 ? -lag : 0;
    int64_t nEnd = int64_t(lenB) - lenA - lag + 1;
    if (nBeg > dstLen) nBeg = dstLen;
    if (nEnd > dstLen) nEnd = dstLen;
    if (nEnd < nBeg) nEnd = nBeg;

    for (int64_t n = 0; n < nBeg; ++n) dst[n] = CrossCorrOne(a, lenA, b, lenB, n + lag);

    const __m256 oddSign = _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
    int64_t n = nBeg;
    for (; n + 16 <= nEnd; n += 16) {
        __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        const float* base = &b[n + lag].re;
        for (int32_t i = 0; i < lenA; ++i) {
            const __m256 ar = _mm256_set1_ps(a[i].re);
            const __m256 ais = _mm256_xor_ps(_mm256_set1_ps(a[i].im), oddSign);
            const float* p = base + 2 * i;
            acc0 = CorrTerm(acc0, ar, ais, p);
            acc1 = CorrTerm(acc1, ar, ais, p + 8);
            acc2 = CorrTerm(acc2, ar, ais, p + 16);
            acc3 = CorrTerm(acc3, ar, ais, p + 24);
        }
        float* d = &dst[n].re;
        _mm256_storeu_ps(d, acc0);
        _mm256_storeu_ps(d + 8, acc1);
        _mm256_storeu_ps(d + 16, acc2);
        _mm256_storeu_ps(d + 24, acc3);
    }
    for (; n + 4 <= nEnd; n += 4) {
        __m256 acc = _mm256_setzero_ps();
        const float* base = &b[n + lag].re;
        for (int32_t i = 0; i < lenA; ++i) {
            const __m256 ar = _mm256_set1_ps(a[i].re);
            const __m256 ais = _mm256_xor_ps(_mm256_set1_ps(a[i].im), oddSign);
            acc = CorrTerm(acc, ar, ais, base + 2 * i);
        }
        _mm256_storeu_ps(&dst[n].re, acc);
    }
    for (; n < dstLen; ++n) dst[n] = CrossCorrOne(a, lenA, b, lenB, n + lag);
}

}  // namespace

const KernelTable* Avx2Kernels() {
    static const KernelTable table = [] {
        KernelTable t = LoopTable();
        t.mulComplex32 = MulComplex32Avx2;
        t.mulInPlaceComplex32 = MulInPlaceComplex32Avx2;
        t.mulConjInPlaceComplex32 = MulConjInPlaceComplex32Avx2;
        t.crossCorrDirect = CrossCorrDirectAvx2;
        return t;
    }();
    return &table;
}

}  // namespace prim

#else

namespace prim {
const KernelTable* Avx2Kernels() { return nullptr; }
}  // namespace prim

#endif
