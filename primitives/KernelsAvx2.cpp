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

// Accumulates conj(a[i]) x b[i + m .. i + m + 3] into acc for i = 0..lenA-1; all
// four outputs lie where the whole code overlaps b. Lanes hold (re, im) pairs.
//   even lane: acc.re += ar*br + ai*bi      odd lane: acc.im += ar*bi + (-ai)*br
// which is the generic order term by term (x + (-y) equals x - y exactly).
static inline __m256 CorrTerm(__m256 acc, __m256 ar, __m256 aiSigned, const float* p) {
    const __m256 bv = _mm256_loadu_ps(p);
    const __m256 bswap = _mm256_permute_ps(bv, 0xB1);  // (bi, br) pairs
    return _mm256_add_ps(acc, _mm256_add_ps(_mm256_mul_ps(ar, bv), _mm256_mul_ps(aiSigned, bswap)));
}

static void CrossCorrDirectAvx2(const Complex32* a, int32_t lenA, const Complex32* b,
                                int32_t lenB, Complex32* dst, int32_t dstLen, int64_t lag) {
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
