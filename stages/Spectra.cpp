#include "stages/Spectra.h"

#include <cstdio>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "stages/SpectraToIntegration.h"

namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint32_t Log2(uint32_t powerOfTwo) {
    uint32_t order = 0;
    while ((1u << order) < powerOfTwo) ++order;
    return order;
}

void ReleasePlan(void* plan) { FftPlanRelease(static_cast<FftPlanComplex32*>(plan)); }
void DeleteStep(void* step) { delete static_cast<ProcessStep*>(step); }

}  // namespace

bool Par_Spectra_PHCh_32fc(ProcessStep* step) {
    const SpectraStepView v{*step};
    if (v.Plan() == nullptr) return false;  // not built by InitSpectra: refuse the block
    // Followed by the combination and the integration: all four over chunks of heights.
    if (FollowedByCombinationAndIntegration(step)) return SpectraThroughIntegration(step);

    const uint32_t transforms = v.Channels() * v.Heights() * (v.Profiles() / v.FFTPoints());
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, transforms, 1),
                      parallel_Spectra_PHCh_32fc(v.In(), v.Out(), v.FFTPoints(), v.Plan()),
                      partitioner);

    if ((v.Flags() & PROCFLAG_SAVE_CHANNELS_DC) != 0 && v.DCStep() != nullptr)
        Par_GetChannelsDC_PHCh_32fc(v.DCStep());

    return ContinueChain(step);
}

bool Par_GetChannelsDC_PHCh_32fc(ProcessStep* dcStep) {
    const ChannelsDCStepView v{*dcStep};
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, v.DCLen(), 1),
                      parallel_GetChannelsDC_PHCh_32fc(v.In(), v.Out(), v.FFTPoints(),
                                                       v.GroupsPerBlock(), v.Complementary()),
                      partitioner);
    return true;
}

namespace {

// F must divide the block into whole groups (the combination checks this again with the
// same code) and be a power of two: the transforms have 2^order points and are laid end
// to end every F elements, so any other F would overlap or overrun the buffers. Returns
// the order.
uint32_t CheckFFTPoints(const _ProcessChain& chain) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    if (F == 0 || P < F || P % F != 0) chain.Fail(7);
    if (!IsPowerOfTwo(F))
        chain.Reject(KeyText("FFTPOINTS", F) +
                     " is not a power of two: the spectra transforms have 2^n points.");
    const uint32_t order = Log2(F);
    if (order > 27)
        chain.Reject(KeyText("FFTPOINTS", F) + " is above 2^27, the largest transform available.");
    return order;
}

}  // namespace

bool _ProcessChain::InitSpectra(ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_SPECTRA) == 0) return true;
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) Fail(6);
        return false;
    }

    const uint32_t order = CheckFFTPoints(*this);
    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    const uint32_t H = m_pBuffers->m_nHeights;
    const uint32_t C = m_pParam->MySysParam.m_nChannels;
    const uint64_t block = uint64_t(C) * H * P;
    const StageBuffers io = StageIO("Spectra", block, block);

    FftPlanComplex32* plan = nullptr;
    const PrimStatus status = FftPlanCreateComplex32(&plan, int(order), FftNormNone, 1);
    if (status != PrimOk || plan == nullptr)
        Reject("the transform plan of " + KeyText("FFTPOINTS", F) + " could not be made (status " +
               std::to_string(status) + ").");
    KeepResource(plan, ReleasePlan);

    *step = ProcessStep{};
    *fn = Par_Spectra_PHCh_32fc;
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = sizeof(Complex32);
    const SpectraStepView v{*step};
    v.SetPlan(plan);
    v.FFTPoints() = F;
    v.Profiles() = P;
    v.Heights() = H;
    v.Channels() = C;
    v.Order() = order;

    ++m_nProcess;
    std::printf("\n\t%sSpectra calculation.", "32 bits ");

    v.Flags() = flags;
    if ((flags & PROCFLAG_SAVE_CHANNELS_DC) != 0) {
        auto* dc = new ProcessStep{};
        KeepResource(dc, DeleteStep);
        v.SetDCStep(dc);
        InitSaveDC(dc);
    }
    return true;
}

bool _ProcessChain::InitSaveDC(ProcessStep* subStep) {
    const _GPParam& gp = m_pParam->MyGPParam;
    if ((gp.m_nProcessFlags & PROCFLAG_SAVE_CHANNELS_DC) == 0) return true;

    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    if (F == 0) Fail(7);

    const uint32_t H = m_pBuffers->m_nHeights;
    const uint32_t C = m_pParam->MySysParam.m_nChannels;
    if (m_pBuffers->m_pDC == nullptr || m_pBuffers->m_nDCLen != uint64_t(H) * C)
        Reject("\"SAVE CHANNELS DC=YES\": the channel DC buffer holds " +
               std::to_string(m_pBuffers->m_pDC ? m_pBuffers->m_nDCLen : 0) + " values, not " +
               std::to_string(H) + " heights x " + KeyText("NUMBER OF CHANNELS", C) + ".");
    // The spectra stage has already counted itself, so its output is the input of the
    // next stage by the buffer-index rule.
    const uint32_t in = InputIndex32();
    if (in >= m_pBuffers->m_ppBuf32.size()) Fail(2);

    *subStep = ProcessStep{};
    subStep->m_pIn = m_pBuffers->m_ppBuf32[in];
    subStep->m_pOut = m_pBuffers->m_pDC;
    subStep->m_nElemBytes = sizeof(Complex32);
    const ChannelsDCStepView v{*subStep};
    v.FFTPoints() = F;
    v.DCLen() = m_pBuffers->m_nDCLen;
    v.GroupsPerBlock() = P / F;
    v.SetComplementary(m_pParam->m_bComplementary ? 1 : 0);

    std::printf("\n\t%s", "Save DC");
    return true;
}
