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

// Sign bit on the even (real) or odd (imaginary) float lanes.
static inline __m512 SignLanes(bool odd) {
    return _mm512_castsi512_ps(
        _mm512_set1_epi64(odd ? int64_t(0x8000000000000000ull) : int64_t(0x0000000080000000ull)));
}

static inline __m512 Xor(__m512 a, __m512 b) {
    return _mm512_castsi512_ps(_mm512_xor_epi32(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}

// Mask of the first 2 x count float lanes (count < 8 complex elements). Masked loads do
// not touch, and cannot fault on, the lanes left out.
static inline __mmask16 TailMask(int32_t count) { return __mmask16((1u << (2 * count)) - 1u); }

// Complex products, eight per register, in the generic loop's rounding:
//   re = a*c + (-(b*d)), im = b*c + a*d.
// Written by hand because the compiler's complex-multiply pattern would fuse the
// multiply-adds (fmaddsub) and change the rounding.
static inline __m512 CMul(__m512 x, __m512 y) {
    const __m512 t1 = _mm512_mul_ps(x, _mm512_shuffle_ps(y, y, 0xA0));  // (ac, bc)
    const __m512 t2 =
        _mm512_mul_ps(_mm512_shuffle_ps(x, x, 0xB1), _mm512_shuffle_ps(y, y, 0xF5));  // (bd, ad)
    return _mm512_add_ps(t1, Xor(t2, SignLanes(false)));
}

// conj(s) x x with s = c + jd, x = a + jb: re = c*a + d*b, im = c*b - d*a.
static inline __m512 CMulConj(__m512 s, __m512 x) {
    const __m512 t1 = _mm512_mul_ps(_mm512_shuffle_ps(s, s, 0xA0), x);  // (ca, cb)
    const __m512 t2 =
        _mm512_mul_ps(_mm512_shuffle_ps(s, s, 0xF5), _mm512_shuffle_ps(x, x, 0xB1));  // (db, da)
    return _mm512_add_ps(t1, Xor(t2, SignLanes(true)));
}

// Element-wise complex kernels over three streams (two inputs, one output, which may be
// one of the inputs). Blocks from the aligned allocators start on 32-byte boundaries, so a
// 64-byte register load would straddle two cache lines every time: a masked head of up to
// 7 elements first brings dst to a 64-byte boundary (inputs allocated alike follow), then
// the main loop does 16 elements per pass from one load per input and register shuffles,
// then a masked tail. Every element gets the same arithmetic whichever part it falls in.
// 16 floats from two 256-bit loads (AVX-512F only: the upper half by masked broadcast).
static inline __m512 Load2x256(const float* p) {
    const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(_mm256_loadu_ps(p)));
    return _mm512_castpd_ps(
        _mm512_mask_broadcast_f64x4(lo, 0xF0, _mm256_castps_pd(_mm256_loadu_ps(p + 8))));
}

template <class Op>
static inline void Stream8(const Complex32* x, const Complex32* y, Complex32* d, int32_t count,
                           Op op) {
    const __mmask16 m = TailMask(count);
    _mm512_mask_storeu_ps(&d->re, m,
                          op(_mm512_maskz_loadu_ps(m, &x->re), _mm512_maskz_loadu_ps(m, &y->re)));
}

template <class Op>
static inline void StreamComplex(const Complex32* x, const Complex32* y, Complex32* d, int32_t len,
                                 Op op) {
    int32_t i = 0;
    const auto addr = reinterpret_cast<std::uintptr_t>(d);
    if (addr % sizeof(Complex32) == 0) {
        int32_t head = int32_t(((64 - (addr & 63)) & 63) / sizeof(Complex32));
        if (head > len) head = len;
        if (head > 0) Stream8(x, y, d, head, op);
        i = head;
    }
    // Inputs 32 bytes off dst's 64-byte phase would split every load: take them in
    // 256-bit halves then, which 32-byte aligned blocks never split.
    const bool splitLoads =
        ((reinterpret_cast<std::uintptr_t>(x + i) | reinterpret_cast<std::uintptr_t>(y + i)) &
         63) != 0;
    if (splitLoads) {
        for (; i + 16 <= len; i += 16) {
            __m512 r[2];
            for (int h = 0; h < 2; ++h) {
                const float* xp = &x[i + 8 * h].re;
                const float* yp = &y[i + 8 * h].re;
                r[h] = op(Load2x256(xp), Load2x256(yp));
            }
            _mm512_storeu_ps(&d[i].re, r[0]);
            _mm512_storeu_ps(&d[i + 8].re, r[1]);
        }
    }
    for (; i + 16 <= len; i += 16) {
        const __m512 x0 = _mm512_loadu_ps(&x[i].re), x1 = _mm512_loadu_ps(&x[i + 8].re);
        const __m512 y0 = _mm512_loadu_ps(&y[i].re), y1 = _mm512_loadu_ps(&y[i + 8].re);
        _mm512_storeu_ps(&d[i].re, op(x0, y0));
        _mm512_storeu_ps(&d[i + 8].re, op(x1, y1));
    }
    if (i + 8 <= len) {
        _mm512_storeu_ps(&d[i].re, op(_mm512_loadu_ps(&x[i].re), _mm512_loadu_ps(&y[i].re)));
        i += 8;
    }
    if (i < len) Stream8(x + i, y + i, d + i, len - i, op);
}

static void MulComplex32Avx512(const Complex32* src1, const Complex32* src2, Complex32* dst,
                               int32_t len) {
    StreamComplex(src1, src2, dst, len, [](__m512 x, __m512 y) { return CMul(x, y); });
}

static void MulInPlaceComplex32Avx512(const Complex32* src, Complex32* srcdst, int32_t len) {
    StreamComplex(srcdst, src, srcdst, len, [](__m512 x, __m512 y) { return CMul(x, y); });
}

static void MulConjInPlaceComplex32Avx512(const Complex32* src, Complex32* srcdst, int32_t len) {
    StreamComplex(src, srcdst, srcdst, len, [](__m512 s, __m512 x) { return CMulConj(s, x); });
}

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
        t.mulComplex32 = MulComplex32Avx512;
        t.mulInPlaceComplex32 = MulInPlaceComplex32Avx512;
        t.mulConjInPlaceComplex32 = MulConjInPlaceComplex32Avx512;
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
