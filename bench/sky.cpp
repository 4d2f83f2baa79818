// The simulated sky against the chain it feeds: generating one block of the reference
// experiment (4 channels x 1000 heights x 128 profiles) with two echo layers, and
// processing that block through the experiment's whole chain, in the same run. The
// simulator with a sky keeps up with the flat-out chain when generation takes at most the
// processing time (ratio <= 1); both run one after the other on the simulation thread.
// As a floor, the generation of the same block without a sky (the fixed echo).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ChainHarness.h"
#include "acquisition/CooperBall.h"
#include "primitives/Primitives.h"

namespace {

// Two layers inside the reference experiment's heights (90 to 240 km, profile rate
// 749.5 Hz), 50 heights each.
constexpr const char* kSky =
    "# HEIGHT_KM THICKNESS_KM SNR_DB DOPPLER_HZ WIDTH_HZ\n"
    "120 7.5 12 +100 30\n"
    "180 7.5  8 -150 50\n";

struct Reference {
    ChainHarness h{RADAR_SOURCE_DIR "/bench/reference-spectra.racp"};
    _cooperball sim;
    bool ok = false;

    explicit Reference(bool sky) {
        h.Build();
        sim.SetParameters(&h.Param());
        sim.SetBuffers(&h.Buffers(), [](bool) {});
        std::string why;
        if (sky) {
            const std::string path = "/tmp/radar-acq-bench-sky.txt";
            std::ofstream(path) << kSky;
            if (!sim.LoadSky(path, h.Param(), &why)) {
                std::fprintf(stderr, "sky refused: %s\n", why.c_str());
                return;
            }
        }
        if (!sim.CheckParameters(&why) || !sim.PrepareEcho()) {
            std::fprintf(stderr, "simulator set-up failed: %s\n", why.c_str());
            return;
        }
        sim.m_Sky.Seed(1);
        ok = sim.GenerateBlock();
    }
};

void BM_GenerateSkyBlock(benchmark::State& state) {
    Reference r(true);
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(r.sim.GenerateBlock());
}

void BM_GenerateFixedEchoBlock(benchmark::State& state) {
    Reference r(false);
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(r.sim.GenerateBlock());
}

void BM_ProcessBlock(benchmark::State& state) {
    Reference r(true);
    if (!r.ok) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(r.h.RunBlock());
}

// Both the wall time and the processor time of all the process's threads (generation and
// processing both spread over the workers): on a shared machine the wall time carries the
// other users' load, the processor time is the work itself.
#define SKY_BENCH(f)                    \
    BENCHMARK(f)                        \
        ->Unit(benchmark::kMillisecond) \
        ->Repetitions(5)                \
        ->MeasureProcessCPUTime()       \
        ->UseRealTime()
SKY_BENCH(BM_GenerateSkyBlock);
SKY_BENCH(BM_ProcessBlock);
SKY_BENCH(BM_GenerateFixedEchoBlock);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                m_Times[r.run_name.function_name] = r.GetAdjustedRealTime();
                m_Cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_Times;
    std::map<std::string, double> m_Cpu;
};

}  // namespace

int main(int argc, char** argv) {
    SelectPrimitiveVariant();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (auto* t : {&reporter.m_Times, &reporter.m_Cpu}) {
        const char* what = t == &reporter.m_Times ? "wall time" : "processor time";
        auto& m = *t;
        if (!m.count("BM_GenerateSkyBlock") || !m.count("BM_ProcessBlock") ||
            !m.count("BM_GenerateFixedEchoBlock"))
            continue;
        std::printf(
            "Reference block (4 channels x 1000 heights x 128 profiles), medians of %s: sky "
            "generation %.2f ms, processing %.2f ms: generation x%.2f of processing (goal <= 1); "
            "fixed echo generation x%.2f\n",
            what, m["BM_GenerateSkyBlock"], m["BM_ProcessBlock"],
            m["BM_GenerateSkyBlock"] / m["BM_ProcessBlock"],
            m["BM_GenerateFixedEchoBlock"] / m["BM_ProcessBlock"]);
    }
    benchmark::Shutdown();
    return 0;
}
