/*
 * Estimates whether the chain keeps up in real time by filling raw 16-bit buffer 0 with synthetic
 * samples and timing the chain's own Run on it. One first block is timed only to decide how many
 * more to time; the mean of those later blocks is compared with the block's acquisition time. The
 * step records are copied before the runs and put back after, and the DC accumulator is zeroed,
 * since runs change both.
 */
#include "processing/Headroom.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/ExpParam.h"
#include "platform/HighResTimer.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"

namespace {

// Turns the IPP in km into time: one profile takes 2 x IPP / c, so 100 profiles at IPP 300 km take
// 100 x 2 x 300 / 299792.458, about 0.2 s.
constexpr double kSpeedOfLightKmPerS = 299792.458;
constexpr double kMaxMeasureSeconds = 2.0;
constexpr uint32_t kMinBlocks = 3;

// Receiver-like noise: small values around zero from a fixed sequence, so the transforms
// and products work on ordinary numbers (no zeros, no denormals).
void FillSynthetic(Complex16* raw, uint32_t len) {
    // Linear congruential sequence from a fixed seed; the top 12 bits minus 2048 give parts in
    // -2048..2047.
    uint32_t state = 20261213u;
    for (uint32_t i = 0; i < len; ++i) {
        state = state * 1664525u + 1013904223u;
        raw[i].re = int16_t(int32_t(state >> 20) - 2048);
        state = state * 1664525u + 1013904223u;
        raw[i].im = int16_t(int32_t(state >> 20) - 2048);
    }
}

// Blocks in one incoherent integration (1 without one).
uint32_t BlocksPerIntegration(const _GPParam& gp) {
    if ((gp.m_nProcessFlags & PROCFLAG_INCOH_INT) == 0 || gp.m_nFFTPoints == 0) return 1;
    // Example: 128 profiles per block and 64 FFT points give 2 groups; 10 incoherent integrations
    // then need 5 blocks.
    const uint32_t groups = gp.m_nProfilesperBlock / gp.m_nFFTPoints;
    return groups == 0 ? 1 : std::max(1u, gp.m_nIncohInt / groups);
}

}  // namespace

ProcessingHeadroom MeasureProcessingHeadroom(const _ExpParam& param, _ProcessChain& chain,
                                             _ProcessBuffers& buffers) {
    ProcessingHeadroom r;
    const _GPParam& gp = param.MyGPParam;
    r.acquisitionSeconds = double(param.MySysParam.m_nProfiles) * 2.0 *
                           double(param.MyGRCParam.m_fIPP) / kSpeedOfLightKmPerS;
    // Returning here leaves blocks at 0, which the printer reports as not measured.
    if (chain.m_nProcess < 1 || buffers.m_ppBuf16.empty() || buffers.m_pSizes16.empty()) return r;

    const std::vector<ProcessStep> saved = chain.m_pSteps;
    FillSynthetic(buffers.m_ppBuf16[0], buffers.m_pSizes16[0]);

    _HighResTimer t;
    t.Start();
    chain.Run();  // first block: caches, worker threads and scratch come up
    t.Stop();
    const double first = t.Seconds();
    const uint32_t wanted = std::max(kMinBlocks, BlocksPerIntegration(gp));
    // With a first block of 0.9 s, fit is 2, so fewer than three blocks are timed; a first time of
    // 0 skips the limit.
    const uint32_t fit = first > 0 ? uint32_t(kMaxMeasureSeconds / first) : wanted;
    const uint32_t blocks = std::max(1u, std::min(wanted, fit));

    t.Start();
    for (uint32_t i = 0; i < blocks; ++i) chain.Run();
    t.Stop();
    r.blocks = blocks;
    r.blockSeconds = t.Seconds() / blocks;
    // fraction stays 0 when the acquisition time is not positive.
    if (r.acquisitionSeconds > 0) r.fraction = r.blockSeconds / r.acquisitionSeconds;

    chain.m_pSteps = saved;  // same addresses: the links between the steps stay valid
    // The spectra stage has added synthetic DC here during the runs.
    if (buffers.m_pDC != nullptr && buffers.m_nDCLen > 0)
        ZeroComplex32(buffers.m_pDC, int32_t(buffers.m_nDCLen));
    return r;
}

ProcessingHeadroom PrintProcessingHeadroom(const _ExpParam& param, _ProcessChain& chain,
                                           _ProcessBuffers& buffers) {
    const ProcessingHeadroom r = MeasureProcessingHeadroom(param, chain, buffers);
    if (r.blocks == 0 || r.acquisitionSeconds <= 0) {
        std::printf("Processing: not measured (no chain, or no acquisition time at IPP %g km)\n",
                    double(param.MyGRCParam.m_fIPP));
        return r;
    }
    std::printf(
        "Processing: %.3f ms per block (mean of %u synthetic blocks) against %.3f ms "
        "to acquire it: processing takes %.1f%% of real time\n",
        r.blockSeconds * 1e3, r.blocks, r.acquisitionSeconds * 1e3, 100.0 * r.fraction);
    if (r.fraction > kHeadroomWarnFraction)
        std::printf(
            "Warning: processing takes %.1f%% of real time, above %.0f%%: blocks may "
            "queue up or be lost when the machine is busy\n",
            100.0 * r.fraction, 100.0 * kHeadroomWarnFraction);
    std::fflush(stdout);
    return r;
}
