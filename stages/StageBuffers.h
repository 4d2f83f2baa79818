#pragma once
// Buffer lookup for stage initialisers (main thread, chain building only).
//
// Picks the input and output buffers of the stage being registered by the chain's
// buffer-index rule (32-bit: m_ppBuf32[max(n - 1, 0)] -> next; 16-bit: m_ppBuf16[n] ->
// next, n = m_nProcess) and proves, before any block flows, that both buffers exist and
// hold exactly the element counts the stage reads and writes. A stage that read less
// than its input would leave profiles unprocessed; one that wrote less than its output
// would let the writer store stale samples; one that wrote more would corrupt the heap.
// Every mismatch is thrown as a set-up error; the process functions then index without
// checks.

#include <cstdint>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/PrimTypes.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ZelToolsExcep.h"

template <class Elem>
struct StageIo {
    Elem* in = nullptr;
    Elem* out = nullptr;
};

namespace stage_buffers_detail {

template <class Elem>
StageIo<Elem> Resolve(const _ProcessChain& chain, const std::vector<Elem*>& buffers,
                      const std::vector<uint32_t>& sizes, uint32_t inIndex, uint64_t inElems,
                      uint64_t outElems, const char* stage, const char* listName) {
    const std::string dataDir = chain.m_pParam->MyGPParam.m_szDataDir;
    const uint32_t outIndex = inIndex + 1;
    if (outIndex >= buffers.size() || outIndex >= sizes.size()) {
        // The chain registers more functions than the buffer plan made buffers for.
        throw ZelToolsExcep(2, dataDir);
    }
    auto check = [&](uint32_t index, uint64_t need, const char* verb) {
        if (sizes[index] != need || buffers[index] == nullptr) {
            throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir,
                                std::string(stage) + " " + verb + " " + std::to_string(need) +
                                    " elements of " + listName + " buffer " +
                                    std::to_string(index) + ", which holds " +
                                    std::to_string(sizes[index]) +
                                    ": the block dimensions do not match the buffer plan.");
        }
    };
    check(inIndex, inElems, "reads");
    check(outIndex, outElems, "writes");
    return {buffers[inIndex], buffers[outIndex]};
}

}  // namespace stage_buffers_detail

// Complex float stages: input m_ppBuf32[InputIndex32()], output the next 32-bit buffer.
inline StageIo<Complex32> ResolveStageIo32(const _ProcessChain& chain, uint64_t inElems,
                                           uint64_t outElems, const char* stage) {
    return stage_buffers_detail::Resolve(chain, chain.m_pBuffers->m_ppBuf32,
                                         chain.m_pBuffers->m_pSizes32, chain.InputIndex32(),
                                         inElems, outElems, stage, "32-bit");
}

// Complex 16-bit stages: input m_ppBuf16[InputIndex16()], output the next 16-bit buffer.
inline StageIo<Complex16> ResolveStageIo16(const _ProcessChain& chain, uint64_t inElems,
                                           uint64_t outElems, const char* stage) {
    return stage_buffers_detail::Resolve(chain, chain.m_pBuffers->m_ppBuf16,
                                         chain.m_pBuffers->m_pSizes16, chain.InputIndex16(),
                                         inElems, outElems, stage, "16-bit");
}

// A set-up rejection of this port, with a message naming the value and why it is wrong.
[[noreturn]] inline void RejectSetup(const _ProcessChain& chain, const std::string& why) {
    throw ZelToolsExcep(ZELERR_SETUP_REJECTED, chain.m_pParam->MyGPParam.m_szDataDir, why);
}
