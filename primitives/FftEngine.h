#pragma once
// Internal to the primitives library: the process-wide cache of engine (FFTW) plans
// behind the FftPlanComplex32 objects and the transform-based correlation.
//
// One engine plan exists per (order, direction, in-place or not, alignment class); it is
// made on first request under one mutex (the engine's planner is not thread-safe) and
// kept for the life of the process. Executing a cached plan on new arrays
// (fftwf_execute_dft) is thread-safe, so any number of threads may share one.

#include <fftw3.h>

#include <cstdint>

namespace prim {

constexpr int kFftMaxOrder = 27;  // 2^27 = 134217728 points, the largest allowed

// Plan for 2^order points; sign is FFTW_FORWARD or FFTW_BACKWARD. Returns null when the
// engine cannot plan (out of memory). Thread-safe; cheap after the first call per key.
fftwf_plan EnginePlan(int order, int sign, bool inPlace, bool aligned);

// The engine plan that may execute on exactly these arrays (its new-array rules:
// same alignment class and same in-place-ness as when it was planned).
fftwf_plan EnginePlanFor(int order, int sign, const void* in, void* out);

}  // namespace prim
