#pragma once
// Element types, statuses and FFT normalisation modes shared by every vector primitive.
// All element types are packed and little-endian; Complex16 and Complex32 have the exact
// memory form of the stored samples (real part first), so blocks can be copied byte-wise.

#include <cstdint>

using Int16 = int16_t;
using Float32 = float;

struct Complex16 {
    Int16 re;
    Int16 im;
};
static_assert(sizeof(Complex16) == 4, "Complex16 must be two packed int16");

struct Complex32 {
    Float32 re;
    Float32 im;
};
static_assert(sizeof(Complex32) == 8, "Complex32 must be two packed floats");

// Status of every primitive except the allocators and FreeAligned.
using PrimStatus = int32_t;
enum : PrimStatus {
    PrimOk = 0,
    PrimWarnDivByZero = 6,
    PrimErrLength = -6,
    PrimErrNullPtr = -8,
    PrimErrMemory = -9,
    PrimErrFftOrder = -15,
    PrimErrFftNorm = -16,
    PrimErrFftPlan = -17,
};

// Normalisation modes of an FFT plan; the numeric values are part of the interface.
enum : int32_t {
    FftNormForward = 1,  // forward x 1/N, inverse unscaled
    FftNormInverse = 2,  // forward unscaled, inverse x 1/N
    FftNormSqrt = 4,     // both x 1/sqrt(N)
    FftNormNone = 8,     // both unscaled
};
