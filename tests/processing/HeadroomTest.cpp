// The dry run's headroom figure: measured on the real chain, printed as a share of real
// time with a warning above one half, and leaving the chain as it found it.

#include <gtest/gtest.h>

#include <string>

#include "ProcTestSupport.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/Headroom.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "stages/ChainStages.h"

namespace {

// Spectra with DC and an incoherent integration of three blocks: 2 channels x 16 heights x
// 64 profiles, F 16 (four groups), IPP in km as given.
struct SpectraRun {
    _ExpParam p;
    _ProcessBuffers b;
    _ProcessChain chain;
    explicit SpectraRun(float ipp) {
        MakeExperiment(p, 16, 2, 64, 64,
                       PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT |
                           PROCFLAG_SAVE_CHANNELS_DC);
        p.m_nRawArrangement = 2;
        p.MyGPParam.m_nExpType = 1;
        p.MyGPParam.m_nFFTPoints = 16;
        p.MyGPParam.m_nIncohInt = 12;
        p.MyGPParam.m_pSpecComb = {{0, 0}, {1, 1}, {0, 1}};
        p.MyGPParam.m_nSpecCombinations = 3;
        p.MyGRCParam.m_fIPP = ipp;
        chain.Setup(&p, &b);
        EXPECT_TRUE(b.Allocate(&p, chain.m_Plan.FixPP));
        testing::internal::CaptureStdout();
        chain.BuildChain(ChainStages());
        testing::internal::GetCapturedStdout();
    }
};

TEST(Headroom, PrintsTheShareOfRealTimeAndWarnsAboveOneHalf) {
    struct Case {
        float ipp;
        bool warns;
    };
    // 64 profiles at 1000 km take 0.43 s to acquire; at 1e-6 km, 0.4 ns: no chain keeps up.
    for (const Case c : {Case{1000.0f, false}, Case{1e-6f, true}}) {
        SpectraRun run(c.ipp);
        testing::internal::CaptureStdout();
        const ProcessingHeadroom h = PrintProcessingHeadroom(run.p, run.chain, run.b);
        const std::string out = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(out);
        EXPECT_GE(h.blocks, 3u);
        EXPECT_GT(h.blockSeconds, 0.0);
        EXPECT_NEAR(h.acquisitionSeconds, 64 * 2.0 * c.ipp / 299792.458, 1e-12);
        EXPECT_NE(out.find("processing takes"), std::string::npos);
        EXPECT_NE(out.find("% of real time"), std::string::npos);
        EXPECT_EQ(out.find("Warning:") != std::string::npos, c.warns);
        EXPECT_EQ(h.fraction > 0.5, c.warns);
    }
}

// After the measurement (four blocks, not a whole number of integrations) the first block
// still opens an integration and the third completes it, and the channel DC holds only
// what the acquired blocks add.
TEST(Headroom, LeavesTheIntegrationAndTheChannelDCAsTheyWere) {
    SpectraRun run(1000.0f);
    ASSERT_EQ(MeasureProcessingHeadroom(run.p, run.chain, run.b).blocks, 3u);
    for (uint32_t i = 0; i < run.b.m_nDCLen; ++i) {
        ASSERT_EQ(run.b.m_pDC[i].re, 0.0f);
        ASSERT_EQ(run.b.m_pDC[i].im, 0.0f);
    }
    const uint32_t n = run.b.m_pSizes16[0];
    for (uint32_t i = 0; i < n; ++i) run.b.m_ppBuf16[0][i] = {1, -1};
    EXPECT_FALSE(run.chain.Run());
    EXPECT_FALSE(run.chain.Run());
    EXPECT_TRUE(run.chain.Run());
    // Constant samples: entry (c, h) of the DC gains P x (1, -1) per block.
    EXPECT_EQ(run.b.m_pDC[0].re, 3 * 64.0f);
    EXPECT_EQ(run.b.m_pDC[0].im, -3 * 64.0f);
}

}  // namespace
