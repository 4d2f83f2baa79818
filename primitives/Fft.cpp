// FFT plan objects and the two transforms.
//
// A FftPlanComplex32 carries only the order and the scaling; the engine plans it uses
// come from the process-wide cache (FftEngine.h), so creating a plan of an order already
// used costs a mutex and a few stores. Plan objects are pooled and never returned to the
// heap: a released object stays readable with the released tag, so a transform or a
// second release on it reports PrimErrFftPlan instead of touching freed memory. The set
// of every object ever handed out lets FftPlanRelease reject foreign pointers too.

#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <unordered_set>

#include "primitives/FftEngine.h"
#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

namespace {

constexpr uint32_t kTagLive = 0x46433332u;      // "FC32": a live complex-float plan
constexpr uint32_t kTagReleased = 0x44454144u;  // "DEAD"

}  // namespace

struct FftPlanComplex32 {
    std::atomic<uint32_t> kindTag{kTagReleased};
    int32_t order = 0;
    int32_t length = 1;          // N = 2^order points
    int32_t normMode = FftNormNone;
    bool scaleForward = false;
    bool scaleInverse = false;
    Float32 scale = 1.0f;        // applied to the whole output of a scaled direction
    int32_t workSize = 0;        // bytes of work area a transform needs: the engine needs none
    bool ownsMemory = true;      // pooled: the object's memory belongs to the pool
    FftPlanComplex32* nextFree = nullptr;
};

namespace {

std::mutex g_poolMutex;
FftPlanComplex32* g_freeList = nullptr;
std::unordered_set<const FftPlanComplex32*>* g_everIssued = nullptr;  // never destroyed

bool LivePlan(const FftPlanComplex32* plan) {
    return plan->kindTag.load(std::memory_order_acquire) == kTagLive;
}

void ScaleOutput(const FftPlanComplex32* plan, Complex32* data) {
    prim::Kernels().scaleInPlaceFloat32(plan->scale, &data[0].re, 2 * plan->length);
}

}  // namespace

PrimStatus FftPlanCreateComplex32(FftPlanComplex32** plan, int order, int normMode, int hint) {
    (void)hint;  // the engine offers one accuracy; every hint is accepted
    if (!plan) return PrimErrNullPtr;
    if (order < 0 || order > prim::kFftMaxOrder) return PrimErrFftOrder;
    if (normMode != FftNormForward && normMode != FftNormInverse && normMode != FftNormSqrt &&
        normMode != FftNormNone)
        return PrimErrFftNorm;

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
    p->nextFree = nullptr;
    p->kindTag.store(kTagLive, std::memory_order_release);
    *plan = p;
    return PrimOk;
}

PrimStatus FftForwardComplex32(const Complex32* src, Complex32* dst,
                               const FftPlanComplex32* plan, uint8_t* work) {
    (void)work;  // the engine needs no work area
    if (!src || !dst || !plan) return PrimErrNullPtr;
    if (!LivePlan(plan)) return PrimErrFftPlan;
    fftwf_plan p = prim::EnginePlanFor(plan->order, FFTW_FORWARD, src, dst);
    if (!p) return PrimErrMemory;
    // The engine's signature takes a non-const input; out-of-place plans preserve it.
    fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(const_cast<Complex32*>(src)),
                      reinterpret_cast<fftwf_complex*>(dst));
    if (plan->scaleForward && plan->length > 1) ScaleOutput(plan, dst);
    return PrimOk;
}

PrimStatus FftInverseInPlaceComplex32(Complex32* srcdst, const FftPlanComplex32* plan,
                                      uint8_t* work) {
    (void)work;
    if (!srcdst || !plan) return PrimErrNullPtr;
    if (!LivePlan(plan)) return PrimErrFftPlan;
    fftwf_plan p = prim::EnginePlanFor(plan->order, FFTW_BACKWARD, srcdst, srcdst);
    if (!p) return PrimErrMemory;
    fftwf_complex* data = reinterpret_cast<fftwf_complex*>(srcdst);
    fftwf_execute_dft(p, data, data);
    if (plan->scaleInverse && plan->length > 1) ScaleOutput(plan, srcdst);
    return PrimOk;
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
