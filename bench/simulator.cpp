// Generation rate of the simulated echo source (samples per second), against two
// baselines measured in the same run on the same block: a plain copy of the block, and the
// Gaussian noise alone (the floor of the per-profile work).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "acquisition/CooperBall.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace {

// The raw example's geometry: 2 channels, 200 samples per profile, echo of 4 bauds of 2
// samples at sample 100; the profile count per block is the benchmark argument.
struct SimBench {
    _ExpParam param;
    _ProcessBuffers buffers;
    _cooperball sim;
    uint32_t samples = 0;

    explicit SimBench(uint32_t profiles) {
        param.MySysParam.m_nChannels = 2;
        param.MySysParam.m_nSamples = 200;
        param.MyGPParam.m_nProfilesperBlock = profiles;
        param.MyGPParam.m_nCohInt = 1;
        param.MyGRCParam.m_nNumWindows = 1;
        param.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
        param.MyGRCParam.Dyn_sfAcqDH = {0.15f};
        param.MyGRCParam.m_nNumTaus = 1;
        param.MyGRCParam.Dyn_sfTaus = {15.0f};
        param.MyGRCParam.m_fTXA = 1.2f;
        param.MyGRCParam.m_nBauds = 4;
        param.MyGRCParam.m_nCodes = 2;
        param.m_ppCodes = {{1, 1, 1, -1}, {1, 1, -1, 1}};
        samples = 2 * 200 * profiles;
        buffers.m_ppBuf16 = {AllocComplex16(static_cast<int32_t>(samples))};
        buffers.m_pSizes16 = {samples};
        buffers.m_bAllocated = true;
        sim.SetParameters(&param);
        sim.SetBuffers(&buffers, [](bool) {});
        std::string why;
        if (!sim.CheckParameters(&why) || !sim.PrepareEcho())
            std::fprintf(stderr, "simulator set-up failed: %s\n", why.c_str());
    }
};

void BM_GenerateBlock(benchmark::State& state) {
    SimBench b(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        b.sim.GenerateBlock();
        benchmark::DoNotOptimize(b.buffers.m_ppBuf16[0]);
    }
    state.SetItemsProcessed(state.iterations() * b.samples);
}

void BM_BaselineCopyBlock(benchmark::State& state) {
    SimBench b(static_cast<uint32_t>(state.range(0)));
    Complex16* copy = AllocComplex16(static_cast<int32_t>(b.samples));
    for (auto _ : state) {
        CopyComplex16(b.buffers.m_ppBuf16[0], copy, static_cast<int32_t>(b.samples));
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * b.samples);
    FreeAligned(copy);
}

void BM_BaselineNoiseOnly(benchmark::State& state) {
    SimBench b(static_cast<uint32_t>(state.range(0)));
    // One noise vector per profile, as the generator draws it.
    std::vector<Int16> noise(200);
    uint32_t seed = 12345;
    const uint32_t profiles = b.samples / 200;
    for (auto _ : state) {
        for (uint32_t p = 0; p < profiles; ++p) GaussNoiseInt16(noise.data(), 200, 500, 8, &seed);
        benchmark::DoNotOptimize(noise.data());
    }
    state.SetItemsProcessed(state.iterations() * b.samples);
}

BENCHMARK(BM_GenerateBlock)->Arg(100)->Arg(1000);
BENCHMARK(BM_BaselineCopyBlock)->Arg(100)->Arg(1000);
BENCHMARK(BM_BaselineNoiseOnly)->Arg(100)->Arg(1000);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            m_Times[r.benchmark_name()] = r.GetAdjustedRealTime();
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) m_Rates[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_Times;
    std::map<std::string, double> m_Rates;
};

}  // namespace

int main(int argc, char** argv) {
    SelectPrimitiveVariant();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* arg : {"100", "1000"}) {
        const std::string gen = std::string("BM_GenerateBlock/") + arg;
        const std::string copy = std::string("BM_BaselineCopyBlock/") + arg;
        const std::string noise = std::string("BM_BaselineNoiseOnly/") + arg;
        if (!reporter.m_Times.count(gen) || !reporter.m_Times.count(copy) ||
            !reporter.m_Times.count(noise))
            continue;
        std::printf(
            "%s profiles: generation %.1f Msamples/s; time x%.2f of a block copy, "
            "x%.2f of the noise alone\n",
            arg, reporter.m_Rates[gen] / 1e6, reporter.m_Times[gen] / reporter.m_Times[copy],
            reporter.m_Times[gen] / reporter.m_Times[noise]);
    }
    benchmark::Shutdown();
    return 0;
}
