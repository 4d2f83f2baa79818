// The three stages that change how a block is represented, not its values: the 16-bit to
// 32-bit conversion, the ChHP to HPCh reordering of receiver-ordered blocks and the format
// change that ends the time-domain processing (HPCh to ChHP for raw data, HPCh to PHCh for
// spectra). Their kernels are in Reorder.cpp.

#include "processing/FormatStages.h"

#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/Reorder.h"

bool Convert_16sc_2_32fc(ProcessStep* step) {
    const ConvertParams* params = step->m_Params.Get<ConvertParams>();
    if (params == nullptr) return false;
    // Followed directly by a float reordering (the receiver's ChHP to HPCh, or the format
    // change when no time-domain stage comes in between): convert while reordering, one
    // pass over the block instead of two, the same values; 32-bit buffer 0 is then left as
    // it was, since only that reordering reads it.
    ProcessStep* next = step->m_pNext;
    if (next != nullptr && next->m_pIn == step->m_pOut &&
        ConvertWhileReordering(step->m_pfnNext, step->In<Complex16>(), next))
        return ContinueChain(next);
    params->buffers->Convert16To32();
    return ContinueChain(step);
}

namespace {

// The reordering variants of one direction: serial and parallel, 32-bit and 16-bit.
struct Variants {
    ProcessFunction serial32, parallel32, serial16, parallel16;
};
constexpr Variants kChHPToHPCh{ChHP_2_HPCh_32fc, Par_ChHP_2_HPCh_32fc, ChHP_2_HPCh_16sc,
                               Par_ChHP_2_HPCh_16sc};
constexpr Variants kHPChToChHP{HPCh_2_ChHP_32fc, Par_HPCh_2_ChHP_32fc, HPCh_2_ChHP_16sc,
                               Par_HPCh_2_ChHP_16sc};
constexpr Variants kHPChToPHCh{HPCh_2_PHCh_32fc, Par_HPCh_2_PHCh_32fc, HPCh_2_PHCh_16sc,
                               Par_HPCh_2_PHCh_16sc};

ProcessFunction Pick(const Variants& v, bool is32, bool parallel) {
    if (is32) return parallel ? v.parallel32 : v.serial32;
    return parallel ? v.parallel16 : v.serial16;
}

}  // namespace

bool SetUpConvert16To32(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    if ((chain.m_pParam->MyGPParam.m_nProcessFlags & PROCFLAG_DATATYPE_FLOAT) == 0) return false;
    const _ProcessBuffers& b = *chain.m_pBuffers;
    if (b.m_ppBuf16.empty() || b.m_ppBuf32.empty() || b.m_pSizes32.empty()) chain.Fail(2);
    *fn = Convert_16sc_2_32fc;
    step->m_pIn = b.m_ppBuf16[0];
    step->m_pOut = b.m_ppBuf32[0];
    step->m_nElemBytes = sizeof(Complex32);
    step->m_Params.Set(ConvertParams{chain.m_pBuffers});
    ++chain.m_nProcess;
    std::printf("\n\t16 bits complex data to 32 bits complex data.");
    return true;
}

namespace {

// A reordering step: its buffers by the index rule and the block's dimensions.
void FillReorderStep(ProcessStep* step, const _ProcessChain::StageBuffers& io, uint32_t P,
                     uint32_t C, uint32_t H) {
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = io.elemBytes;
    step->m_Params.Set(ReorderParams{P, C, H});
}

}  // namespace

bool SetUpChHPToHPCh(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    // Only blocks the source delivers channel-fastest need it; every later stage reads HPCh.
    if (chain.m_pParam->m_nRawArrangement != 1) return false;
    const uint32_t flags = chain.m_pParam->MyGPParam.m_nProcessFlags;
    const bool is32 = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (!is32 && (flags & PROCFLAG_DATATYPE_SHORT) == 0) return false;

    const uint32_t P = chain.m_pParam->MySysParam.m_nProfiles;
    const uint32_t C = chain.m_pParam->MySysParam.m_nChannels;
    const uint32_t H = chain.m_pParam->MySysParam.m_nSamples;
    const uint64_t n = uint64_t(P) * C * H;
    const _ProcessChain::StageBuffers io = chain.StageIO("ChHP to HPCh", n, n);
    const bool parallel = n >= ParallelThreshold;

    *fn = Pick(kChHPToHPCh, is32, parallel);
    FillReorderStep(step, io, P, C, H);
    ++chain.m_nProcess;
    std::printf("\n\t%s%sChHP to HPCh format conversion.", is32 ? "32 bits " : "16 bits ",
                parallel ? "Parallel " : "Serial ");
    return true;
}

bool SetUpFormatChange(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    const bool is32 = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (!is32 && (flags & PROCFLAG_DATATYPE_SHORT) == 0) return false;

    if (gp.m_nExpType > 1) {
        chain.Reject("\"EXPERIMENT TYPE=\" gave type " + std::to_string(gp.m_nExpType) +
                     ": the format change knows EXP_RAW_DATA and EXP_PROCESS_SPECTRA only.");
    }
    const bool spectral = gp.m_nExpType == 1;
    // The stage reorders one data window's heights; the buffers hold all windows' heights,
    // laid out one window after the other, which a single reordering cannot separate.
    const _FixPP& windows = chain.m_Plan.FixPP;
    if (windows.m_nData_Windows != 1 || windows.Dyn_nData_NSA.empty()) {
        chain.Reject(KeyText("SAMPLING WINDOWS", windows.m_nData_Windows) +
                     ": the format change handles exactly one sampling window.");
    }

    const uint32_t P = gp.m_nProfilesperBlock;
    const uint32_t C = chain.m_pParam->MySysParam.m_nChannels;
    const uint32_t H = uint32_t(windows.Dyn_nData_NSA[0]);
    const uint64_t n = uint64_t(P) * C * H;
    // The stage must rewrite exactly its whole output: fewer elements would leave stale
    // samples in the stored block, more would run past the buffers.
    const _ProcessChain::StageBuffers io =
        chain.StageIO("format change", n, n,
                      "the stored block is " + KeyText("PROFILES PER BLOCK", P) + " x " +
                          KeyText("NUMBER OF CHANNELS", C) + " x " + std::to_string(H) +
                          " heights, but the processing before it leaves " +
                          KeyText("ACQUIRED PROFILES", chain.m_pParam->MySysParam.m_nProfiles) +
                          " / " + KeyText("COHERENT INTEGRATIONS", gp.m_nCohInt) +
                          " profiles; without coherent integration the two profile counts must be "
                          "equal.");
    const bool parallel = n >= ParallelThreshold;

    *fn = Pick(spectral ? kHPChToPHCh : kHPChToChHP, is32, parallel);
    FillReorderStep(step, io, P, C, H);
    ++chain.m_nProcess;
    if (is32) {
        std::printf("\n\t32 bits %sformat change.\n", parallel ? "Parallel " : "Serial ");
    } else {
        std::printf("\n\t16 bits %s%sformat change.\n", parallel ? "Parallel " : "Serial ",
                    spectral ? "spectral " : "raw data ");
    }
    return true;
}
