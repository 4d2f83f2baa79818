// AVX-512F kernels. Compiled with -mavx512f -mavx2 -O3 -ffp-contract=off (see
// CMakeLists.txt); only entered after the processor reported AVX-512F. Same shape as the
// AVX2 file with 512-bit registers: the shared loops vectorised by the compiler, the
// direct correlation by hand.

#include <cstdint>
#include <cstring>

#include "primitives/Kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace prim {
namespace {
#include "primitives/KernelLoops.inc"

// conj(a[i]) x b[i + m .. i + m + 7] added to acc in the generic order (see the AVX2 file).
static inline __m512 CorrTerm(__m512 acc, __m512 ar, __m512 aiSigned, const float* p) {
    const __m512 bv = _mm512_loadu_ps(p);
    const __m512 bswap = _mm512_shuffle_ps(bv, bv, 0xB1);  // (bi, br) pairs
    return _mm512_add_ps(acc, _mm512_add_ps(_mm512_mul_ps(ar, bv), _mm512_mul_ps(aiSigned, bswap)));
}

static void CrossCorrDirectAvx512(const Complex32* a, int32_t lenA, const Complex32* b,
                                  int32_t lenB, Complex32* dst, int32_t dstLen, int64_t lag) {
    int64_t nBeg = lag < 0 ? -lag : 0;
    int64_t nEnd = int64_t(lenB) - lenA - lag + 1;
    if (nBeg > dstLen) nBeg = dstLen;
    if (nEnd > dstLen) nEnd = dstLen;
    if (nEnd < nBeg) nEnd = nBeg;

    for (int64_t n = 0; n < nBeg; ++n) dst[n] = CrossCorrOne(a, lenA, b, lenB, n + lag);

    // Sign -0.0 on the odd (imaginary) lanes: xor turns ai into -ai there.
    const __m512 oddSign = _mm512_castsi512_ps(_mm512_set1_epi64(int64_t(0x8000000000000000ull)));
    int64_t n = nBeg;
    for (; n + 32 <= nEnd; n += 32) {
        __m512 acc0 = _mm512_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        const float* base = &b[n + lag].re;
        for (int32_t i = 0; i < lenA; ++i) {
            const __m512 ar = _mm512_set1_ps(a[i].re);
            const __m512 ais = _mm512_castsi512_ps(_mm512_xor_epi32(
                _mm512_castps_si512(_mm512_set1_ps(a[i].im)), _mm512_castps_si512(oddSign)));
            const float* p = base + 2 * i;
            acc0 = CorrTerm(acc0, ar, ais, p);
            acc1 = CorrTerm(acc1, ar, ais, p + 16);
            acc2 = CorrTerm(acc2, ar, ais, p + 32);
            acc3 = CorrTerm(acc3, ar, ais, p + 48);
        }
        float* d = &dst[n].re;
        _mm512_storeu_ps(d, acc0);
        _mm512_storeu_ps(d + 16, acc1);
        _mm512_storeu_ps(d + 32, acc2);
        _mm512_storeu_ps(d + 48, acc3);
    }
    for (; n + 8 <= nEnd; n += 8) {
        __m512 acc = _mm512_setzero_ps();
        const float* base = &b[n + lag].re;
        for (int32_t i = 0; i < lenA; ++i) {
            const __m512 ar = _mm512_set1_ps(a[i].re);
            const __m512 ais = _mm512_castsi512_ps(_mm512_xor_epi32(
                _mm512_castps_si512(_mm512_set1_ps(a[i].im)), _mm512_castps_si512(oddSign)));
            acc = CorrTerm(acc, ar, ais, base + 2 * i);
        }
        _mm512_storeu_ps(&dst[n].re, acc);
    }
    for (; n < dstLen; ++n) dst[n] = CrossCorrOne(a, lenA, b, lenB, n + lag);
}

}  // namespace

const KernelTable* Avx512Kernels() {
    static const KernelTable table = [] {
        KernelTable t = LoopTable();
        t.crossCorrDirect = CrossCorrDirectAvx512;
        return t;
    }();
    return &table;
}

}  // namespace prim

#else

namespace prim {
const KernelTable* Avx512Kernels() { return nullptr; }
}  // namespace prim

#endif
