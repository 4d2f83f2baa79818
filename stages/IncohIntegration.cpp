#include "stages/IncohIntegration.h"

#include <cstdio>
#include <string>

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ZelToolsExcep.h"
#include "stages/SpecPairs.h"

bool IncohIntegration_32fc(ProcessStep* step) {
    const IncohIntegrationStepView v{*step};
    const uint32_t G = v.GroupsPerBlock();
    const uint32_t blocks = v.BlocksPerInt();
    const bool firstOfIntegration = v.BlocksToGo() == blocks;

    using Body = parallel_IncohIntegration_32fc;
    const Body body(Body::Part{v.InSelf(), v.OutSelf(), v.ScratchSelf(), v.SelfVectors() / G},
                    Body::Part{v.InCross(), v.OutCross(), v.ScratchCross(), v.CrossVectors() / G},
                    v.FFTPoints(), G, firstOfIntegration);
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, body.Chunks(), 1), body, partitioner);

    // The block is absorbed until B blocks have been added; the chain goes on (to a later
    // step, or to the writer) only with a complete integration.
    if (--v.BlocksToGo() != 0) return false;
    v.BlocksToGo() = blocks;
    return ContinueChain(step);
}

bool _ProcessChain::InitIncohIntegration(ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_INCOH_INT) == 0) return true;

    const std::string dataDir = gp.m_szDataDir;
    const uint32_t F = gp.m_nFFTPoints;
    const uint32_t P = gp.m_nProfilesperBlock;
    if (F == 0) throw ZelToolsExcep(7, dataDir);
    if ((flags & PROCFLAG_SPECTRA) == 0)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nIncohInt = " + std::to_string(gp.m_nIncohInt) +
                                " without a spectra experiment: incoherent integration adds "
                                "spectra products and has none to add in a raw-data "
                                "experiment.");
    if (P < F || P % F != 0) throw ZelToolsExcep(7, dataDir);
    const uint32_t G = P / F;
    if (gp.m_nIncohInt < G || gp.m_nIncohInt % G != 0) throw ZelToolsExcep(9, dataDir);
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) throw ZelToolsExcep(10, dataDir);
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nProcessFlags names neither 16-bit nor float samples: the "
                            "incoherent integration needs float samples.");
    }

    const SpecPairCounts pairs = CheckSpecPairs(*m_pParam);
    const uint64_t H = m_pBuffers->m_nHeights;
    const uint64_t S = pairs.self, X = pairs.cross;
    const uint64_t selfFloatsIn = S * P * H;
    const uint64_t selfFloatsOut = S * F * H;
    if (selfFloatsIn % 2 != 0 || selfFloatsOut % 2 != 0)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "m_nFFTPoints x heights = " + std::to_string(F * H) +
                                " is odd: the self spectra would not fill whole complex "
                                "slots and the cross spectra would start misaligned.");
    const uint64_t inLen = selfFloatsIn / 2 + X * P * H;     // complex slots
    const uint64_t outLen = selfFloatsOut / 2 + X * F * H;   // complex slots

    const uint32_t in = InputIndex32();
    const uint32_t out = in + 1;
    if (out >= m_pBuffers->m_ppBuf32.size() || out >= m_pBuffers->m_pSizes32.size())
        throw ZelToolsExcep(2, dataDir);
    if (m_pBuffers->m_pSizes32[in] < inLen || m_pBuffers->m_pSizes32[out] < outLen)
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                            "the incoherent integration buffers hold " +
                                std::to_string(m_pBuffers->m_pSizes32[in]) + " and " +
                                std::to_string(m_pBuffers->m_pSizes32[out]) +
                                " elements, fewer than the " + std::to_string(inLen) + " and " +
                                std::to_string(outLen) + " the channel pairs need.");

    // Group sums of one block, only needed when a block holds several groups.
    Float32* scratchSelf = nullptr;
    Complex32* scratchCross = nullptr;
    if (G > 1) {
        if (S > 0) {
            scratchSelf = AllocFloat32(int32_t(selfFloatsOut));
            if (scratchSelf == nullptr)
                throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                                    "no memory for the incoherent self scratch of " +
                                        std::to_string(selfFloatsOut) + " floats.");
            KeepResource(scratchSelf, FreeAligned);
        }
        if (X > 0) {
            scratchCross = AllocComplex32(int32_t(X * F * H));
            if (scratchCross == nullptr)
                throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                                    "no memory for the incoherent cross scratch of " +
                                        std::to_string(X * F * H) + " complex values.");
            KeepResource(scratchCross, FreeAligned);
        }
    }

    Complex32* inBuf = m_pBuffers->m_ppBuf32[in];
    Complex32* outBuf = m_pBuffers->m_ppBuf32[out];
    // Slots past the products (if the buffer plan gave any) are stored with every block:
    // keep them zero rather than whatever the allocator left there.
    ZeroComplex32(outBuf, int32_t(m_pBuffers->m_pSizes32[out]));

    *step = ProcessStep{};
    *fn = IncohIntegration_32fc;
    step->m_pIn = inBuf;
    step->m_pOut = outBuf;
    step->m_nElemBytes = sizeof(Complex32);
    const IncohIntegrationStepView v{*step};
    v.SetInCross(reinterpret_cast<Float32*>(inBuf) + selfFloatsIn);
    v.SetOutCross(reinterpret_cast<Float32*>(outBuf) + selfFloatsOut);
    v.SetScratchSelf(scratchSelf);
    v.SetScratchCross(scratchCross);
    v.FFTPoints() = F;
    v.SelfVectors() = uint32_t(selfFloatsIn / F);
    v.CrossVectors() = uint32_t(X * P * H / F);
    v.GroupsPerBlock() = G;
    v.BlocksPerInt() = gp.m_nIncohInt / G;
    v.OutSize() = m_pBuffers->m_pSizes32[out];
    v.BlocksToGo() = v.BlocksPerInt();  // the first block after start-up opens an integration

    ++m_nProcess;
    std::printf("\n\t%sIncoherent Integration.\n", "32 bits ");
    return true;
}
