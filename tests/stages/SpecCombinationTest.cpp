// Self and cross spectra of channel pairs: packing against a double-precision reference
// (across chunk boundaries), the symmetry of cross pairs, and the set-up rejections of
// the pair list and the sizes.

#include <gtest/gtest.h>

#include "stages/SpecCombination.h"
#include "tests/stages/SpectraTestSupport.h"

using namespace spectra_test;

namespace {

// Index 2 is the buffer of per-channel spectra the combination reads and index 3 the buffer of
// packed products it writes; the set-up is placed at step 3.
constexpr int kIn = 2, kOut = 3;  // combination input and output buffers of SpectraChain

// Only the shape and the pair list are set; incohInt and flags keep whatever Experiment starts
// with, and cases that need other flags overwrite m_nProcessFlags after construction.
Experiment CombinationOnly(uint32_t channels, uint32_t heights, uint32_t P, uint32_t F,
                           std::vector<SpecPair> pairs) {
    Experiment e;
    e.channels = channels;
    e.heights = heights;
    e.profiles = P;
    e.fftPoints = F;
    e.pairs = std::move(pairs);
    return e;
}

// Starting the count at 3 makes the set-up register as step 3, the slot the registration test
// reads back through sc.fns[3] and sc.steps[3]; the printed registration line is captured only to
// keep it out of the test log.
void BuildCombination(SpectraChain& sc) {
    sc.chain.m_nProcess = 3;
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpSpecCombination}});
    ::testing::internal::GetCapturedStdout();
}

// Pairs (0,0), (2,2), (0,1), (1,0), (2,0) on three channels: two power spectra of n floats
// each, then X0 conj(X1), X1 conj(X0) and X2 conj(X0), n complex values each, packed
// without gaps. The
// larger shape spans several chunks of work and ends in a partial one.
TEST(SpecCombination, PacksSelfThenCrossProductsInPairOrder) {
    struct Shape {
        uint32_t P, H, F;
    };
    // The first shape gives n = 4 values per channel; the second gives n = 64 x 37 = 2368, which
    // needs several chunks and ends in a partial one.
    for (Shape s : {Shape{4, 1, 4}, Shape{64, 37, 16}}) {
        SCOPED_TRACE("P " + std::to_string(s.P) + " H " + std::to_string(s.H));
        SpectraChain sc(
            CombinationOnly(3, s.H, s.P, s.F, {{0, 0}, {2, 2}, {0, 1}, {1, 0}, {2, 0}}));
        BuildCombination(sc);
        // The input holds three channels back to back, each of n = P x H complex values, so
        // channel c starts at c x n.
        const size_t n = size_t(s.P) * s.H;
        FillRandom(sc.Buf(kIn), 3 * n, 11);
        ASSERT_TRUE(sc.Run());

        const Complex32* X = sc.Buf(kIn);
        const float* outF = reinterpret_cast<const float*>(sc.Buf(kOut));
        // The two self spectra take 2n floats, so the cross products start right after them, read
        // as complex values.
        const Complex32* cross = reinterpret_cast<const Complex32*>(outF + 2 * n);
        // The output size is counted in 8-byte elements: 2n self floats make n elements, plus 3n
        // cross values, so the product buffer is exactly filled.
        for (size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(outF[i], std::norm(C(X[i])), 1e-6) << i;
            ASSERT_NEAR(outF[n + i], std::norm(C(X[2 * n + i])), 1e-6) << i;
            const cd x01 = C(X[i]) * std::conj(C(X[n + i]));
            const cd x20 = C(X[2 * n + i]) * std::conj(C(X[i]));
            ASSERT_LT(std::abs(C(cross[i]) - x01), 1e-6) << i;
            // cross[2n + i] is the third cross pair, (2,0), so it is compared with X2 conj(X0).
            ASSERT_LT(std::abs(C(cross[2 * n + i]) - x20), 1e-6) << i;
            // (1,0) is the conjugate of (0,1); a self product is real and non-negative.
            ASSERT_LT(std::abs(C(cross[n + i]) - std::conj(C(cross[i]))), 1e-6) << i;
            ASSERT_GE(outF[i], 0.0f);
        }
        // Nothing beyond the products: the buffer is exactly filled.
        EXPECT_EQ(sc.Size(kOut), 2 * n / 2 + 3 * n);
    }
}

TEST(SpecCombination, RegistersWithItsWords) {
    // Two channels, 3 heights, 32 profiles and 8-point FFTs, with two self pairs and one cross
    // pair.
    SpectraChain sc(CombinationOnly(2, 3, 32, 8, {{0, 0}, {1, 1}, {0, 1}}));
    sc.chain.m_nProcess = 3;
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpSpecCombination}});
    // Unlike the integration's message, this one has no trailing newline, and the comparison is
    // exact.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\t32 bits Spectra Combination.");
    EXPECT_EQ(sc.chain.m_nProcess, 4);
    EXPECT_EQ(sc.fns[3], &SpecCombination_32fc);
    const SpecCombinationParams* v = sc.steps[3].m_Params.Get<SpecCombinationParams>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(sc.steps[3].In<Complex32>(), sc.Buf(kIn));
    EXPECT_EQ(sc.steps[3].Out<Complex32>(), sc.Buf(kOut));
    // One element is a Complex32, two floats of 4 bytes each.
    EXPECT_EQ(sc.steps[3].m_nElemBytes, 8u);
    // The params point at the parameter block's own pair list, compared by address rather than by
    // content.
    EXPECT_EQ(v->pairs, sc.param.MyGPParam.m_pSpecComb.data());
    EXPECT_NE(v->scratch, nullptr);
    EXPECT_EQ(v->profiles, 32u);
    EXPECT_EQ(v->fftPoints, 8u);
    EXPECT_EQ(v->heights, 3u);
    EXPECT_EQ(v->combinations, 3u);
}

TEST(SpecCombination, SetupRejections) {
    struct Case {
        const char* name;
        uint32_t P, F;
        std::vector<SpecPair> pairs;
        std::function<void(SpectraChain&)> change;
        int code;
        const char* text;
    };
    const auto none = [](SpectraChain&) {};
    // Both self pairs come before the one cross pair, which is the order the set-up accepts.
    const std::vector<SpecPair> good{{0, 0}, {1, 1}, {0, 1}};
    // With 2 channels, 1 height and P 64, the good pairs need 2 x 64 self floats (64 elements)
    // plus 64 cross values, which gives the 128 in the buffer-size messages; one element more or
    // one fewer is rejected.
    const Case cases[] = {
        {"F 0", 64, 0, good, none, 7, "m_nFFTPoints must be submultiple"},
        {"F above P", 64, 128, good, none, 7, "m_nFFTPoints must be submultiple"},
        {"F not a divisor of P", 100, 64, good, none, 7, "m_nFFTPoints must be submultiple"},
        {"16-bit samples", 64, 16, good,
         [](SpectraChain& sc) {
             sc.param.MyGPParam.m_nProcessFlags = PROCFLAG_SPECTRA | PROCFLAG_DATATYPE_SHORT;
         },
         8, "16bit spectra combination"},
        {"channel at the channel count",
         64,
         16,
         {{0, 0}, {0, 2}},
         none,
         ZELERR_SETUP_REJECTED,
         "pair 1 \"SPEC_COMB=0,2\" names a channel at or above NUMBER OF CHANNELS=2"},
        {"cross pair before a self pair",
         64,
         16,
         {{0, 1}, {0, 0}},
         none,
         ZELERR_SETUP_REJECTED,
         "pair 1 \"SPEC_COMB=0,0\" is a self pair listed after a cross pair"},
        {"fewer pairs read than announced", 64, 16, good,
         [](SpectraChain& sc) { sc.param.MyGPParam.m_nSpecCombinations = 4; },
         ZELERR_SETUP_REJECTED, "TOTAL SPECTRAL COMBINATIONS=4 but only 3"},
        {"no pairs",
         64,
         16,
         {},
         [](SpectraChain& sc) { sc.param.MyGPParam.m_nSpecCombinations = 0; },
         ZELERR_SETUP_REJECTED,
         "TOTAL SPECTRAL COMBINATIONS=0"},
        {"odd self spectrum length", 3, 1, good, none, ZELERR_SETUP_REJECTED,
         "PROFILES PER BLOCK=3 x 1 heights = 3 is odd"},
        {"output buffer smaller than the pairs need", 64, 16, good,
         [](SpectraChain& sc) { sc.buffers.m_pSizes32[kOut] -= 1; }, ZELERR_SETUP_REJECTED,
         "Spectra combination writes 128 elements of 32-bit buffer 3, which holds 127"},
        {"output buffer larger than the pairs need", 64, 16, good,
         [](SpectraChain& sc) { sc.buffers.m_pSizes32[kOut] += 1; }, ZELERR_SETUP_REJECTED,
         "which holds 129"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a fresh chain with 2 channels and 1 height, and its change is applied
        // before the set-up runs.
        SpectraChain sc(CombinationOnly(2, 1, c.P, c.F, c.pairs));
        c.change(sc);
        sc.chain.m_nProcess = 3;
        ::testing::internal::CaptureStdout();
        ExpectSetupError([&] { sc.Build({{SetUpSpecCombination}}); }, c.code, c.text);
        // A rejected set-up prints nothing and leaves the step count at 3, so no step is
        // registered.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(sc.chain.m_nProcess, 3);
    }
}

}  // namespace
