#pragma once
// Reorderings between the three sample layouts of a block of P profiles, C channels and H
// heights (P x C x H complex elements). Names list the dimensions fastest first:
//
//   ChHP  element (c, h, p) at (p * H + h) * C + c   channels of one height contiguous
//   HPCh  element (c, h, p) at (c * P + p) * H + h   heights of one profile contiguous
//   PHCh  element (c, h, p) at (c * H + h) * P + p   profiles of one height contiguous
//
// Each reordering is a matrix transpose: ChHP <-> HPCh transposes a (P*H) x C matrix, and
// HPCh -> PHCh transposes, channel by channel, a P x H matrix. The kernels copy whole
// complex elements unchanged (one 64-bit or 32-bit move each), in cache tiles.
//
// Process functions: take P, C and H from the step's ReorderParams, read m_pIn, write the
// whole P x C x H range of m_pOut, then continue the chain (a step without ReorderParams is
// refused: false, nothing written). Source and
// destination must not overlap. The Par_ variants spread the work over the task-parallel
// loop library's worker threads and return when every element is written; their output is
// identical to the serial variants'. Run on the acquisition source's thread; no allocation
// of their own, no exception.

#include <tbb/blocked_range.h>

#include <cstdint>

#include "primitives/PrimTypes.h"
#include "processing/ProcessStep.h"

// The block a reordering step works on.
struct ReorderParams {
    uint32_t profiles = 0;  // P
    uint32_t channels = 0;  // C
    uint32_t heights = 0;   // H
};

// ---- process functions -----------------------------------------------------------------

bool ChHP_2_HPCh_32fc(ProcessStep* step);
bool Par_ChHP_2_HPCh_32fc(ProcessStep* step);
bool ChHP_2_HPCh_16sc(ProcessStep* step);
bool Par_ChHP_2_HPCh_16sc(ProcessStep* step);
bool HPCh_2_ChHP_32fc(ProcessStep* step);
bool Par_HPCh_2_ChHP_32fc(ProcessStep* step);
bool HPCh_2_ChHP_16sc(ProcessStep* step);
bool Par_HPCh_2_ChHP_16sc(ProcessStep* step);
bool HPCh_2_PHCh_32fc(ProcessStep* step);
bool Par_HPCh_2_PHCh_32fc(ProcessStep* step);
bool HPCh_2_PHCh_16sc(ProcessStep* step);
bool Par_HPCh_2_PHCh_16sc(ProcessStep* step);

// The 16-bit to 32-bit conversion and the float reordering that follows it, in one pass
// from the 16-bit block src: when reorder is one of the float ChHP to HPCh, HPCh to PHCh
// or HPCh to ChHP functions, writes what that function would write into its step's output
// (the same values, exactly) without the float copy of the block in between, and returns
// true. Any other function: nothing is written, false. Does not continue the chain.
bool ConvertWhileReordering(ProcessFunction reorder, const Complex16* src,
                            ProcessStep* reorderStep);

// ---- loop bodies of the parallel variants --------------------------------------------------
// Plain copyable objects: source, destination, C, H, P. The range counts units of the
// output's slowest dimensions, so each body call writes whole contiguous output runs:
//  - ChHP <-> HPCh: profiles p in [0, P);
//  - HPCh -> PHCh: rows u = c * H + h in [0, C * H).
#define RADAR_DECLARE_REORDER_BODY(NAME, ELEM)                            \
    struct NAME {                                                         \
        const ELEM* m_pSrc;                                               \
        ELEM* m_pDst;                                                     \
        uint32_t m_nC;                                                    \
        uint32_t m_nH;                                                    \
        uint32_t m_nP;                                                    \
        void operator()(const tbb::blocked_range<unsigned int>& r) const; \
    };

RADAR_DECLARE_REORDER_BODY(parallel_ChHP_2_HPCh_32fc, Complex32)
RADAR_DECLARE_REORDER_BODY(parallel_ChHP_2_HPCh_16sc, Complex16)
RADAR_DECLARE_REORDER_BODY(parallel_HPCh_2_ChHP_32fc, Complex32)
RADAR_DECLARE_REORDER_BODY(parallel_HPCh_2_ChHP_16sc, Complex16)
RADAR_DECLARE_REORDER_BODY(parallel_HPCh_2_PHCh_32fc, Complex32)
RADAR_DECLARE_REORDER_BODY(parallel_HPCh_2_PHCh_16sc, Complex16)
#undef RADAR_DECLARE_REORDER_BODY
