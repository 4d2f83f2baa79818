// Coherent and post-coherent integration: which profiles are added, 16-bit saturation in
// the order of addition, the element-size guard, registration and set-up rejections.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "stages/CohIntegration.h"
#include "tests/stages/CohDecodChain.h"

namespace {

// One table row: the experiment's shape and, for each output profile of a channel, the input
// profiles that should be summed into it.
struct CohCase {
    const char* name;
    uint32_t channels, samples, profiles, profilesPerBlock, cohInt, stride;
    bool post;
    // Per channel: the input profiles that make each output profile, in output order.
    std::vector<std::vector<int>> groups;
};

// Configures a 32-bit experiment whose coherent stage follows the 16->32 conversion
// (m_nProcess 1: buffer 0 -> buffer 1), with the buffer plan's sizes.
void Configure(HandChain& h, const CohCase& c) {
    _ExpParam& p = h.param;
    p.MyGPParam.m_nProcessFlags =
        PROCFLAG_DATATYPE_FLOAT | PROCFLAG_COH_INT | (c.post ? PROCFLAG_POST_COH_INT : 0u);
    p.MySysParam.m_nChannels = c.channels;
    p.MySysParam.m_nSamples = c.samples;
    p.MySysParam.m_nProfiles = c.profiles;
    p.MyGPParam.m_nProfilesperBlock = c.profilesPerBlock;
    p.MyGPParam.m_nCohInt = c.cohInt;
    p.MyGPParam.m_nCohIntStride = c.stride;
    h.chain.m_Plan.FixPP.Dyn_nData_NSA = {int32_t(c.samples)};
    h.buffers.m_nHeights = c.samples;
    // The coherent output holds profilesPerBlock profiles per channel, times the stride when
    // post-integration follows. For Stride2BeforePost that is 2 samples × 1 channel × 2 × 2 = 8
    // elements, which is 4 output profiles, matching the four groups.
    const uint32_t cohOut = c.samples * c.channels * c.profilesPerBlock * (c.post ? c.stride : 1);
    // Buffer 0 holds the whole acquisition (8 profiles × 2 samples for one channel = 16). Buffer 2
    // is the post stage's output, with the stride divided out again: 8 / 2 = 4 elements.
    h.Buffers32({c.samples * c.channels * c.profiles, cohOut, cohOut / (c.post ? c.stride : 1)});
    h.chain.m_nProcess = 1;
}

// Input sample (channel c, profile p, height h): the real part 2^p tells exactly which
// profiles a sum holds; the imaginary part tells channel and height.
Complex32 Sample(uint32_t c, uint32_t p, uint32_t h) {
    // Every profile sum is a sum of distinct powers of two, so it is exact in float and unique.
    // The imaginary part is the same for all profiles of a (channel, height), so a sum of n terms
    // gives n times it.
    return {std::ldexp(1.0f, int(p)), float(1000 * c + h + 1)};
}

// The input layout is channel, then profile, then height, with height varying fastest.
void FillInput(Complex32* in, const CohCase& c) {
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        for (uint32_t p = 0; p < c.profiles; ++p)
            for (uint32_t h = 0; h < c.samples; ++h)
                in[(ch * c.profiles + p) * c.samples + h] = Sample(ch, p, h);
}

// The output uses the same layout, with groups.size() profiles per channel.
void ExpectGroups(const Complex32* out, const CohCase& c,
                  const std::vector<std::vector<int>>& groups) {
    const auto outProfiles = uint32_t(groups.size());
    for (uint32_t ch = 0; ch < c.channels; ++ch) {
        for (uint32_t q = 0; q < outProfiles; ++q) {
            float re = 0;
            // For the group {0, 2, 4, 6} the expected real part is 1 + 4 + 16 + 64 = 85. For
            // channel 1, height 2, the imaginary part is 4 × 1003 = 4012.
            for (int p : groups[q]) re += std::ldexp(1.0f, p);
            for (uint32_t h = 0; h < c.samples; ++h) {
                const Complex32 v = out[(ch * outProfiles + q) * c.samples + h];
                EXPECT_EQ(v.re, re) << "channel " << ch << " output profile " << q;
                EXPECT_EQ(v.im, float(groups[q].size() * (1000 * ch + h + 1)))
                    << "channel " << ch << " output profile " << q << " height " << h;
            }
        }
    }
}

class CohGroups : public ::testing::TestWithParam<CohCase> {};

TEST_P(CohGroups, OutputProfilesAreSumsOfTheRightInputProfiles) {
    const CohCase& c = GetParam();
    HandChain h;
    Configure(h, c);
    ProcessStep step;
    ProcessFunction fn = nullptr;
    testing::internal::CaptureStdout();
    // Stdout is captured only to keep the stage title out of the test output.
    ASSERT_TRUE(SetUpCohIntegration(h.chain, &step, &fn));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fn, CohIntegration_32fc);

    FillInput(h.buffers.m_ppBuf32[0], c);
    g_nextCalls = 0;
    step.m_pfnNext = RecordNext;
    // RecordNext ignores its argument, so any non-null step will do here.
    step.m_pNext = &step;
    EXPECT_TRUE(fn(&step));
    // The function processes the whole block and then hands on to the next step exactly once.
    EXPECT_EQ(g_nextCalls, 1);
    ExpectGroups(h.buffers.m_ppBuf32[1], c, c.groups);
}

// With stride s, output profile q of a block sums the inputs q, q+s, q+2s, and so on. Stride 3,
// for example, gives {0, 3}, {1, 4}, {2, 5}. With post-integration on, the coherent stage keeps s
// phases per block profile, and each of its groups has cohInt / s members (4 / 2 = 2).
INSTANTIATE_TEST_SUITE_P(
    Table, CohGroups,
    ::testing::Values(
        CohCase{"Stride1", 1, 2, 8, 2, 4, 1, false, {{0, 1, 2, 3}, {4, 5, 6, 7}}},
        CohCase{"Stride2", 1, 2, 8, 2, 4, 2, false, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        CohCase{"Stride2BeforePost", 1, 2, 8, 2, 4, 2, true, {{0, 2}, {1, 3}, {4, 6}, {5, 7}}},
        CohCase{"TwoChannelsStayApart", 2, 3, 8, 2, 4, 2, false, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
        CohCase{"GroupOfOneCopies", 2, 3, 4, 4, 1, 1, false, {{0}, {1}, {2}, {3}}},
        CohCase{"Stride3", 1, 1, 6, 3, 2, 3, false, {{0, 3}, {1, 4}, {2, 5}}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Stride 2 with post-coherent integration: the coherent stage keeps the phases apart
// (0+2, 1+3), the post stage then joins each run of two profiles.
TEST(CohPost, PostStageAddsRunsOfStrideProfilesAfterTheCoherentStage) {
    const CohCase c{"", 2, 3, 8, 2, 4, 2, true, {}};
    HandChain h;
    Configure(h, c);
    ProcessStep steps[2];
    ProcessFunction fns[2] = {};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SetUpCohIntegration(h.chain, &steps[0], &fns[0]));
    ASSERT_TRUE(SetUpPostCohIntegration(h.chain, &steps[1], &fns[1]));
    // Both titles appear back to back because neither stage prints a trailing newline.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n\t32 bits Coherent Integration.\n\t32 bits Post Coherent Integration.");
    // Each registration advances m_nProcess by one (1 → 2 → 3). Each stage reads the previous
    // stage's output buffer.
    EXPECT_EQ(h.chain.m_nProcess, 3);
    EXPECT_EQ(steps[1].m_pIn, h.buffers.m_ppBuf32[1]);
    EXPECT_EQ(steps[1].m_pOut, h.buffers.m_ppBuf32[2]);
    // The steps are linked by hand here, so running the coherent step also runs the post step.
    steps[0].m_pfnNext = fns[1];
    steps[0].m_pNext = &steps[1];

    FillInput(h.buffers.m_ppBuf32[0], c);
    EXPECT_TRUE(fns[0](&steps[0]));
    ExpectGroups(h.buffers.m_ppBuf32[1], c, {{0, 2}, {1, 3}, {4, 6}, {5, 7}});
    ExpectGroups(h.buffers.m_ppBuf32[2], c, {{0, 1, 2, 3}, {4, 5, 6, 7}});
}

// One element per vector, four vectors into one: each addition saturates, so the order
// of the terms matters and nothing wraps.
TEST(CohSaturation, SixteenBitSumsSaturateAfterEveryAddition) {
    struct Row {
        Int16 re[4];
        Int16 expectRe;
        Int16 expectIm;  // imaginary parts are the negated real parts
    };
    // Worked trace of the first row. Real part: 20000 + 20000 saturates to 32767, then −5000 gives
    // 27767, then −5000 gives 22767. Imaginary part: −40000 saturates to −32768, then +5000 gives
    // −27768, then +5000 gives −22768.
    const Row rows[] = {
        {{20000, 20000, -5000, -5000}, 22767, -22768},  // plain sum 30000 / -30000
        {{-20000, -20000, 5000, 0}, -27768, 27767},
        {{32767, 1, -1, -32767}, -1, 0},
        {{100, 200, -300, 400}, 400, -400},
    };
    const int32_t vectors = 4;
    for (const Row& r : rows) {
        Complex16* in = AllocComplex16(vectors);
        Complex16* out = AllocComplex16(1);
        for (int i = 0; i < vectors; ++i) in[i] = {r.re[i], Int16(-r.re[i])};
        ProcessStep step;
        step.m_pIn = in;
        step.m_pOut = out;
        // 4 bytes is one complex element of two Int16 values, which is the size this 16-bit
        // function accepts.
        step.m_nElemBytes = 4;
        // The fields are vectorLen 1, vectors 4 and groupSize 4, so all four inputs fold into the
        // single output element.
        step.m_Params.Set(CohIntParams{1, vectors, vectors});
        EXPECT_TRUE(CohIntegration_16sc(&step));
        EXPECT_EQ(out[0].re, r.expectRe) << r.re[0] << " " << r.re[1] << " " << r.re[2];
        EXPECT_EQ(out[0].im, r.expectIm) << r.re[0] << " " << r.re[1] << " " << r.re[2];
        FreeAligned(in);
        FreeAligned(out);
    }
}

// A step whose element size does not match its function leaves the output untouched and
// stops the chain for that block.
TEST(CohElemSize, WrongElementSizeDoesNoWorkAndStopsTheChain) {
    struct Case {
        ProcessFunction fn;
        uint32_t elemBytes;
    };
    // Each case pairs a function with an element size that does not fit it: 8 bytes for the 16-bit
    // function, 4 bytes for the 32-bit function, and 0.
    for (const Case c : {Case{CohIntegration_16sc, 8}, Case{CohIntegration_32fc, 4},
                         Case{CohIntegration_16sc, 0}}) {
        Complex32 in[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
        // The −7 fill shows whether the function wrote anything.
        Complex32 out[2] = {{-7, -7}, {-7, -7}};
        ProcessStep step;
        step.m_pIn = in;
        step.m_pOut = out;
        step.m_nElemBytes = c.elemBytes;
        step.m_Params.Set(CohIntParams{1, 4, 2});
        step.m_pfnNext = RecordNext;
        step.m_pNext = &step;
        g_nextCalls = 0;
        EXPECT_FALSE(c.fn(&step)) << c.elemBytes;
        EXPECT_EQ(g_nextCalls, 0);
        EXPECT_EQ(out[0].re, -7);
        EXPECT_EQ(out[1].im, -7);
    }
}

TEST(CohInit, SixteenBitStageFollowsTheSixteenBitBufferRule) {
    HandChain h;
    _ExpParam& p = h.param;
    p.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT | PROCFLAG_COH_INT;
    p.MySysParam.m_nChannels = 2;
    p.MySysParam.m_nSamples = 5;
    p.MySysParam.m_nProfiles = 6;
    p.MyGPParam.m_nProfilesperBlock = 2;
    p.MyGPParam.m_nCohInt = 3;
    p.MyGPParam.m_nCohIntStride = 1;
    // Sizes: 2 channels × 5 samples × 6 profiles = 60 for the raw and reordered buffers; 2 × 5 × 2
    // block profiles = 20 for the coherent output.
    h.Buffers16({60, 60, 20, 20});
    // In the 16-bit plan, m_nProcess 1 maps to buffers 1 → 2, unlike the 32-bit plan used above,
    // where it maps to 0 → 1.
    h.chain.m_nProcess = 1;  // after the ChHP to HPCh reordering: buffer 1 -> buffer 2

    ProcessStep step;
    ProcessFunction fn = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SetUpCohIntegration(h.chain, &step, &fn));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\t16 bits Coherent Integration.");
    EXPECT_EQ(fn, CohIntegration_16sc);
    EXPECT_EQ(h.chain.m_nProcess, 2);
    EXPECT_EQ(step.m_pIn, h.buffers.m_ppBuf16[1]);
    EXPECT_EQ(step.m_pOut, h.buffers.m_ppBuf16[2]);
    EXPECT_EQ(step.m_nElemBytes, 4u);
    const CohIntParams* v = step.m_Params.Get<CohIntParams>();
    ASSERT_NE(v, nullptr);
    // vectorLen is the height count (5), vectors is channels × acquired profiles (2 × 6 = 12), and
    // groupSize is cohInt / stride (3 / 1).
    EXPECT_EQ(v->vectorLen, 5u);
    EXPECT_EQ(v->vectors, 12u);
    EXPECT_EQ(v->groupSize, 3u);
}

// An unselected stage returns true without registering anything. A selected stage with no sample
// format returns false. In neither case is anything printed or m_nProcess advanced.
TEST(CohInit, UnselectedStagesRegisterAndPrintNothing) {
    HandChain h;
    h.param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_FLOAT;  // neither option
    ProcessStep step;
    ProcessFunction fn = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(SetUpCohIntegration(h.chain, &step, &fn));
    EXPECT_TRUE(SetUpPostCohIntegration(h.chain, &step, &fn));
    // Selected, but no sample format: not registered, false.
    h.param.MyGPParam.m_nProcessFlags = PROCFLAG_COH_INT | PROCFLAG_POST_COH_INT;
    EXPECT_FALSE(SetUpCohIntegration(h.chain, &step, &fn));
    EXPECT_FALSE(SetUpPostCohIntegration(h.chain, &step, &fn));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(h.chain.m_nProcess, 0);
}

struct RejectCase {
    const char* name;
    bool post;  // which set-up: the post stage or the coherent stage
    std::function<void(HandChain&)> change;
    int code;
    const char* mentions;  // a value the message must name ("" for the fixed texts)
};

class CohReject : public ::testing::TestWithParam<RejectCase> {};

// The base set-up is valid (8 profiles = 4 × 2, stride 2, post on); each row breaks one rule. A
// rejection must throw before printing a title or advancing m_nProcess.
TEST_P(CohReject, BadSetUpsAreRejectedBeforeAnyBlock) {
    const RejectCase& r = GetParam();
    HandChain h;
    Configure(h, CohCase{"", 1, 2, 8, 2, 4, 2, true, {}});
    r.change(h);
    ProcessStep step;
    ProcessFunction fn = nullptr;
    std::string message;
    testing::internal::CaptureStdout();
    const int code = ThrownCode(
        [&] {
            if (r.post) {
                // The post stage is set up as if the coherent stage had already taken slot 1.
                h.chain.m_nProcess = 2;
                SetUpPostCohIntegration(h.chain, &step, &fn);
            } else {
                SetUpCohIntegration(h.chain, &step, &fn);
            }
        },
        &message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(code, r.code);
    EXPECT_NE(message.find(r.mentions), std::string::npos) << message;
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(h.chain.m_nProcess, r.post ? 2 : 1);
}

void Flags(HandChain& h, uint32_t set, uint32_t clear = 0) {
    // Clearing is applied after setting, so a bit named in both arguments ends up cleared.
    h.param.MyGPParam.m_nProcessFlags = (h.param.MyGPParam.m_nProcessFlags | set) & ~clear;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CohReject,
    ::testing::Values(
        RejectCase{"StrideZero", false, [](HandChain& h) { h.param.MyGPParam.m_nCohIntStride = 0; },
                   3, "m_nCohIntStride <= 0"},
        RejectCase{"CohIntZero", false, [](HandChain& h) { h.param.MyGPParam.m_nCohInt = 0; },
                   ZELERR_SETUP_REJECTED, "COHERENT INTEGRATIONS=0"},
        RejectCase{"GroupOfZeroWithPost", false,
                   [](HandChain& h) {
                       // Profiles 2 = 1 × 2 keeps the profile-count check passing, so the rule
                       // that fails is that cohInt 1 is not a multiple of stride 2.
                       h.param.MyGPParam.m_nCohInt = 1;
                       h.param.MySysParam.m_nProfiles = 2;
                   },
                   ZELERR_SETUP_REJECTED,
                   "COHERENT INTEGRATIONS=1 is not a multiple of COHERENT INTEGRATION STRIDE=2"},
        RejectCase{
            "ProfilesNotCohIntTimesBlock", false,
            [](HandChain& h) { h.param.MySysParam.m_nProfiles = 10; }, ZELERR_SETUP_REJECTED,
            "ACQUIRED PROFILES=10 differs from COHERENT INTEGRATIONS=4 x PROFILES PER BLOCK=2"},
        RejectCase{"ProfilesNotMultipleOfStride", false,
                   [](HandChain& h) {
                       // 9 = 3 × 3 passes the product check, but 9 acquired profiles do not split
                       // into phases of stride 2.
                       Flags(h, 0, PROCFLAG_POST_COH_INT);
                       h.param.MyGPParam.m_nCohInt = 3;
                       h.param.MyGPParam.m_nProfilesperBlock = 3;
                       h.param.MySysParam.m_nProfiles = 9;
                   },
                   ZELERR_SETUP_REJECTED,
                   "ACQUIRED PROFILES=9 is not a multiple of COHERENT INTEGRATION STRIDE=2"},
        RejectCase{"GroupsWouldMixChannels", false,
                   [](HandChain& h) {
                       // Per channel 4 / 2 = 2 vectors, but a group takes 4.
                       Flags(h, 0, PROCFLAG_POST_COH_INT);
                       h.param.MySysParam.m_nChannels = 2;
                       h.param.MySysParam.m_nProfiles = 4;
                       h.param.MyGPParam.m_nProfilesperBlock = 1;
                   },
                   ZELERR_SETUP_REJECTED, "mix channels"},
        RejectCase{"OutputBufferOfWrongSize", false,
                   [](HandChain& h) { h.buffers.m_pSizes32[1] = 5; }, ZELERR_SETUP_REJECTED,
                   "32-bit buffer 1"},
        RejectCase{"NoOutputBuffer", false, [](HandChain& h) { h.Buffers32({32}); }, 2, ""},
        RejectCase{"PostWithSixteenBits", true,
                   [](HandChain& h) { Flags(h, PROCFLAG_DATATYPE_SHORT, PROCFLAG_DATATYPE_FLOAT); },
                   5, "16bit data decodification"},
        RejectCase{"PostStrideZero", true,
                   [](HandChain& h) { h.param.MyGPParam.m_nCohIntStride = 0; }, 3,
                   "m_nCohIntStride"},
        RejectCase{"PostWithTwoDataWindows", true,
                   [](HandChain& h) {
                       // Two sampling windows of 2 and 3 samples give 5 heights; post-coherent
                       // integration does not accept more than one window.
                       h.chain.m_Plan.FixPP.m_nData_Windows = 2;
                       h.chain.m_Plan.FixPP.Dyn_nData_NSA = {2, 3};
                       h.buffers.m_nHeights = 5;
                   },
                   ZELERR_SETUP_REJECTED,
                   "SAMPLING WINDOWS=2 with \"POST COHERENT INTEGRATIONS=YES\""}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
