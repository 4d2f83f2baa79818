#pragma once
// Doppler spectra of a PHCh block, and the channel DC sub-step.
//
// Layout (input and output alike, Complex32): element (channel c, height h, profile p) at
// (c x H + h) x P + p. The profiles of one channel and height are cut into G = P / F
// groups of F profiles; each group is replaced in place-order by its unscaled forward
// transform, bin k of group g at (c x H + h) x P + g x F + k, natural order (bin 0 = zero
// Doppler, bins F/2..F-1 negative frequencies). No window, no shift.
//
// Channel DC: entry c x H + h of m_pDC gains, every block, the sum over the block's
// groups of bin b (b = 0, or F/2 for complementary code sets): with unscaled transforms
// and b = 0 that is the plain sum of the block's P samples of that channel and height.
// m_pDC is cleared by the block writer after it has stored it.
//
// Threads: the process functions run on the chain's thread; the transforms and the DC
// sums are spread over the task-parallel library's workers and joined before returning.

#include <tbb/blocked_range.h>

#include <cstdint>

#include "primitives/Primitives.h"
#include "processing/ChainPlan.h"
#include "processing/ProcessStep.h"

// Process functions (chain signature). Par_GetChannelsDC_PHCh_32fc runs on the DC
// sub-step only, called by Par_Spectra_PHCh_32fc; it has no next step. Each refuses a step
// without its parameters (false, nothing written).
bool Par_Spectra_PHCh_32fc(ProcessStep* step);
bool Par_GetChannelsDC_PHCh_32fc(ProcessStep* dcStep);

class _ProcessChain;

// Set-up (chain stage table): the plan, and the DC sub-step when the channel DC is saved.
bool SetUpSpectra(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
bool SetUpSaveDC(_ProcessChain& chain, ProcessStep* subStep);

// The geometry every spectra stage works to, checked and derived on the first call and
// kept in the chain's plan: Fail(7) unless F divides P into whole groups; rejected unless
// F is a power of two up to 2^27. Set-up only.
const SpectraGeometry& SpectraGeometryOf(_ProcessChain& chain);

// The spectra step. The plan (order log2 F, unscaled) is made when the stage is built and
// owned by the chain; all transforms of a block share it read-only.
struct SpectraParams {
    ProcessStep* dcStep = nullptr;  // the channel DC sub-step, when the DC is saved
    const FftPlanComplex32* plan = nullptr;
    uint32_t fftPoints = 0;  // F
    uint32_t profiles = 0;   // P
    uint32_t heights = 0;    // H
    uint32_t channels = 0;   // C
    uint32_t order = 0;      // log2 F
    uint32_t flags = 0;      // m_nProcessFlags at build
};

// The DC sub-step: input = the spectra output, output = m_pDC.
struct ChannelsDCParams {
    uint32_t fftPoints = 0;     // F
    uint32_t dcLen = 0;         // m_nDCLen = H x C
    uint32_t groups = 0;        // G = P / F
    uint8_t complementary = 0;  // 1: the DC is bin F/2 (complementary code sets)
};

// One thread's share of the transforms: index i is the transform of the F values at
// input + i x F into output + i x F.
class parallel_Spectra_PHCh_32fc {
public:
    parallel_Spectra_PHCh_32fc(const Complex32* input, Complex32* output, uint32_t fftPoints,
                               const FftPlanComplex32* plan)
        : m_pInput(input), m_pOutput(output), m_nFFTPoints(fftPoints), m_pPlan(plan) {}

    void operator()(const tbb::blocked_range<unsigned int>& r) const {
        for (unsigned int i = r.begin(); i != r.end(); ++i) {
            const size_t off = size_t(i) * m_nFFTPoints;
            FftForwardComplex32(m_pInput + off, m_pOutput + off, m_pPlan, nullptr);
        }
    }

private:
    const Complex32* m_pInput;
    Complex32* m_pOutput;
    uint32_t m_nFFTPoints;
    const FftPlanComplex32* m_pPlan;
};

// One thread's share of the DC sums: index i (channel and height c x H + h) adds bin b of
// its G transforms, in group order, to output[i].
class parallel_GetChannelsDC_PHCh_32fc {
public:
    parallel_GetChannelsDC_PHCh_32fc(const Complex32* input, Complex32* output, uint32_t fftPoints,
                                     uint32_t groups, uint8_t shifted)
        : m_pInput(input),
          m_pOutput(output),
          m_nFFTPoints(fftPoints),
          m_nGroups(groups),
          m_bShifted(shifted),
          m_nBin(shifted ? fftPoints / 2 : 0) {}

    void operator()(const tbb::blocked_range<unsigned int>& r) const {
        for (unsigned int i = r.begin(); i != r.end(); ++i) {
            Complex32 acc = m_pOutput[i];
            const size_t first = size_t(i) * m_nGroups;
            for (size_t j = first; j < first + m_nGroups; ++j) {
                const Complex32& v = m_pInput[j * m_nFFTPoints + m_nBin];
                acc.re += v.re;
                acc.im += v.im;
            }
            m_pOutput[i] = acc;
        }
    }

    uint32_t Bin() const { return m_nBin; }
    bool Shifted() const { return m_bShifted != 0; }

private:
    const Complex32* m_pInput;
    Complex32* m_pOutput;
    uint32_t m_nFFTPoints;
    uint32_t m_nGroups;
    uint8_t m_bShifted;
    uint32_t m_nBin;
};
