// Pulse-compression decoding: the three decoders against a double-precision direct
// correlation (or, for the inverse filter, a known deconvolution), the code of each
// profile, registration and set-up rejections.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stages/Decoding.h"
#include "tests/stages/CohDecodChain.h"

namespace {

using cd = std::complex<double>;

const char* const kBarker5 = "11101";
const char* const kBarker5Reversed = "10111";

struct DecodeSetup {
    uint32_t decodingType = DECODING_TIME_DOMAIN;
    std::vector<std::string> codes = {kBarker5};
    uint32_t samplesPerBaud = 1;
    uint32_t hin = 8;
    uint32_t hout = 4;
    uint32_t channels = 1;
    uint32_t profiles = 1;  // m_nProfilesperBlock
};

// A 32-bit experiment whose decoder follows the 16->32 conversion (m_nProcess 1: buffer 0
// -> buffer 1). Codes are given as in the parameter file ('1' is +1, anything else -1)
// and sampled as the chain set-up does: each baud repeated samplesPerBaud times.
void Configure(HandChain& h, const DecodeSetup& d) {
    _ExpParam& p = h.param;
    p.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_FLOAT | PROCFLAG_DECODE;
    p.MyGPParam.m_nDecodingType = d.decodingType;
    p.MySysParam.m_nSamples = d.hin;
    p.MySysParam.m_nChannels = d.channels;
    p.MyGPParam.m_nProfilesperBlock = d.profiles;
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    const auto bauds = uint32_t(d.codes.empty() ? 0 : d.codes[0].size());
    p.MyGRCParam.m_nBauds = bauds;
    p.MyGRCParam.m_nCodes = uint32_t(d.codes.size());
    p.m_fBaudWidth = 0.15f * float(d.samplesPerBaud);
    p.MyGRCParam.m_fTXA = p.m_fBaudWidth * float(bauds);
    p.m_ppCodes.clear();
    h.chain.m_Plan.sampledCodes.clear();
    for (const std::string& code : d.codes) {
        std::vector<int8_t> values, sampled;
        for (char ch : code) {
            values.push_back(ch == '1' ? 1 : -1);
            sampled.insert(sampled.end(), d.samplesPerBaud, values.back());
        }
        p.m_ppCodes.push_back(values);
        h.chain.m_Plan.sampledCodes.push_back(sampled);
    }
    h.buffers.m_nHeights = d.hout;
    const uint32_t rows = d.channels * d.profiles;
    h.Buffers32({d.hin * rows, d.hout * rows});
    h.chain.m_nProcess = 1;
}

struct Registered {
    ProcessStep step;
    ProcessFunction fn = nullptr;
    std::string printed;
};

void Register(HandChain& h, Registered& r) {
    testing::internal::CaptureStdout();
    const bool ok = SetUpDecoding(h.chain, &r.step, &r.fn);
    r.printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    ASSERT_NE(r.fn, nullptr);
}

// The matched filter as the stage builds it: code value v as (v, v), zero-padded to hin.
std::vector<cd> CodeVector(const HandChain& h, uint32_t code) {
    std::vector<cd> k(h.param.MySysParam.m_nSamples, 0.0);
    const std::vector<int8_t>& row = h.chain.m_Plan.sampledCodes[code];
    for (size_t i = 0; i < row.size(); ++i) k[i] = cd(row[i], row[i]);
    return k;
}

// Direct correlation in double precision: out[n] = sum_i conj(k[i]) x[i + n], x zero
// beyond its end (linear) or taken modulo its length (circular).
std::vector<cd> Correlate(const std::vector<cd>& k, const std::vector<cd>& x, size_t hout,
                          bool circular) {
    std::vector<cd> out(hout, 0.0);
    for (size_t n = 0; n < hout; ++n)
        for (size_t i = 0; i < k.size(); ++i) {
            const size_t j = circular ? (i + n) % x.size() : i + n;
            if (j < x.size()) out[n] += std::conj(k[i]) * x[j];
        }
    return out;
}

std::vector<cd> RandomProfile(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<cd> x(n);
    for (cd& v : x) v = cd(float(u(rng)), float(u(rng)));  // exactly representable
    return x;
}

void Store(Complex32* dst, const std::vector<cd>& x) {
    for (size_t i = 0; i < x.size(); ++i) dst[i] = {float(x[i].real()), float(x[i].imag())};
}

// Largest distance between a float result and its double reference.
double MaxError(const Complex32* got, const std::vector<cd>& want, size_t count) {
    double worst = 0;
    for (size_t n = 0; n < count; ++n)
        worst = std::max(worst, std::abs(cd(got[n].re, got[n].im) - want[n]));
    return worst;
}

// Five-baud code, one sample per baud, echo = the code at sample 0 as real values: the
// main lobe is 5 (1 - j) and the side lobes are (1 - j) times the autocorrelation side
// lobes 0, 1, 0, 1; beyond the code nothing is left.
TEST(Decoding, BarkerFiveEchoCompressesToItsAutocorrelation) {
    HandChain h;
    DecodeSetup d;
    d.hout = 8;  // every lag, including those where the code runs past the profile
    Configure(h, d);
    Registered r;
    Register(h, r);
    ASSERT_EQ(r.fn, DecodeTimeDomain_32fc);

    Complex32* in = h.buffers.m_ppBuf32[0];
    ZeroComplex32(in, 8);
    const float code[5] = {1, 1, 1, -1, 1};
    for (int i = 0; i < 5; ++i) in[i] = {code[i], 0};
    g_nextCalls = 0;
    r.step.m_pfnNext = RecordNext;
    r.step.m_pNext = &r.step;
    EXPECT_TRUE(r.fn(&r.step));
    EXPECT_EQ(g_nextCalls, 1);

    const float lobes[8] = {5, 0, 1, 0, 1, 0, 0, 0};
    const Complex32* out = h.buffers.m_ppBuf32[1];
    for (int n = 0; n < 8; ++n) {
        EXPECT_FLOAT_EQ(out[n].re, lobes[n]) << "height " << n;
        EXPECT_FLOAT_EQ(out[n].im, -lobes[n]) << "height " << n;
    }
}

// Two codes (Barker 5 and its reverse) at two samples per baud over 2 channels x 3
// profiles: profile p of each channel must use code p mod 2 (channel 1 profile 0 is row 3,
// so a decoder that counted rows would pick the wrong code). The time domain matches the
// linear correlation at every height; the frequency domain matches the circular one, and
// the linear one (hence the time domain) wherever the whole code lies inside the profile.
TEST(Decoding, CorrelatingDecodersMatchDirectCorrelation) {
    const uint32_t hin = 32, span = 10;
    for (uint32_t type : {DECODING_TIME_DOMAIN, DECODING_FREQ_DOMAIN}) {
        SCOPED_TRACE(type);
        HandChain h;
        DecodeSetup d;
        d.decodingType = type;
        d.codes = {kBarker5, kBarker5Reversed};
        d.samplesPerBaud = 2;
        d.hin = hin;
        d.hout = hin;
        d.channels = 2;
        d.profiles = 3;
        Configure(h, d);
        Registered r;
        Register(h, r);

        std::mt19937 rng(7);
        std::vector<std::vector<cd>> x;
        for (uint32_t row = 0; row < 6; ++row) {
            x.push_back(RandomProfile(rng, hin));
            Store(h.buffers.m_ppBuf32[0] + row * hin, x.back());
        }
        EXPECT_TRUE(r.fn(&r.step));

        for (uint32_t c = 0; c < 2; ++c) {
            for (uint32_t p = 0; p < 3; ++p) {
                const uint32_t row = c * 3 + p;
                const std::vector<cd> k = CodeVector(h, p % 2);
                const Complex32* out = h.buffers.m_ppBuf32[1] + row * hin;
                const std::vector<cd> linear = Correlate(k, x[row], hin, false);
                if (type == DECODING_TIME_DOMAIN) {
                    EXPECT_LT(MaxError(out, linear, hin), 1e-5) << "row " << row;
                } else {
                    EXPECT_LT(MaxError(out, Correlate(k, x[row], hin, true), hin), 1e-5)
                        << "row " << row;
                    EXPECT_LT(MaxError(out, linear, hin - span + 1), 1e-5) << "row " << row;
                }
            }
        }
    }
}

// Echoes made as the circular convolution of a known profile y with the real code: the
// inverse filter returns y / (1 + j), the (1 + j) being the factor of the code vectors.
TEST(Decoding, InverseFilterUndoesTheCodeConvolution) {
    const uint32_t hin = 32;
    HandChain h;
    DecodeSetup d;
    d.decodingType = DECODING_INV_FREQ_DOMAIN;
    d.codes = {kBarker5, kBarker5Reversed};
    d.hin = hin;
    d.hout = 20;
    d.channels = 2;
    d.profiles = 3;
    Configure(h, d);
    Registered r;
    Register(h, r);
    ASSERT_EQ(r.fn, DecodeInvFreqDomain_32fc);

    std::mt19937 rng(11);
    std::vector<std::vector<cd>> y;
    for (uint32_t row = 0; row < 6; ++row) {
        y.push_back(RandomProfile(rng, hin));
        const std::vector<int8_t>& code = h.chain.m_Plan.sampledCodes[(row % 3) % 2];
        std::vector<cd> x(hin, 0.0);
        for (uint32_t m = 0; m < hin; ++m)
            for (size_t i = 0; i < code.size(); ++i)
                x[m] += double(code[i]) * y[row][(m + hin - i) % hin];
        Store(h.buffers.m_ppBuf32[0] + row * hin, x);
    }
    EXPECT_TRUE(r.fn(&r.step));

    for (uint32_t row = 0; row < 6; ++row) {
        std::vector<cd> want(y[row].begin(), y[row].begin() + d.hout);
        for (cd& v : want) v /= cd(1, 1);
        EXPECT_LT(MaxError(h.buffers.m_ppBuf32[1] + row * d.hout, want, d.hout), 1e-4)
            << "row " << row;
    }
}

TEST(Decoding, ZerosInGiveZerosOutFromEveryDecoder) {
    for (uint32_t type : {DECODING_TIME_DOMAIN, DECODING_FREQ_DOMAIN, DECODING_INV_FREQ_DOMAIN}) {
        HandChain h;
        DecodeSetup d;
        d.decodingType = type;
        d.hin = 16;
        d.hout = 12;
        d.profiles = 2;
        Configure(h, d);
        Registered r;
        Register(h, r);
        ZeroComplex32(h.buffers.m_ppBuf32[0], 32);
        FillComplex32({9, 9}, h.buffers.m_ppBuf32[1], 24);
        EXPECT_TRUE(r.fn(&r.step));
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(h.buffers.m_ppBuf32[1][i].re, 0.0f) << "type " << type << " element " << i;
            EXPECT_EQ(h.buffers.m_ppBuf32[1][i].im, 0.0f) << "type " << type << " element " << i;
        }
    }
}

// Code "10" sums to zero: its spectrum is exactly 0 at bin 0, and the inverse filter
// leaves no usable height in the profile.
TEST(Decoding, InverseFilterGivesNaNWhereTheCodeSpectrumIsZero) {
    HandChain h;
    DecodeSetup d;
    d.decodingType = DECODING_INV_FREQ_DOMAIN;
    d.codes = {"10"};
    d.hin = 8;
    d.hout = 7;
    Configure(h, d);
    Registered r;
    testing::internal::CaptureStderr();
    Register(h, r);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("code 0"), std::string::npos);

    std::mt19937 rng(3);
    Store(h.buffers.m_ppBuf32[0], RandomProfile(rng, 8));
    EXPECT_TRUE(r.fn(&r.step));
    for (int n = 0; n < 7; ++n) {
        EXPECT_TRUE(std::isnan(h.buffers.m_ppBuf32[1][n].re)) << n;
        EXPECT_TRUE(std::isnan(h.buffers.m_ppBuf32[1][n].im)) << n;
    }
}

TEST(DecodingInit, DecoderIsTheFirstSetTypeBit) {
    const struct {
        uint32_t type;
        ProcessFunction fn;
    } cases[] = {
        {1, DecodeTimeDomain_32fc},     {3, DecodeTimeDomain_32fc}, {7, DecodeTimeDomain_32fc},
        {2, DecodeFreqDomain_32fc},     {6, DecodeFreqDomain_32fc}, {4, DecodeInvFreqDomain_32fc},
        {12, DecodeInvFreqDomain_32fc},
    };
    for (const auto& c : cases) {
        HandChain h;
        DecodeSetup d;
        d.decodingType = c.type;
        Configure(h, d);
        Registered r;
        Register(h, r);
        EXPECT_EQ(r.fn, c.fn) << "m_nDecodingType " << c.type;
    }
}

TEST(DecodingInit, StepHoldsTheBlockShapeAndTheTitleIsPrinted) {
    HandChain h;
    DecodeSetup d;
    d.decodingType = DECODING_FREQ_DOMAIN;
    d.codes = {kBarker5, kBarker5Reversed};
    d.hin = 16;
    d.hout = 12;
    d.channels = 2;
    d.profiles = 3;
    Configure(h, d);
    // Post-coherent integration on: each block profile still holds its stride phases.
    h.param.MyGPParam.m_nProcessFlags |= PROCFLAG_POST_COH_INT;
    h.param.MyGPParam.m_nCohIntStride = 2;
    h.Buffers32({16 * 12, 12 * 12});
    Registered r;
    Register(h, r);

    EXPECT_EQ(r.printed, "\n\t32 bits Decodification.");
    EXPECT_EQ(h.chain.m_nProcess, 2);
    EXPECT_EQ(r.step.m_pIn, h.buffers.m_ppBuf32[0]);
    EXPECT_EQ(r.step.m_pOut, h.buffers.m_ppBuf32[1]);
    const DecodeParams* params = r.step.m_Params.Get<DecodeParams>();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->heightsOut, 12u);
    EXPECT_EQ(params->samplesIn, 16u);
    EXPECT_EQ(params->profiles, 6u);  // m_nProfilesperBlock x m_nCohIntStride
    EXPECT_EQ(params->channels, 2u);
    EXPECT_EQ(params->codes, 2u);
    EXPECT_EQ(params->order, 4u);
    // Word 4: the code vectors, (v, v) then zeros.
    Complex32* const* codes = params->codeVectors;
    const float reversed[5] = {1, -1, 1, 1, 1};
    for (int i = 0; i < 16; ++i) {
        const float v = i < 5 ? reversed[i] : 0.0f;
        EXPECT_EQ(codes[1][i].re, v) << i;
        EXPECT_EQ(codes[1][i].im, v) << i;
    }
}

TEST(DecodingInit, OffOrWithoutSampleFormatRegistersNothing) {
    HandChain h;
    Configure(h, DecodeSetup{});
    ProcessStep step;
    ProcessFunction fn = nullptr;
    testing::internal::CaptureStdout();
    h.param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_FLOAT;
    EXPECT_TRUE(SetUpDecoding(h.chain, &step, &fn));
    h.param.MyGPParam.m_nProcessFlags = PROCFLAG_DECODE;
    EXPECT_FALSE(SetUpDecoding(h.chain, &step, &fn));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(h.chain.m_nProcess, 1);
}

struct RejectCase {
    const char* name;
    std::function<void(DecodeSetup&)> setup;
    std::function<void(HandChain&)> change;  // after Configure
    int code;
    const char* mentions;
};

class DecodingReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DecodingReject, BadSetUpsAreRejectedBeforeAnyBlock) {
    const RejectCase& rc = GetParam();
    HandChain h;
    DecodeSetup d;
    if (rc.setup) rc.setup(d);
    Configure(h, d);
    if (rc.change) rc.change(h);
    ProcessStep step;
    ProcessFunction fn = nullptr;
    std::string message;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ThrownCode([&] { SetUpDecoding(h.chain, &step, &fn); }, &message), rc.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(message.find(rc.mentions), std::string::npos) << message;
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(h.chain.m_nProcess, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodingReject,
    ::testing::Values(
        RejectCase{"NoDecodingType", [](DecodeSetup& d) { d.decodingType = 0; }, nullptr,
                   ZELERR_SETUP_REJECTED, "\"DECODING TYPE=\" names no decoder (type bits 0 read)"},
        RejectCase{"UnknownDecodingTypeBit", [](DecodeSetup& d) { d.decodingType = 8; }, nullptr,
                   ZELERR_SETUP_REJECTED, "(type bits 8 read)"},
        RejectCase{"NoCodes", [](DecodeSetup& d) { d.codes.clear(); }, nullptr,
                   ZELERR_SETUP_REJECTED, "NUMBER OF CODES=0"},
        RejectCase{"CodeRowMissing", nullptr, [](HandChain& h) { h.param.MyGRCParam.m_nCodes = 2; },
                   ZELERR_SETUP_REJECTED, "CODE(1)= of NUMBER OF CODES=2 has no sampled code"},
        RejectCase{"ResolutionZero", nullptr,
                   [](HandChain& h) { h.param.MyGRCParam.Dyn_sfAcqDH = {0.0f}; }, 1,
                   "Dyn_sfAcqDH[0] <= 0"},
        RejectCase{"NoSamplingWindow", nullptr,
                   [](HandChain& h) { h.param.MyGRCParam.Dyn_sfAcqDH.clear(); }, 1,
                   "Dyn_sfAcqDH[0] <= 0"},
        RejectCase{"NoBauds", nullptr, [](HandChain& h) { h.param.MyGRCParam.m_nBauds = 0; }, 4,
                   "m_nBauds <= 0"},
        RejectCase{"SixteenBitSamples", nullptr,
                   [](HandChain& h) {
                       h.param.MyGPParam.m_nProcessFlags =
                           PROCFLAG_DATATYPE_SHORT | PROCFLAG_DECODE;
                   },
                   5, "16bit data decodification"},
        RejectCase{"FrequencyDomainNeedsPowerOfTwo",
                   [](DecodeSetup& d) {
                       d.decodingType = DECODING_FREQ_DOMAIN;
                       d.hin = 24;
                       d.hout = 20;
                   },
                   nullptr, ZELERR_SETUP_REJECTED,
                   "give 24 samples per profile, not a power of two"},
        RejectCase{"InverseFilterNeedsPowerOfTwo",
                   [](DecodeSetup& d) {
                       d.decodingType = DECODING_INV_FREQ_DOMAIN;
                       d.hin = 12;
                   },
                   nullptr, ZELERR_SETUP_REJECTED, "give 12 samples per profile"},
        RejectCase{"CodeLongerThanProfile",
                   [](DecodeSetup& d) {
                       d.samplesPerBaud = 2;
                       d.hout = 1;
                   },
                   nullptr, ZELERR_SETUP_REJECTED, "CODE(0)= spans 10 samples (CODE WIDTH=5)"},
        RejectCase{"MoreLagsThanTheCircularCorrelationHas",
                   [](DecodeSetup& d) {
                       d.decodingType = DECODING_FREQ_DOMAIN;
                       d.hout = 9;
                   },
                   nullptr, ZELERR_SETUP_REJECTED, "9 heights after decoding exceed the 8 samples"},
        RejectCase{"NoHeights", [](DecodeSetup& d) { d.hout = 0; }, nullptr, ZELERR_SETUP_REJECTED,
                   "0 heights after decoding"},
        RejectCase{"NoProfiles", nullptr,
                   [](HandChain& h) { h.param.MyGPParam.m_nProfilesperBlock = 0; },
                   ZELERR_SETUP_REJECTED, "PROFILES PER BLOCK=0"},
        RejectCase{"OutputBufferOfWrongSize", nullptr,
                   [](HandChain& h) { h.buffers.m_pSizes32[1] = 5; }, ZELERR_SETUP_REJECTED,
                   "32-bit buffer 1"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
