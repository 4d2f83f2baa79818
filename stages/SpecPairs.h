#pragma once
// The channel pairs of a spectra experiment ("SPEC_COMB" lines), as the combination and
// the incoherent integration rely on them. A pair whose channels are equal is a self
// pair (a power spectrum, P x H floats per pair), any other a cross pair (P x H complex
// values). Both stages depend on the self pairs coming first: the incoherent stage
// splits its input at S x P x H floats.

#include <cstdint>

class _ProcessChain;

struct SpecPairCounts {
    uint32_t self = 0;   // S: pairs (a, a)
    uint32_t cross = 0;  // X: pairs (a, b), a != b
};

// Checks the first m_nSpecCombinations pairs of m_pSpecComb and counts them. Rejects
// (through the chain) when there are no pairs, fewer pairs were read than announced, a
// pair names a channel at or above m_nChannels, or a cross pair comes before a self pair.
// Set-up only.
SpecPairCounts CheckSpecPairs(const _ProcessChain& chain);
