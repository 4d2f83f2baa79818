// The spectra, DC, combination and incoherent integration carried together over chunks of
// heights (the path a chain with all four takes) against the same stages run one after
// the other: the integrated output, the channel DC and the verdict of every block must be
// the same, bit for bit.

#include <gtest/gtest.h>

#include <cstring>

#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"
#include "stages/Spectra.h"
#include "stages/SpectraToIntegration.h"
#include "tests/stages/SpectraTestSupport.h"

using namespace spectra_test;

namespace {

void BuildAll(SpectraChain& sc) {
    ::testing::internal::CaptureStdout();
    sc.Build(
        {{SetUpSpectra, FusedSpectraFunction}, {SetUpSpecCombination}, {SetUpIncohIntegration}});
    ::testing::internal::GetCapturedStdout();
}

// Each stage alone, as a chain without the fused path runs them; the integration's result.
bool RunStagewise(SpectraChain& sc) {
    bool result = false;
    for (int k = sc.firstStep; k < sc.chain.m_nProcess; ++k) {
        ProcessStep step = sc.steps[k];
        step.m_pfnNext = nullptr;
        step.m_pNext = nullptr;
        result = sc.fns[k](&step);
        // The integration keeps its block count in its step.
        sc.steps[k].m_Params = step.m_Params;
    }
    return result;
}

bool SameBytes(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

struct FusedCase {
    const char* name;
    uint32_t channels, heights, P, F, incohInt;
    std::vector<SpecPair> pairs;
    bool dc, complementary;
};

TEST(SpectraToIntegration, StoresWhatTheStagesOneAfterTheOtherStore) {
    const FusedCase cases[] = {
        // One group per block, three blocks per integration, the reference pair set.
        {"G1_B3",
         4,
         37,
         16,
         16,
         3,
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}},
         true,
         false},
        // Four groups, one block per integration, complementary DC bin.
        {"G4_B1", 2, 5, 64, 16, 4, {{0, 0}, {1, 1}, {0, 1}}, true, true},
        // Several chunks of heights with a short last one; cross pairs only; no DC.
        {"chunks", 2, 300, 64, 32, 4, {{1, 0}, {0, 1}}, false, false},
        // Self pairs only, eight groups.
        {"self_only", 3, 9, 64, 8, 16, {{0, 0}, {2, 2}}, true, false},
    };
    for (const FusedCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        Experiment e;
        e.channels = fc.channels;
        e.heights = fc.heights;
        e.profiles = fc.P;
        e.fftPoints = fc.F;
        e.incohInt = fc.incohInt;
        e.pairs = fc.pairs;
        e.complementary = fc.complementary;
        e.flags = PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_DATATYPE_FLOAT |
                  (fc.dc ? PROCFLAG_SAVE_CHANNELS_DC : 0u);
        SpectraChain fused(e), staged(e);
        BuildAll(fused);
        BuildAll(staged);
        ASSERT_EQ(fused.chain.m_nProcess, 5);
        ASSERT_TRUE(FollowedByCombinationAndIntegration(&fused.steps[2]));

        const size_t blockLen = size_t(e.channels) * e.heights * e.profiles;
        const uint32_t blocks =
            2 * fc.incohInt / (fc.P / fc.F) + 1;  // two integrations and one more block
        for (uint32_t b = 0; b < blocks; ++b) {
            SCOPED_TRACE(testing::Message() << "block " << b);
            FillRandom(fused.Buf(1), blockLen, 100 + b);
            FillRandom(staged.Buf(1), blockLen, 100 + b);
            const bool want = RunStagewise(staged);
            EXPECT_EQ(fused.Run(), want);
            EXPECT_TRUE(
                SameBytes(fused.Buf(4), staged.Buf(4), size_t(fused.Size(4)) * sizeof(Complex32)));
            if (fc.dc) {
                EXPECT_TRUE(SameBytes(fused.buffers.m_pDC, staged.buffers.m_pDC,
                                      size_t(fused.buffers.m_nDCLen) * sizeof(Complex32)));
            }
        }
    }
}

// A chain that ends after the combination does not take the combined path.
TEST(SpectraToIntegration, OnlyWhenTheIntegrationFollowsTheCombination) {
    Experiment e;
    SpectraChain sc(e);
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpSpectra, FusedSpectraFunction}, {SetUpSpecCombination}});
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(FollowedByCombinationAndIntegration(&sc.steps[2]));
    EXPECT_TRUE(sc.Run());
}

}  // namespace
