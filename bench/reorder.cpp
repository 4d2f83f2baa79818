// Layout reorderings and the 16-bit to 32-bit conversion on a block of 4 channels x 1000
// heights x 128 profiles, as bytes per second and as a ratio ("vs_memcpy") to memcpy of
// the same number of bytes measured in the same run on one core. The reorderings read and
// write one block each, like the copy; the conversion writes the 32-bit block (reading
// half as many bytes) and is compared with a copy of the 32-bit block.
//
// The last benchmark runs a whole receiver-ordered chain (conversion, ChHP to HPCh, format
// change) through the chain harness and reports it against the block's acquisition time.

#include "processing/Reorder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ChainHarness.h"
#include "primitives/Primitives.h"
#include "processing/ProcessStep.h"

namespace {

constexpr uint32_t kC = 4, kH = 1000, kP = 128;
constexpr size_t kElems = size_t(kC) * kH * kP;

// memcpy rate (bytes per second) of n bytes, measured once per size in this run.
double MemcpyRate(size_t bytes) {
    static std::vector<std::pair<size_t, double>> cache;
    for (const auto& [n, rate] : cache)
        if (n == bytes) return rate;
    std::vector<unsigned char> a(bytes, 1), b(bytes, 0);
    double best = 0;
    for (int trial = 0; trial < 5; ++trial) {
        const double s = ChainHarness::MeanSeconds(
            [&] {
                std::memcpy(b.data(), a.data(), bytes);
                benchmark::ClobberMemory();
            },
            20);
        if (best == 0 || s < best) best = s;
    }
    const double rate = double(bytes) / best;
    cache.emplace_back(bytes, rate);
    return rate;
}

void SetRates(benchmark::State& state, size_t bytesPerIteration) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerIteration));
    // bytes / elapsed / memcpy rate = fraction of the memcpy rate.
    state.counters["vs_memcpy"] = benchmark::Counter(
        double(state.iterations()) * double(bytesPerIteration) / MemcpyRate(bytesPerIteration),
        benchmark::Counter::kIsRate);
}

template <size_t kBytes>
void BM_Memcpy(benchmark::State& state) {
    std::vector<unsigned char> a(kElems * kBytes, 1), b(kElems * kBytes, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    SetRates(state, a.size());
}
BENCHMARK(BM_Memcpy<8>)->Name("memcpy/32fc_block")->UseRealTime();
BENCHMARK(BM_Memcpy<4>)->Name("memcpy/16sc_block")->UseRealTime();

template <class E>
void BM_Reorder(benchmark::State& state, ProcessFunction fn) {
    std::vector<E> in(kElems), out(kElems);
    std::memset(in.data(), 0x11, in.size() * sizeof(E));
    ProcessStep step;
    step.m_pIn = in.data();
    step.m_pOut = out.data();
    step.m_nElemBytes = sizeof(E);
    step.m_Params.Set(ReorderParams{kP, kC, kH});
    for (auto _ : state) {
        fn(&step);
        benchmark::ClobberMemory();
    }
    SetRates(state, kElems * sizeof(E));
}

void BM_Reorder32(benchmark::State& state, ProcessFunction fn) { BM_Reorder<Complex32>(state, fn); }
void BM_Reorder16(benchmark::State& state, ProcessFunction fn) { BM_Reorder<Complex16>(state, fn); }
#define RADAR_BENCH_REORDER(FN, ELEM) BENCHMARK_CAPTURE(BM_Reorder##ELEM, FN, FN)->UseRealTime();
RADAR_BENCH_REORDER(ChHP_2_HPCh_32fc, 32)
RADAR_BENCH_REORDER(Par_ChHP_2_HPCh_32fc, 32)
RADAR_BENCH_REORDER(HPCh_2_ChHP_32fc, 32)
RADAR_BENCH_REORDER(Par_HPCh_2_ChHP_32fc, 32)
RADAR_BENCH_REORDER(HPCh_2_PHCh_32fc, 32)
RADAR_BENCH_REORDER(Par_HPCh_2_PHCh_32fc, 32)
RADAR_BENCH_REORDER(ChHP_2_HPCh_16sc, 16)
RADAR_BENCH_REORDER(Par_ChHP_2_HPCh_16sc, 16)
RADAR_BENCH_REORDER(HPCh_2_ChHP_16sc, 16)
RADAR_BENCH_REORDER(Par_HPCh_2_ChHP_16sc, 16)
RADAR_BENCH_REORDER(HPCh_2_PHCh_16sc, 16)
RADAR_BENCH_REORDER(Par_HPCh_2_PHCh_16sc, 16)
#undef RADAR_BENCH_REORDER

// A 32-bit raw-data experiment of the benchmark block: ChHP delivery, no option.
_ExpParam BlockExperiment() {
    _ExpParam p;
    p.MySysParam.m_nSamples = kH;
    p.MySysParam.m_nChannels = kC;
    p.MySysParam.m_nProfiles = kP;
    p.MyGPParam.m_nProfilesperBlock = kP;
    p.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_FLOAT;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {90.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(kH)};
    p.MyGRCParam.m_fIPP = 300.0f;
    p.m_nRawArrangement = 1;
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "/tmp");
    return p;
}

void BM_Convert16To32(benchmark::State& state) {
    ChainHarness h(BlockExperiment());
    h.Build();
    h.FillInput();
    for (auto _ : state) {
        h.Buffers().Convert16To32();
        benchmark::ClobberMemory();
    }
    SetRates(state, kElems * sizeof(Complex32));
}
BENCHMARK(BM_Convert16To32)->Name("Convert16To32");

void BM_ReceiverChain(benchmark::State& state) {
    ChainHarness h(BlockExperiment());
    h.Build();
    h.FillInput();
    for (auto _ : state) h.RunBlock();
    state.counters["block_ms"] =
        benchmark::Counter(double(state.iterations()) * 1e3,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["acq_ms"] = h.BlockAcquisitionSeconds() * 1e3;
}
BENCHMARK(BM_ReceiverChain)->Name("chain/ChHP_32fc_raw")->UseRealTime();

}  // namespace

// The usual benchmark main, then the harness's stage report of the same chain.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ChainHarness h(BlockExperiment());
    h.Build();
    h.Report();
    return 0;
}
