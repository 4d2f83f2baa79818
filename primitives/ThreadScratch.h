#pragma once
// Internal to the primitives library: one work block per thread for the transforms that
// cannot run in the caller's arrays (an in-place transform runs out of place into it; the
// transform-based correlation keeps its padded inputs and spectra there).
//
// The block is kept for the life of the thread and only grown when a caller first needs
// more, so per-block code that repeats the same transforms allocates on its first block
// and never again. It is freed when the thread exits.
//
// Ownership: the contents belong to the primitive that called ThreadScratch, until it
// returns. No primitive that holds the block calls another one that uses it.

#include <cstdint>

#include "primitives/PrimTypes.h"

namespace prim {

// Start of at least `points` Complex32 on the calling thread, aligned for the widest SIMD
// loads (64 bytes); null, keeping the block held so far, when the heap refuses to grow it.
// points must lie in 1..2^28.
Complex32* ThreadScratch(int64_t points);

}  // namespace prim
