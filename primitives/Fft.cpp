// FFT plan objects and the two transforms.
//
// A FftPlanComplex32 carries the order, the scaling and the two aligned-class engine plans
// it runs (FftEngine.h), resolved when it is created; the engine plans come from the
// process-wide cache, so creating a plan of an order already used costs a mutex and a few
// stores. Plan objects are pooled and never returned to the heap: a released object stays
// readable with the released tag, so a transform or a second release on it reports
// PrimErrFftPlan instead of touching freed memory. The set of every object ever handed out
// lets FftPlanRelease reject foreign pointers too.
//
// Per call a transform checks its arguments, picks the engine plan by the arrays'
// alignment and executes; a scaled direction adds one pass over the output. A transform
// in place runs out of place into the thread's scratch and is copied back (scaled on the
// way when its direction is scaled); out-of-place engine plans up to order 18 allocate
// nothing, unlike the engine's in-place ones.

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <unordered_set>

#include "primitives/FftEngine.h"
#include "primitives/Kernels.h"
#include "primitives/Primitives.h"
#include "primitives/ThreadScratch.h"

namespace {

constexpr uint32_t kTagLive = 0x46433332u;      // "FC32": a live complex-float plan
constexpr uint32_t kTagReleased = 0x44454144u;  // "DEAD"

}  // namespace

struct FftPlanComplex32 {
    std::atomic<uint32_t> kindTag{kTagReleased};
    int32_t order = 0;
    int32_t length = 1;  // N = 2^order points
    int32_t normMode = FftNormNone;
    bool scaleForward = false;
    bool scaleInverse = false;
    Float32 scale = 1.0f;    // applied to the whole output of a scaled direction
    int32_t workSize = 0;    // bytes of work area a transform needs: the engine needs none
    bool ownsMemory = true;  // pooled: the object's memory belongs to the pool
    // Engine plans of this order for arrays in the engine's aligned class (every block from
    // the aligned allocators); other arrays take the unaligned-class plan from the cache.
    fftwf_plan engineForward = nullptr;
    fftwf_plan engineInverse = nullptr;
    std::uintptr_t alignMask = 0;
    FftPlanComplex32* nextFree = nullptr;
};

namespace {

std::mutex g_poolMutex;
FftPlanComplex32* g_freeList = nullptr;
std::unordered_set<const FftPlanComplex32*>* g_everIssued = nullptr;  // never destroyed

bool LivePlan(const FftPlanComplex32* plan) {
    return plan->kindTag.load(std::memory_order_acquire) == kTagLive;
}

// One transform of the plan's length from src to dst (src == dst allowed) with the engine
// plans of direction sign, scaled by plan->scale when `scaled`.
PrimStatus Execute(const FftPlanComplex32* plan, fftwf_plan alignedPlan, int sign, bool scaled,
                   const Complex32* src, Complex32* dst) {
    const int32_t n = plan->length;
    // The engine's signature takes a non-const input; its plans here all preserve it.
    auto* in = reinterpret_cast<fftwf_complex*>(const_cast<Complex32*>(src));
    Complex32* out = dst;
    if (src == dst) {
        out = prim::ThreadScratch(n);
        if (!out) return PrimErrMemory;
    }
    fftwf_plan p = prim::EngineAligned(src, out, plan->alignMask)
                       ? alignedPlan
                       : prim::EnginePlan(plan->order, sign, false);
    if (!p) return PrimErrMemory;
    fftwf_execute_dft(p, in, reinterpret_cast<fftwf_complex*>(out));
    const prim::KernelTable& k = prim::Kernels();
    if (out != dst) {
        if (scaled)
            k.scaleFloat32(plan->scale, &out[0].re, &dst[0].re, 2 * n);
        else
            CopyComplex32(out, dst, n);
    } else if (scaled) {
        k.scaleInPlaceFloat32(plan->scale, &dst[0].re, 2 * n);
    }
    return PrimOk;
}

}  // namespace

PrimStatus FftPlanCreateComplex32(FftPlanComplex32** plan, int order, int normMode, int hint) {
    (void)hint;  // the engine offers one accuracy; every hint is accepted
    if (!plan) return PrimErrNullPtr;
    if (order < 0 || order > prim::kFftMaxOrder) return PrimErrFftOrder;
    if (normMode != FftNormForward && normMode != FftNormInverse && normMode != FftNormSqrt &&
        normMode != FftNormNone)
        return PrimErrFftNorm;

    // The engine plans first: their failure leaves nothing created.
    const fftwf_plan forward = prim::EnginePlan(order, FFTW_FORWARD, true);
    const fftwf_plan inverse = prim::EnginePlan(order, FFTW_BACKWARD, true);
    if (!forward || !inverse) return PrimErrMemory;

    FftPlanComplex32* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        if (g_freeList) {
            p = g_freeList;
            g_freeList = p->nextFree;
        } else {
            try {
                if (!g_everIssued) g_everIssued = new std::unordered_set<const FftPlanComplex32*>;
                p = new FftPlanComplex32;
                g_everIssued->insert(p);
            } catch (const std::bad_alloc&) {
                delete p;
                return PrimErrMemory;
            }
        }
    }
    const int32_t n = int32_t(1) << order;
    p->order = order;
    p->length = n;
    p->normMode = normMode;
    p->scaleForward = normMode == FftNormForward || normMode == FftNormSqrt;
    p->scaleInverse = normMode == FftNormInverse || normMode == FftNormSqrt;
    p->scale = normMode == FftNormSqrt ? static_cast<Float32>(1.0 / std::sqrt(double(n)))
                                       : static_cast<Float32>(1.0 / double(n));
    p->workSize = 0;
    p->ownsMemory = true;
    p->engineForward = forward;
    p->engineInverse = inverse;
    p->alignMask = prim::EngineAlignMask();
    p->nextFree = nullptr;
    p->kindTag.store(kTagLive, std::memory_order_release);
    *plan = p;
    return PrimOk;
}

PrimStatus FftForwardComplex32(const Complex32* src, Complex32* dst, const FftPlanComplex32* plan,
                               uint8_t* work) {
    (void)work;  // the engine needs no work area
    if (!src || !dst || !plan) return PrimErrNullPtr;
    if (!LivePlan(plan)) return PrimErrFftPlan;
    return Execute(plan, plan->engineForward, FFTW_FORWARD, plan->scaleForward && plan->length > 1,
                   src, dst);
}

PrimStatus FftInverseInPlaceComplex32(Complex32* srcdst, const FftPlanComplex32* plan,
                                      uint8_t* work) {
    (void)work;
    if (!srcdst || !plan) return PrimErrNullPtr;
    if (!LivePlan(plan)) return PrimErrFftPlan;
    return Execute(plan, plan->engineInverse, FFTW_BACKWARD, plan->scaleInverse && plan->length > 1,
                   srcdst, srcdst);
}

PrimStatus FftPlanRelease(FftPlanComplex32* plan) {
    if (!plan) return PrimErrNullPtr;
    std::lock_guard<std::mutex> lock(g_poolMutex);
    if (!g_everIssued || !g_everIssued->count(plan)) return PrimErrFftPlan;
    uint32_t expected = kTagLive;
    if (!plan->kindTag.compare_exchange_strong(expected, kTagReleased)) return PrimErrFftPlan;
    plan->nextFree = g_freeList;
    g_freeList = plan;
    return PrimOk;
}
