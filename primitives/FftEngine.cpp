// Engine plan cache. Layout: one atomic slot per key, filled once under g_plannerMutex
// and read lock-free afterwards. Plans are never destroyed: there are at most 28 x 2 x 2
// of them and they must outlive every FftPlanComplex32 using them.

#include "primitives/FftEngine.h"

#include <atomic>
#include <mutex>

namespace prim {
namespace {

std::mutex g_plannerMutex;
std::atomic<fftwf_plan> g_plans[kFftMaxOrder + 1][2][2];

fftwf_plan MakePlan(int order, int sign, bool aligned) {
    const int n = 1 << order;
    // Scratch arrays from the engine's allocator have its preferred alignment; an
    // unaligned-class plan is told so by FFTW_UNALIGNED and accepts any arrays.
    fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(n));
    fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n));
    if (!in || !out) {
        fftwf_free(in);
        fftwf_free(out);
        return nullptr;
    }
    // Planned by estimate: measuring costs 0.1-3 s per key on this class of machine, which
    // the first block of a run would pay; estimate plans are also the same in every run,
    // so a block processed twice gives the same bits.
    unsigned flags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;  // a forward source is const
    if (!aligned) flags |= FFTW_UNALIGNED;
    fftwf_plan p = fftwf_plan_dft_1d(n, in, out, sign, flags);
    fftwf_free(out);
    fftwf_free(in);
    return p;
}

}  // namespace

std::uintptr_t EngineAlignMask() {
    // The engine reports an address's offset from its SIMD alignment; it only looks at
    // the address, so probing with bare numbers is safe. The smallest power of two it
    // calls aligned is that alignment.
    static const std::uintptr_t mask = [] {
        std::uintptr_t a = 1;
        while (a < 4096 && fftwf_alignment_of(reinterpret_cast<float*>(a)) != 0) a *= 2;
        return a - 1;
    }();
    return mask;
}

fftwf_plan EnginePlan(int order, int sign, bool aligned) {
    if (order < 0 || order > kFftMaxOrder) return nullptr;
    std::atomic<fftwf_plan>& slot = g_plans[order][sign == FFTW_FORWARD ? 0 : 1][aligned ? 1 : 0];
    fftwf_plan p = slot.load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard<std::mutex> lock(g_plannerMutex);
    p = slot.load(std::memory_order_relaxed);
    if (!p) {
        p = MakePlan(order, sign, aligned);
        slot.store(p, std::memory_order_release);
    }
    return p;
}

}  // namespace prim
