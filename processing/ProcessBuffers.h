#pragma once
// The buffer set: every block-sized buffer of the program, computed and allocated once at
// start-up from the experiment record and the data windows of the chain's plan (after
// _ProcessChain::Setup, before BuildChain) and never resized. All buffers are 32-byte aligned and
// come from the primitives' allocators. Sizes are element counts, never bytes.
//
// Ownership: the set owns every buffer, scratch array, transfer buffer and the DC buffer.
// Threads: allocated on the main thread; during acquisition the source writes 16-bit
// buffer 0 and the chain and the writer use the rest, one block at a time, on the
// source's delivering thread. No lock.

#include <cstdint>
#include <string>
#include <vector>

#include "primitives/PrimTypes.h"

struct _ExpParam;
struct _FixPP;

class _ProcessBuffers {
public:
    _ProcessBuffers() = default;
    ~_ProcessBuffers();
    _ProcessBuffers(const _ProcessBuffers&) = delete;
    _ProcessBuffers& operator=(const _ProcessBuffers&) = delete;

    // Computes the sizes and allocates everything; false when an allocation failed (all
    // that was made is released). Sets m_nSizeOfDataBlock in the record. A plan with a
    // buffer of 0 elements, or of more than a primitive can take, is no lack of memory:
    // it is refused as a set-up error (ZelToolsExcep) naming the buffer and the
    // experiment-file keys that sized it, before anything is allocated.
    // dataWindows is the chain plan's FixPP.
    bool Allocate(_ExpParam* param, const _FixPP& dataWindows);
    // Fills m_nHeights, the two size lists and their counts, m_pSizes16 and m_pSizes32.
    void ComputeSizes(const _FixPP& dataWindows);
    // 16-bit buffer 0 into 32-bit buffer 0 through the scratch arrays; always true.
    bool Convert16To32();
    // Frees everything Allocate made.
    void Release();

    uint32_t m_nHeights = 0;  // sum of Dyn_nData_NSA: heights per profile after set-up
    uint32_t m_nRe16Len = 0, m_nIm16Len = 0, m_nRe32Len = 0, m_nIm32Len = 0;
    Int16* m_pRe16 = nullptr;
    Int16* m_pIm16 = nullptr;
    Float32* m_pRe32 = nullptr;
    Float32* m_pIm32 = nullptr;
    std::vector<uint32_t> m_pSizes16;   // element count of each 16-bit buffer
    std::vector<uint32_t> m_pSizes32;   // element count of each 32-bit buffer
    std::vector<Complex32*> m_ppBuf32;  // 32-bit buffers in chain order
    std::vector<Complex16*> m_ppBuf16;  // 16-bit buffers in chain order
    uint32_t m_nDCLen = 0;
    Complex32* m_pDC = nullptr;  // channel DC accumulator: entry c * H + h
    uint32_t m_nXfer2Len = 0;
    uint32_t m_nXferLen = 0;
    Complex16* m_pXfer = nullptr;  // receiver transfer buffers (digital receiver)
    Complex16* m_pXfer2 = nullptr;
    _ExpParam* m_pParam = nullptr;
    int32_t m_nRawBuffers = 0;   // entries of the raw-domain size list
    int32_t m_nSpecBuffers = 0;  // entries of the spectral-domain size list
    bool m_bAllocated = false;

    // The size lists as computed (raw at most 7 entries, spectral at most 3).
    std::vector<uint32_t> m_RawSizes;
    std::vector<uint32_t> m_SpecSizes;
    // Every entry of both lists as computed (64 bits, before any clamping), raw then
    // spectral, with what it sizes and the keys it comes from, for set-up messages.
    std::vector<uint64_t> m_PlannedSizes;
    std::vector<std::string> m_PlanNotes;

private:
    // Throws the set-up rejection for a planned size that cannot be allocated.
    void CheckPlan() const;
    bool AllocateBlocks();
    bool AllocateTransfer();
};
