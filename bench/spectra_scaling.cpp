// The whole spectra chain per block (raw 16-bit block in, integrated products and channel
// DC out) against its two baselines measured in the same run: a plain single-threaded
// implementation on FFTW, and the same computation written plainly in numpy
// (bench/spectra_numpy.py, run by this program). Also the stages run one after the other
// (each streaming its whole buffer, as a chain without the combined paths runs them).
//
// Timing on a shared machine is noisy: every figure is the median over rounds in which
// the implementations take turns, and the results are given as ratios.
//
// Sections:
//  1. the running program: the median of bugfile.txt over a run of the reference
//     experiment (bench/reference-spectra.racp) with the simulated source, against numpy;
//  2. the reference block (4 channels x 1000 heights x 128 profiles, F = 128, all ten
//     pairs, DC, incoherent integration) against its acquisition time at IPP 200 km;
//  3. scaling against heights, FFT points and channels (all pairs), with the time per
//     unit of work next to the first row's, so a cost growing faster than the work shows.
//
// The benchmark asks for the scheduling the program runs under (round-robin real time,
// when the process may have it), so its figures and the program's are taken alike on a
// busy machine; the numpy script inherits it. --no-realtime keeps the normal scheduling.
//
// Usage: bench_spectra_scaling [--rounds N] [--no-program] [--no-numpy] [--no-realtime]

#include <fftw3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChainHarness.h"
#include "platform/System.h"
#include "primitives/Primitives.h"

namespace fs = std::filesystem;

namespace {

int g_rounds = 5;
bool g_numpy = true;

struct Shape {
    uint32_t C, H, P, F;
};

std::vector<SpecPair> AllPairs(uint32_t C) {
    std::vector<SpecPair> pairs;
    for (uint32_t c = 0; c < C; ++c) pairs.push_back({uint8_t(c), uint8_t(c)});
    for (uint32_t a = 0; a < C; ++a)
        for (uint32_t b = a + 1; b < C; ++b) pairs.push_back({uint8_t(a), uint8_t(b)});
    return pairs;
}

// All pairs, channel DC, ten blocks per integration, IPP 200 km.
_ExpParam Experiment(const Shape& s) {
    const std::vector<SpecPair> pairs = AllPairs(s.C);
    _ExpParam p;
    p.MySysParam.m_nSamples = s.H;
    p.MySysParam.m_nChannels = s.C;
    p.MySysParam.m_nProfiles = s.P;
    p.MyGPParam.m_nProfilesperBlock = s.P;
    p.MyGPParam.m_nFFTPoints = s.F;
    p.MyGPParam.m_nIncohInt = 10 * (s.P / s.F);
    p.MyGPParam.m_nExpType = 1;
    p.MyGPParam.m_nSpecCombinations = uint32_t(pairs.size());
    p.MyGPParam.m_pSpecComb = pairs;
    p.MyGPParam.m_nProcessFlags =
        PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_SAVE_CHANNELS_DC;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {90.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(s.H)};
    p.MyGRCParam.m_fIPP = 200.0f;
    p.m_nRawArrangement = 2;
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "/tmp");
    return p;
}

// ---- the plain implementation: one thread, FFTW, straightforward loops ------------------
struct Plain {
    Shape s;
    size_t S = 0, X = 0;
    std::vector<SpecPair> pairs;
    fftwf_plan plan = nullptr;
    fftwf_complex *x = nullptr, *spec = nullptr, *accCross = nullptr, *dc = nullptr;
    float* accSelf = nullptr;

    explicit Plain(const Shape& shape) : s(shape), pairs(AllPairs(shape.C)) {
        for (const SpecPair& p : pairs) (p.first == p.second ? S : X)++;
        const size_t n = size_t(s.C) * s.H * s.P;
        x = fftwf_alloc_complex(n);
        spec = fftwf_alloc_complex(n);
        accSelf = fftwf_alloc_real(std::max<size_t>(1, S * s.H * s.F));
        accCross = fftwf_alloc_complex(std::max<size_t>(1, X * s.H * s.F));
        dc = fftwf_alloc_complex(size_t(s.C) * s.H);
        std::memset(accSelf, 0, S * s.H * s.F * sizeof(float));
        std::memset(accCross, 0, X * s.H * s.F * sizeof(fftwf_complex));
        std::memset(dc, 0, size_t(s.C) * s.H * sizeof(fftwf_complex));
        const int f = int(s.F);
        plan = fftwf_plan_many_dft(1, &f, int(n / s.F), x, nullptr, 1, f, spec, nullptr, 1, f,
                                   FFTW_FORWARD, FFTW_MEASURE);
    }
    ~Plain() {
        fftwf_destroy_plan(plan);
        fftwf_free(x);
        fftwf_free(spec);
        fftwf_free(accSelf);
        fftwf_free(accCross);
        fftwf_free(dc);
    }

    void Block(const Complex16* raw) {
        const size_t C = s.C, H = s.H, P = s.P, F = s.F, G = P / F;
        for (size_t c = 0; c < C; ++c)  // HPCh 16-bit -> PHCh float
            for (size_t p = 0; p < P; ++p)
                for (size_t h = 0; h < H; ++h) {
                    const Complex16 v = raw[(c * P + p) * H + h];
                    x[(c * H + h) * P + p][0] = float(v.re);
                    x[(c * H + h) * P + p][1] = float(v.im);
                }
        fftwf_execute(plan);
        for (size_t r = 0; r < C * H; ++r)
            for (size_t g = 0; g < G; ++g) {
                dc[r][0] += spec[r * P + g * F][0];
                dc[r][1] += spec[r * P + g * F][1];
            }
        size_t si = 0, xi = 0;
        for (const SpecPair& pr : pairs) {
            for (size_t h = 0; h < H; ++h)
                for (size_t g = 0; g < G; ++g) {
                    const fftwf_complex* a = spec + (pr.first * H + h) * P + g * F;
                    const fftwf_complex* b = spec + (pr.second * H + h) * P + g * F;
                    if (pr.first == pr.second) {
                        float* o = accSelf + (si * H + h) * F;
                        for (size_t k = 0; k < F; ++k)
                            o[k] += a[k][0] * a[k][0] + a[k][1] * a[k][1];
                    } else {
                        fftwf_complex* o = accCross + (xi * H + h) * F;
                        for (size_t k = 0; k < F; ++k) {
                            o[k][0] += a[k][0] * b[k][0] + a[k][1] * b[k][1];
                            o[k][1] += a[k][1] * b[k][0] - a[k][0] * b[k][1];
                        }
                    }
                }
            (pr.first == pr.second ? si : xi)++;
        }
    }
};

// ---- measuring -----------------------------------------------------------------------------

template <class F>
double MeanSeconds(F f, int n) {
    _HighResTimer t;
    t.Start();
    for (int i = 0; i < n; ++i) f();
    t.Stop();
    return t.Seconds() / n;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a command, returns its standard output.
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// Seconds per block of the numpy script for this shape (its own median over `repeats`
// blocks); 0 when it could not run.
double NumpySeconds(const Shape& s, int repeats) {
    if (!g_numpy) return 0;
    std::string pairs;
    for (const SpecPair& p : AllPairs(s.C))
        pairs += std::to_string(p.first) + "," + std::to_string(p.second) + ";";
    const std::string cmd = "/usr/bin/python3 " RADAR_SOURCE_DIR "/bench/spectra_numpy.py " +
                            std::to_string(s.C) + " " + std::to_string(s.H) + " " +
                            std::to_string(s.P) + " " + std::to_string(s.F) + " '" + pairs + "' " +
                            std::to_string(repeats) + " 2>/dev/null";
    const std::string out = Capture(cmd);
    const size_t at = out.find("seconds_per_block ");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 18);
}

struct Figures {
    double chain = 0, stages = 0, plain = 0, numpy = 0, acq = 0;
};

// One shape: the implementations take turns for g_rounds rounds; medians.
Figures Measure(const Shape& s) {
    ChainHarness h(Experiment(s));
    h.Build();
    h.FillInput();
    h.RunBlock();
    Plain plain(s);
    const Complex16* raw = h.Buffers().m_ppBuf16[0];
    plain.Block(raw);

    // Enough blocks per turn for about 40 ms.
    const double once = MeanSeconds([&] { h.RunBlock(); }, 2);
    const int n = std::clamp(int(0.04 / std::max(once, 1e-6)), 3, 400);
    auto stagewise = [&] {
        for (int k = 0; k < h.StageCount(); ++k) h.RunStage(k);
    };
    std::vector<double> chain, stages, plains, numpys;
    for (int r = 0; r < g_rounds; ++r) {
        chain.push_back(MeanSeconds([&] { h.RunBlock(); }, n));
        stages.push_back(MeanSeconds(stagewise, n));
        plains.push_back(MeanSeconds([&] { plain.Block(raw); }, std::max(2, n / 4)));
        if (g_numpy && r < 3) numpys.push_back(NumpySeconds(s, std::max(3, n / 20)));
    }
    Figures f;
    f.chain = Median(chain);
    f.stages = Median(stages);
    f.plain = Median(plains);
    f.numpy = Median(numpys);
    f.acq = h.BlockAcquisitionSeconds();
    return f;
}

// Work of one block, in arbitrary units: transforms (C H P log2 F) and pair products and
// sums (pairs H P).
double Work(const Shape& s) {
    const double pairs = double(AllPairs(s.C).size());
    return double(s.H) * s.P * (s.C * std::log2(double(s.F)) + pairs);
}

void Table(const char* title, const std::vector<Shape>& shapes) {
    std::printf("\n%s\n", title);
    std::printf("  %3s %5s %4s %4s | %9s %9s %9s %9s | %7s %7s %7s | %8s %7s\n", "C", "H", "P", "F",
                "chain ms", "stages ms", "fftw ms", "numpy ms", "stages/", "fftw/", "numpy/",
                "% of acq", "cost/");
    std::printf("  %3s %5s %4s %4s | %9s %9s %9s %9s | %7s %7s %7s | %8s %7s\n", "", "", "", "", "",
                "", "1 thread", "", "chain", "chain", "chain", "", "work");
    double firstPerWork = 0;
    for (const Shape& s : shapes) {
        const Figures f = Measure(s);
        const double perWork = f.chain / Work(s);
        if (firstPerWork == 0) firstPerWork = perWork;
        const double growth = perWork / firstPerWork;
        std::printf(
            "  %3u %5u %4u %4u | %9.3f %9.3f %9.3f %9.3f | %7.2f %7.2f %7.1f | %8.3f %7.2f%s\n",
            s.C, s.H, s.P, s.F, f.chain * 1e3, f.stages * 1e3, f.plain * 1e3, f.numpy * 1e3,
            f.stages / f.chain, f.plain / f.chain, f.numpy / f.chain, 100.0 * f.chain / f.acq,
            growth, growth > 1.25 ? "  <- grows faster than the work" : "");
        std::fflush(stdout);
    }
}

// Section 1: the program itself, the reference experiment with the simulated source.
void ProgramFigure(int blocks) {
    char tmpl[] = "/tmp/radar-bench-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) return;
    const fs::path d(dir);
    fs::copy_file(RADAR_SOURCE_DIR "/bench/reference-spectra.racp", d / "reference-spectra.racp");
    const std::string cmd = "cd '" + d.string() +
                            "' && " RADAR_ACQ_BINARY
                            " --cbsim -rf reference-spectra.racp --blocks " +
                            std::to_string(blocks) + " </dev/null >console.txt 2>&1";
    const int rc = std::system(cmd.c_str());
    std::vector<double> t;
    std::ifstream in(d / "bugfile.txt");
    for (std::string line; std::getline(in, line);) t.push_back(std::atof(line.c_str()));
    const Shape ref{4, 1000, 128, 128};
    const double numpy = NumpySeconds(ref, 10);
    const double acq = 128 * 2.0 * 200.0 / ChainHarness::kLightKmPerSecond;
    const double med = Median(t);
    // bugfile.txt has a line for each block that completes an integration (every tenth).
    std::printf(
        "\n1. running program, reference experiment, %zu integrated blocks (exit %d): bugfile "
        "median "
        "%.3f ms per block = %.2f%% of the block's %.1f ms acquisition; numpy %.3f ms "
        "(%.1fx the program's time)\n",
        t.size(), WEXITSTATUS(rc), med * 1e3, 100.0 * med / acq, acq * 1e3, numpy * 1e3,
        med > 0 ? numpy / med : 0.0);
    std::error_code ec;
    fs::remove_all(d, ec);
}

}  // namespace

int main(int argc, char** argv) {
    bool program = true, realtime = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) g_rounds = std::max(1, std::atoi(argv[++i]));
        if (a == "--no-program") program = false;
        if (a == "--no-numpy") g_numpy = false;
        if (a == "--no-realtime") realtime = false;
    }
    const bool rr = realtime && platform::SetProcessRealtimePriority() == 0;
    SelectPrimitiveVariant();
    std::printf(
        "Spectra chain per block: chain = the chain as the program runs it; stages = "
        "the same stages one after the other; fftw = plain single-threaded FFTW; numpy = "
        "bench/spectra_numpy.py. Ratios above 1 mean the chain is faster. Medians of %d "
        "rounds; %s scheduling.\n",
        g_rounds, rr ? "round-robin real-time (as the program)" : "normal");
    if (program) ProgramFigure(11);

    const Shape ref{4, 1000, 128, 128};
    const Figures f = Measure(ref);
    std::printf(
        "\n2. reference block (4 x 1000 x 128, F 128, 10 pairs, DC, incoherent): chain "
        "%.3f ms = %.2f%% of its %.1f ms acquisition at IPP 200 km; stages one after the "
        "other %.3f ms (%.2fx); plain FFTW %.3f ms (%.2fx); numpy %.3f ms (%.1fx)\n",
        f.chain * 1e3, 100.0 * f.chain / f.acq, f.acq * 1e3, f.stages * 1e3, f.stages / f.chain,
        f.plain * 1e3, f.plain / f.chain, f.numpy * 1e3, f.numpy / f.chain);

    std::printf(
        "\n3. scaling (cost/work: time per unit of work, C H P log2 F + pairs H P, over "
        "the first row's)\n");
    Table("against heights (C 4, P = F = 128)",
          {{4, 250, 128, 128}, {4, 500, 128, 128}, {4, 1000, 128, 128}, {4, 2000, 128, 128}});
    Table("against FFT points (C 4, H 1000, P 512)",
          {{4, 1000, 512, 32}, {4, 1000, 512, 128}, {4, 1000, 512, 512}});
    Table("against channels, all pairs (H 1000, P = F = 128)",
          {{1, 1000, 128, 128}, {2, 1000, 128, 128}, {4, 1000, 128, 128}, {8, 1000, 128, 128}});
    return 0;
}
