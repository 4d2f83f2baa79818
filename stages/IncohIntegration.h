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

bool IncohIntegration_32fc(ProcessStep* step);

class _ProcessChain;

// Set-up (chain stage table): starts the output at zero and the count at B.
bool SetUpIncohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// Words of the incoherent step. The two scratch vectors (group sums of one block, self
// and cross, made at set-up only when G > 1 and owned by the chain) have the size of the
// output parts.
struct IncohIntegrationStepView {
    ProcessStep& s;

    const Float32* InSelf() const { return static_cast<const Float32*>(s.m_pIn); }
    const Complex32* InCross() const { return static_cast<const Complex32*>(s.m_pWord4); }
    void SetInCross(const void* p) const { s.m_pWord4 = const_cast<void*>(p); }
    Float32* OutSelf() const { return static_cast<Float32*>(s.m_pOut); }
    Complex32* OutCross() const { return static_cast<Complex32*>(s.m_pWord7); }
    void SetOutCross(void* p) const { s.m_pWord7 = p; }
    Float32* ScratchSelf() const { return static_cast<Float32*>(s.m_pWord2); }
    void SetScratchSelf(Float32* p) const { s.m_pWord2 = p; }
    Complex32* ScratchCross() const { return static_cast<Complex32*>(s.m_pWord5); }
    void SetScratchCross(Complex32* p) const { s.m_pWord5 = p; }
    uint32_t& FFTPoints() const { return s.m_nDimP; }         // F, word 9
    uint32_t& SelfVectors() const { return s.m_nDimC; }       // P x S x H / F, word 10
    uint32_t& CrossVectors() const { return s.m_nDimH; }      // P x X x H / F, word 11
    uint32_t& GroupsPerBlock() const { return s.m_nWord12; }  // G = P / F, word 12
    uint32_t& BlocksPerInt() const { return s.m_nWord13; }    // B = m_nIncohInt / G, word 13
    uint32_t& OutSize() const { return s.m_nWord14; }         // output, complex slots, word 14
    uint32_t& BlocksToGo() const { return s.m_nWord15; }      // blocks still to add, word 15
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
