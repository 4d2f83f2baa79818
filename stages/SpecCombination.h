#pragma once
// Self and cross spectra of the configured channel pairs.
//
// Input: a spectra block in PHCh layout, n = P x H Complex32 values per channel; channel c
// at c x n, ordered height, group, bin. Output: the products of the pairs packed one after
// the other, in pair order, each over the n positions of its channel(s):
//   self pair (a, a):  n Float32, |X_a|^2              (n / 2 complex slots)
//   cross pair (a, b): n Complex32, X_a x conj(X_b)
// n is even whenever a self pair exists (checked at set-up), so the packing is exact.
//
// Threads: the process function runs on the chain's thread and spreads chunks of the n
// positions over the task-parallel library's workers, joined before returning. Each chunk
// owns the same slice of the scratch vector and of every product, so no two workers touch
// the same memory.

#include <tbb/blocked_range.h>

#include <cstdint>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessStep.h"

class _ProcessChain;

// Set-up (chain stage table).
bool SetUpSpecCombination(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// The combination step. The scratch vector (n Complex32, made at set-up and owned by the
// chain) holds the conjugated second channel of a cross pair.
struct SpecCombinationParams {
    Complex32* scratch = nullptr;
    const SpecPair* pairs = nullptr;
    uint32_t profiles = 0;      // P
    uint32_t fftPoints = 0;     // F
    uint32_t heights = 0;       // H
    uint32_t combinations = 0;  // pairs
};

// False, nothing written, for a step without SpecCombinationParams.
bool SpecCombination_32fc(ProcessStep* step);

// Positions of one chunk, in Complex32 elements of a channel.
constexpr uint32_t kSpecCombChunk = 1024;

// One thread's share of the combination: index i covers positions i x kSpecCombChunk ..
// (i + 1) x kSpecCombChunk - 1 (clipped to n) of every pair, in pair order.
class parallel_SpecCombination_32fc {
public:
    parallel_SpecCombination_32fc(const Complex32* input, Complex32* output, Complex32* scratch,
                                  const SpecPair* pairs, uint32_t combinations, uint32_t n)
        : m_pInput(input),
          m_pOutput(output),
          m_pScratch(scratch),
          m_pPairs(pairs),
          m_nCombinations(combinations),
          m_nLen(n) {}

    void operator()(const tbb::blocked_range<unsigned int>& r) const {
        for (unsigned int i = r.begin(); i != r.end(); ++i) Chunk(i);
    }

private:
    void Chunk(unsigned int i) const {
        const size_t n = m_nLen;
        const size_t first = size_t(i) * kSpecCombChunk;
        if (first >= n) return;
        const int32_t len = int32_t(n - first < kSpecCombChunk ? n - first : kSpecCombChunk);
        Float32* outFloats = reinterpret_cast<Float32*>(m_pOutput);
        size_t floatPos = 0;  // start of the current product, in floats
        for (uint32_t k = 0; k < m_nCombinations; ++k) {
            const SpecPair pair = m_pPairs[k];
            const Complex32* a = m_pInput + size_t(pair.first) * n + first;
            if (pair.first == pair.second) {
                PowerSpectrumComplex32(a, outFloats + floatPos + first, len);
                floatPos += n;
            } else {
                const Complex32* b = m_pInput + size_t(pair.second) * n + first;
                Complex32* conjB = m_pScratch + first;
                Complex32* out = reinterpret_cast<Complex32*>(outFloats + floatPos) + first;
                ConjComplex32(b, conjB, len);
                MulComplex32(a, conjB, out, len);
                floatPos += 2 * n;
            }
        }
    }

    const Complex32* m_pInput;
    Complex32* m_pOutput;
    Complex32* m_pScratch;
    const SpecPair* m_pPairs;
    uint32_t m_nCombinations;
    uint32_t m_nLen;
};
