#pragma once
// Incoherent integration of the combination products over the groups of a block and over
// B consecutive blocks.
//
// Input (the combination output, self pairs first): S x P x H floats of self products,
// then X x P x H complex cross products; each part is a list of F-long vectors in the
// order pair, height, group. Output: S x H x F floats, then X x H x F complex values, in
// the order pair, height, bin; each value the plain (unscaled) sum of G x B = m_nIncohInt
// products: the G groups of a block are summed first (in group order), then that sum is
// added to the output, which is zeroed at the first block of every integration.
//
// The step keeps the count of blocks still to add (B, B-1, ..., 1); the process function
// returns true exactly when a block completes an integration.
//
// Threads: the process function runs on the chain's thread and spreads chunks of output
// vectors over the task-parallel library's workers; each chunk owns its output vectors and
// the matching slice of the scratch vectors.

#include <tbb/blocked_range.h>

#include <cstdint>

#include "primitives/Primitives.h"
#include "processing/ProcessStep.h"

// False, nothing written, for a step without IncohIntegrationParams.
bool IncohIntegration_32fc(ProcessStep* step);

class _ProcessChain;

// Set-up (chain stage table): starts the output at zero and the count at B.
bool SetUpIncohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// The incoherent step: the input's self part is at m_pIn, its output's at m_pOut. The two
// scratch vectors (group sums of one block, self and cross, made at set-up only when G > 1
// and owned by the chain) have the size of the output parts.
struct IncohIntegrationParams {
    const Complex32* inCross = nullptr;  // the input's cross part
    Complex32* outCross = nullptr;       // the output's cross part
    Float32* scratchSelf = nullptr;
    Complex32* scratchCross = nullptr;
    uint32_t fftPoints = 0;     // F
    uint32_t selfVectors = 0;   // P x S x H / F
    uint32_t crossVectors = 0;  // P x X x H / F
    uint32_t groups = 0;        // G = P / F
    uint32_t blocksPerInt = 0;  // B = m_nIncohInt / G
    uint32_t outSize = 0;       // output, complex slots
    uint32_t blocksToGo = 0;    // blocks still to add
};

// Floats (self) or complex values (cross) of output per chunk of work, at least one vector.
constexpr uint32_t kIncohChunkValues = 4096;

// One thread's share of one block: index i is a chunk of output vectors, the self chunks
// first, then the cross chunks.
class parallel_IncohIntegration_32fc {
public:
    struct Part {
        const void* in;    // G x vectors input vectors
        void* out;         // vectors output vectors
        void* scratch;     // vectors scratch vectors (null when G is 1)
        uint32_t vectors;  // output vectors of the part
    };

    parallel_IncohIntegration_32fc(Part self, Part cross, uint32_t fftPoints, uint32_t groups,
                                   bool zeroFirst)
        : m_Self(self),
          m_Cross(cross),
          m_nFFTPoints(fftPoints),
          m_nGroups(groups),
          m_bZeroFirst(zeroFirst),
          m_nVectorsPerChunk(fftPoints >= kIncohChunkValues ? 1 : kIncohChunkValues / fftPoints) {}

    unsigned int SelfChunks() const { return Chunks(m_Self.vectors); }
    unsigned int Chunks() const { return SelfChunks() + Chunks(m_Cross.vectors); }

    void operator()(const tbb::blocked_range<unsigned int>& r) const {
        for (unsigned int i = r.begin(); i != r.end(); ++i) {
            const unsigned int selfChunks = SelfChunks();
            if (i < selfChunks)
                SelfChunk(i);
            else
                CrossChunk(i - selfChunks);
        }
    }

private:
    unsigned int Chunks(uint32_t vectors) const {
        return (vectors + m_nVectorsPerChunk - 1) / m_nVectorsPerChunk;
    }

    void SelfChunk(unsigned int c) const {
        const size_t F = m_nFFTPoints;
        const size_t k0 = size_t(c) * m_nVectorsPerChunk;
        const size_t k1 =
            k0 + m_nVectorsPerChunk < m_Self.vectors ? k0 + m_nVectorsPerChunk : m_Self.vectors;
        const Float32* in = static_cast<const Float32*>(m_Self.in);
        Float32* out = static_cast<Float32*>(m_Self.out) + k0 * F;
        const Float32* sum = in + k0 * F;
        if (m_nGroups > 1) {
            Float32* scratch = static_cast<Float32*>(m_Self.scratch);
            for (size_t k = k0; k < k1; ++k) {
                const Float32* v = in + k * m_nGroups * F;
                AddFloat32(v, v + F, scratch + k * F, int32_t(F));
                for (size_t g = 2; g < m_nGroups; ++g)
                    AddInPlaceFloat32(v + g * F, scratch + k * F, int32_t(F));
            }
            sum = scratch + k0 * F;
        }
        const int32_t len = int32_t((k1 - k0) * F);
        if (m_bZeroFirst) ZeroFloat32(out, len);
        AddInPlaceFloat32(sum, out, len);
    }

    void CrossChunk(unsigned int c) const {
        const size_t F = m_nFFTPoints;
        const size_t k0 = size_t(c) * m_nVectorsPerChunk;
        const size_t k1 =
            k0 + m_nVectorsPerChunk < m_Cross.vectors ? k0 + m_nVectorsPerChunk : m_Cross.vectors;
        const Complex32* in = static_cast<const Complex32*>(m_Cross.in);
        Complex32* out = static_cast<Complex32*>(m_Cross.out) + k0 * F;
        const Complex32* sum = in + k0 * F;
        if (m_nGroups > 1) {
            Complex32* scratch = static_cast<Complex32*>(m_Cross.scratch);
            for (size_t k = k0; k < k1; ++k) {
                const Complex32* v = in + k * m_nGroups * F;
                AddComplex32(v, v + F, scratch + k * F, int32_t(F));
                for (size_t g = 2; g < m_nGroups; ++g)
                    AddInPlaceComplex32(v + g * F, scratch + k * F, int32_t(F));
            }
            sum = scratch + k0 * F;
        }
        const int32_t len = int32_t((k1 - k0) * F);
        if (m_bZeroFirst) ZeroComplex32(out, len);
        AddInPlaceComplex32(sum, out, len);
    }

    Part m_Self;
    Part m_Cross;
    uint32_t m_nFFTPoints;
    uint32_t m_nGroups;
    bool m_bZeroFirst;
    uint32_t m_nVectorsPerChunk;
};
