#pragma once
// Internal to the primitives library: the process-wide cache of engine (FFTW) plans
// behind the FftPlanComplex32 objects and the transform-based correlation.
//
// Every engine plan is out of place and leaves its input intact: the engine's in-place
// plans of most orders run through buffers that it allocates on every execution, while
// its out-of-place plans of orders up to 18 allocate nothing. In-place transforms run out
// of place into the thread's scratch (ThreadScratch.h) and copy back.
//
// One engine plan exists per (order, direction, alignment class); it is made on first
// request under one mutex (the engine's planner is not thread-safe) and kept for the life
// of the process. Executing a cached plan on new arrays (fftwf_execute_dft) is
// thread-safe, so any number of threads may share one.

#include <fftw3.h>

#include <cstdint>

namespace prim {

constexpr int kFftMaxOrder = 27;  // 2^27 = 134217728 points, the largest allowed

// Address bits that must be clear for an array to be in the engine's aligned class
// (the engine's SIMD alignment minus one). Constant for the process.
std::uintptr_t EngineAlignMask();

inline bool EngineAligned(const void* in, const void* out, std::uintptr_t mask) {
    return ((reinterpret_cast<std::uintptr_t>(in) | reinterpret_cast<std::uintptr_t>(out)) &
            mask) == 0;
}

// Out-of-place plan for 2^order points; sign is FFTW_FORWARD or FFTW_BACKWARD; aligned
// plans may only execute on arrays that EngineAligned accepts. Returns null when the
// engine cannot plan (out of memory). Thread-safe; one atomic load after the first call
// per key.
fftwf_plan EnginePlan(int order, int sign, bool aligned);

// The plan that may execute from `in` to `out` (distinct arrays).
inline fftwf_plan EnginePlanFor(int order, int sign, const void* in, const void* out) {
    return EnginePlan(order, sign, EngineAligned(in, out, EngineAlignMask()));
}

}  // namespace prim
