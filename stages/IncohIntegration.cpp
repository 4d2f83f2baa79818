#include "stages/IncohIntegration.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "stages/SpecPairs.h"
#include "stages/Spectra.h"

bool IncohIntegration_32fc(ProcessStep* step) {
    IncohIntegrationParams* v = step->m_Params.Get<IncohIntegrationParams>();
    if (v == nullptr) return false;
    const uint32_t G = v->groups;
    const uint32_t blocks = v->blocksPerInt;
    const bool firstOfIntegration = v->blocksToGo == blocks;

    using Body = parallel_IncohIntegration_32fc;
    const Body body(
        Body::Part{step->In<Float32>(), step->Out<Float32>(), v->scratchSelf, v->selfVectors / G},
        Body::Part{v->inCross, v->outCross, v->scratchCross, v->crossVectors / G}, v->fftPoints, G,
        firstOfIntegration);
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, body.Chunks(), 1), body, partitioner);

    // The block is absorbed until B blocks have been added; the chain goes on (to a later
    // step, or to the writer) only with a complete integration.
    if (--v->blocksToGo != 0) return false;
    v->blocksToGo = blocks;
    return ContinueChain(step);
}

namespace {

// The integration's spectra, groups per block and sample format, with the fixed codes 7,
// 9 and 10 in their order. Returns G = P / F.
uint32_t CheckIncohIntegration(_ProcessChain& chain) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_SPECTRA) == 0)
        chain.Reject(KeyText("INCOHERENT INTEGRATIONS", gp.m_nIncohInt) +
                     " needs \"EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\": incoherent integration "
                     "adds spectra, and a raw-data experiment has none.");
    const uint32_t G = SpectraGeometryOf(chain).groups;
    if (gp.m_nIncohInt < G || gp.m_nIncohInt % G != 0) chain.Fail(9);
    if ((flags & PROCFLAG_DATATYPE_SHORT) != 0 && (flags & PROCFLAG_DATATYPE_FLOAT) == 0)
        chain.Fail(10);
    return G;
}

// The group sums of one block, self and cross, only needed when a block holds several
// groups; owned by the chain. Null where there is nothing to sum.
struct GroupSums {
    Float32* self = nullptr;
    Complex32* cross = nullptr;
};

GroupSums AllocateGroupSums(_ProcessChain& chain, uint32_t groups, uint64_t selfFloats,
                            uint64_t crossValues) {
    GroupSums sums;
    if (groups <= 1) return sums;
    if (selfFloats > 0) {
        sums.self = AllocFloat32(int32_t(selfFloats));
        if (sums.self == nullptr)
            chain.Reject("no memory for the incoherent self scratch of " +
                         std::to_string(selfFloats) + " floats.");
        chain.KeepResource(sums.self, FreeAligned);
    }
    if (crossValues > 0) {
        sums.cross = AllocComplex32(int32_t(crossValues));
        if (sums.cross == nullptr)
            chain.Reject("no memory for the incoherent cross scratch of " +
                         std::to_string(crossValues) + " complex values.");
        chain.KeepResource(sums.cross, FreeAligned);
    }
    return sums;
}

}  // namespace

bool SetUpIncohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_INCOH_INT) == 0) return true;
    const uint32_t G = CheckIncohIntegration(chain);
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) return false;

    const SpecPairCounts pairs = CheckSpecPairs(chain);
    const SpectraGeometry& geometry = SpectraGeometryOf(chain);
    const uint32_t F = geometry.fftPoints;
    const uint64_t P = geometry.profiles;
    const uint64_t H = chain.m_pBuffers->m_nHeights;
    const uint64_t S = pairs.self, X = pairs.cross;
    const uint64_t selfFloatsIn = S * P * H;
    const uint64_t selfFloatsOut = S * F * H;
    if (selfFloatsIn % 2 != 0 || selfFloatsOut % 2 != 0)
        chain.Reject(KeyText("FFTPOINTS", F) + " x " + std::to_string(H) +
                     " heights = " + std::to_string(F * H) +
                     " is odd: the self spectra would not fill whole complex slots and the cross "
                     "spectra would start misaligned.");
    // Sizes in complex slots.
    const _ProcessChain::StageBuffers io = chain.StageIO(
        "Incoherent integration", selfFloatsIn / 2 + X * P * H, selfFloatsOut / 2 + X * F * H);

    const GroupSums sums = AllocateGroupSums(chain, G, selfFloatsOut, X * F * H);
    Float32* scratchSelf = sums.self;
    Complex32* scratchCross = sums.cross;

    Complex32* inBuf = io.In<Complex32>();
    Complex32* outBuf = io.Out<Complex32>();
    const uint32_t outSize = uint32_t(selfFloatsOut / 2 + X * F * H);
    // The output accumulates from the first block on: start it at zero, not at whatever
    // the allocator left there.
    ZeroComplex32(outBuf, int32_t(outSize));

    *step = ProcessStep{};
    *fn = IncohIntegration_32fc;
    step->m_pIn = inBuf;
    step->m_pOut = outBuf;
    step->m_nElemBytes = sizeof(Complex32);
    const uint32_t blocks = gp.m_nIncohInt / G;
    // The cross parts start right after the self parts, in floats.
    step->m_Params.Set(IncohIntegrationParams{
        reinterpret_cast<const Complex32*>(reinterpret_cast<Float32*>(inBuf) + selfFloatsIn),
        reinterpret_cast<Complex32*>(reinterpret_cast<Float32*>(outBuf) + selfFloatsOut),
        scratchSelf, scratchCross, F, uint32_t(selfFloatsIn / F), uint32_t(X * P * H / F), G,
        blocks, outSize, blocks});  // the first block after start-up opens an integration

    ++chain.m_nProcess;
    std::printf("\n\t%sIncoherent Integration.\n", "32 bits ");
    return true;
}
