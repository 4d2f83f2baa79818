#include "processing/Reorder.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstddef>
#include <cstring>

#include "primitives/Primitives.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Side of a cache tile, in elements: a 32 x 32 tile of Complex32 is 8 KiB read and 8 KiB
// written, so a tile's source lines stay in L1 while its destination runs are filled.
constexpr uint32_t kTile = 32;

template <class E>
inline void CopyElem(const E* s, E* d) {
    std::memcpy(d, s, sizeof(E));  // one 64-bit (Complex32) or 32-bit (Complex16) move
}

// dst[k * dLd + r] = src[r * sLd + k] for r < rows, k < cols, one element at a time.
template <class E>
void TransposeScalar(const E* src, size_t sLd, E* dst, size_t dLd, uint32_t rows, uint32_t cols) {
    for (uint32_t k = 0; k < cols; ++k) {
        E* d = dst + k * dLd;
        const E* s = src + k;
        for (uint32_t r = 0; r < rows; ++r) CopyElem(s + r * sLd, d + r);
    }
}

// Micro-tiles: a small square of the source transposed in registers. kMicro is the side.
template <class E>
struct Micro;

template <>
struct Micro<Complex32> {
    static constexpr uint32_t kSide = 2;
    static void Tile(const Complex32* s, size_t sLd, Complex32* d, size_t dLd) {
#if defined(__SSE2__)
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));        // r0: k0 k1
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + sLd));  // r1: k0 k1
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dLd), _mm_unpackhi_epi64(a, b));
#else
        TransposeScalar(s, sLd, d, dLd, 2, 2);
#endif
    }
};

template <>
struct Micro<Complex16> {
    static constexpr uint32_t kSide = 4;
    static void Tile(const Complex16* s, size_t sLd, Complex16* d, size_t dLd) {
#if defined(__SSE2__)
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + sLd));
        const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * sLd));
        const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * sLd));
        const __m128i t0 = _mm_unpacklo_epi32(a0, a1);  // a00 a10 a01 a11
        const __m128i t1 = _mm_unpacklo_epi32(a2, a3);  // a20 a30 a21 a31
        const __m128i t2 = _mm_unpackhi_epi32(a0, a1);  // a02 a12 a03 a13
        const __m128i t3 = _mm_unpackhi_epi32(a2, a3);  // a22 a32 a23 a33
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dLd), _mm_unpackhi_epi64(t0, t1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * dLd), _mm_unpacklo_epi64(t2, t3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * dLd), _mm_unpackhi_epi64(t2, t3));
#else
        TransposeScalar(s, sLd, d, dLd, 4, 4);
#endif
    }
};

// One cache tile (rows, cols <= kTile): micro-tiles over the whole part, scalar edges.
template <class E>
void TransposeTile(const E* src, size_t sLd, E* dst, size_t dLd, uint32_t rows, uint32_t cols) {
    constexpr uint32_t m = Micro<E>::kSide;
    const uint32_t rows0 = rows - rows % m;
    const uint32_t cols0 = cols - cols % m;
    for (uint32_t k = 0; k < cols0; k += m) {
        for (uint32_t r = 0; r < rows0; r += m)
            Micro<E>::Tile(src + r * sLd + k, sLd, dst + k * dLd + r, dLd);
    }
    if (rows0 < rows)
        TransposeScalar(src + rows0 * sLd, sLd, dst + rows0, dLd, rows - rows0, cols0);
    if (cols0 < cols) TransposeScalar(src + cols0, sLd, dst + cols0 * dLd, dLd, rows, cols - cols0);
}

// dst[k * dLd + r] = src[r * sLd + k] for r < rows, k < cols: the general transpose that
// every reordering reduces to. Output runs (fixed k) are written front to back.
template <class E>
void Transpose(const E* src, size_t sLd, E* dst, size_t dLd, uint32_t rows, uint32_t cols) {
    if (rows == 0 || cols == 0) return;
    // A single column read contiguously, or a single row written contiguously: a copy.
    if ((cols == 1 && sLd == 1) || (rows == 1 && dLd == 1)) {
        std::memcpy(dst, src, size_t(rows) * cols * sizeof(E));
        return;
    }
    // Column bands outside, so the band's destination runs are filled front to back, tile
    // after tile, while the source is read in short row pieces.
    for (uint32_t k = 0; k < cols; k += kTile) {
        const uint32_t tc = cols - k < kTile ? cols - k : kTile;
        for (uint32_t r = 0; r < rows; r += kTile) {
            const uint32_t tr = rows - r < kTile ? rows - r : kTile;
            TransposeTile(src + r * sLd + k, sLd, dst + k * dLd + r, dLd, tr, tc);
        }
    }
}

// The same transpose from 16-bit to float elements, converting on the way (exactly: every
// 16-bit value is a float). The values are those that converting the whole block and
// then reordering it give; the block just never passes through memory as floats in the
// source layout. Micro-tiles of 2 source rows x 4 source columns are converted and
// transposed in registers; the edges element by element.
inline Complex32 ToFloat(const Complex16& v) { return {float(v.re), float(v.im)}; }

void ConvertTransposeScalar(const Complex16* src, size_t sLd, Complex32* dst, size_t dLd,
                            uint32_t rows, uint32_t cols) {
    for (uint32_t k = 0; k < cols; ++k)
        for (uint32_t r = 0; r < rows; ++r) dst[k * dLd + r] = ToFloat(src[r * sLd + k]);
}

#if defined(__SSE2__)
// Four Complex16 (16 bytes) as two pairs of Complex32: (k0, k1) and (k2, k3).
inline void Widen(const Complex16* s, __m128& lo, __m128& hi) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Each 16-bit value into the high half of a 32-bit lane, then shifted down with its sign.
    lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
    hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
}
#endif

void ConvertTranspose(const Complex16* src, size_t sLd, Complex32* dst, size_t dLd, uint32_t rows,
                      uint32_t cols) {
    if (rows == 0 || cols == 0) return;
    // A single column read contiguously, or a single row written contiguously: a plain
    // conversion, in pieces whose integer count fits the primitive's length.
    if ((cols == 1 && sLd == 1) || (rows == 1 && dLd == 1)) {
        constexpr size_t kPiece = size_t(1) << 29;
        const size_t n = size_t(rows) * cols;
        for (size_t done = 0; done < n; done += kPiece) {
            const size_t len = n - done < kPiece ? n - done : kPiece;
            ConvertInt16ToFloat32(&src[done].re, &dst[done].re, int32_t(2 * len));
        }
        return;
    }
    for (uint32_t k0 = 0; k0 < cols; k0 += kTile) {
        const uint32_t tc = cols - k0 < kTile ? cols - k0 : kTile;
        for (uint32_t r0 = 0; r0 < rows; r0 += kTile) {
            const uint32_t tr = rows - r0 < kTile ? rows - r0 : kTile;
            const Complex16* s = src + r0 * sLd + k0;
            Complex32* d = dst + k0 * dLd + r0;
#if defined(__SSE2__)
            const uint32_t rows2 = tr - tr % 2, cols4 = tc - tc % 4;
            for (uint32_t k = 0; k < cols4; k += 4) {
                for (uint32_t r = 0; r < rows2; r += 2) {
                    __m128 a0, a1, b0, b1;  // row r: (k, k+1), (k+2, k+3); row r+1 likewise
                    Widen(s + r * sLd + k, a0, a1);
                    Widen(s + (r + 1) * sLd + k, b0, b1);
                    float* o = &d[k * dLd + r].re;
                    _mm_storeu_ps(o, _mm_movelh_ps(a0, b0));
                    _mm_storeu_ps(o + 2 * dLd, _mm_movehl_ps(b0, a0));
                    _mm_storeu_ps(o + 4 * dLd, _mm_movelh_ps(a1, b1));
                    _mm_storeu_ps(o + 6 * dLd, _mm_movehl_ps(b1, a1));
                }
            }
            if (rows2 < tr)
                ConvertTransposeScalar(s + rows2 * sLd, sLd, d + rows2, dLd, tr - rows2, cols4);
            if (cols4 < tc)
                ConvertTransposeScalar(s + cols4, sLd, d + cols4 * dLd, dLd, tr, tc - cols4);
#else
            ConvertTransposeScalar(s, sLd, d, dLd, tr, tc);
#endif
        }
    }
}

// ---- the three directions, over a sub-range of the output's slowest units ------------------

// ChHP -> HPCh for profiles [p0, p1): the (P*H) x C matrix rows p0*H .. p1*H.
template <class E>
void ChHPToHPCh(const E* src, E* dst, uint32_t C, uint32_t H, uint32_t P, uint32_t p0,
                uint32_t p1) {
    const size_t Q = size_t(P) * H;
    const size_t q0 = size_t(p0) * H;
    Transpose(src + q0 * C, C, dst + q0, Q, uint32_t((p1 - p0) * size_t(H)), C);
}

// HPCh -> ChHP for profiles [p0, p1): the C x (P*H) matrix columns p0*H .. p1*H.
template <class E>
void HPChToChHP(const E* src, E* dst, uint32_t C, uint32_t H, uint32_t P, uint32_t p0,
                uint32_t p1) {
    const size_t Q = size_t(P) * H;
    const size_t q0 = size_t(p0) * H;
    Transpose(src + q0, Q, dst + q0 * C, C, C, uint32_t((p1 - p0) * size_t(H)));
}

// HPCh -> PHCh for output rows u = c * H + h in [u0, u1): per channel, the P x H matrix
// columns h0 .. h1.
template <class E>
void HPChToPHCh(const E* src, E* dst, uint32_t C, uint32_t H, uint32_t P, uint32_t u0,
                uint32_t u1) {
    if (H == 0) return;
    const size_t plane = size_t(P) * H;  // elements of one channel
    while (u0 < u1) {
        const uint32_t c = u0 / H;
        const uint32_t h0 = u0 - c * H;
        const uint32_t h1 = (u1 - c * H) < H ? (u1 - c * H) : H;
        Transpose(src + c * plane + h0, H, dst + c * plane + size_t(h0) * P, P, P, h1 - h0);
        u0 = c * H + h1;
    }
}

// HPCh (16-bit) -> PHCh (float) for output rows [u0, u1), converting on the way.
void ConvertHPChToPHChRows(const Complex16* src, Complex32* dst, uint32_t C, uint32_t H, uint32_t P,
                           uint32_t u0, uint32_t u1) {
    if (H == 0) return;
    const size_t plane = size_t(P) * H;
    while (u0 < u1) {
        const uint32_t c = u0 / H;
        const uint32_t h0 = u0 - c * H;
        const uint32_t h1 = (u1 - c * H) < H ? (u1 - c * H) : H;
        ConvertTranspose(src + c * plane + h0, H, dst + c * plane + size_t(h0) * P, P, P, h1 - h0);
        u0 = c * H + h1;
    }
}

// ChHP (16-bit) -> HPCh (float) for profiles [p0, p1), converting on the way.
void ConvertChHPToHPChProfiles(const Complex16* src, Complex32* dst, uint32_t C, uint32_t H,
                               uint32_t P, uint32_t p0, uint32_t p1) {
    const size_t Q = size_t(P) * H;
    const size_t q0 = size_t(p0) * H;
    ConvertTranspose(src + q0 * C, C, dst + q0, Q, uint32_t((p1 - p0) * size_t(H)), C);
}

// HPCh (16-bit) -> ChHP (float) for profiles [p0, p1), converting on the way.
void ConvertHPChToChHPProfiles(const Complex16* src, Complex32* dst, uint32_t C, uint32_t H,
                               uint32_t P, uint32_t p0, uint32_t p1) {
    const size_t Q = size_t(P) * H;
    const size_t q0 = size_t(p0) * H;
    ConvertTranspose(src + q0, Q, dst + q0 * C, C, C, uint32_t((p1 - p0) * size_t(H)));
}

struct Dims {
    uint32_t P, C, H;
};
// False for a step that holds no reordering parameters.
inline bool StepDims(const ProcessStep* step, Dims* d) {
    const ReorderParams* r = step->m_Params.Get<ReorderParams>();
    if (r == nullptr) return false;
    *d = {r->profiles, r->channels, r->heights};
    return true;
}

// Parallel driver: one partitioner per call, so no affinity is carried between blocks.
template <class Body>
void RunParallel(const Body& body, unsigned int units) {
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, units, 1), body, partitioner);
}

}  // namespace

// ---- loop bodies ------------------------------------------------------------------------

void parallel_ChHP_2_HPCh_32fc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    ChHPToHPCh(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}
void parallel_ChHP_2_HPCh_16sc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    ChHPToHPCh(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}
void parallel_HPCh_2_ChHP_32fc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    HPChToChHP(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}
void parallel_HPCh_2_ChHP_16sc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    HPChToChHP(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}
void parallel_HPCh_2_PHCh_32fc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    HPChToPHCh(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}
void parallel_HPCh_2_PHCh_16sc::operator()(const tbb::blocked_range<unsigned int>& r) const {
    HPChToPHCh(m_pSrc, m_pDst, m_nC, m_nH, m_nP, r.begin(), r.end());
}

// ---- process functions ----------------------------------------------------------------------

#define RADAR_DEFINE_REORDER(SERIAL, PARALLEL, BODY, KERNEL, ELEM, UNITS)      \
    bool SERIAL(ProcessStep* step) {                                           \
        Dims d;                                                                \
        if (!StepDims(step, &d)) return false;                                 \
        KERNEL(step->In<ELEM>(), step->Out<ELEM>(), d.C, d.H, d.P, 0u, UNITS); \
        return ContinueChain(step);                                            \
    }                                                                          \
    bool PARALLEL(ProcessStep* step) {                                         \
        Dims d;                                                                \
        if (!StepDims(step, &d)) return false;                                 \
        const BODY body{step->In<ELEM>(), step->Out<ELEM>(), d.C, d.H, d.P};   \
        RunParallel(body, UNITS);                                              \
        return ContinueChain(step);                                            \
    }

RADAR_DEFINE_REORDER(ChHP_2_HPCh_32fc, Par_ChHP_2_HPCh_32fc, parallel_ChHP_2_HPCh_32fc, ChHPToHPCh,
                     Complex32, d.P)
RADAR_DEFINE_REORDER(ChHP_2_HPCh_16sc, Par_ChHP_2_HPCh_16sc, parallel_ChHP_2_HPCh_16sc, ChHPToHPCh,
                     Complex16, d.P)
RADAR_DEFINE_REORDER(HPCh_2_ChHP_32fc, Par_HPCh_2_ChHP_32fc, parallel_HPCh_2_ChHP_32fc, HPChToChHP,
                     Complex32, d.P)
RADAR_DEFINE_REORDER(HPCh_2_ChHP_16sc, Par_HPCh_2_ChHP_16sc, parallel_HPCh_2_ChHP_16sc, HPChToChHP,
                     Complex16, d.P)
RADAR_DEFINE_REORDER(HPCh_2_PHCh_32fc, Par_HPCh_2_PHCh_32fc, parallel_HPCh_2_PHCh_32fc, HPChToPHCh,
                     Complex32, d.C* d.H)
RADAR_DEFINE_REORDER(HPCh_2_PHCh_16sc, Par_HPCh_2_PHCh_16sc, parallel_HPCh_2_PHCh_16sc, HPChToPHCh,
                     Complex16, d.C* d.H)
#undef RADAR_DEFINE_REORDER

// ---- conversion and the reordering after it in one pass -------------------------------------

bool ConvertWhileReordering(ProcessFunction reorder, const Complex16* src,
                            ProcessStep* reorderStep) {
    Dims d;
    if (!StepDims(reorderStep, &d)) return false;
    Complex32* dst = reorderStep->Out<Complex32>();
    if (reorder == HPCh_2_PHCh_32fc || reorder == Par_HPCh_2_PHCh_32fc) {
        const unsigned int units = d.C * d.H;
        if (reorder == HPCh_2_PHCh_32fc) {
            ConvertHPChToPHChRows(src, dst, d.C, d.H, d.P, 0u, units);
        } else {
            RunParallel(
                [&](const tbb::blocked_range<unsigned int>& r) {
                    ConvertHPChToPHChRows(src, dst, d.C, d.H, d.P, r.begin(), r.end());
                },
                units);
        }
        return true;
    }
    if (reorder == ChHP_2_HPCh_32fc || reorder == Par_ChHP_2_HPCh_32fc) {
        if (reorder == ChHP_2_HPCh_32fc) {
            ConvertChHPToHPChProfiles(src, dst, d.C, d.H, d.P, 0u, d.P);
        } else {
            RunParallel(
                [&](const tbb::blocked_range<unsigned int>& r) {
                    ConvertChHPToHPChProfiles(src, dst, d.C, d.H, d.P, r.begin(), r.end());
                },
                d.P);
        }
        return true;
    }
    if (reorder == HPCh_2_ChHP_32fc || reorder == Par_HPCh_2_ChHP_32fc) {
        if (reorder == HPCh_2_ChHP_32fc) {
            ConvertHPChToChHPProfiles(src, dst, d.C, d.H, d.P, 0u, d.P);
        } else {
            RunParallel(
                [&](const tbb::blocked_range<unsigned int>& r) {
                    ConvertHPChToChHPProfiles(src, dst, d.C, d.H, d.P, r.begin(), r.end());
                },
                d.P);
        }
        return true;
    }
    return false;
}
