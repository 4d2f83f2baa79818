#pragma once
// One step of the processing chain: a process function and the record it works from.
//
// Words 0, 1, 3, 6 and 8 mean the same in every stage; the chain reads nothing else. The
// other words belong to the stage that fills the step: each stage file gives them names
// of its own through a small typed view (see the stages). Every field has its native
// width, so a pointer is never squeezed into a 32-bit word.

#include <cstdint>

struct ProcessStep;

// A process function does its own work from m_pIn to m_pOut, then continues the chain:
// true when a finished output block stands in the last buffer, false when the block was
// absorbed (an integrating stage has not completed its count) or the step refused it.
// Runs on the acquisition source's delivering thread; never throws, never allocates.
using ProcessFunction = bool (*)(ProcessStep* step);

struct ProcessStep {
    ProcessFunction m_pfnNext = nullptr;  // word 0: next function, null in the last step
    ProcessStep* m_pNext = nullptr;       // word 1: next step record, null in the last step
    void* m_pWord2 = nullptr;             // word 2: stage
    void* m_pIn = nullptr;                // word 3: input buffer (buffer set for 16->32)
    void* m_pWord4 = nullptr;             // word 4: stage
    void* m_pWord5 = nullptr;             // word 5: stage
    void* m_pOut = nullptr;               // word 6: output buffer
    void* m_pWord7 = nullptr;             // word 7: stage
    uint32_t m_nElemBytes = 0;            // word 8: 8 for Complex32, 4 for Complex16
    uint32_t m_nDimP = 0;                 // word 9: profiles (reordering) / stage count
    uint32_t m_nDimC = 0;                 // word 10: channels (reordering) / stage count
    uint32_t m_nDimH = 0;                 // word 11: heights (reordering) / stage count
    uint32_t m_nWord12 = 0;               // words 12..15: stage
    uint32_t m_nWord13 = 0;
    uint32_t m_nWord14 = 0;
    uint32_t m_nWord15 = 0;
};

// Continues the chain after a stage has written its output.
inline bool ContinueChain(ProcessStep* step) {
    return step->m_pfnNext == nullptr ? true : step->m_pfnNext(step->m_pNext);
}
