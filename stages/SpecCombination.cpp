/*
 * Builds and runs the channel-pair combination stage. Set-up checks the spectra geometry and the
 * pair list, sizes the stage's output as S self products of n/2 complex slots plus X cross
 * products of n slots, and makes an n-element scratch vector that the chain owns. At run time the
 * n = P x H positions are cut into chunks of kSpecCombChunk, and each worker forms every pair's
 * products for its chunks before the block goes on.
 */
#include "stages/SpecCombination.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstdio>
#include <string>

#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "stages/SpecPairs.h"
#include "stages/Spectra.h"

bool SpecCombination_32fc(ProcessStep* step) {
    const SpecCombinationParams* v = step->m_Params.Get<SpecCombinationParams>();
    if (v == nullptr) return false;
    const uint32_t n = v->profiles * v->heights;
    // Rounds up, so the last chunk may be short and is clipped inside the body: for example, n =
    // 2500 gives 3 chunks, the last one holding 452 positions.
    const unsigned int chunks = (n + kSpecCombChunk - 1) / kSpecCombChunk;
    tbb::affinity_partitioner partitioner;
    tbb::parallel_for(tbb::blocked_range<unsigned int>(0, chunks, 1),
                      parallel_SpecCombination_32fc(step->In<Complex32>(), step->Out<Complex32>(),
                                                    v->scratch, v->pairs, v->combinations, n),
                      partitioner);
    // The next step's result becomes this function's result.
    return ContinueChain(step);
}

bool SetUpSpecCombination(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    // Without the spectra flag the stage is skipped: set-up succeeds, and step and fn are left
    // untouched.
    if ((flags & PROCFLAG_SPECTRA) == 0) return true;

    const SpectraGeometry& geometry = SpectraGeometryOf(chain);
    const uint32_t F = geometry.fftPoints;
    const uint32_t P = geometry.profiles;
    // Only float samples are handled; short data also calls Fail(8), and both cases return false.
    if ((flags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) chain.Fail(8);
        return false;
    }

    const SpecPairCounts pairs = CheckSpecPairs(chain);
    const uint32_t H = chain.m_pBuffers->m_nHeights;
    const uint32_t C = chain.m_pParam->MySysParam.m_nChannels;
    const uint64_t n = uint64_t(P) * H;
    // A self product is n floats in n/2 complex slots. For example, P = 64 and H = 3 give 192
    // floats, or 96 slots; an odd n would leave half a slot.
    if (pairs.self > 0 && n % 2 != 0)
        chain.Reject(KeyText("PROFILES PER BLOCK", P) + " x " + std::to_string(H) +
                     " heights = " + std::to_string(n) +
                     " is odd: a self spectrum of that many floats cannot fill whole complex slots "
                     "of the output.");
    // The output is counted in complex slots: for example, S = 2, X = 1 and n = 192 give 2 x 96 +
    // 192 = 384.
    const _ProcessChain::StageBuffers io = chain.StageIO("Spectra combination", uint64_t(C) * n,
                                                         pairs.self * (n / 2) + pairs.cross * n);

    // At least one element is allocated, even when n is 0.
    Complex32* scratch = AllocComplex32(int32_t(n > 0 ? n : 1));
    if (scratch == nullptr)
        chain.Reject("no memory for the combination's scratch vector of " + std::to_string(n) +
                     " complex values.");
    chain.KeepResource(scratch, FreeAligned);

    *step = ProcessStep{};
    *fn = SpecCombination_32fc;
    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = sizeof(Complex32);
    step->m_Params.Set(
        SpecCombinationParams{scratch, gp.m_pSpecComb.data(), P, F, H, gp.m_nSpecCombinations});

    // Counts this stage, so later stages find their input by the chain's buffer-index rule.
    ++chain.m_nProcess;
    std::printf("\n\t%sSpectra Combination.", "32 bits ");
    return true;
}
