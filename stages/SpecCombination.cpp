#include "stages/SpecCombination.h"

#include <cstdio>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ZelToolsExcep.h"
#include "stages/SpecPairs.h"

bool SpecCombination_32fc(ProcessStep* step) {
    const SpecCombinationStepView v{*step};
    const uint32_t n = v.Profiles() * v.Heights();
    const unsigned int chunks = (n + kSpecCombChunk - 1) / kSpecCombChunk;
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, chunks, 1),
                      parallel_SpecCombination_32fc(v.In(), v.Out(), v.Scratch(), v.Pairs(),
                                                    v.Combinations(), n),
                      partitioner);
    return ContinueChain(step);
}

bool _ProcessChain::InitSpecCombination(ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_SPECTRA) == 0) return true;

    const std::string dataDir = gp.m_szDataDir;
    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    if (F == 0 || P < F || P % F != 0) throw ZelToolsExcep(7, dataDir);
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) throw ZelToolsExcep(8, dataDir);
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nProcessFlags names neither 16-bit nor float samples: the "
                            "spectra combination needs float samples.");
    }

    const SpecPairCounts pairs = CheckSpecPairs(*m_pParam);
    const uint32_t H = m_pBuffers->m_nHeights;
    const uint32_t C = m_pParam->MySysParam.m_nChannels;
    const uint64_t n = uint64_t(P) * H;
    if (pairs.self > 0 && n % 2 != 0)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nProfilesperBlock x heights = " + std::to_string(n) +
                                " is odd: a self spectrum of that many floats cannot fill "
                                "whole complex slots of the output.");

    const uint32_t in = InputIndex32();
    const uint32_t out = in + 1;
    if (out >= m_pBuffers->m_ppBuf32.size() || out >= m_pBuffers->m_pSizes32.size())
        throw ZelToolsExcep(2, dataDir);
    const uint64_t inLen = uint64_t(C) * n;
    const uint64_t outLen = pairs.self * (n / 2) + pairs.cross * n;
    if (m_pBuffers->m_pSizes32[in] < inLen)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "the spectra buffer holds " + std::to_string(m_pBuffers->m_pSizes32[in]) +
                                " elements, fewer than m_nChannels x m_nProfilesperBlock x "
                                "heights = " + std::to_string(inLen) + ".");
    if (m_pBuffers->m_pSizes32[out] < outLen)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "the combination buffer holds " +
                                std::to_string(m_pBuffers->m_pSizes32[out]) +
                                " elements, fewer than the " + std::to_string(outLen) +
                                " the channel pairs need.");

    Complex32* scratch = AllocComplex32(int32_t(n > 0 ? n : 1));
    if (scratch == nullptr)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "no memory for the combination's scratch vector of " +
                                std::to_string(n) + " complex values.");
    KeepResource(scratch, FreeAligned);

    *step = ProcessStep{};
    *fn = SpecCombination_32fc;
    step->m_pIn = m_pBuffers->m_ppBuf32[in];
    step->m_pOut = m_pBuffers->m_ppBuf32[out];
    step->m_nElemBytes = sizeof(Complex32);
    const SpecCombinationStepView v{*step};
    v.SetScratch(scratch);
    v.SetPairs(gp.m_pSpecComb.data());
    v.Profiles() = P;
    v.FFTPoints() = F;
    v.Heights() = H;
    v.Combinations() = gp.m_nSpecCombinations;

    ++m_nProcess;
    std::printf("\n\t%sSpectra Combination.", "32 bits ");
    return true;
}
