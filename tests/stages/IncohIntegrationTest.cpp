// Incoherent integration: sums over the groups of a block and over B blocks against a
// double-precision reference, the false/true pattern of the chain, the restart of each
// integration, and the set-up rejections. Ends with the three spectra stages run as one
// chain against a reference computed from the raw samples.

#include <gtest/gtest.h>

#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"
#include "stages/Spectra.h"
#include "tests/stages/SpectraTestSupport.h"

using namespace spectra_test;

namespace {

constexpr int kIn = 3, kOut = 4;  // incoherent input and output buffers of SpectraChain

Experiment Integration(uint32_t P, uint32_t F, uint32_t incohInt, std::vector<SpecPair> pairs) {
    Experiment e;
    e.channels = 2;
    e.heights = 3;
    e.profiles = P;
    e.fftPoints = F;
    e.incohInt = incohInt;
    e.pairs = std::move(pairs);
    e.flags = PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_DATATYPE_FLOAT;
    return e;
}

void BuildIntegration(SpectraChain& sc) {
    sc.chain.m_nProcess = 4;
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpIncohIntegration}});
    ::testing::internal::GetCapturedStdout();
}

// Reference: adds the group sums of one combination block (S self pairs, X cross pairs)
// to acc, laid out as the integration output (floats: S x H x F, then 2 x X x H x F).
void AddBlockReference(const Experiment& e, const float* in, std::vector<double>& acc) {
    size_t S = 0, X = 0;
    for (const SpecPair& p : e.pairs) (p.first == p.second ? S : X)++;
    const size_t H = e.heights, F = e.fftPoints, G = e.profiles / e.fftPoints;
    for (size_t r = 0; r < S * H; ++r)  // pair and height
        for (size_t g = 0; g < G; ++g)
            for (size_t k = 0; k < F; ++k) acc[r * F + k] += in[(r * G + g) * F + k];
    const float* inCross = in + S * H * G * F;
    double* accCross = acc.data() + S * H * F;
    for (size_t r = 0; r < X * H; ++r)
        for (size_t g = 0; g < G; ++g)
            for (size_t k = 0; k < 2 * F; ++k)
                accCross[r * 2 * F + k] += inCross[(r * G + g) * 2 * F + k];
}

struct IntegrationCase {
    const char* name;
    uint32_t P, F, incohInt;
    std::vector<SpecPair> pairs;
    std::vector<bool> results;  // what each block returns, in order
};

class IncohIntegrationSums : public ::testing::TestWithParam<IntegrationCase> {};

// After every block the output holds the plain sum, over the blocks of the integration so
// far, of each block's G group products; the block that completes B blocks returns true
// and the next one starts again from zero.
TEST_P(IncohIntegrationSums, SumsGroupsAndBlocksAndRestarts) {
    const IntegrationCase& c = GetParam();
    const Experiment e = Integration(c.P, c.F, c.incohInt, c.pairs);
    SpectraChain sc(e);
    BuildIntegration(sc);
    const size_t outFloats = 2 * size_t(sc.Size(kOut));
    std::vector<double> reference(outFloats, 0.0);

    for (size_t block = 0; block < c.results.size(); ++block) {
        SCOPED_TRACE("block " + std::to_string(block + 1));
        FillRandom(sc.Buf(kIn), sc.Size(kIn), uint32_t(100 + block));
        AddBlockReference(e, reinterpret_cast<const float*>(sc.Buf(kIn)), reference);

        ASSERT_EQ(sc.Run(), c.results[block]);

        const float* out = reinterpret_cast<const float*>(sc.Buf(kOut));
        for (size_t i = 0; i < outFloats; ++i)
            ASSERT_NEAR(out[i], reference[i], 1e-5 * c.incohInt) << "float " << i;
        if (c.results[block]) std::fill(reference.begin(), reference.end(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, IncohIntegrationSums,
    ::testing::Values(
        // G = 4, B = 2: 8 products per value; the third block starts a new integration.
        IntegrationCase{"G4_B2", 64, 16, 8, {{0, 0}, {1, 1}, {0, 1}}, {false, true, false, true}},
        // B = 1: every block is a complete integration of its own groups.
        IntegrationCase{"G4_B1", 64, 16, 4, {{0, 0}, {1, 1}, {0, 1}}, {true, true}},
        // G = 1: the input is added unchanged; with B = 1 the output is the input.
        IntegrationCase{"G1_B1", 16, 16, 1, {{0, 0}, {1, 1}, {0, 1}}, {true, true}},
        IntegrationCase{"G1_B3", 16, 16, 3, {{0, 0}, {0, 1}}, {false, false, true, false}},
        // Only one kind of pair: the other part is empty.
        IntegrationCase{"SelfOnly", 32, 8, 8, {{1, 1}}, {false, true}},
        IntegrationCase{"CrossOnly", 32, 8, 8, {{1, 0}}, {false, true}}),
    [](const ::testing::TestParamInfo<IntegrationCase>& p) { return std::string(p.param.name); });

// With B = 1 and G = 1 nothing but additions to zero happen: the output is bit-exact.
TEST(IncohIntegration, SingleGroupSingleBlockCopiesInputExactly) {
    SpectraChain sc(Integration(16, 16, 1, {{0, 0}, {1, 1}, {0, 1}}));
    BuildIntegration(sc);
    FillRandom(sc.Buf(kIn), sc.Size(kIn), 5);
    ASSERT_TRUE(sc.Run());
    ASSERT_EQ(sc.Size(kIn), sc.Size(kOut));
    for (uint32_t i = 0; i < sc.Size(kOut); ++i) {
        ASSERT_EQ(sc.Buf(kOut)[i].re, sc.Buf(kIn)[i].re);
        ASSERT_EQ(sc.Buf(kOut)[i].im, sc.Buf(kIn)[i].im);
    }
}

// A step behind the integration sees only complete integrations, and its result is the
// chain's result for that block.
int g_nextCalls = 0;
bool CountingNext(ProcessStep*) {
    ++g_nextCalls;
    return true;
}

TEST(IncohIntegration, LaterStepRunsOnlyOnCompleteIntegrations) {
    SpectraChain sc(Integration(64, 16, 12, {{0, 0}, {0, 1}}));  // G 4, B 3
    BuildIntegration(sc);
    ProcessStep next{};
    sc.steps[4].m_pfnNext = CountingNext;
    sc.steps[4].m_pNext = &next;
    FillRandom(sc.Buf(kIn), sc.Size(kIn), 1);
    g_nextCalls = 0;
    std::vector<bool> results;
    for (int block = 0; block < 6; ++block) results.push_back(sc.Run());
    EXPECT_EQ(results, (std::vector<bool>{false, false, true, false, false, true}));
    EXPECT_EQ(g_nextCalls, 2);
}

TEST(IncohIntegration, RegistersWithItsWords) {
    SpectraChain sc(Integration(64, 16, 8, {{0, 0}, {1, 1}, {0, 1}}));
    sc.chain.m_nProcess = 4;
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpIncohIntegration}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\t32 bits Incoherent Integration.\n");
    EXPECT_EQ(sc.chain.m_nProcess, 5);
    EXPECT_EQ(sc.fns[4], &IncohIntegration_32fc);
    const ProcessStep& step = sc.steps[4];
    const IncohIntegrationParams* v = step.m_Params.Get<IncohIntegrationParams>();
    ASSERT_NE(v, nullptr);
    const uint32_t H = 3, S = 2, X = 1, P = 64, F = 16;
    EXPECT_EQ(static_cast<const void*>(step.In<float>()), sc.Buf(kIn));
    EXPECT_EQ(static_cast<const void*>(v->inCross),
              reinterpret_cast<const float*>(sc.Buf(kIn)) + S * P * H);
    EXPECT_EQ(static_cast<void*>(step.Out<float>()), sc.Buf(kOut));
    EXPECT_EQ(static_cast<void*>(v->outCross), reinterpret_cast<float*>(sc.Buf(kOut)) + S * F * H);
    EXPECT_EQ(v->fftPoints, F);
    EXPECT_EQ(v->selfVectors, P * S * H / F);
    EXPECT_EQ(v->crossVectors, P * X * H / F);
    EXPECT_EQ(v->groups, 4u);
    EXPECT_EQ(v->blocksPerInt, 2u);
    EXPECT_EQ(v->outSize, sc.Size(kOut));
    EXPECT_EQ(v->blocksToGo, 2u);
}

TEST(IncohIntegration, SetupRejections) {
    struct Case {
        const char* name;
        uint32_t P, F, incohInt;
        std::function<void(SpectraChain&)> change;
        int code;
        const char* text;
    };
    const auto none = [](SpectraChain&) {};
    const Case cases[] = {
        {"m_nIncohInt 6 with G 4", 64, 16, 6, none, 9, "must be multiple of"},
        {"m_nIncohInt 2 below G 4", 64, 16, 2, none, 9, "must be multiple of"},
        {"F 0", 64, 0, 8, none, 7, "m_nFFTPoints must be submultiple"},
        {"P 64 and F 128", 64, 128, 8, none, 7, "m_nFFTPoints must be submultiple"},
        {"16-bit samples", 64, 16, 8,
         [](SpectraChain& sc) {
             sc.param.MyGPParam.m_nProcessFlags =
                 PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_DATATYPE_SHORT;
         },
         10, "16bit Incoherent Integration"},
        {"without spectra", 64, 16, 8,
         [](SpectraChain& sc) {
             sc.param.MyGPParam.m_nProcessFlags = PROCFLAG_INCOH_INT | PROCFLAG_DATATYPE_FLOAT;
         },
         ZELERR_SETUP_REJECTED,
         "INCOHERENT INTEGRATIONS=8 needs \"EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\""},
        {"cross pair before a self pair", 64, 16, 8,
         [](SpectraChain& sc) {
             sc.param.MyGPParam.m_pSpecComb = {{0, 1}, {0, 0}, {1, 1}};
         },
         ZELERR_SETUP_REJECTED, "self pair listed after a cross pair"},
        {"output buffer too small", 64, 16, 8,
         [](SpectraChain& sc) { sc.buffers.m_pSizes32[kOut] -= 1; }, ZELERR_SETUP_REJECTED,
         "Incoherent integration writes 96 elements of 32-bit buffer 4, which holds 95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpectraChain sc(Integration(c.P, c.F, c.incohInt, {{0, 0}, {1, 1}, {0, 1}}));
        c.change(sc);
        sc.chain.m_nProcess = 4;
        ::testing::internal::CaptureStdout();
        ExpectSetupError([&] { sc.Build({{SetUpIncohIntegration}}); }, c.code, c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(sc.chain.m_nProcess, 4);
    }

    // Not selected: nothing registered, nothing printed.
    Experiment e = Integration(64, 16, 8, {{0, 0}});
    e.flags &= ~uint32_t(PROCFLAG_INCOH_INT);
    SpectraChain sc(e);
    ProcessFunction fn = nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(SetUpIncohIntegration(sc.chain, &sc.steps[4], &fn));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fn, nullptr);
}

// The three stages built by their set-ups and linked as the chain builder links
// them: two blocks of raw PHCh samples give, in the last buffer, for every pair, height
// and bin, the sum over 2 blocks x 4 groups of the products of the groups' DFTs; the
// channel DC holds the sums of the samples.
TEST(SpectraChainEndToEnd, RawSamplesToIntegratedSpectraAndDC) {
    Experiment e;
    e.channels = 3;
    e.heights = 2;
    e.profiles = 32;
    e.fftPoints = 8;
    e.incohInt = 8;
    e.pairs = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {1, 2}, {2, 0}};
    e.flags =
        PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SAVE_CHANNELS_DC;
    SpectraChain sc(e);
    ::testing::internal::CaptureStdout();
    sc.Build(
        {{SetUpSpectra, FusedSpectraFunction}, {SetUpSpecCombination}, {SetUpIncohIntegration}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n\t32 bits Spectra calculation.\n\tSave DC\n\t32 bits Spectra Combination."
              "\n\t32 bits Incoherent Integration.\n");
    ASSERT_EQ(sc.chain.m_nProcess, 5);

    const size_t Ch = e.channels, H = e.heights, P = e.profiles, F = e.fftPoints, G = P / F;
    const size_t S = 3, X = 3;
    std::vector<cd> expect(S * H * F + X * H * F, 0.0);  // self values as real parts
    std::vector<cd> dc(Ch * H, 0.0);
    for (int block = 0; block < 2; ++block) {
        FillRandom(sc.Buf(1), Ch * H * P, uint32_t(40 + block));
        const Complex32* x = sc.Buf(1);
        for (size_t h = 0; h < H; ++h)
            for (size_t g = 0; g < G; ++g) {
                std::vector<std::vector<cd>> spec(Ch);
                for (size_t c = 0; c < Ch; ++c) {
                    std::vector<cd> group(F);
                    for (size_t p = 0; p < F; ++p) {
                        group[p] = C(x[(c * H + h) * P + g * F + p]);
                        dc[c * H + h] += group[p];
                    }
                    spec[c] = Dft(group);
                }
                for (size_t k = 0; k < e.pairs.size(); ++k) {
                    const SpecPair pr = e.pairs[k];
                    for (size_t b = 0; b < F; ++b) {
                        const cd v = spec[pr.first][b] * std::conj(spec[pr.second][b]);
                        expect[(k * H + h) * F + b] += v;
                    }
                }
            }
        ASSERT_EQ(sc.Run(), block == 1);
    }

    const float* outF = reinterpret_cast<const float*>(sc.Buf(kOut));
    const Complex32* outC = reinterpret_cast<const Complex32*>(outF + S * H * F);
    const double tol = 1e-4 * 8 * F;  // sums of 8 products of unscaled F-point spectra
    for (size_t i = 0; i < S * H * F; ++i) {
        ASSERT_NEAR(outF[i], expect[i].real(), tol) << "self " << i;
        ASSERT_NEAR(expect[i].imag(), 0.0, 1e-9);
    }
    for (size_t i = 0; i < X * H * F; ++i)
        ASSERT_LT(std::abs(C(outC[i]) - expect[S * H * F + i]), tol) << "cross " << i;
    for (size_t i = 0; i < Ch * H; ++i)
        EXPECT_LT(std::abs(C(sc.buffers.m_pDC[i]) - dc[i]), 1e-4) << "dc " << i;
}

}  // namespace
