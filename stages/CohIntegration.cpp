// Coherent and post-coherent integration.
//
// Both stages see their block (HPCh: height fastest, then profile, then channel) as a row
// of V equal vectors of L elements and add each run of G consecutive vectors into one
// output vector. The coherent stage's vector is a run of m_nCohIntStride profiles of one
// channel, so profiles are only added to profiles stride apart: the code phases stay
// apart until the decoder has removed them. The post stage's vector is one decoded
// profile and G is the stride, so it joins the phases after decoding.
//
// Initialisers run on the main thread while the chain is built; the process function
// runs once per block on the chain's thread, allocates nothing and keeps no state.

#include "stages/CohIntegration.h"

#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"

namespace {

// Sums of 16-bit vectors saturate after every addition: the order is part of the result.
struct Add16 {
    static void Pair(const Complex16* a, const Complex16* b, Complex16* dst, int32_t len) {
        AddComplex16Scaled(a, b, dst, len, 0);
    }
    static void Accumulate(const Complex16* src, Complex16* acc, int32_t len) {
        AddComplex16Scaled(acc, src, acc, len, 0);
    }
    static void Copy(const Complex16* src, Complex16* dst, int32_t len) {
        CopyComplex16(src, dst, len);
    }
};

struct Add32 {
    static void Pair(const Complex32* a, const Complex32* b, Complex32* dst, int32_t len) {
        AddComplex32(a, b, dst, len);
    }
    static void Accumulate(const Complex32* src, Complex32* acc, int32_t len) {
        AddInPlaceComplex32(src, acc, len);
    }
    static void Copy(const Complex32* src, Complex32* dst, int32_t len) {
        CopyComplex32(src, dst, len);
    }
};

template <class Elem, class Ops>
bool IntegrateGroups(ProcessStep* step) {
    const CohIntParams* v = step->m_Params.Get<CohIntParams>();
    if (v == nullptr || step->m_nElemBytes != sizeof(Elem)) return false;
    const uint32_t len = v->vectorLen;
    const uint32_t group = v->groupSize;
    // The set-ups never store 0 here; a hand-made step with 0 would loop forever.
    if (len == 0 || group == 0) return false;

    const Elem* in = static_cast<const Elem*>(step->m_pIn);
    Elem* out = static_cast<Elem*>(step->m_pOut);
    const auto n = static_cast<int32_t>(len);
    for (uint32_t first = 0, k = 0; first < v->vectors; first += group, ++k) {
        const Elem* src = in + size_t(first) * len;
        Elem* dst = out + size_t(k) * len;
        if (group == 1) {
            Ops::Copy(src, dst, n);
            continue;
        }
        Ops::Pair(src, src + len, dst, n);
        for (uint32_t j = 2; j < group; ++j) Ops::Accumulate(src + size_t(j) * len, dst, n);
    }
    return ContinueChain(step);
}

void PrintTitle(const char* label, const char* title) { std::printf("\n\t%s%s", label, title); }

}  // namespace

bool CohIntegration_16sc(ProcessStep* step) { return IntegrateGroups<Complex16, Add16>(step); }
bool CohIntegration_32fc(ProcessStep* step) { return IntegrateGroups<Complex32, Add32>(step); }

namespace {

// The block the coherent stage works on, as L, V and G of its step.
struct CohIntShape {
    uint64_t vectorLen;
    uint64_t vectors;
    uint32_t group;
};

// Parameter sets for which the coherent stage's groups would not fill its buffers, mix
// channels or mix code phases; then its shape.
CohIntShape CheckCohIntegration(const _ProcessChain& chain) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const _SysParam& sys = chain.m_pParam->MySysParam;
    const bool post = (gp.m_nProcessFlags & PROCFLAG_POST_COH_INT) != 0;
    const uint32_t stride = gp.m_nCohIntStride;
    const std::string cohInt = KeyText("COHERENT INTEGRATIONS", gp.m_nCohInt);
    const std::string strideText = KeyText("COHERENT INTEGRATION STRIDE", stride);
    const std::string acquired = KeyText("ACQUIRED PROFILES", sys.m_nProfiles);
    if (stride == 0) chain.Fail(3);
    if (gp.m_nCohInt == 0)
        chain.Reject(cohInt + ": coherent integration needs at least one profile per sum.");
    if (post && gp.m_nCohInt % stride != 0)
        chain.Reject(cohInt + " is not a multiple of " + strideText +
                     ": with \"POST COHERENT INTEGRATIONS=YES\" each code phase must add the "
                     "same whole number of profiles.");
    if (uint64_t(gp.m_nCohInt) * gp.m_nProfilesperBlock != sys.m_nProfiles)
        chain.Reject(acquired + " differs from " + cohInt + " x " +
                     KeyText("PROFILES PER BLOCK", gp.m_nProfilesperBlock) +
                     ": the integrated block would not fill its buffer.");
    if (sys.m_nProfiles % stride != 0)
        chain.Reject(acquired + " is not a multiple of " + strideText +
                     ": the code phases would not stay apart.");
    if (sys.m_nSamples == 0 || sys.m_nChannels == 0)
        chain.Reject(KeyText("NUMBER OF CHANNELS", sys.m_nChannels) + " with " +
                     std::to_string(sys.m_nSamples) +
                     " samples per profile (the NSA(i)= values): coherent integration needs a "
                     "non-empty block.");

    const uint32_t vectorsPerChannel = sys.m_nProfiles / stride;
    const uint32_t group = post ? gp.m_nCohInt / stride : gp.m_nCohInt;
    // A group must not take vectors of two channels.
    if (vectorsPerChannel % group != 0)
        chain.Reject(acquired + " / " + strideText + " = " + std::to_string(vectorsPerChannel) +
                     " sums per channel is not a multiple of the " + std::to_string(group) +
                     " profiles added into one (" + cohInt + "): sums would mix channels.");
    return {uint64_t(sys.m_nSamples) * stride, uint64_t(vectorsPerChannel) * sys.m_nChannels,
            group};
}

}  // namespace

bool SetUpCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const uint32_t flags = chain.m_pParam->MyGPParam.m_nProcessFlags;
    if ((flags & PROCFLAG_COH_INT) == 0) return true;
    const bool isFloat = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (!isFloat && (flags & PROCFLAG_DATATYPE_SHORT) == 0) return false;

    const CohIntShape shape = CheckCohIntegration(chain);
    const _ProcessChain::StageBuffers io =
        chain.StageIO("Coherent integration", shape.vectorLen * shape.vectors,
                      shape.vectorLen * (shape.vectors / shape.group));
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = io.elemBytes;
    *fn = isFloat ? CohIntegration_32fc : CohIntegration_16sc;
    // L and V fit: each divides a buffer size.
    step->m_Params.Set(CohIntParams{static_cast<uint32_t>(shape.vectorLen),
                                    static_cast<uint32_t>(shape.vectors), shape.group});

    ++chain.m_nProcess;
    PrintTitle(isFloat ? "32 bits " : "16 bits ", "Coherent Integration.");
    return true;
}

bool SetUpPostCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const _SysParam& sys = chain.m_pParam->MySysParam;
    if ((gp.m_nProcessFlags & PROCFLAG_POST_COH_INT) == 0) return true;
    if ((gp.m_nProcessFlags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        // The stage only follows the decoder, which exists for float samples only.
        if (gp.m_nProcessFlags & PROCFLAG_DATATYPE_SHORT) chain.Fail(5);
        return false;
    }
    const uint32_t stride = gp.m_nCohIntStride;
    if (stride == 0) chain.Fail(3);

    // One vector is one decoded profile, so the runs of stride vectors are whole profiles.
    // That holds only while the first data window is the whole profile.
    const std::vector<int32_t>& nsa = chain.m_Plan.FixPP.Dyn_nData_NSA;
    if (nsa.empty() || nsa[0] <= 0 || uint32_t(nsa[0]) != chain.m_pBuffers->m_nHeights)
        chain.Reject(KeyText("SAMPLING WINDOWS", chain.m_Plan.FixPP.m_nData_Windows) +
                     " with \"POST COHERENT INTEGRATIONS=YES\": post coherent integration adds "
                     "whole decoded profiles and needs exactly one sampling window.");
    if (gp.m_nProfilesperBlock == 0 || sys.m_nChannels == 0)
        chain.Reject(KeyText("PROFILES PER BLOCK", gp.m_nProfilesperBlock) + " and " +
                     KeyText("NUMBER OF CHANNELS", sys.m_nChannels) +
                     ": post coherent integration needs a non-empty block.");

    const uint32_t len = static_cast<uint32_t>(nsa[0]);
    const uint64_t vectors = uint64_t(gp.m_nProfilesperBlock) * stride * sys.m_nChannels;
    const _ProcessChain::StageBuffers io =
        chain.StageIO("Post coherent integration", vectors * len, (vectors / stride) * len);
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = io.elemBytes;
    step->m_Params.Set(CohIntParams{len, static_cast<uint32_t>(vectors), stride});
    *fn = CohIntegration_32fc;

    ++chain.m_nProcess;
    PrintTitle("32 bits ", "Post Coherent Integration.");
    return true;
}
