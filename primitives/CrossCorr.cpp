// Complex cross-correlation: dst[n] = sum_i conj(src1[i]) x src2[i + n + lowLag].
//
// The decoder passes a code vector padded with zeros to the profile length, so the code's
// non-zero span is found first (one cheap scan from each end) and only that span is
// summed; the terms left out are conj(0) x b, exact zeros for finite samples. Outputs
// with no overlap between the span and src2 are written as exact zeros. The remaining
// outputs are summed directly (variant kernels) or, when that work is large, through
// transforms of a power-of-two length.
//
// The transform path works in the thread's scratch block (ThreadScratch.h), so a stage
// that correlates profile after profile allocates on its first block and never again.

#include <atomic>
#include <cstdint>

#include "primitives/CrossCorrPath.h"
#include "primitives/FftEngine.h"
#include "primitives/Kernels.h"
#include "primitives/Primitives.h"
#include "primitives/ThreadScratch.h"

namespace {

// Direct work (span x outputs complex multiply-adds) above which the transform path is
// taken, relative to N log2 N of the padded transform length N. One value for every
// variant, so that every variant takes the same path and gives the same bits. From
// bench_primitives (BM_CorrDirect vs BM_CorrTransform, 1024 lags, N = 2048) the two ways
// cost the same near a dense span of 60 points with AVX-512 (factor 2.7) and 45 with AVX2
// (2.1); the generic loop would be better off switching at 10 (0.45), but it is the
// fallback, and the decoder's 13-baud codes must stay on the exact direct sums everywhere.
constexpr double kFftWorkFactor = 2.5;

std::atomic<prim::CorrPath> g_corrPath{prim::CorrPath::Auto};

bool IsZero(const Complex32& c) { return c.re == 0.0f && c.im == 0.0f; }

// Transform-based correlation of a[0..lenA-1] with b for count outputs starting at lag
// lag0. Returns false, writing nothing, when memory runs out.
//
// Works in the thread's scratch, 3 x n points: `pad` holds each zero-padded input in turn
// and finally the correlation, `codeSpec` and `dataSpec` the two spectra. Every point read
// is written first in this call: the scratch still holds whatever the last user left.
bool CrossCorrByFft(const Complex32* a, int32_t lenA, const Complex32* b, int32_t lenB,
                    Complex32* dst, int32_t count, int64_t lag0, int order) {
    const int32_t n = int32_t(1) << order;
    Complex32* const pad = prim::ThreadScratch(3 * int64_t(n));
    if (!pad) return false;
    Complex32* const codeSpec = pad + n;
    Complex32* const dataSpec = codeSpec + n;
    // Short transforms leave the arrays in different alignment classes; each pair of
    // arrays gets the plan of its own class.
    fftwf_plan fwdCode = prim::EnginePlanFor(order, FFTW_FORWARD, pad, codeSpec);
    fftwf_plan fwdData = prim::EnginePlanFor(order, FFTW_FORWARD, pad, dataSpec);
    fftwf_plan inv = prim::EnginePlanFor(order, FFTW_BACKWARD, dataSpec, pad);
    if (!fwdCode || !fwdData || !inv) return false;
    const prim::KernelTable& k = prim::Kernels();

    auto* const padC = reinterpret_cast<fftwf_complex*>(pad);

    // Code span at the start, zeros after it.
    CopyComplex32(a, pad, lenA);
    if (lenA < n) ZeroComplex32(pad + lenA, n - lenA);
    fftwf_execute_dft(fwdCode, padC, reinterpret_cast<fftwf_complex*>(codeSpec));

    // Data segment s[j] = b[lag0 + j] for j < count + lenA - 1 (zero outside b), zeros after.
    // With N >= count + lenA - 1 the circular correlation never wraps for n < count.
    const int64_t segLen = int64_t(count) + lenA - 1;
    int64_t jBeg = lag0 < 0 ? -lag0 : 0;
    int64_t jEnd = (int64_t(lenB) - lag0) < segLen ? (int64_t(lenB) - lag0) : segLen;
    if (jBeg > n) jBeg = n;
    if (jEnd < jBeg) jEnd = jBeg;
    if (jBeg > 0) ZeroComplex32(pad, int32_t(jBeg));
    if (jEnd > jBeg) CopyComplex32(b + (lag0 + jBeg), pad + jBeg, int32_t(jEnd - jBeg));
    if (jEnd < n) ZeroComplex32(pad + jEnd, int32_t(n - jEnd));
    fftwf_execute_dft(fwdData, padC, reinterpret_cast<fftwf_complex*>(dataSpec));

    k.mulConjInPlaceComplex32(codeSpec, dataSpec, n);
    fftwf_execute_dft(inv, reinterpret_cast<fftwf_complex*>(dataSpec), padC);
    k.scaleFloat32(static_cast<Float32>(1.0 / n), &pad[0].re, &dst[0].re, 2 * count);
    return true;
}

}  // namespace

PrimStatus CrossCorrComplex32(const Complex32* src1, int32_t len1, const Complex32* src2,
                              int32_t len2, Complex32* dst, int32_t dstLen, int32_t lowLag) {
    if (!src1 || !src2 || !dst) return PrimErrNullPtr;
    if (len1 < 1 || len2 < 1 || dstLen < 1) return PrimErrLength;

    int32_t first = 0;
    while (first < len1 && IsZero(src1[first])) ++first;
    if (first == len1) return ZeroComplex32(dst, dstLen);
    int32_t last = len1 - 1;
    while (IsZero(src1[last])) --last;
    const Complex32* a = src1 + first;
    const int32_t lenA = last - first + 1;
    const int64_t lag = int64_t(lowLag) + first;  // lag of the span's first element

    // Outputs n with some overlap: -lenA < n + lag < len2.
    int64_t nLo = -int64_t(lenA) - lag + 1;
    int64_t nHi = int64_t(len2) - lag;
    if (nLo < 0) nLo = 0;
    if (nHi > dstLen) nHi = dstLen;
    if (nLo >= nHi) return ZeroComplex32(dst, dstLen);
    if (nLo > 0) ZeroComplex32(dst, int32_t(nLo));
    if (nHi < dstLen) ZeroComplex32(dst + nHi, int32_t(dstLen - nHi));

    const int32_t count = int32_t(nHi - nLo);
    const int64_t padded = int64_t(count) + lenA - 1;
    int order = 0;
    while ((int64_t(1) << order) < padded) ++order;
    const double direct = double(lenA) * double(count);
    const prim::KernelTable& k = prim::Kernels();
    const double viaFft = kFftWorkFactor * double(int64_t(1) << order) * (order > 0 ? order : 1);
    const prim::CorrPath path = g_corrPath.load(std::memory_order_relaxed);
    const bool transform =
        path == prim::CorrPath::Auto ? direct > viaFft : path == prim::CorrPath::Transform;
    if (order <= prim::kFftMaxOrder && transform &&
        CrossCorrByFft(a, lenA, src2, len2, dst + nLo, count, lag + nLo, order))
        return PrimOk;
    // Direct form; also the fallback when the transform path finds no memory, since it
    // needs none and gives the exact sum.
    k.crossCorrDirect(a, lenA, src2, len2, dst + nLo, count, lag + nLo);
    return PrimOk;
}

void prim::ForceCorrPath(CorrPath path) { g_corrPath.store(path, std::memory_order_relaxed); }
