#pragma once
// A processing chain built outside the program, for benchmarks: the experiment comes from a
// parameter file or from an _ExpParam filled in code; Build runs the start-up sequence
// (Setup, Allocate, BuildChain) with the console listing captured; FillInput writes a
// deterministic raw block into 16-bit buffer 0; RunBlock runs the whole chain; RunStage
// runs one stage alone (the steps stay linked for RunBlock). Report prints the time of each
// stage and of the block next to the time the block takes to acquire at the experiment's
// inter-pulse period.
//
// Typical use in a benchmark:
//   ChainHarness h(param);          // or ChainHarness h(RADAR_SOURCE_DIR "/examples/x.racp")
//   h.Build();
//   h.FillInput();
//   for (auto _ : state) h.RunBlock();
//   state.counters["realtime"] = h.BlockAcquisitionSeconds() ... ;
//
// Single-threaded use only (like the acquisition thread that runs the real chain).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "platform/HighResTimer.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ZelToolsExcep.h"
#include "stages/ChainStages.h"

class ChainHarness {
public:
    // Speed of light in km/s: the IPP is in km of range, so one profile lasts 2 x IPP / c.
    static constexpr double kLightKmPerSecond = 299792.458;

    // Reads the parameter file; rawArrangement is what the source's command-line option
    // would set (1 = ChHP from the digital receiver, 2 = HPCh from the simulator).
    explicit ChainHarness(const std::string& paramFile, uint32_t rawArrangement = 2) {
        if (!m_param.SysParamScanFile(paramFile.c_str())) {
            throw std::runtime_error("ChainHarness: cannot read parameter file \"" + paramFile +
                                     "\"");
        }
        m_param.m_nRawArrangement = rawArrangement;
    }
    explicit ChainHarness(const _ExpParam& param) : m_param(param) {}
    ChainHarness(const ChainHarness&) = delete;
    ChainHarness& operator=(const ChainHarness&) = delete;

    // Setup, Allocate and BuildChain. A set-up error is rethrown as std::runtime_error with
    // the console message (the error log goes to the record's data directory as usual).
    void Build() {
        try {
            m_chain.Setup(&m_param, &m_buffers);
            if (!m_buffers.Allocate(&m_param, m_chain.m_Plan.FixPP))
                throw std::runtime_error("ChainHarness: allocation failed");
            m_listing = CaptureStdout([&] { m_chain.BuildChain(ChainStages()); });
        } catch (const ZelToolsExcep& e) {
            throw std::runtime_error(std::string("ChainHarness: ") + e.m_sMessage);
        }
        // The titles in chain order: the listing is "\nProcesses:" then "\n\t" + title for
        // each registered function (the DC sub-step adds a line of its own).
        m_titles.clear();
        size_t pos = m_listing.find("\n\t");
        while (pos != std::string::npos) {
            const size_t next = m_listing.find("\n\t", pos + 2);
            std::string title = m_listing.substr(
                pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            while (!title.empty() && title.back() == '\n') title.pop_back();
            if (title == "Save DC" && !m_titles.empty()) {
                m_titles.back() += " + Save DC";
            } else {
                m_titles.push_back(title);
            }
            pos = next;
        }
        m_titles.resize(size_t(m_chain.m_nProcess));
    }

    // Deterministic raw block: small noise-like values from a fixed linear congruential
    // sequence, the same for every run with the same seed.
    void FillInput(uint32_t seed = 12345) {
        Complex16* raw = m_buffers.m_ppBuf16.at(0);
        uint32_t state = seed;
        for (uint32_t i = 0; i < m_buffers.m_pSizes16[0]; ++i) {
            state = state * 1664525u + 1013904223u;
            raw[i].re = int16_t(int32_t(state >> 20) - 2048);
            state = state * 1664525u + 1013904223u;
            raw[i].im = int16_t(int32_t(state >> 20) - 2048);
        }
    }

    bool RunBlock() { return m_chain.Run(); }

    int StageCount() const { return m_chain.m_nProcess; }
    const std::string& StageTitle(int k) const { return m_titles.at(size_t(k)); }

    // Runs stage k alone: its step is unlinked for the call and linked again afterwards.
    // Run a whole block first so that the stage's input holds what its predecessors write.
    bool RunStage(int k) {
        ProcessStep& step = m_chain.m_pSteps.at(size_t(k));
        const ProcessFunction next = step.m_pfnNext;
        step.m_pfnNext = nullptr;
        const bool result = m_chain.m_pfnProcess[size_t(k)](&step);
        step.m_pfnNext = next;
        return result;
    }

    // Time to acquire one block: m_nProfiles profiles of 2 x IPP / c each.
    double BlockAcquisitionSeconds() const {
        return double(m_param.MySysParam.m_nProfiles) * 2.0 * double(m_param.MyGRCParam.m_fIPP) /
               kLightKmPerSecond;
    }

    // Mean seconds per call of f over `repeats` calls (after one warm-up call).
    template <class F>
    static double MeanSeconds(F f, int repeats) {
        f();
        _HighResTimer t;
        t.Start();
        for (int i = 0; i < repeats; ++i) f();
        t.Stop();
        return t.Seconds() / repeats;
    }

    // Prints the listing, each stage's mean time, the block's and the acquisition time.
    void Report(int repeats = 20, std::FILE* out = stdout) {
        FillInput();
        RunBlock();
        std::fprintf(out, "chain:%s\n", m_listing.c_str());
        for (int k = 0; k < StageCount(); ++k) {
            const double s = MeanSeconds([&] { RunStage(k); }, repeats);
            std::fprintf(out, "  stage %d %-50s %10.3f ms\n", k, StageTitle(k).c_str(), s * 1e3);
        }
        // A whole block can cost less than the stages alone: where the chain allows it, the
        // conversion runs with the format change, and the spectra with the combination and
        // the integration, in one pass.
        const double block = MeanSeconds([&] { RunBlock(); }, repeats);
        const double acq = BlockAcquisitionSeconds();
        std::fprintf(out, "  whole block (combined passes) %37.3f ms\n", block * 1e3);
        std::fprintf(out, "  acquisition of the block: %u profiles at IPP %.3f km = %.3f ms",
                     m_param.MySysParam.m_nProfiles, double(m_param.MyGRCParam.m_fIPP), acq * 1e3);
        if (acq > 0) std::fprintf(out, " (processing takes %.1f%% of it)", 100.0 * block / acq);
        std::fprintf(out, "\n");
    }

    _ExpParam& Param() { return m_param; }
    _ProcessBuffers& Buffers() { return m_buffers; }
    _ProcessChain& Chain() { return m_chain; }
    const std::string& Listing() const { return m_listing; }

private:
    // Runs f with standard output sent to a temporary file; returns what was printed.
    template <class F>
    static std::string CaptureStdout(F f) {
        std::fflush(stdout);
        std::FILE* tmp = std::tmpfile();
        if (tmp == nullptr) {
            f();
            return {};
        }
        const int saved = ::dup(::fileno(stdout));
        ::dup2(::fileno(tmp), ::fileno(stdout));
        auto restore = [&] {
            std::fflush(stdout);
            ::dup2(saved, ::fileno(stdout));
            ::close(saved);
        };
        try {
            f();
        } catch (...) {
            restore();
            std::fclose(tmp);
            throw;
        }
        restore();
        std::string text;
        std::rewind(tmp);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), tmp)) > 0) text.append(buf, n);
        std::fclose(tmp);
        return text;
    }

    // Declared in this order: the chain's stages may keep pointers into the buffers and the
    // record, so the chain goes first at destruction.
    _ExpParam m_param;
    _ProcessBuffers m_buffers;
    _ProcessChain m_chain;
    std::string m_listing;
    std::vector<std::string> m_titles;
};
