// Block storage throughput. The figure that matters is a ratio measured in one run:
// 1 MiB blocks stored through _DataWriter::WriteBlock (header, data, flush per block,
// rotation every 64 blocks) against a plain sequential fwrite of the same bytes (the
// 24-byte header and the block, default stdio buffering, no flush per block) into the same
// directory. Target: the writer keeps at least 90% of the plain throughput.
//
// BM_WriteBlock/<KiB> forces the stream buffer to that size; /0 is the writer's own choice
// (4 KiB for blocks this large), /1025 a buffer that holds the whole block.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ChainPlan.h"
#include "storage/DataWriter.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kBlockElems = (1 << 20) / 4;  // 1 MiB of Complex16
constexpr uint32_t kBlocksPerFile = 64;
constexpr int kIterations = 256;  // 256 MiB per run: stays in the page cache

fs::path g_dir;

// The writer prints a progress line per block; keep it off the report while timing.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void ClearDir() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(g_dir, ec)) fs::remove_all(e.path(), ec);
}

void BM_PlainFwrite(benchmark::State& state) {
    std::vector<char> header(24, 1), block(size_t{kBlockElems} * 4, 2);
    std::FILE* f = nullptr;
    int inFile = 0, fileNo = 0;
    for (auto _ : state) {
        if (f == nullptr) {
            const std::string path = (g_dir / ("plain" + std::to_string(fileNo++) + ".r")).string();
            f = std::fopen(path.c_str(), "wb");
        }
        std::fwrite(header.data(), 1, header.size(), f);
        std::fwrite(block.data(), 1, block.size(), f);
        if (++inFile == static_cast<int>(kBlocksPerFile)) {
            std::fclose(f);
            f = nullptr;
            inFile = 0;
        }
    }
    if (f != nullptr) std::fclose(f);
    state.SetBytesProcessed(state.iterations() * int64_t(header.size() + block.size()));
    ClearDir();
}

void BM_WriteBlock(benchmark::State& state) {
    _ExpParam param;
    _GPParam& gp = param.MyGPParam;
    gp.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
    gp.m_nDataBlocksPerFile = kBlocksPerFile;
    gp.m_nSizeOfDataBlock = kBlockElems * 4;
    std::snprintf(gp.m_szDataDir, sizeof gp.m_szDataDir, "%s", g_dir.c_str());
    param.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
    param.MyGRCParam.Dyn_sfAcqDH = {1.0f};
    param.MyGRCParam.Dyn_nAcqNSA = {1};

    Complex16* data = AllocComplex16(kBlockElems);
    std::memset(data, 2, size_t{kBlockElems} * 4);
    const _FixPP windows;  // one data window

    {
        QuietStdout quiet;
        _DataWriter w;
        w.BuildHeaders(&param, windows);
        if (state.range(0) > 0) w.m_FileBuffer.assign(size_t(state.range(0)) << 10, 0);
        const ChainOutput block{data, size_t{kBlockElems} * 4};
        bool ok = true;
        for (auto _ : state) ok &= w.WriteBlock(block);
        w.Close();
        if (!ok) state.SkipWithError("a block was not stored");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(24 + size_t{kBlockElems} * 4));
    FreeAligned(data);
    ClearDir();
}

// What ordering the writer with Close costs per block: the writer's lock and the status
// lock, taken and released once each, uncontended (the source's thread is the only user).
void BM_WriterLocks(benchmark::State& state) {
    std::recursive_mutex write;
    std::mutex status;
    for (auto _ : state) {
        write.lock();
        status.lock();
        benchmark::ClobberMemory();
        status.unlock();
        write.unlock();
    }
}

// Keeps the median real and CPU time per block of every benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0, cpu = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            medians[name] = Times{r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Times> medians;
};

}  // namespace

// Real time: the cost of storing includes the kernel's share and any wait for it.
BENCHMARK(BM_PlainFwrite)
    ->Iterations(kIterations)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriterLocks)->Repetitions(5)->UseRealTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_WriteBlock)
    ->Arg(0)
    ->Arg(64)
    ->Arg(1025)
    ->Iterations(kIterations)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    char pattern[] = "/tmp/bench_storage_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    g_dir = pattern;
    setenv("TZ", "UTC", 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Throughput ratio = plain time per block / writer time per block (same bytes).
    const RatioReporter::Times plain = reporter.medians["BM_PlainFwrite"];
    std::printf("\n== WriteBlock throughput / plain fwrite, medians of 5 (target >= 0.90) ==\n");
    std::printf("  %-20s %10s %10s\n", "stream buffer", "real time", "CPU time");
    for (const auto& [name, t] : reporter.medians) {
        if (name.rfind("BM_WriteBlock", 0) != 0 || plain.real <= 0 || t.real <= 0) continue;
        const std::string arg = name.substr(14);
        const std::string label = arg == "0"      ? "writer's (4 KiB)"
                                  : arg == "1025" ? "whole block"
                                                  : arg + " KiB";
        std::printf("  %-20s %10.3f %10.3f\n", label.c_str(), plain.real / t.real,
                    plain.cpu / t.cpu);
    }
    const RatioReporter::Times locks = reporter.medians["BM_WriterLocks"];
    const RatioReporter::Times writer = reporter.medians["BM_WriteBlock/0"];
    if (writer.real > 0)
        std::printf(
            "  writer and status locks per block: %.1f ns, %.6f of one block's store time\n",
            locks.real, locks.real * 1e-3 / writer.real);  // ns against us
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_dir, ec);
    return 0;
}
