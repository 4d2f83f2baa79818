// The spectra part of a block of 4 channels x 1000 heights x 128 profiles (F = 128, the
// four self pairs and six cross pairs, incoherent integration, channel DC), stage by stage,
// against a plain single-threaded implementation of the same computation on FFTW that is
// measured in the same run ("vs_plain": our time / plain time; below 1 is faster).
//
// The chain comes from the chain harness (conversion, format change, spectra with DC,
// combination, incoherent integration); the whole-block figure is also given as a
// fraction of the block's acquisition time at IPP = 200 km ("of_acquisition").

#include "stages/Spectra.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChainHarness.h"
#include "primitives/Primitives.h"
#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"

namespace {

constexpr uint32_t kC = 4, kH = 1000, kP = 128, kF = 128, kIncohInt = 10;
constexpr size_t kN = size_t(kH) * kP;  // values per channel
const std::vector<SpecPair> kPairs{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0, 1},
                                   {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

_ExpParam SpectraExperiment() {
    _ExpParam p;
    p.MySysParam.m_nSamples = kH;
    p.MySysParam.m_nChannels = kC;
    p.MySysParam.m_nProfiles = kP;
    p.MyGPParam.m_nProfilesperBlock = kP;
    p.MyGPParam.m_nFFTPoints = kF;
    p.MyGPParam.m_nIncohInt = kIncohInt;
    p.MyGPParam.m_nExpType = 1;
    p.MyGPParam.m_nSpecCombinations = uint32_t(kPairs.size());
    p.MyGPParam.m_pSpecComb = kPairs;
    p.MyGPParam.m_nProcessFlags =
        PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_SAVE_CHANNELS_DC;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {90.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(kH)};
    p.MyGRCParam.m_fIPP = 200.0f;
    p.m_nRawArrangement = 2;
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "/tmp");
    return p;
}

// The harness with one block already run, so every stage's input holds real data.
struct SpectraChainFixture {
    ChainHarness h{SpectraExperiment()};
    int spectra = -1, combination = -1, incoherent = -1;

    SpectraChainFixture() {
        h.Build();
        h.FillInput();
        h.RunBlock();
        for (int k = 0; k < h.StageCount(); ++k) {
            const std::string& t = h.StageTitle(k);
            if (t.find("Spectra calculation") != std::string::npos) spectra = k;
            if (t.find("Spectra Combination") != std::string::npos) combination = k;
            if (t.find("Incoherent Integration") != std::string::npos) incoherent = k;
        }
        if (spectra < 0 || combination < 0 || incoherent < 0)
            throw std::runtime_error("spectra stages missing from the chain:" + h.Listing());
    }
    ProcessStep& Step(int k) { return h.Chain().m_pSteps.at(size_t(k)); }
    SpectraParams& Spectra() { return *Step(spectra).m_Params.Get<SpectraParams>(); }
    ProcessStep* DCStep() { return Spectra().dcStep; }
    const Complex32* SpectraInput() { return Step(spectra).In<Complex32>(); }
};

SpectraChainFixture& Fixture() {
    static SpectraChainFixture f;
    return f;
}

// ---- the plain implementation: one thread, FFTW, straightforward loops -----------------
struct PlainSpectra {
    fftwf_plan plan = nullptr;
    std::vector<fftwf_complex*> bufs;
    fftwf_complex *spec, *comb, *acc, *dc;
    size_t combFloats = 0;

    PlainSpectra() {
        for (const SpecPair& p : kPairs) combFloats += p.first == p.second ? kN : 2 * kN;
        spec = fftwf_alloc_complex(kC * kN);
        comb = fftwf_alloc_complex(combFloats / 2);
        acc = fftwf_alloc_complex(combFloats / 2);
        dc = fftwf_alloc_complex(kC * kH);
        std::memset(acc, 0, combFloats * sizeof(float));
        std::memset(dc, 0, kC * kH * sizeof(fftwf_complex));
        // Planned out of place, as it runs (the block's input buffer into spec); the
        // planner scribbles on its arrays, so it plans on a throw-away input.
        const int n = int(kF);
        fftwf_complex* planIn = fftwf_alloc_complex(kC * kN);
        plan = fftwf_plan_many_dft(1, &n, int(kC * kN / kF), planIn, nullptr, 1, n, spec, nullptr,
                                   1, n, FFTW_FORWARD, FFTW_MEASURE);
        fftwf_free(planIn);
    }
    ~PlainSpectra() {
        fftwf_destroy_plan(plan);
        fftwf_free(spec);
        fftwf_free(comb);
        fftwf_free(acc);
        fftwf_free(dc);
    }

    // One block from the PHCh input: transforms, DC at bin 0, pair products, and the sum
    // into the accumulator (G = 1, so the block's products are added as they are).
    void Block(const Complex32* in) {
        fftwf_execute_dft(plan, reinterpret_cast<fftwf_complex*>(const_cast<Complex32*>(in)), spec);
        for (size_t r = 0; r < size_t(kC) * kH; ++r)
            for (size_t g = 0; g < kP / kF; ++g) {
                dc[r][0] += spec[r * kP + g * kF][0];
                dc[r][1] += spec[r * kP + g * kF][1];
            }
        float* out = reinterpret_cast<float*>(comb);
        for (const SpecPair& p : kPairs) {
            const fftwf_complex* a = spec + p.first * kN;
            const fftwf_complex* b = spec + p.second * kN;
            if (p.first == p.second) {
                for (size_t i = 0; i < kN; ++i) out[i] = a[i][0] * a[i][0] + a[i][1] * a[i][1];
                out += kN;
            } else {
                for (size_t i = 0; i < kN; ++i) {
                    out[2 * i] = a[i][0] * b[i][0] + a[i][1] * b[i][1];
                    out[2 * i + 1] = a[i][1] * b[i][0] - a[i][0] * b[i][1];
                }
                out += 2 * kN;
            }
        }
        float* sum = reinterpret_cast<float*>(acc);
        const float* prod = reinterpret_cast<const float*>(comb);
        for (size_t i = 0; i < combFloats; ++i) sum[i] += prod[i];
    }
};

// Seconds of one plain block, measured once in this run (best of five means).
double PlainSeconds() {
    static double seconds = 0;
    if (seconds == 0) {
        PlainSpectra plain;
        const Complex32* in = Fixture().SpectraInput();
        for (int trial = 0; trial < 5; ++trial) {
            const double s = ChainHarness::MeanSeconds([&] { plain.Block(in); }, 20);
            if (seconds == 0 || s < seconds) seconds = s;
        }
    }
    return seconds;
}

// Runs f once per iteration and sets "vs_plain": the mean wall time per iteration over the
// plain implementation's time per block.
template <class F>
void RunVsPlain(benchmark::State& state, F f) {
    _HighResTimer t;
    t.Start();
    for (auto _ : state) {
        f();
        benchmark::ClobberMemory();
    }
    t.Stop();
    state.counters["vs_plain"] = t.Seconds() / double(state.iterations()) / PlainSeconds();
}

void BM_Plain(benchmark::State& state) {
    PlainSpectra plain;
    const Complex32* in = Fixture().SpectraInput();
    RunVsPlain(state, [&] { plain.Block(in); });
}
BENCHMARK(BM_Plain)
    ->Name("plain_fftw/spectra_dc_comb_incoh")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The three spectra stages of the chain, run one after the other as the chain runs them.
void BM_ChainSpectraStages(benchmark::State& state) {
    SpectraChainFixture& f = Fixture();
    RunVsPlain(state, [&] {
        f.h.RunStage(f.spectra);
        f.h.RunStage(f.combination);
        f.h.RunStage(f.incoherent);
    });
}
BENCHMARK(BM_ChainSpectraStages)
    ->Name("chain/spectra_dc_comb_incoh")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each stage alone; the spectra stage without its DC sub-step, and the DC sub-step alone.
void BM_SpectraOnly(benchmark::State& state) {
    SpectraChainFixture& f = Fixture();
    SpectraParams& v = f.Spectra();
    const uint32_t flags = v.flags;
    v.flags = flags & ~uint32_t(PROCFLAG_SAVE_CHANNELS_DC);
    RunVsPlain(state, [&] { f.h.RunStage(f.spectra); });
    v.flags = flags;
}
BENCHMARK(BM_SpectraOnly)->Name("stage/spectra")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChannelsDC(benchmark::State& state) {
    ProcessStep* dc = Fixture().DCStep();
    RunVsPlain(state, [&] { Par_GetChannelsDC_PHCh_32fc(dc); });
}
BENCHMARK(BM_ChannelsDC)->Name("stage/channels_dc")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Combination(benchmark::State& state) {
    SpectraChainFixture& f = Fixture();
    RunVsPlain(state, [&] { f.h.RunStage(f.combination); });
}
BENCHMARK(BM_Combination)->Name("stage/combination")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Incoherent(benchmark::State& state) {
    SpectraChainFixture& f = Fixture();
    RunVsPlain(state, [&] { f.h.RunStage(f.incoherent); });
}
BENCHMARK(BM_Incoherent)->Name("stage/incoherent")->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole chain from the raw 16-bit block, against the block's acquisition time.
void BM_WholeBlock(benchmark::State& state) {
    SpectraChainFixture& f = Fixture();
    _HighResTimer t;
    t.Start();
    for (auto _ : state) f.h.RunBlock();
    t.Stop();
    state.counters["of_acquisition"] =
        t.Seconds() / double(state.iterations()) / f.h.BlockAcquisitionSeconds();
    state.counters["acq_ms"] = f.h.BlockAcquisitionSeconds() * 1e3;
}
BENCHMARK(BM_WholeBlock)->Name("chain/whole_block")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Both implementations compute the same products: compares the chain's combination
// output with the plain one for the same input block.
void CheckSameProducts() {
    SpectraChainFixture& f = Fixture();
    f.h.RunStage(f.spectra);
    f.h.RunStage(f.combination);
    PlainSpectra plain;
    plain.Block(f.SpectraInput());
    const float* ours = f.Step(f.incoherent).In<float>();
    const float* theirs = reinterpret_cast<const float*>(plain.comb);
    double worst = 0, scale = 0;
    for (size_t i = 0; i < plain.combFloats; ++i)
        scale = std::max(scale, double(std::abs(theirs[i])));
    for (size_t i = 0; i < plain.combFloats; ++i)
        worst = std::max(worst, double(std::abs(ours[i] - theirs[i])) / scale);
    std::printf("chain and plain products differ by at most %.2e of the largest product\n", worst);
}

int main(int argc, char** argv) {
    SelectPrimitiveVariant();
    CheckSameProducts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Fixture().h.Report();
    return 0;
}
