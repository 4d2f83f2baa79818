// The simulated echo source: block layout, echo templates and placement, noise, the
// start-up checks and the simulation thread's start and stop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/CooperBall.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace {

// A small experiment: one sampling window from height 0 at 0.15 per sample, the echo at
// tau 15 (sample 100), 16-bit raw buffer sized for the block plus a guard tail.
struct SimFixture : ::testing::Test {
    // Samples past the block that keep their fill value unless the source writes beyond its block.
    static constexpr uint32_t kGuard = 64;
    _ExpParam param;
    _ProcessBuffers buffers;
    _cooperball sim;

    // Sets up one window from height 0 and one tau, so the default tau 15 lands at 15 / 0.15 =
    // sample 100. Each call reallocates the raw buffer to exactly the new block size.
    void Configure(uint32_t channels, uint32_t samples, uint32_t profiles, uint32_t cohInt = 1) {
        param.MySysParam.m_nChannels = channels;
        param.MySysParam.m_nSamples = samples;
        param.MyGPParam.m_nProfilesperBlock = profiles;
        param.MyGPParam.m_nCohInt = cohInt;
        param.MyGRCParam.m_nNumWindows = 1;
        param.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
        param.MyGRCParam.Dyn_sfAcqDH = {0.15f};
        param.MyGRCParam.Dyn_nAcqNSA = {static_cast<int32_t>(samples)};
        param.MyGRCParam.m_nNumTaus = 1;
        param.MyGRCParam.Dyn_sfTaus = {15.0f};
        param.MyGRCParam.m_fTXB = 0.3f;  // uncoded: 2 samples
        AllocateRaw(BlockSamples());
    }

    // The baud count is read from the first row only, so codes must hold at least one row.
    void SetCodes(const std::vector<std::vector<int8_t>>& codes, float txa) {
        param.MyGRCParam.m_nCodes = static_cast<uint32_t>(codes.size());
        param.MyGRCParam.m_nBauds = static_cast<uint32_t>(codes[0].size());
        param.m_ppCodes = codes;
        param.MyGRCParam.m_fTXA = txa;
    }

    // Example: 3 channels, 4 profiles, cohInt 2 and 50 samples give 3 × 4 × 2 × 50 = 1200.
    uint32_t BlockSamples() const {
        return param.MySysParam.m_nChannels * param.MyGPParam.m_nProfilesperBlock *
               param.MyGPParam.m_nCohInt * param.MySysParam.m_nSamples;
    }

    // The raw buffer holds `elements` samples as its recorded size, plus a guard tail that
    // the source must never touch.
    void AllocateRaw(uint32_t elements) {
        buffers.Release();
        Complex16* raw = AllocComplex16(static_cast<int32_t>(elements + kGuard));
        // -7777 marks a cell the source has not written; the tests read it back to find untouched
        // samples.
        for (uint32_t i = 0; i < elements + kGuard; ++i) raw[i] = {-7777, -7777};
        buffers.m_ppBuf16 = {raw};
        buffers.m_pSizes16 = {elements};
        buffers.m_bAllocated = true;
    }

    // The layout is channel-major, then profile (profiles × cohInt of them), then height: channel
    // 1, profile 2, height 5 with 3 profiles of 60 samples sits at (1·3+2)·60+5 = 305.
    Complex16 At(uint32_t c, uint32_t p, uint32_t h) const {
        const uint32_t P = param.MyGPParam.m_nProfilesperBlock * param.MyGPParam.m_nCohInt;
        const uint32_t H = param.MySysParam.m_nSamples;
        return buffers.m_ppBuf16[0][(c * P + p) * H + h];
    }

    // Prepares the source as StartAcquisition does, without starting the thread.
    void Prepare() {
        // An ASSERT failing inside this void helper only returns from it, so the calling test is
        // marked failed but keeps running.
        sim.SetParameters(&param);
        sim.SetBuffers(&buffers, [](bool) {});
        std::string why;
        ASSERT_TRUE(sim.CheckParameters(&why)) << why;
        ASSERT_TRUE(sim.PrepareEcho());
    }
};

TEST_F(SimFixture, UncodedEchoStandsAtTheFirstTauWithFactorsFourAndOne) {
    Configure(1, 200, 4);
    Prepare();
    EXPECT_EQ(sim.m_nEchoStart, 100u);
    ASSERT_EQ(sim.m_nTemplateLength, 2u);  // TXB 0.3 / 0.15
    ASSERT_EQ(sim.m_nTemplateCount, 1u);
    EXPECT_EQ(sim.m_ppTemplates[0][0], 600);
    EXPECT_EQ(sim.m_ppTemplates[0][1], 600);
    sim.GenerateBlock();
    for (uint32_t p = 0; p < 4; ++p) {
        for (uint32_t h = 0; h < 200; ++h) {
            const Complex16 s = At(0, p, h);
            // Echo samples have re four times im, with im near 600 plus the noise mean of 500.
            // Elsewhere re equals im near 500, and 60 is the allowance for noise.
            if (h == 100 || h == 101) {
                EXPECT_EQ(s.re, 4 * s.im) << "p " << p << " h " << h;
                EXPECT_NEAR(s.im, 1100, 60) << "p " << p << " h " << h;
            } else {
                EXPECT_EQ(s.re, s.im) << "p " << p << " h " << h;
                EXPECT_NEAR(s.re, 500, 60) << "p " << p << " h " << h;
            }
        }
    }
}

TEST_F(SimFixture, CodedTemplatesRepeatEachBaudAndAlternateCodesPerProfileFromEachChannel) {
    // 3 profiles per channel: a template index carried over from channel 0 would give
    // channel 1's first profile code 1.
    Configure(2, 60, 3);
    // 1.5 / 0.15 = sample 10, so the six-sample echo spans samples 10 to 15.
    param.MyGRCParam.Dyn_sfTaus = {1.5f};  // sample 10
    // TXA 0.9 over 3 bauds at 0.15 per sample: 2 samples per baud.
    SetCodes({{1, -1, 1}, {-1, -1, 1}}, 0.9f);
    Prepare();
    EXPECT_EQ(sim.m_nEchoStart, 10u);
    EXPECT_EQ(sim.m_nSamplesPerBaud, 2u);
    ASSERT_EQ(sim.m_nTemplateLength, 6u);
    ASSERT_EQ(sim.m_nTemplateCount, 2u);
    EXPECT_THAT(std::vector<Int16>(sim.m_ppTemplates[0], sim.m_ppTemplates[0] + 6),
                ::testing::ElementsAre(600, 600, -600, -600, 600, 600));
    EXPECT_THAT(std::vector<Int16>(sim.m_ppTemplates[1], sim.m_ppTemplates[1] + 6),
                ::testing::ElementsAre(-600, -600, -600, -600, 600, 600));

    sim.GenerateBlock();
    for (uint32_t c = 0; c < 2; ++c) {
        for (uint32_t p = 0; p < 3; ++p) {
            // With 3 profiles, profile p uses template p % 2, counted from 0 again in each
            // channel, so channel 1 starts with template 0.
            const Int16* code = sim.m_ppTemplates[p % 2];
            for (uint32_t i = 0; i < 6; ++i) {
                const Complex16 s = At(c, p, 10 + i);
                EXPECT_EQ(s.re, 4 * s.im) << "c " << c << " p " << p << " i " << i;
                // Each echo sample's im is the template value plus the noise mean of 500.
                EXPECT_NEAR(s.im, code[i] + 500, 60) << "c " << c << " p " << p << " i " << i;
            }
            // Samples 9 and 16 lie just outside the echo and hold noise only.
            EXPECT_EQ(At(c, p, 9).re, At(c, p, 9).im);
            EXPECT_EQ(At(c, p, 16).re, At(c, p, 16).im);
        }
    }
}

TEST_F(SimFixture, NoiseIsGaussianAboutFiveHundredAndFreshForEveryProfile) {
    Configure(2, 500, 20);
    param.MyGRCParam.m_fTXB = 0.0f;  // no echo: every sample is noise
    Prepare();
    sim.GenerateBlock();
    double sum = 0.0, sumSq = 0.0;
    // 2 channels × 20 profiles × 500 samples = 20000 samples.
    const uint32_t n = BlockSamples();
    for (uint32_t i = 0; i < n; ++i) {
        const Complex16 s = buffers.m_ppBuf16[0][i];
        ASSERT_EQ(s.re, s.im) << "sample " << i;
        sum += s.re;
        sumSq += static_cast<double>(s.re) * s.re;
    }
    const double mean = sum / n;
    // Population standard deviation from the running sums: sqrt(mean of squares − mean²).
    const double sd = std::sqrt(sumSq / n - mean * mean);
    // Truncation toward zero lowers the mean by about half a unit.
    EXPECT_NEAR(mean, 500.0, 1.0);
    EXPECT_NEAR(sd, 8.0, 0.4);

    // A seed repeated between profiles would repeat their noise.
    uint32_t identicalPairs = 0;
    // Compares each profile of channel 0 with the one before it, height by height. A pair counts
    // as identical only when all 500 heights match.
    for (uint32_t p = 1; p < 20; ++p) {
        bool same = true;
        for (uint32_t h = 0; h < 500 && same; ++h) same = At(0, p, h).re == At(0, p - 1, h).re;
        identicalPairs += same ? 1 : 0;
    }
    EXPECT_EQ(identicalPairs, 0u);
}

TEST_F(SimFixture, BlockIsChannelsTimesProfilesTimesCohIntTimesSamplesAndNoMore) {
    Configure(3, 50, 4, 2);
    // 4.5 / 0.15 = sample 30.
    param.MyGRCParam.Dyn_sfTaus = {4.5f};  // sample 30
    Prepare();
    sim.GenerateBlock();
    const uint32_t n = BlockSamples();
    EXPECT_EQ(n, 3u * 8u * 50u);
    // Every block sample is written and every guard sample still holds -7777, so the source writes
    // exactly BlockSamples() elements.
    for (uint32_t i = 0; i < n; ++i) ASSERT_NE(buffers.m_ppBuf16[0][i].re, -7777) << i;
    for (uint32_t i = n; i < n + kGuard; ++i) ASSERT_EQ(buffers.m_ppBuf16[0][i].re, -7777) << i;
    // The 8th profile of the last channel still carries the echo.
    EXPECT_EQ(At(2, 7, 30).re, 4 * At(2, 7, 30).im);
    EXPECT_NE(At(2, 7, 30).re, At(2, 7, 30).im);
}

TEST_F(SimFixture, StartRefusesParametersThatCannotGiveABlock) {
    struct Case {
        const char* name;
        void (*spoil)(SimFixture&);
        const char* reason;
    };
    const Case cases[] = {
        {"echo past the profile end",
         [](SimFixture& f) { f.param.MyGRCParam.Dyn_sfTaus = {29.95f}; },  // sample 200
         "does not fit the profile"},
        {"echo before the window", [](SimFixture& f) { f.param.MyGRCParam.Dyn_sfAcqH0 = {30.0f}; },
         "negative"},
        {"block larger than the raw buffer",
         [](SimFixture& f) { f.AllocateRaw(f.BlockSamples() - 1); }, "exceeds the raw buffer"},
        {"no sampling window",
         [](SimFixture& f) {
             // Both lists are emptied, so no window is left.
             f.param.MyGRCParam.Dyn_sfAcqH0.clear();
             f.param.MyGRCParam.Dyn_sfAcqDH.clear();
         },
         "no sampling window"},
        {"zero resolution", [](SimFixture& f) { f.param.MyGRCParam.Dyn_sfAcqDH = {0.0f}; },
         "not above 0"},
        {"no tau",
         [](SimFixture& f) {
             f.param.MyGRCParam.m_nNumTaus = 0;
             f.param.MyGRCParam.Dyn_sfTaus.clear();
         },
         "no tau"},
        {"coded without code rows",
         [](SimFixture& f) {
             // More than zero bauds with no code rows.
             f.param.MyGRCParam.m_nBauds = 4;
             f.param.MyGRCParam.m_nCodes = 0;
         },
         "code row"},
        {"integration count below the FFT groups",
         [](SimFixture& f) {
             // 128 profiles over 64 FFT points with incoherent integration 1 is refused; the later
             // test shows that 2 and 4 start with the same sizes.
             f.param.MyGPParam.m_nProfilesperBlock = 128;
             f.param.MyGPParam.m_nFFTPoints = 64;
             f.param.MyGPParam.m_nIncohInt = 1;
         },
         "INCOHERENT INTEGRATIONS=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh parameters for each case keep one case's change out of the next. Configure then
        // reallocates the raw buffer for the default shape.
        param = _ExpParam();
        Configure(2, 200, 4);
        c.spoil(*this);
        sim.SetParameters(&param);
        // A refused start must never call the block-ready function.
        sim.SetBuffers(&buffers, [](bool) { ADD_FAILURE() << "a refused source delivered"; });
        ::testing::internal::CaptureStdout();
        // The reason is looked for in the printed output, next to the "Starting simulation..."
        // line.
        EXPECT_FALSE(sim.StartAcquisition());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, ::testing::HasSubstr("Starting simulation..."));
        EXPECT_THAT(out, ::testing::HasSubstr(c.reason));
        EXPECT_FALSE(sim.IsRunning());
    }
}

// ---- the simulation thread --------------------------------------------------------

std::atomic<int> g_nDelivered{0};
// The block-ready functions receive only the ok flag, so what they count lives in these globals,
// reset by each test that uses them.
std::atomic<bool> g_bAllTrue{true};
_cooperball* g_pStopFromInside = nullptr;

void CountBlock(bool ok) {
    if (!ok) g_bAllTrue = false;
    ++g_nDelivered;
}

// Calls Stop from the simulation thread itself on the third block; the ok flag is ignored.
void StopOnThirdBlock(bool ok) {
    if (++g_nDelivered == 3) g_pStopFromInside->Stop(false);
}

// Polls every millisecond for up to ten seconds; false means the condition never held.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(SimFixture, IntegrationCountTestOnlyAppliesWithFftPoints) {
    struct Case {
        uint32_t fft, incoh;
        bool starts;
    };
    // fft 0 turns the integration check off. With 64 FFT points and 128 profiles, incoherent
    // integration 1 is refused while 2 and 4 start.
    for (const Case& c :
         {Case{0, 1, true}, Case{64, 1, false}, Case{64, 2, true}, Case{64, 4, true}}) {
        SCOPED_TRACE(::testing::Message() << "fft " << c.fft << " incoh " << c.incoh);
        param = _ExpParam();
        Configure(1, 200, 128);
        param.MyGPParam.m_nFFTPoints = c.fft;
        param.MyGPParam.m_nIncohInt = c.incoh;
        sim.SetParameters(&param);
        sim.SetBuffers(&buffers, CountBlock);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(sim.StartAcquisition(), c.starts);
        // Only a started source has a thread to stop.
        if (c.starts) sim.Stop(false);
        ::testing::internal::GetCapturedStdout();
    }
}

TEST_F(SimFixture, ThreadDeliversBlocksUntilStoppedAndStartsAgain) {
    Configure(2, 200, 10);
    sim.SetParameters(&param);
    sim.SetBuffers(&buffers, CountBlock);
    // The globals keep values from earlier tests, so they are reset before the start.
    g_nDelivered = 0;
    g_bAllTrue = true;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(sim.StartAcquisition());
    ASSERT_TRUE(WaitFor([] { return g_nDelivered >= 5; }));
    EXPECT_TRUE(sim.Stop(false));
    const int afterStop = g_nDelivered;
    EXPECT_FALSE(sim.IsRunning());
    // Waits 20 ms so that a block delivered late would show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_nDelivered, afterStop) << "a block arrived after StopAcquisition returned";

    // The watchdog's restart: stop then start again on the same buffers.
    ASSERT_TRUE(sim.StartAcquisition());
    ASSERT_TRUE(WaitFor([&] { return g_nDelivered >= afterStop + 3; }));
    EXPECT_TRUE(sim.Stop(false));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_bAllTrue);
    // Both messages begin on a new line of the captured output.
    EXPECT_THAT(out, ::testing::HasSubstr("\nStopping simulation..."));
    EXPECT_THAT(out, ::testing::HasSubstr("\nSimulation finished."));
}

TEST_F(SimFixture, StopFromInsideTheBlockReadyFunctionEndsTheThreadWithoutWaitingForItself) {
    Configure(1, 200, 4);
    sim.SetParameters(&param);
    sim.SetBuffers(&buffers, StopOnThirdBlock);
    g_pStopFromInside = &sim;
    g_nDelivered = 0;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(sim.StartAcquisition());
    // IsRunning turning false shows the thread ended on its own after the inner Stop.
    ASSERT_TRUE(WaitFor([&] { return g_nDelivered >= 3 && !sim.IsRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly three blocks: nothing was delivered after the thread stopped itself.
    EXPECT_EQ(g_nDelivered, 3);
    // The main thread's stop afterwards collects the ended thread.
    EXPECT_TRUE(sim.Stop(false));
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
