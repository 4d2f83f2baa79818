// The simulated sky: sky files refused with their file, line and reason; the layers'
// echo against the file's truth (power, mean Doppler and width from the autocorrelation,
// the same echo in every channel, decoding giving it back in a coded experiment); the
// noise circular; the deviates Gaussian.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/CooperBall.h"
#include "acquisition/NormalDeviates.h"
#include "config/ExpParam.h"
#include "platform/FileSystem.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace {

using ::testing::HasSubstr;
using cd = std::complex<double>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNoisePower = 128.0;  // 2 x 8^2 per complex sample

std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// An uncoded experiment sampling 0 to 9.45 km (64 samples of 0.15 km) at IPP 90 km: a
// profile rate of 1665.5 Hz.
struct SkyFixture : ::testing::Test {
    _ExpParam param;
    _ProcessBuffers buffers;
    _cooperball sim;

    void Configure(uint32_t channels, uint32_t samples, uint32_t profiles) {
        param.MySysParam.m_nChannels = channels;
        param.MySysParam.m_nSamples = samples;
        param.MyGPParam.m_nProfilesperBlock = profiles;
        param.MyGPParam.m_nCohInt = 1;
        param.MyGRCParam.m_fIPP = 90.0f;
        param.MyGRCParam.m_nNumWindows = 1;
        param.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
        param.MyGRCParam.Dyn_sfAcqDH = {0.15f};
        param.MyGRCParam.Dyn_nAcqNSA = {static_cast<int32_t>(samples)};
        param.MyGRCParam.m_nNumTaus = 1;
        param.MyGRCParam.Dyn_sfTaus = {0.0f};
        param.MyGRCParam.m_fTXB = 0.15f;
    }
    double Rate() const { return 299792.458 / (2.0 * param.MyGRCParam.m_fIPP); }

    // Loads the sky, prepares and seeds the source as a start would.
    void Start(const std::string& sky, uint64_t seed = 7) {
        const uint32_t n = param.MySysParam.m_nChannels * param.MyGPParam.m_nProfilesperBlock *
                           param.MySysParam.m_nSamples;
        buffers.m_ppBuf16 = {AllocComplex16(static_cast<int32_t>(n))};
        buffers.m_pSizes16 = {n};
        buffers.m_bAllocated = true;
        sim.SetParameters(&param);
        sim.SetBuffers(&buffers, [](bool) {});
        std::string why;
        ASSERT_TRUE(sim.LoadSky(WriteFile("sky.txt", sky), param, &why)) << why;
        ASSERT_TRUE(sim.CheckParameters(&why)) << why;
        ASSERT_TRUE(sim.PrepareEcho());
        sim.m_Sky.Seed(seed);
    }
    cd At(uint32_t c, uint32_t p, uint32_t h) const {
        const Complex16 v =
            sim.m_pRawBlock[(c * sim.m_nProfilesPerBlock + p) * param.MySysParam.m_nSamples + h];
        return {static_cast<double>(v.re), static_cast<double>(v.im)};
    }
};

TEST(SkyFile, BadFilesAreRefusedWithFileLineAndReason) {
    _ExpParam param;
    param.MySysParam.m_nSamples = 64;
    param.MyGRCParam.m_fIPP = 90.0f;
    param.MyGRCParam.m_nNumWindows = 1;
    param.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
    param.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"3 1 12 200 90 extra\n", ":1: 6 values: a layer has 5"},
        {"# sky\n\n3 1 12 200\n", ":3: missing values: 4 of the 5"},
        {"3 1 12 200Hz 90\n", ":1: unknown field \"200Hz\""},
        {"3 1 12 nan 90\n", ":1: value \"nan\" is not a finite number"},
        {"3 1 12 200 -5\n", ":1: negative width -5 Hz"},
        {"3 -1 12 200 90\n", ":1: negative thickness -1 km"},
        {"3 1 60 200 90\n", ":1: SNR 60 dB is above 50 dB"},
        {"3 1 12 200 90\n9.5 0.3 12 0 10\n",
         ":2: layer from 9.35 to 9.65 km lies outside the sampled heights 0 to 9.45 km"},
        {"-0.3 0 12 0 10\n", ":1: layer from -0.3 to -0.3 km lies outside"},
        {"3 1 12 900 90\n", ":1: Doppler 900 Hz is beyond +-PRF/2 = +-832.757 Hz"},
        {"3 1 12 -833 90\n", ":1: Doppler -833 Hz is beyond"},
        {"3 1 12\0 200 90\n"s, ":1: a NUL byte"},
    };
    for (const Case& c : cases) {
        const std::string path = WriteFile("bad.sky", c.text);
        _cooperball sim;
        std::string why;
        EXPECT_FALSE(sim.LoadSky(path, param, &why)) << c.text;
        EXPECT_THAT(why, HasSubstr(path + c.reason)) << c.text;
        EXPECT_FALSE(sim.HasSky());
    }

    // A file that cannot be opened names the file and the system's reason.
    platform::FsFailCalls(platform::FsOp::Open, 1, EACCES);
    _cooperball sim;
    std::string why;
    EXPECT_FALSE(sim.LoadSky(WriteFile("ok.sky", "3 1 12 200 90\n"), param, &why));
    platform::FsClearFaults();
    EXPECT_THAT(why, HasSubstr("ok.sky: cannot open the sky file: Permission denied"));
}

TEST(SkyFile, LayersCoverTheHeightsWithinHalfTheirThickness) {
    _ExpParam param;
    param.MySysParam.m_nSamples = 64;
    param.MyGRCParam.m_fIPP = 90.0f;
    param.MyGRCParam.m_nNumWindows = 1;
    param.MyGRCParam.Dyn_sfAcqH0 = {1.5f};
    param.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    _cooperball sim;
    std::string why;
    ASSERT_TRUE(sim.LoadSky(WriteFile("good.sky",
                                      "  # comment line\n3.0 0.6 12 +200 90 # the first\n\n"
                                      "6 0 8 -310 130\n1.5 0.1 0 832 0\n"),
                            param, &why))
        << why;
    const std::vector<SkyLayer>& l = sim.SkyLayers();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].line, 2u);
    EXPECT_EQ(l[0].firstSample, 8u);  // 2.7 km
    EXPECT_EQ(l[0].lastSample, 12u);  // 3.3 km
    EXPECT_EQ(l[0].dopplerHz, 200.0);
    EXPECT_EQ(l[1].firstSample, 30u);  // thinner than a step: the nearest height alone
    EXPECT_EQ(l[1].lastSample, 30u);
    EXPECT_EQ(l[2].firstSample, 0u);
    EXPECT_THAT(DescribeSkyLayer(l[0], sim.SkyGeometryUsed()),
                HasSubstr("line 2: 3 km thick 0.6 km (heights 8 to 12, 2.7 to 3.3 km), SNR 12 dB, "
                          "Doppler +200 Hz, width 90 Hz"));

    // An empty sky is noise alone.
    ASSERT_TRUE(sim.LoadSky(WriteFile("empty.sky", "# nothing\n"), param, &why)) << why;
    EXPECT_TRUE(sim.HasSky());
    EXPECT_TRUE(sim.SkyLayers().empty());
}

// Autocorrelation at lags 0, 1, 2 of one height in one channel over all profiles of many
// blocks (within blocks only).
struct Lags {
    cd r[3];
};

TEST_F(SkyFixture, ALayerHasTheFilesPowerDopplerAndWidthInEveryChannel) {
    Configure(2, 24, 128);
    // 10 dB at +200 Hz, 90 Hz wide over heights 10 to 12; 7 dB at -250 Hz, 150 Hz wide at 20.
    Start("1.65 0.3 10 200 90\n3.0 0 7 -250 150\n");
    const double rate = Rate();
    const uint32_t blocks = 1000;
    Lags a{}, b{}, noise{};
    cd cross{};
    double noiseRe2 = 0, noiseIm2 = 0, noiseReIm = 0, noiseMean = 0;
    uint64_t noiseCount = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
        ASSERT_TRUE(sim.GenerateBlock());
        for (uint32_t p = 0; p + 2 < 128; ++p) {
            for (int lag = 0; lag < 3; ++lag) {
                a.r[lag] += At(0, p + lag, 11) * std::conj(At(0, p, 11));
                b.r[lag] += At(1, p + lag, 20) * std::conj(At(1, p, 20));
                noise.r[lag] += At(1, p + lag, 3) * std::conj(At(1, p, 3));
            }
            cross += At(0, p, 10) * std::conj(At(1, p, 10));
            for (uint32_t h : {0u, 5u, 15u, 23u}) {
                const cd v = At(k % 2, p, h);
                noiseRe2 += v.real() * v.real();
                noiseIm2 += v.imag() * v.imag();
                noiseReIm += v.real() * v.imag();
                noiseMean += v.real() + v.imag();
                ++noiseCount;
            }
        }
    }
    const double n = blocks * 126.0;
    auto check = [&](const Lags& l, double snrDb, double doppler, double width, const char* what) {
        const double power = l.r[0].real() / n - kNoisePower;
        EXPECT_NEAR(10 * std::log10(power / kNoisePower), snrDb, 0.2) << what;
        EXPECT_NEAR(std::arg(l.r[1]) * rate / (2 * kPi), doppler, 3.0) << what;
        // A Gaussian spectrum of deviation s: |R(t)| falls as exp(-2 pi^2 s^2 t^2 T^2).
        const double s2 =
            std::log(std::abs(l.r[1]) / std::abs(l.r[2])) / (6 * kPi * kPi) * rate * rate;
        EXPECT_NEAR(std::sqrt(s2), width, 0.06 * width) << what;
    };
    check(a, 10.0, 200.0, 90.0, "layer 1");
    check(b, 7.0, -250.0, 150.0, "layer 2");
    // Heights without a layer: noise of the simulator's power, white.
    EXPECT_NEAR(noise.r[0].real() / n, kNoisePower, 0.02 * kNoisePower);
    EXPECT_LT(std::abs(noise.r[1]) / n, 0.02 * kNoisePower);
    // Circular: I and Q of equal power, uncorrelated, no offset.
    EXPECT_NEAR(noiseRe2 / noiseCount, 64.0, 1.0);
    EXPECT_NEAR(noiseIm2 / noiseCount, 64.0, 1.0);
    EXPECT_LT(std::fabs(noiseReIm / noiseCount), 0.5);
    EXPECT_LT(std::fabs(noiseMean / noiseCount), 0.1);
    // The same echo in both channels: their cross product is the echo's power, phase 0.
    const double echo = kNoisePower * 10.0;
    EXPECT_NEAR(std::abs(cross) / n, echo, 0.08 * echo);
    EXPECT_NEAR(std::arg(cross), 0.0, 0.02);
}

TEST_F(SkyFixture, DecodingAHeightOfACodedExperimentGivesBackTheLayersSnr) {
    Configure(1, 32, 64);
    // Two complementary codes of 4 bauds, one sample per baud (TXA 0.6 km / 0.15 km / 4).
    param.MyGRCParam.m_nCodes = 2;
    param.MyGRCParam.m_nBauds = 4;
    param.m_ppCodes = {{1, 1, 1, -1}, {1, 1, -1, 1}};
    param.MyGRCParam.m_fTXA = 0.6f;
    Start("1.5 0.3 6 100 50\n");
    const uint32_t blocks = 400;
    double power = 0, outside = 0;
    for (uint32_t k = 0; k < blocks; ++k) {
        ASSERT_TRUE(sim.GenerateBlock());
        for (uint32_t p = 0; p < 64; ++p) {
            const std::vector<int8_t>& code = param.m_ppCodes[p % 2];
            auto decoded = [&](uint32_t h) {
                cd sum{};
                for (uint32_t i = 0; i < 4; ++i)
                    sum += static_cast<double>(code[i]) * At(0, p, h + i);
                return std::norm(sum) / 4.0;  // matched filter, noise power kept at 128
            };
            power += decoded(10);
            outside += decoded(25);
        }
    }
    const double n = blocks * 64.0;
    EXPECT_NEAR(outside / n, kNoisePower, 0.02 * kNoisePower);
    // Heights 9 to 11 carry the layer; the code's side lobes from the neighbours add their
    // share (squared side lobes over the code length squared: 2/16 for each code).
    const double echo = power / n - kNoisePower;
    EXPECT_NEAR(10 * std::log10(echo / kNoisePower),
                10 * std::log10(std::pow(10, 0.6) * (1 + 2.0 / 16)), 0.2);
    // The sky reaches up to the last height whose whole code lies inside the profile.
    std::string why;
    EXPECT_FALSE(sim.LoadSky(WriteFile("high.sky", "4.35 0 6 0 10\n"), param, &why));
    EXPECT_THAT(
        why,
        HasSubstr(":1: layer from 4.35 to 4.35 km lies outside the sampled heights 0 to 4.2 km"));
}

TEST(NormalDeviates, HaveTheMomentsAndTailsOfTheStandardNormal) {
    NormalDeviates g(42);
    const int n = 4000000;
    std::vector<float> x(n);
    g.Fill(x.data(), n, 1.0f);
    double m1 = 0, m2 = 0, m4 = 0, lag = 0;
    int beyond2 = 0, beyond35 = 0;
    for (int i = 0; i < n; ++i) {
        const double v = x[i];
        m1 += v;
        m2 += v * v;
        m4 += v * v * v * v;
        if (i > 0) lag += v * x[i - 1];
        beyond2 += std::fabs(v) > 2.0;
        beyond35 += std::fabs(v) > 3.5;
    }
    EXPECT_NEAR(m1 / n, 0.0, 0.002);
    EXPECT_NEAR(m2 / n, 1.0, 0.003);
    EXPECT_NEAR(m4 / n, 3.0, 0.03);
    EXPECT_NEAR(lag / n, 0.0, 0.002);
    EXPECT_NEAR(beyond2 / double(n), 0.0455003, 0.0005);   // both tails, including the
    EXPECT_NEAR(beyond35 / double(n), 4.6526e-4, 0.6e-4);  // ziggurat's own tail beyond 3.44
    // The same seed gives the same sequence.
    NormalDeviates again(42);
    EXPECT_EQ(static_cast<float>(again.Next()), x[0]);
}

TEST(NormalDeviates, RoundedOnesFollowTheLawOfTheRoundedNormal) {
    NormalDeviates g(3);
    const RoundedNormal table(8.0);
    const int n = 4000000;
    std::vector<int16_t> x(n + 1, 99);
    g.FillRounded(x.data(), n, table);
    EXPECT_EQ(x[n], 99);  // nothing beyond the length asked
    std::vector<int> count(129, 0);
    double m2 = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_LE(std::abs(x[i]), 63);
        ++count[x[i] + 64];
        m2 += double(x[i]) * x[i];
    }
    EXPECT_NEAR(m2 / n, 64.0 + 1.0 / 12.0, 0.15);
    auto law = [](int v) {  // P(round(8 Z) = v)
        return 0.5 * (std::erfc(-(v + 0.5) / (8 * std::sqrt(2.0))) -
                      std::erfc(-(v - 0.5) / (8 * std::sqrt(2.0))));
    };
    for (int v : {0, 1, -1, 5, -8, 16, -20, 28}) {
        const double p = law(v);
        EXPECT_NEAR(count[v + 64] / double(n), p, 5 * std::sqrt(p / n) + 1e-7) << v;
    }
}

}  // namespace
