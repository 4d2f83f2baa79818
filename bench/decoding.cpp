// Decoding a block of 4 channels x 128 profiles x 1024 samples with a 13-baud code (one
// sample per baud, so 1012 heights), with each of the three decoders, against a plain
// direct-correlation loop written here and compiled for generic x86-64, measured in the
// same run ("vs_plain": our CPU time per block / the plain loop's; below 1 is faster).
//
// The decoders run as the chain registered them (the chain harness builds conversion,
// decoding and format change; the decoding stage is timed alone). The frequency-domain
// decoders made their plans and code spectra at set-up, so a block pays no planning.
// At the end the coded example experiment runs through the harness, stage by stage.

#include "stages/Decoding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChainHarness.h"
#include "primitives/Primitives.h"

namespace {

constexpr uint32_t kC = 4, kP = 128, kHin = 1024;
const char* const kBarker13 = "1111100110101";
constexpr uint32_t kBauds = 13;

_ExpParam DecodingExperiment(uint32_t decodingType) {
    _ExpParam p;
    p.MySysParam.m_nSamples = kHin;
    p.MySysParam.m_nChannels = kC;
    p.MySysParam.m_nProfiles = kP;
    p.MyGPParam.m_nProfilesperBlock = kP;
    p.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_FLOAT | PROCFLAG_DECODE;
    p.MyGPParam.m_nDecodingType = decodingType;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(kHin)};
    p.MyGRCParam.m_fIPP = 200.0f;
    p.MyGRCParam.m_nCodes = 1;
    p.MyGRCParam.m_nBauds = kBauds;
    p.MyGRCParam.m_fTXA = 0.15f * kBauds;
    p.m_fBaudWidth = 0.15f;
    std::vector<int8_t> code;
    for (const char* c = kBarker13; *c; ++c) code.push_back(*c == '1' ? 1 : -1);
    p.m_ppCodes = {code};
    p.m_nRawArrangement = 2;
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "/tmp");
    return p;
}

// A built chain with one block already run, so the decoder's input holds converted data.
struct DecoderChain {
    ChainHarness h;
    int stage = -1;

    explicit DecoderChain(uint32_t decodingType) : h(DecodingExperiment(decodingType)) {
        h.Build();
        for (int k = 0; k < h.StageCount(); ++k)
            if (h.StageTitle(k) == "32 bits Decodification.") stage = k;
        if (stage < 0) throw std::runtime_error("no decoding stage in the chain");
        h.FillInput();
        h.RunBlock();
    }
    ProcessStep& Step() { return h.Chain().m_pSteps.at(size_t(stage)); }
};

DecoderChain& Chain(uint32_t decodingType) {
    static std::unique_ptr<DecoderChain> chains[5];
    std::unique_ptr<DecoderChain>& c = chains[decodingType];
    if (!c) c = std::make_unique<DecoderChain>(decodingType);
    return *c;
}

// The plain loop: for every profile and height, the correlation sum over the whole code
// vector (code samples then zeros) as the decoder is defined, one complex product at a
// time, in single precision like the stage.
__attribute__((noinline)) void PlainDecode(const std::complex<float>* in,
                                           const std::complex<float>* code,
                                           std::complex<float>* out, uint32_t hout) {
    for (uint32_t row = 0; row < kC * kP; ++row) {
        const std::complex<float>* x = in + size_t(row) * kHin;
        std::complex<float>* y = out + size_t(row) * hout;
        for (uint32_t n = 0; n < hout; ++n) {
            float re = 0, im = 0;
            for (uint32_t i = 0; i + n < kHin; ++i) {
                const float kr = code[i].real(), ki = -code[i].imag();
                const float xr = x[i + n].real(), xi = x[i + n].imag();
                re += kr * xr - ki * xi;
                im += kr * xi + ki * xr;
            }
            y[n] = {re, im};
        }
    }
}

struct PlainData {
    std::vector<std::complex<float>> in, code, out;
    uint32_t hout;
    PlainData() {
        DecoderChain& c = Chain(DECODING_TIME_DOMAIN);
        const ProcessStep& s = c.Step();
        const DecodeParams& d = *s.m_Params.Get<DecodeParams>();
        hout = d.heightsOut;
        const auto* src = static_cast<const std::complex<float>*>(s.m_pIn);
        in.assign(src, src + size_t(kC) * kP * kHin);
        const Complex32* k = d.codeVectors[0];
        for (uint32_t i = 0; i < kHin; ++i) code.emplace_back(k[i].re, k[i].im);
        out.resize(size_t(kC) * kP * hout);
    }
    void Run() { PlainDecode(in.data(), code.data(), out.data(), hout); }
};

PlainData& Plain() {
    static PlainData data;
    return data;
}

// CPU seconds of the calling thread: every decoder and the plain loop run on one thread,
// so the ratios stay fair while other work shares the machine.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// CPU seconds of one plain block, measured once in this run (best of three).
double PlainSeconds() {
    static double seconds = 0;
    if (seconds == 0) {
        seconds = 1e9;
        for (int i = 0; i < 3; ++i) {
            const double t0 = ThreadCpuSeconds();
            Plain().Run();
            seconds = std::min(seconds, ThreadCpuSeconds() - t0);
        }
    }
    return seconds;
}

// Runs body once per iteration and sets "vs_plain": CPU time per block over the plain one.
template <class Body>
void TimeAgainstPlain(benchmark::State& state, Body body) {
    const double plain = PlainSeconds();
    const double t0 = ThreadCpuSeconds();
    for (auto _ : state) {
        body();
        benchmark::ClobberMemory();
    }
    const double perBlock = (ThreadCpuSeconds() - t0) / double(state.iterations());
    state.counters["vs_plain"] = perBlock / plain;
    state.counters["cpu_ms"] = perBlock * 1e3;
}

void BM_Plain(benchmark::State& state) {
    TimeAgainstPlain(state, [] { Plain().Run(); });
}
BENCHMARK(BM_Plain)->Name("plain/direct_correlation")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Decoder(benchmark::State& state) {
    DecoderChain& c = Chain(uint32_t(state.range(0)));
    TimeAgainstPlain(state, [&] { c.h.RunStage(c.stage); });
}
BENCHMARK(BM_Decoder)
    ->Name("decoder/time_domain")
    ->Arg(DECODING_TIME_DOMAIN)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder)
    ->Name("decoder/freq_domain")
    ->Arg(DECODING_FREQ_DOMAIN)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decoder)
    ->Name("decoder/inv_freq_domain")
    ->Arg(DECODING_INV_FREQ_DOMAIN)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The time-domain decoder on the generic primitives: how much the SIMD variant adds.
void BM_TimeDomainGeneric(benchmark::State& state) {
    DecoderChain& c = Chain(DECODING_TIME_DOMAIN);
    const int variant = GetPrimitiveVariant();
    SetPrimitiveVariant(0);
    TimeAgainstPlain(state, [&] { c.h.RunStage(c.stage); });
    SetPrimitiveVariant(variant);
}
BENCHMARK(BM_TimeDomainGeneric)
    ->Name("decoder/time_domain_generic_primitives")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    SelectPrimitiveVariant();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("primitive variant: %s\n", PrimitiveVariantName(GetPrimitiveVariant()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The coded example (2 channels, 200 profiles of 120 samples, Barker 13, coherent
    // integration 4, time-domain decoding) through the whole chain.
    try {
        ChainHarness coded(RADAR_SOURCE_DIR "/examples/coded.racp");
        std::snprintf(coded.Param().MyGPParam.m_szDataDir,
                      sizeof(coded.Param().MyGPParam.m_szDataDir), "/tmp");
        coded.Build();
        coded.Report();
    } catch (const std::exception& e) {
        std::printf("coded example: %s\n", e.what());
    }
    return 0;
}
