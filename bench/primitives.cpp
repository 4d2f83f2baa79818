// Vector primitive benchmarks. Every figure that matters is a ratio against a baseline
// measured in the same run (printed as a table after the Google Benchmark output):
//   - FFT through the plan objects vs direct fftwf_execute_dft, batched like a spectra
//     block (many N-point transforms end to end in one buffer);
//   - creating and releasing a plan of a used order vs one 128-point transform;
//   - the same for in-place transforms, against the engine's own in-place plan;
//   - streaming kernels on 1M elements: bytes read + written per second vs memcpy moving
//     the same number of bytes (half read, half written), so both touch as much memory;
//   - the time-domain decoder's correlations vs a plain direct-correlation loop;
//   - direct vs transform-based correlation, to place the crossover.
// On a shared machine run with --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true: the table then uses medians, and a load
// that changes during the run falls on both sides of each ratio alike.

#include "primitives/Primitives.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "primitives/CrossCorrPath.h"

namespace {

constexpr int32_t kStreamLen = 1 << 20;
// Must be a multiple of every transform size used (2^6 to 2^12), so count = kBatchPoints / n
// blocks cover the buffer exactly: order 6 gives 4096 transforms of 64 points, order 12 gives 64
// of 4096.
constexpr int kBatchPoints = 1 << 18;  // points per batched spectra block

// The seed is fixed at 7, so every run and every instance of the same size gets identical
// contents.
template <class T>
struct Aligned {  // one aligned block of n elements, filled with small random values
    explicit Aligned(int32_t n) : n(n) {
        // Allocates in 8-byte Complex32 units, rounding the byte size up:
        // Aligned<Int16>(kStreamLen) asks for (2·1,048,576+7)/8 = 262,144 units, and
        // Aligned<char>(12,582,912) asks for 1,572,864.
        p = reinterpret_cast<T*>(AllocComplex32(int32_t((sizeof(T) * size_t(n) + 7) / 8)));
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> d(-1000, 1000);
        // The first pass fills the whole block as 16-bit integers in [-1000, 1000]. That suits the
        // Int16 and Complex16 users and gives char blocks nonzero bytes.
        auto* bytes = reinterpret_cast<int16_t*>(p);
        for (size_t i = 0; i < sizeof(T) * size_t(n) / 2; ++i) bytes[i] = int16_t(d(rng));
        // Float element types are refilled with floats in [-10, 10] in steps of 0.01. The integer
        // bit patterns read as floats would not give values in a controlled range.
        if constexpr (std::is_same_v<T, Complex32> || std::is_same_v<T, Float32>) {
            auto* f = reinterpret_cast<float*>(p);
            for (size_t i = 0; i < sizeof(T) * size_t(n) / 4; ++i) f[i] = float(d(rng)) * 0.01f;
        }
    }
    ~Aligned() { FreeAligned(p); }
    T* p;
    int32_t n;
};

// ---- FFT -------------------------------------------------------------------------------
void BM_FftPrimitive(benchmark::State& state) {
    // The buffers hold the whole 2^18-point block, so the batch runs end to end through memory
    // like a spectra block instead of reusing one small cache-resident transform.
    const int order = int(state.range(0)), n = 1 << order, count = kBatchPoints / n;
    Aligned<Complex32> in(kBatchPoints), out(kBatchPoints);
    FftPlanComplex32* plan = nullptr;
    // One plan serves every block, and only the transforms sit in the timed loop, so plan creation
    // stays out of this figure.
    FftPlanCreateComplex32(&plan, order, FftNormNone, 1);
    for (auto _ : state) {
        for (int b = 0; b < count; ++b)
            FftForwardComplex32(in.p + b * n, out.p + b * n, plan, nullptr);
        benchmark::ClobberMemory();
    }
    FftPlanRelease(plan);
    // Counts complex points transformed, the same for every order; the ratio table itself uses
    // time per iteration.
    state.SetItemsProcessed(state.iterations() * kBatchPoints);
}

void BM_FftEngineDirect(benchmark::State& state) {
    const int order = int(state.range(0)), n = 1 << order, count = kBatchPoints / n;
    Aligned<Complex32> in(kBatchPoints), out(kBatchPoints);
    auto* fi = reinterpret_cast<fftwf_complex*>(in.p);
    auto* fo = reinterpret_cast<fftwf_complex*>(out.p);
    // FFTW_ESTIMATE plans without trial transforms on the arrays, so the random input survives
    // planning. Each block start is a multiple of 64 complex values (512 bytes) past the planned
    // pointers, which keeps the alignment fftwf_execute_dft requires of new arrays.
    fftwf_plan p = fftwf_plan_dft_1d(n, fi, fo, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    for (auto _ : state) {
        // The same batched loop as BM_FftPrimitive, calling the engine directly with one plan, so
        // the ratio isolates the cost of the plan objects.
        for (int b = 0; b < count; ++b) fftwf_execute_dft(p, fi + b * n, fo + b * n);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    state.SetItemsProcessed(state.iterations() * kBatchPoints);
}

void BM_FftPrimitiveInPlace(benchmark::State& state) {
    const int order = int(state.range(0)), n = 1 << order, count = kBatchPoints / n;
    Aligned<Complex32> data(kBatchPoints);
    FftPlanComplex32* plan = nullptr;
    // The plan is created with the same arguments as in the out-of-place benchmark; only the call
    // below passes one pointer as both input and output.
    FftPlanCreateComplex32(&plan, order, FftNormNone, 1);
    for (auto _ : state) {
        for (int b = 0; b < count; ++b)
            FftForwardComplex32(data.p + b * n, data.p + b * n, plan, nullptr);
        benchmark::ClobberMemory();
    }
    FftPlanRelease(plan);
    state.SetItemsProcessed(state.iterations() * kBatchPoints);
}

void BM_FftEngineDirectInPlace(benchmark::State& state) {
    const int order = int(state.range(0)), n = 1 << order, count = kBatchPoints / n;
    Aligned<Complex32> data(kBatchPoints);
    auto* f = reinterpret_cast<fftwf_complex*>(data.p);
    // Planned with the same array as input and output, so this is an in-place plan, and each
    // new-array execute passes equal pointers as such a plan requires.
    fftwf_plan p = fftwf_plan_dft_1d(n, f, f, FFTW_FORWARD, FFTW_ESTIMATE);
    for (auto _ : state) {
        for (int b = 0; b < count; ++b) fftwf_execute_dft(p, f + b * n, f + b * n);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
    state.SetItemsProcessed(state.iterations() * kBatchPoints);
}

// A create and release before the loop means the loop times an order that has already been used.
// This is the case the table compares with one 128-point transform.
void BM_PlanCreateRelease(benchmark::State& state) {
    FftPlanComplex32* plan = nullptr;
    FftPlanCreateComplex32(&plan, 7, FftNormInverse, 1);
    FftPlanRelease(plan);
    for (auto _ : state) {
        FftPlanCreateComplex32(&plan, 7, FftNormInverse, 1);
        benchmark::DoNotOptimize(plan);
        FftPlanRelease(plan);
    }
}

// Baseline for the plan ratio: one order-7 (128-point) transform on a small buffer, timed per
// call; no throughput is set because the table uses time only.
void BM_FftOne128(benchmark::State& state) {
    Aligned<Complex32> in(128), out(128);
    FftPlanComplex32* plan = nullptr;
    FftPlanCreateComplex32(&plan, 7, FftNormNone, 1);
    for (auto _ : state) {
        FftForwardComplex32(in.p, out.p, plan, nullptr);
        benchmark::ClobberMemory();
    }
    FftPlanRelease(plan);
}

// ---- streaming kernels: bytes read + written --------------------------------------------
// Baseline for a kernel that reads and writes B bytes per element in all: memcpy of
// B/2 x kStreamLen bytes, counted as B x kStreamLen bytes moved.
void BM_Memcpy(benchmark::State& state) {
    // Halves before multiplying. Arg 24 gives 12 × 1,048,576 = 12,582,912 bytes copied per
    // iteration, reported as twice that, the 24 × kStreamLen a 24-byte kernel is credited with.
    const size_t bytes = size_t(state.range(0)) / 2 * kStreamLen;
    Aligned<char> a{int32_t(bytes)}, b{int32_t(bytes)};
    for (auto _ : state) {
        std::memcpy(b.p, a.p, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(bytes));
}

// SETUP separates its declarations with semicolons because a top-level comma would start the next
// macro argument. The declarations sit outside the timed loop, so allocation and filling are not
// timed.
#define STREAM_BENCH(NAME, BYTES_PER_ELEMENT, SETUP, CALL)                                     \
    void BM_##NAME(benchmark::State& state) {                                                  \
        SETUP;                                                                                 \
        for (auto _ : state) {                                                                 \
            CALL;                                                                              \
            benchmark::ClobberMemory();                                                        \
        }                                                                                      \
        state.SetBytesProcessed(state.iterations() * int64_t(BYTES_PER_ELEMENT) * kStreamLen); \
    }

// Byte counts are reads plus writes per element. Add and Mul read two 8-byte values and write one
// (24); PowerSpectrum reads 8 and writes a 4-byte float (12); the Int16 conversion reads 2 and
// writes 4 (6); ComplexToReal16 reads 4 and writes 2+2 (8); RealToComplex32 reads 4+4 and writes 8
// (16).
STREAM_BENCH(AddComplex32, 24, Aligned<Complex32> a(kStreamLen); Aligned<Complex32> b(kStreamLen);
             Aligned<Complex32> d(kStreamLen), AddComplex32(a.p, b.p, d.p, kStreamLen))
STREAM_BENCH(MulComplex32, 24, Aligned<Complex32> a(kStreamLen); Aligned<Complex32> b(kStreamLen);
             Aligned<Complex32> d(kStreamLen), MulComplex32(a.p, b.p, d.p, kStreamLen))
STREAM_BENCH(ConjComplex32, 16, Aligned<Complex32> a(kStreamLen);
             Aligned<Complex32> d(kStreamLen), ConjComplex32(a.p, d.p, kStreamLen))
STREAM_BENCH(PowerSpectrumComplex32, 12, Aligned<Complex32> a(kStreamLen);
             Aligned<Float32> d(kStreamLen), PowerSpectrumComplex32(a.p, d.p, kStreamLen))
STREAM_BENCH(ConvertInt16ToFloat32, 6, Aligned<Int16> a(kStreamLen);
             Aligned<Float32> d(kStreamLen), ConvertInt16ToFloat32(a.p, d.p, kStreamLen))
STREAM_BENCH(ComplexToReal16, 8, Aligned<Complex16> a(kStreamLen); Aligned<Int16> r(kStreamLen);
             Aligned<Int16> i(kStreamLen), ComplexToReal16(a.p, r.p, i.p, kStreamLen))
STREAM_BENCH(RealToComplex32, 16, Aligned<Float32> r(kStreamLen); Aligned<Float32> i(kStreamLen);
             Aligned<Complex32> d(kStreamLen), RealToComplex32(r.p, i.p, d.p, kStreamLen))

const int kCorrSpans[] = {8, 16, 32, 48, 64, 96, 128, 192, 256};

// Kernel name and bytes read + written per element, as counted above.
const std::pair<const char*, int> kStreamKernels[] = {
    {"AddComplex32", 24},           {"MulComplex32", 24},         {"ConjComplex32", 16},
    {"PowerSpectrumComplex32", 12}, {"ConvertInt16ToFloat32", 6}, {"ComplexToReal16", 8},
    {"RealToComplex32", 16},
};

// ---- decoder correlations ----------------------------------------------------------------
// 4 channels x 128 profiles x 1024 heights, 13-baud code zero-padded to 1024, Hout = 1012.
constexpr int kHin = 1024, kCode = 13, kHout = kHin - kCode + 1, kProfiles = 4 * 128;

// The code is a random ±1 sequence of 13 bauds, set by the sign of a normal draw, followed by 1011
// zeros. The data are complex Gaussian samples, 512 profiles of 1024 heights back to back, and
// seed 3 fixes both.
struct DecoderData {
    DecoderData() : code(kHin), data(kHin * kProfiles), out(kHout * kProfiles) {
        std::mt19937 rng(3);
        std::normal_distribution<float> nd;
        for (int i = 0; i < kHin; ++i)
            code[i] = i < kCode ? Complex32{nd(rng) > 0 ? 1.0f : -1.0f, 0.0f} : Complex32{0, 0};
        for (auto& x : data) x = {nd(rng), nd(rng)};
    }
    // out holds 1012 lags per profile, so the lags of profile p start at p·kHout.
    std::vector<Complex32> code, data, out;
};

// What a straightforward implementation would do: the whole code vector, every lag.
void PlainCorrelation(const Complex32* a, int len1, const Complex32* b, int len2, Complex32* dst,
                      int dstLen) {
    // Sums conj(a[i])·b[i+n] over i, stopping at the end of either input. It walks all of len1,
    // zero padding included, so lag 0 takes 1024 terms and lag 1011 takes 13.
    for (int n = 0; n < dstLen; ++n) {
        float re = 0, im = 0;
        for (int i = 0; i < len1 && i + n < len2; ++i) {
            // Real and imaginary parts of conj(a)·b: (ar − i·ai)(br + i·bi) = ar·br + ai·bi +
            // i(ar·bi − ai·br).
            re += a[i].re * b[i + n].re + a[i].im * b[i + n].im;
            im += a[i].re * b[i + n].im - a[i].im * b[i + n].re;
        }
        dst[n] = {re, im};
    }
}

void BM_DecodePlainLoop(benchmark::State& state) {
    DecoderData d;
    for (auto _ : state) {
        for (int p = 0; p < kProfiles; ++p)
            PlainCorrelation(d.code.data(), kHin, &d.data[p * kHin], kHin, &d.out[p * kHout],
                             kHout);
        benchmark::ClobberMemory();
    }
}

void BM_DecodeCrossCorr(benchmark::State& state) {
    // The active variant is saved and restored around the run, so later benchmarks and the variant
    // name printed with the table see the one main selected.
    const int variant = GetPrimitiveVariant();
    SetPrimitiveVariant(int(state.range(0)));
    DecoderData d;
    for (auto _ : state) {
        for (int p = 0; p < kProfiles; ++p)
            CrossCorrComplex32(d.code.data(), kHin, &d.data[p * kHin], kHin, &d.out[p * kHout],
                               kHout, 0);
        benchmark::ClobberMemory();
    }
    SetPrimitiveVariant(variant);
}

// ---- crossover: a dense code of length L against 2048 samples, 1024 lags ------------------
// The same call timed with each way of forming the sums forced; arg 0 is L, arg 1 the variant.
void CorrForced(benchmark::State& state, prim::CorrPath path) {
    const int L = int(state.range(0));
    const int variant = GetPrimitiveVariant();
    SetPrimitiveVariant(int(state.range(1)));
    // The forced path is global state, so it is reset to Auto before returning; otherwise later
    // correlation calls in the run would stay on the forced path.
    prim::ForceCorrPath(path);
    // The L-point code is filled with random values at every position, hence dense, unlike the
    // decoder's zero-padded code.
    Aligned<Complex32> a(L), b(2048), d(1024);
    for (auto _ : state) {
        CrossCorrComplex32(a.p, L, b.p, 2048, d.p, 1024, 0);
        benchmark::ClobberMemory();
    }
    prim::ForceCorrPath(prim::CorrPath::Auto);
    SetPrimitiveVariant(variant);
}
void BM_CorrDirect(benchmark::State& state) { CorrForced(state, prim::CorrPath::Direct); }
void BM_CorrTransform(benchmark::State& state) { CorrForced(state, prim::CorrPath::Transform); }
void BM_CorrAuto(benchmark::State& state) { CorrForced(state, prim::CorrPath::Auto); }

// Collects every run's time and throughput for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps each benchmark's single run, or the median of its repetitions.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Keeps the median aggregate, or an iteration run when there is no repetition. With
            // --benchmark_repetitions, the single repetitions and the mean and stddev aggregates
            // are skipped.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!median && (r.run_type != Run::RT_Iteration || r.repetitions > 1)) continue;
            // run_name.str() carries no aggregate suffix, so a median is stored under the same key
            // as a single run, which is the key PrintRatios builds.
            Result& x = results[r.run_name.str()];
            // Time per iteration in the benchmark's own unit, milliseconds for the two decoder
            // benchmarks. Every ratio divides times of benchmarks registered with the same unit.
            x.ns = r.GetAdjustedRealTime();
            auto it = r.counters.find("bytes_per_second");
            // Only benchmarks that call SetBytesProcessed have this counter; the others keep 0 and
            // are used for time only.
            x.bytesPerSec = it != r.counters.end() ? double(it->second) : 0.0;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Result {
        double ns = 0, bytesPerSec = 0;
    };
    std::map<std::string, Result> results;
};

void PrintRatios(const RatioReporter& rep) {
    // A missing benchmark, for instance one left out by --benchmark_filter, comes back as zeros.
    // Each row below prints only when all its values are positive.
    auto get = [&](const std::string& name) {
        auto it = rep.results.find(name);
        return it == rep.results.end() ? RatioReporter::Result{} : it->second;
    };
    // By now the variant has been restored to the one SelectPrimitiveVariant chose in main.
    std::printf("\n== ratios (variant %s) ==\n", PrimitiveVariantName(GetPrimitiveVariant()));
    std::printf("FFT batched, our time / direct engine time (target <= 1.10):\n");
    for (int order = 6; order <= 12; ++order) {
        const auto o = get("BM_FftPrimitive/" + std::to_string(order));
        const auto e = get("BM_FftEngineDirect/" + std::to_string(order));
        if (o.ns > 0 && e.ns > 0) std::printf("  N=%-5d %.3f\n", 1 << order, o.ns / e.ns);
    }
    std::printf("FFT batched in place, our time / engine in-place plan time (target <= 1.10):\n");
    for (int order = 6; order <= 12; ++order) {
        const auto o = get("BM_FftPrimitiveInPlace/" + std::to_string(order));
        const auto e = get("BM_FftEngineDirectInPlace/" + std::to_string(order));
        if (o.ns > 0 && e.ns > 0) std::printf("  N=%-5d %.3f\n", 1 << order, o.ns / e.ns);
    }
    const auto pc = get("BM_PlanCreateRelease"), f128 = get("BM_FftOne128");
    if (pc.ns > 0 && f128.ns > 0)
        std::printf(
            "plan create+release / one N=128 transform (target <= 1): %.3f (%.0f ns vs %.0f ns)\n",
            pc.ns / f128.ns, pc.ns, f128.ns);
    std::printf("streaming, bytes/s vs memcpy of as many bytes (target >= 0.70):\n");
    for (const auto& [k, bytes] : kStreamKernels) {
        // The memcpy baseline is looked up by the kernel's bytes per element, so each count in
        // kStreamKernels has to be one of the BM_Memcpy args.
        const auto r = get(std::string("BM_") + k), mc = get("BM_Memcpy/" + std::to_string(bytes));
        if (r.bytesPerSec > 0 && mc.bytesPerSec > 0)
            std::printf("  %-24s %.2f  (%d bytes per element)\n", k, r.bytesPerSec / mc.bytesPerSec,
                        bytes);
    }
    const auto plain = get("BM_DecodePlainLoop");
    std::printf("decoder 4x128x1024, 13 baud: time / plain direct loop (target <= 0.5):\n");
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        const auto r = get("BM_DecodeCrossCorr/" + std::to_string(v));
        if (r.ns > 0 && plain.ns > 0)
            std::printf("  %-8s %.4f\n", PrimitiveVariantName(v), r.ns / plain.ns);
    }
    std::printf(
        "correlation of a dense L-point code, 1024 lags: direct / transform time; "
        "the automatic choice / the faster of both:\n");
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        for (int L : kCorrSpans) {
            // Matches the names that Args({L, v}) produces, such as BM_CorrDirect/64/1; variants
            // that were never registered drop out through the positive-time check.
            const std::string key = std::to_string(L) + "/" + std::to_string(v);
            const auto d = get("BM_CorrDirect/" + key), t = get("BM_CorrTransform/" + key),
                       x = get("BM_CorrAuto/" + key);
            // The second figure is the automatic path over the faster forced one. With direct at
            // 2000 ns and transform at 1000 ns, the first figure is 2.00, and an automatic time of
            // 1050 ns prints 1.05.
            if (d.ns > 0 && t.ns > 0 && x.ns > 0)
                std::printf("  %-8s L=%-4d %.2f  %.2f\n", PrimitiveVariantName(v), L, d.ns / t.ns,
                            x.ns / std::min(d.ns, t.ns));
        }
    }
}

}  // namespace

BENCHMARK(BM_FftPrimitive)->DenseRange(6, 12);
BENCHMARK(BM_FftEngineDirect)->DenseRange(6, 12);
BENCHMARK(BM_FftPrimitiveInPlace)->DenseRange(6, 12);
BENCHMARK(BM_FftEngineDirectInPlace)->DenseRange(6, 12);
BENCHMARK(BM_PlanCreateRelease);
BENCHMARK(BM_FftOne128);
// The args are the per-element byte counts of the streaming kernels (6, 8, 12, 16, 24). All are
// even, so the halving in BM_Memcpy loses nothing.
BENCHMARK(BM_Memcpy)->Arg(6)->Arg(8)->Arg(12)->Arg(16)->Arg(24);
BENCHMARK(BM_AddComplex32);
BENCHMARK(BM_MulComplex32);
BENCHMARK(BM_ConjComplex32);
BENCHMARK(BM_PowerSpectrumComplex32);
BENCHMARK(BM_ConvertInt16ToFloat32);
BENCHMARK(BM_ComplexToReal16);
BENCHMARK(BM_RealToComplex32);
BENCHMARK(BM_DecodePlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCrossCorr)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Registers one run per available variant and span, as {L, variant}, the order in which CorrForced
// reads its arguments.
void CorrArgs(benchmark::internal::Benchmark* b) {
    for (int v = 0; v < PrimitiveVariantCount(); ++v)
        if (IsPrimitiveVariantAvailable(v))
            for (int L : kCorrSpans) b->Args({L, v});
}
BENCHMARK(BM_CorrDirect)->Apply(CorrArgs);
BENCHMARK(BM_CorrTransform)->Apply(CorrArgs);
BENCHMARK(BM_CorrAuto)->Apply(CorrArgs);

int main(int argc, char** argv) {
    // Selects the variant before any benchmark runs, so the save and restore in the decoder and
    // crossover benchmarks returns to it.
    SelectPrimitiveVariant();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter as the display reporter lets it record results while still printing the
    // usual table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratio table comes after all runs because each ratio needs the results of both its
    // benchmarks.
    PrintRatios(reporter);
    benchmark::Shutdown();
    return 0;
}
