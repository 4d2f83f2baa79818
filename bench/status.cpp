// Per-block cost of the live status bookkeeping (the atomic counters and times the
// block-ready function keeps for the status file, the metrics and the service manager)
// against the processing of the reference spectra block (examples/spectra.racp through the
// whole chain), both measured in this run. The status files themselves are written by the
// supervising loop, off the block path, at most once a second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ChainHarness.h"
#include "control/Supervisor.h"
#include "platform/HighResTimer.h"
#include "primitives/Primitives.h"

namespace {

void BM_SpectraBlock(benchmark::State& state) {
    ChainHarness h(RADAR_SOURCE_DIR "/examples/spectra.racp");
    h.Build();
    h.FillInput();
    for (auto _ : state) benchmark::DoNotOptimize(h.RunBlock());
}
BENCHMARK(BM_SpectraBlock)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the block-ready function adds per stored block: the arrival (count and time, from
// the timer it already reads), the processing time (last, sum, count, maximum) and the
// stored time, which takes one more counter reading.
void BM_StatusBookkeeping(benchmark::State& state) {
    static _Supervisor supervisor;
    int64_t start = platform::QueryPerformanceCounter();
    for (auto _ : state) {
        supervisor.RecordArrival(start);
        supervisor.RecordProcessing(start & 0xFFFF);
        const int64_t stored = platform::QueryPerformanceCounter();
        supervisor.RecordStored(stored);
        start = stored;
    }
    benchmark::DoNotOptimize(supervisor.Snapshot());
}
BENCHMARK(BM_StatusBookkeeping)->UseRealTime()->Unit(benchmark::kNanosecond);

class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                m_Seconds[r.benchmark_name()] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_Seconds;
};

}  // namespace

int main(int argc, char** argv) {
    SelectPrimitiveVariant();
    benchmark::Initialize(&argc, argv);
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto block = reporter.m_Seconds.find("BM_SpectraBlock/real_time");
    const auto status = reporter.m_Seconds.find("BM_StatusBookkeeping/real_time");
    if (block != reporter.m_Seconds.end() && status != reporter.m_Seconds.end())
        std::printf(
            "Status bookkeeping: %.1f ns per block, %.4f%% of the spectra block's processing "
            "(%.3f ms); target below 1%%\n",
            status->second * 1e9, 100.0 * status->second / block->second, block->second * 1e3);
    benchmark::Shutdown();
    return 0;
}
