#pragma once
// Shared by the spectra, combination and incoherent-integration tests: a chain with a
// hand-made experiment and buffer set laid out as the buffer plan would lay out a spectra
// experiment, a double-precision DFT, and exception helpers.
//
// Buffer list (32-bit): 0 conversion output, 1 format-change output (spectra input),
// 2 spectra output, 3 combination output, 4 incoherent output. The chain starts with
// m_nProcess = 2, as after the conversion and the format change.

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ZelToolsExcep.h"
#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"
#include "stages/Spectra.h"
#include "stages/SpectraToIntegration.h"
#include "tests/processing/RejectionText.h"

namespace spectra_test {

using cd = std::complex<double>;

struct Experiment {
    uint32_t channels = 2;
    uint32_t heights = 3;
    uint32_t profiles = 16;   // P
    uint32_t fftPoints = 16;  // F
    uint32_t incohInt = 1;
    std::vector<SpecPair> pairs{{0, 0}, {1, 1}, {0, 1}};
    uint32_t flags = PROCFLAG_SPECTRA | PROCFLAG_DATATYPE_FLOAT;
    bool complementary = false;
    bool dcBuffer = false;  // make m_pDC even with the DC option off
};

// Owns the record, the buffer set and the chain; frees the buffers it made.
class SpectraChain {
public:
    explicit SpectraChain(const Experiment& e) : exp(e) {
        param.MySysParam.m_nChannels = e.channels;
        param.MyGPParam.m_nProfilesperBlock = e.profiles;
        param.MyGPParam.m_nFFTPoints = e.fftPoints;
        param.MyGPParam.m_nIncohInt = e.incohInt;
        param.MyGPParam.m_nSpecCombinations = uint32_t(e.pairs.size());
        param.MyGPParam.m_pSpecComb = e.pairs;
        param.MyGPParam.m_nProcessFlags = e.flags;
        param.m_bComplementary = e.complementary ? 1 : 0;

        buffers.m_nHeights = e.heights;
        const uint32_t block = e.channels * e.heights * e.profiles;
        uint32_t comb = 0;
        for (const SpecPair& p : e.pairs)
            comb += (p.first == p.second ? e.profiles / 2 : e.profiles) * e.heights;
        const uint32_t incoh = e.fftPoints > 0 && e.profiles > 0
                                   ? uint32_t(uint64_t(comb) * e.fftPoints / e.profiles)
                                   : 0;
        for (uint32_t size : {block, block, block, comb, incoh}) {
            buffers.m_pSizes32.push_back(size);
            Complex32* buf = AllocComplex32(int32_t(size > 0 ? size : 1));
            // A pattern no stage writes, so a value left untouched shows.
            FillComplex32(Complex32{-777.0f, 777.0f}, buf, int32_t(size > 0 ? size : 1));
            buffers.m_ppBuf32.push_back(buf);
        }
        if ((e.flags & PROCFLAG_SAVE_CHANNELS_DC) != 0 || e.dcBuffer) {
            buffers.m_nDCLen = e.channels * e.heights;
            buffers.m_pDC = AllocComplex32(int32_t(buffers.m_nDCLen));
            ZeroComplex32(buffers.m_pDC, int32_t(buffers.m_nDCLen));
        }
        chain.m_pParam = &param;
        chain.m_pBuffers = &buffers;
        chain.m_nProcess = 2;
    }
    ~SpectraChain() {
        for (Complex32* b : buffers.m_ppBuf32) FreeAligned(b);
        FreeAligned(buffers.m_pDC);
        buffers.m_ppBuf32.clear();
        buffers.m_pDC = nullptr;
    }
    SpectraChain(const SpectraChain&) = delete;
    SpectraChain& operator=(const SpectraChain&) = delete;

    Complex32* Buf(int i) { return buffers.m_ppBuf32[size_t(i)]; }
    uint32_t Size(int i) const { return buffers.m_pSizes32[size_t(i)]; }

    // Registers the given stages in order into steps[] / fns[] and links them as the
    // chain builder does, with the functions the stages pick once linked.
    void Build(std::initializer_list<ChainStage> stages) {
        const int first = chain.m_nProcess;
        const ChainStage* by[8]{};
        for (const ChainStage& stage : stages) {
            const int at = chain.m_nProcess;
            stage.setUp(chain, &steps[at], &fns[at]);
            if (chain.m_nProcess > at) by[at] = &stage;
        }
        auto link = [&] {
            for (int i = first; i + 1 < chain.m_nProcess; ++i) {
                steps[i].m_pfnNext = fns[i + 1];
                steps[i].m_pNext = &steps[i + 1];
            }
        };
        link();
        for (int i = first; i < chain.m_nProcess; ++i) {
            if (by[i] == nullptr || by[i]->linked == nullptr) continue;
            if (const ProcessFunction fn = by[i]->linked(&steps[i]); fn != nullptr) fns[i] = fn;
        }
        link();
        firstStep = first;
    }
    bool Run() { return fns[firstStep](&steps[firstStep]); }

    Experiment exp;
    _ExpParam param;
    _ProcessBuffers buffers;
    _ProcessChain chain;
    ProcessStep steps[8]{};
    ProcessFunction fns[8]{};
    int firstStep = 2;
};

// The DFT of n points by definition, in double precision.
inline std::vector<cd> Dft(const std::vector<cd>& x) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t p = 0; p < n; ++p)
            acc += x[p] * std::polar(1.0, -2.0 * M_PI * double(k * p % n) / double(n));
        out[k] = acc;
    }
    return out;
}

inline void FillRandom(Complex32* dst, size_t len, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t i = 0; i < len; ++i) dst[i] = Complex32{u(gen), u(gen)};
}

inline cd C(const Complex32& v) { return cd(v.re, v.im); }

// Runs f and expects a ZelToolsExcep with the given code (and, when given, a console
// message containing text).
inline void ExpectSetupError(const std::function<void()>& f, int code,
                             const std::string& text = "") {
    try {
        f();
        ADD_FAILURE() << "no ZelToolsExcep, expected code " << code;
    } catch (const ZelToolsExcep& e) {
        EXPECT_EQ(e.Code(), code) << e.m_sMessage;
        ExpectOperatorWords(e);
        if (!text.empty()) {
            EXPECT_NE(e.m_sMessage.find(text), std::string::npos) << e.m_sMessage;
        }
    }
}

}  // namespace spectra_test
