#pragma once
// Internal to the primitives library: which way CrossCorrComplex32 forms its sums.
// Benchmarks force one way to place the crossover between them; the program never
// changes it. Both ways give the sum defined by the primitive.

namespace prim {

enum class CorrPath {
    Auto,       // by the work estimate (CrossCorr.cpp)
    Direct,     // always the direct sums
    Transform,  // always through transforms (direct only when their memory is refused)
};

void ForceCorrPath(CorrPath path);

}  // namespace prim
