/*
 * Builds and runs the Doppler spectra stage and its channel DC sub-step. SpectraGeometryOf checks
 * F and P once and caches F, P, G and the transform order in the chain's plan. SetUpSpectra sizes
 * the buffers, makes one unscaled transform plan and, when the DC is saved, builds the sub-step
 * through SetUpSaveDC. At run time the process function transforms all C x H x G groups in
 * parallel, then runs the DC sums, then continues the chain.
 */
#include "stages/Spectra.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"

namespace {

// v & (v - 1) clears the lowest set bit, so the result is zero only for a single set bit: 8 & 7 =
// 0, but 12 & 11 = 8.
bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Returns the smallest order with 2^order at least the argument; for a power of two it is exact,
// so 1024 gives 10.
uint32_t Log2(uint32_t powerOfTwo) {
    uint32_t order = 0;
    while ((1u << order) < powerOfTwo) ++order;
    return order;
}

// These are the deleters handed to KeepResource, so the chain releases the plan and the heap
// sub-step.
void ReleasePlan(void* plan) { FftPlanRelease(static_cast<FftPlanComplex32*>(plan)); }
void DeleteStep(void* step) { delete static_cast<ProcessStep*>(step); }

}  // namespace

bool Par_Spectra_PHCh_32fc(ProcessStep* step) {
    const SpectraParams* v = step->m_Params.Get<SpectraParams>();
    // Not built by SetUpSpectra: refuse the block.
    if (v == nullptr || v->plan == nullptr) return false;

    // Each transform covers one group: for example, C = 2, H = 100, P = 256 and F = 64 give 2 x
    // 100 x 4 = 800 transforms.
    const uint32_t transforms = v->channels * v->heights * (v->profiles / v->fftPoints);
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, transforms, 1),
                      parallel_Spectra_PHCh_32fc(step->In<Complex32>(), step->Out<Complex32>(),
                                                 v->fftPoints, v->plan),
                      partitioner);

    // The DC sums read bin b of every finished transform, so they run only after parallel_for has
    // joined all transforms.
    if ((v->flags & PROCFLAG_SAVE_CHANNELS_DC) != 0 && v->dcStep != nullptr)
        Par_GetChannelsDC_PHCh_32fc(v->dcStep);

    return ContinueChain(step);
}

// Each of the dcLen = H x C entries adds its G bins to the value already in m_pDC. It returns true
// and never continues the chain.
bool Par_GetChannelsDC_PHCh_32fc(ProcessStep* dcStep) {
    const ChannelsDCParams* v = dcStep->m_Params.Get<ChannelsDCParams>();
    if (v == nullptr) return false;
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(
        tbb::blocked_range<unsigned int>(0, v->dcLen, 1),
        parallel_GetChannelsDC_PHCh_32fc(dcStep->In<Complex32>(), dcStep->Out<Complex32>(),
                                         v->fftPoints, v->groups, v->complementary),
        partitioner);
    return true;
}

// F must divide the block into whole groups and be a power of two: the transforms have
// 2^order points and are laid end to end every F elements, so any other F would overlap or
// overrun the buffers.
const SpectraGeometry& SpectraGeometryOf(_ProcessChain& chain) {
    // Later calls return the cached geometry without checking again.
    if (chain.m_Plan.spectra.has_value()) return *chain.m_Plan.spectra;
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    // F == 0 is tested first, so the modulus never divides by zero. For example, P = 256 with F =
    // 64 passes, but P = 200 fails, since 200 % 64 = 8.
    if (F == 0 || P < F || P % F != 0) chain.Fail(7);
    if (!IsPowerOfTwo(F))
        chain.Reject(KeyText("FFTPOINTS", F) +
                     " is not a power of two: the spectra transforms have 2^n points.");
    const uint32_t order = Log2(F);
    if (order > 27)
        chain.Reject(KeyText("FFTPOINTS", F) + " is above 2^27, the largest transform available.");
    return chain.m_Plan.spectra.emplace(SpectraGeometry{F, P, P / F, order});
}

bool SetUpSpectra(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_SPECTRA) == 0) return true;
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) chain.Fail(6);
        return false;
    }

    const SpectraGeometry& geometry = SpectraGeometryOf(chain);
    const uint32_t order = geometry.order;
    const uint32_t F = geometry.fftPoints;
    const uint32_t P = geometry.profiles;
    const uint32_t H = chain.m_pBuffers->m_nHeights;
    const uint32_t C = chain.m_pParam->MySysParam.m_nChannels;
    // Input and output each hold C x H x P complex values.
    const uint64_t block = uint64_t(C) * H * P;
    const _ProcessChain::StageBuffers io = chain.StageIO("Spectra", block, block);

    FftPlanComplex32* plan = nullptr;
    // FftNormNone makes the transforms unscaled, which the channel DC relies on to equal plain
    // sample sums.
    const PrimStatus status = FftPlanCreateComplex32(&plan, int(order), FftNormNone, 1);
    if (status != PrimOk || plan == nullptr)
        chain.Reject("the transform plan of " + KeyText("FFTPOINTS", F) +
                     " could not be made (status " + std::to_string(status) + ").");
    chain.KeepResource(plan, ReleasePlan);

    *step = ProcessStep{};
    *fn = Par_Spectra_PHCh_32fc;
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = sizeof(Complex32);
    // Set returns the stored parameters, so dcStep can be attached below.
    SpectraParams& v = step->m_Params.Set(SpectraParams{nullptr, plan, F, P, H, C, order, flags});

    ++chain.m_nProcess;
    std::printf("\n\t%sSpectra calculation.", "32 bits ");

    // The sub-step lives on the heap and belongs to the chain, and its pointer is stored before
    // SetUpSaveDC fills it in.
    if ((flags & PROCFLAG_SAVE_CHANNELS_DC) != 0) {
        auto* dc = new ProcessStep{};
        chain.KeepResource(dc, DeleteStep);
        v.dcStep = dc;
        SetUpSaveDC(chain, dc);
    }
    return true;
}

bool SetUpSaveDC(_ProcessChain& chain, ProcessStep* subStep) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    if ((gp.m_nProcessFlags & PROCFLAG_SAVE_CHANNELS_DC) == 0) return true;

    const SpectraGeometry& geometry = SpectraGeometryOf(chain);

    const uint32_t H = chain.m_pBuffers->m_nHeights;
    const uint32_t C = chain.m_pParam->MySysParam.m_nChannels;
    // The DC buffer must exist and hold exactly one entry per channel and height.
    if (chain.m_pBuffers->m_pDC == nullptr || chain.m_pBuffers->m_nDCLen != uint64_t(H) * C)
        chain.Reject("\"SAVE CHANNELS DC=YES\": the channel DC buffer holds " +
                     std::to_string(chain.m_pBuffers->m_pDC ? chain.m_pBuffers->m_nDCLen : 0) +
                     " values, not " + std::to_string(H) + " heights x " +
                     KeyText("NUMBER OF CHANNELS", C) + ".");
    // The spectra stage has already counted itself, so its output is the input of the
    // next stage by the buffer-index rule.
    const uint32_t in = chain.InputIndex32();
    if (in >= chain.m_pBuffers->m_ppBuf32.size()) chain.Fail(2);

    *subStep = ProcessStep{};
    subStep->m_pIn = chain.m_pBuffers->m_ppBuf32[in];
    subStep->m_pOut = chain.m_pBuffers->m_pDC;
    subStep->m_nElemBytes = sizeof(Complex32);
    // The complementary flag picks bin F/2 instead of 0 inside the DC body.
    subStep->m_Params.Set(ChannelsDCParams{geometry.fftPoints, chain.m_pBuffers->m_nDCLen,
                                           geometry.groups,
                                           uint8_t(chain.m_pParam->m_bComplementary ? 1 : 0)});

    std::printf("\n\t%s", "Save DC");
    return true;
}
