// Doppler spectra and channel DC: transforms against a double-precision DFT, hand-made
// spectra with known answers, the DC bin and its accumulation, and the set-up rejections.

#include <gtest/gtest.h>

#include <cmath>

#include "stages/Spectra.h"
#include "tests/stages/SpectraTestSupport.h"

using namespace spectra_test;

namespace {

constexpr int kIn = 1, kOut = 2;  // spectra input and output buffers of SpectraChain

Experiment SpectraOnly(uint32_t channels, uint32_t heights, uint32_t P, uint32_t F) {
    Experiment e;
    e.channels = channels;
    e.heights = heights;
    e.profiles = P;
    e.fftPoints = F;
    e.pairs = {{0, 0}};
    return e;
}

void BuildSpectra(SpectraChain& sc) {
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpSpectra, FusedSpectraFunction}});
    ::testing::internal::GetCapturedStdout();
}

struct Shape {
    uint32_t channels, heights, P, F;
};

class SpectraShapes : public ::testing::TestWithParam<Shape> {};

// Every group of F profiles of every channel and height becomes the DFT of that group, in
// group order, at the group's own place: this shows the layout, the group order and the
// absence of any scaling, window or shift.
TEST_P(SpectraShapes, EachGroupIsItsDft) {
    const Shape s = GetParam();
    SpectraChain sc(SpectraOnly(s.channels, s.heights, s.P, s.F));
    BuildSpectra(sc);
    const size_t len = size_t(s.channels) * s.heights * s.P;
    FillRandom(sc.Buf(kIn), len, 7);

    ASSERT_TRUE(sc.Run());

    const double tol = 1e-5 * s.F;  // |x| <= sqrt(2); float rounding grows with F
    for (size_t t = 0; t < len / s.F; ++t) {
        std::vector<cd> x(s.F);
        for (size_t p = 0; p < s.F; ++p) x[p] = C(sc.Buf(kIn)[t * s.F + p]);
        const std::vector<cd> X = Dft(x);
        for (size_t k = 0; k < s.F; ++k)
            ASSERT_LT(std::abs(C(sc.Buf(kOut)[t * s.F + k]) - X[k]), tol)
                << "transform " << t << " bin " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SpectraShapes,
                         ::testing::Values(Shape{2, 3, 16, 16},  // F = P: one per row
                                           Shape{2, 3, 16, 4},   // F = P / 4: four groups
                                           Shape{3, 5, 64, 8},
                                           Shape{1, 4, 8, 1},          // one-point transforms
                                           Shape{1, 1, 2048, 2048}));  // order above 10

// Hand-made inputs with exact answers: a constant a gives F x a at bin 0 and nothing
// elsewhere; exp(+j 2 pi p / F) gives F at bin 1 only.
TEST(Spectra, KnownSpectraOfConstantAndSingleTone) {
    const uint32_t P = 64, F = 16, H = 2, Ch = 2;
    SpectraChain sc(SpectraOnly(Ch, H, P, F));
    BuildSpectra(sc);
    const size_t rows = size_t(Ch) * H;
    struct Case {
        const char* name;
        std::function<cd(size_t p)> input;
        size_t bin;
        cd value;
    };
    const cd a(0.75, -1.25);
    const Case cases[] = {
        {"constant", [&](size_t) { return a; }, 0, double(F) * a},
        {"tone at bin 1", [&](size_t p) { return std::polar(1.0, 2.0 * M_PI * double(p) / F); }, 1,
         cd(F, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t r = 0; r < rows; ++r)
            for (size_t p = 0; p < P; ++p) {
                const cd v = c.input(p);
                sc.Buf(kIn)[r * P + p] = Complex32{float(v.real()), float(v.imag())};
            }
        ASSERT_TRUE(sc.Run());
        for (size_t r = 0; r < rows; ++r)
            for (size_t p = 0; p < P; ++p) {
                const cd expect = p % F == c.bin ? c.value : cd(0, 0);
                ASSERT_LT(std::abs(C(sc.Buf(kOut)[r * P + p]) - expect), 1e-4)
                    << "row " << r << " slot " << p;
            }
    }
}

// x = b + a (-1)^p in every channel and height, with values that differ per entry: bin 0
// carries b, bin F/2 carries a. The DC entry c x H + h gains P x b per block (P x a with a
// complementary code set) and keeps accumulating until the writer clears it.
TEST(Spectra, ChannelDCTakesItsBinAndAccumulatesOverBlocks) {
    for (bool complementary : {false, true}) {
        SCOPED_TRACE(complementary ? "complementary: bin F/2" : "bin 0");
        Experiment e = SpectraOnly(2, 3, 32, 8);
        e.flags |= PROCFLAG_SAVE_CHANNELS_DC;
        e.complementary = complementary;
        SpectraChain sc(e);
        BuildSpectra(sc);
        const SpectraParams* v = sc.steps[2].m_Params.Get<SpectraParams>();
        ASSERT_NE(v, nullptr);
        ASSERT_NE(v->dcStep, nullptr);

        const uint32_t rows = e.channels * e.heights;
        auto b = [](uint32_t r) { return cd(r + 1.0, 0.5); };
        auto a = [](uint32_t r) { return cd(-0.25, 2.0 * r); };
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t p = 0; p < e.profiles; ++p) {
                const cd x = b(r) + (p % 2 ? -1.0 : 1.0) * a(r);
                sc.Buf(kIn)[r * e.profiles + p] = Complex32{float(x.real()), float(x.imag())};
            }
        for (int block = 1; block <= 2; ++block) {
            ASSERT_TRUE(sc.Run());
            for (uint32_t r = 0; r < rows; ++r) {
                const cd expect = double(block) * e.profiles * (complementary ? a(r) : b(r));
                EXPECT_LT(std::abs(C(sc.buffers.m_pDC[r]) - expect), 1e-3)
                    << "block " << block << " entry " << r;
            }
        }
    }
}

// Without "SAVE CHANNELS DC=" there is no sub-step and the DC buffer is left alone.
TEST(Spectra, WithoutDCOptionTheDCBufferIsUntouched) {
    Experiment e = SpectraOnly(2, 3, 16, 16);
    e.dcBuffer = true;
    SpectraChain sc(e);
    FillComplex32(Complex32{5.0f, -5.0f}, sc.buffers.m_pDC, int32_t(sc.buffers.m_nDCLen));
    BuildSpectra(sc);
    EXPECT_EQ(sc.steps[2].m_Params.Get<SpectraParams>()->dcStep, nullptr);
    FillComplex32(Complex32{1.0f, 1.0f}, sc.Buf(kIn), int32_t(sc.Size(kIn)));
    ASSERT_TRUE(sc.Run());
    for (uint32_t i = 0; i < sc.buffers.m_nDCLen; ++i) {
        EXPECT_EQ(sc.buffers.m_pDC[i].re, 5.0f);
        EXPECT_EQ(sc.buffers.m_pDC[i].im, -5.0f);
    }
}

// Registration: one stage counted (the DC sub-step is not a stage), the titles, the
// buffer-index rule and the parameters of both steps.
TEST(Spectra, RegistersOneStageWithDCSubStep) {
    Experiment e = SpectraOnly(2, 3, 32, 8);
    e.flags |= PROCFLAG_SAVE_CHANNELS_DC;
    e.complementary = true;
    SpectraChain sc(e);
    ::testing::internal::CaptureStdout();
    sc.Build({{SetUpSpectra, FusedSpectraFunction}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n\t32 bits Spectra calculation.\n\tSave DC");
    EXPECT_EQ(sc.chain.m_nProcess, 3);
    EXPECT_EQ(sc.fns[2], &Par_Spectra_PHCh_32fc);

    const SpectraParams* v = sc.steps[2].m_Params.Get<SpectraParams>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(sc.steps[2].In<Complex32>(), sc.Buf(kIn));
    EXPECT_EQ(sc.steps[2].Out<Complex32>(), sc.Buf(kOut));
    EXPECT_EQ(sc.steps[2].m_nElemBytes, 8u);
    EXPECT_EQ(v->fftPoints, 8u);
    EXPECT_EQ(v->profiles, 32u);
    EXPECT_EQ(v->heights, 3u);
    EXPECT_EQ(v->channels, 2u);
    EXPECT_EQ(v->order, 3u);
    EXPECT_EQ(v->flags, e.flags);

    ProcessStep* dc = v->dcStep;
    ASSERT_NE(dc, nullptr);
    const ChannelsDCParams* d = dc->m_Params.Get<ChannelsDCParams>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dc->In<Complex32>(), sc.Buf(kOut));
    EXPECT_EQ(dc->Out<Complex32>(), sc.buffers.m_pDC);
    EXPECT_EQ(d->fftPoints, 8u);
    EXPECT_EQ(d->dcLen, 6u);
    EXPECT_EQ(d->groups, 4u);
    EXPECT_EQ(d->complementary, 1u);
    EXPECT_EQ(dc->m_pfnNext, nullptr);
    EXPECT_EQ(dc->m_pNext, nullptr);
}

TEST(Spectra, NotSelectedRegistersNothing) {
    Experiment e = SpectraOnly(2, 3, 16, 16);
    e.flags = PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SAVE_CHANNELS_DC;
    SpectraChain sc(e);
    ProcessFunction fn = nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(SetUpSpectra(sc.chain, &sc.steps[2], &fn));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(sc.chain.m_nProcess, 2);
    EXPECT_EQ(fn, nullptr);
}

TEST(Spectra, SetupRejections) {
    struct Case {
        const char* name;
        uint32_t flags, P, F;
        int code;
        const char* text;
        int grow = 0;  // elements added to the spectra output buffer
    };
    const uint32_t f32 = PROCFLAG_SPECTRA | PROCFLAG_DATATYPE_FLOAT;
    const uint32_t dc = PROCFLAG_SAVE_CHANNELS_DC;
    const Case cases[] = {
        {"16-bit samples", PROCFLAG_SPECTRA | PROCFLAG_DATATYPE_SHORT, 64, 16, 6,
         "16bit spectra calculation"},
        {"F 0", f32, 64, 0, 7, "m_nFFTPoints must be submultiple"},
        {"F 0 with DC", f32 | dc, 64, 0, 7, "m_nFFTPoints must be submultiple"},
        {"F above P", f32, 64, 128, 7, "m_nFFTPoints must be submultiple"},
        {"F not a power of two", f32, 48, 12, ZELERR_SETUP_REJECTED,
         "FFTPOINTS=12 is not a power of two"},
        // Every stage's buffers are exactly what it writes: a larger one would be stored
        // with stale values in its tail.
        {"output buffer larger than the spectra", f32, 64, 16, ZELERR_SETUP_REJECTED,
         "Spectra writes 384 elements of 32-bit buffer 2, which holds 385", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Experiment e = SpectraOnly(2, 3, c.P, c.F);
        e.flags = c.flags;
        SpectraChain sc(e);
        sc.buffers.m_pSizes32[2] += c.grow;
        ::testing::internal::CaptureStdout();
        ExpectSetupError([&] { sc.Build({{SetUpSpectra, FusedSpectraFunction}}); }, c.code, c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
}

// The DC sub-step guards its own division by F when it is built on its own.
TEST(Spectra, SaveDCRejectsZeroFFTPoints) {
    Experiment e = SpectraOnly(2, 3, 64, 0);
    e.flags |= PROCFLAG_SAVE_CHANNELS_DC;
    SpectraChain sc(e);
    ProcessStep sub{};
    ExpectSetupError([&] { SetUpSaveDC(sc.chain, &sub); }, 7);
}

}  // namespace
