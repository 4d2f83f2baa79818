#pragma once
// A chain whose parameters and buffer set are filled by hand, for calling the coherent
// integration and decoding set-ups and process functions without the chain builder.
// The buffers come from the aligned allocators and are freed here, not by the buffer set.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/ProcessStep.h"
#include "processing/ZelToolsExcep.h"
#include "tests/processing/RejectionText.h"

struct HandChain {
    _ExpParam param;
    _ProcessBuffers buffers;
    _ProcessChain chain;

    HandChain() {
        chain.m_pParam = &param;
        chain.m_pBuffers = &buffers;
        std::strcpy(param.MyGPParam.m_szDataDir, "/tmp");
    }
    ~HandChain() { FreeBuffers(); }
    HandChain(const HandChain&) = delete;
    HandChain& operator=(const HandChain&) = delete;

    // One 32-bit buffer per entry, of that many elements (the buffer plan's list).
    void Buffers32(const std::vector<uint32_t>& sizes) {
        FreeBuffers();
        buffers.m_pSizes32 = sizes;
        for (uint32_t n : sizes) buffers.m_ppBuf32.push_back(AllocComplex32(int32_t(n)));
    }
    void Buffers16(const std::vector<uint32_t>& sizes) {
        FreeBuffers();
        buffers.m_pSizes16 = sizes;
        for (uint32_t n : sizes) buffers.m_ppBuf16.push_back(AllocComplex16(int32_t(n)));
    }
    void FreeBuffers() {
        for (Complex32* b : buffers.m_ppBuf32) FreeAligned(b);
        for (Complex16* b : buffers.m_ppBuf16) FreeAligned(b);
        buffers.m_ppBuf32.clear();
        buffers.m_ppBuf16.clear();
        buffers.m_pSizes32.clear();
        buffers.m_pSizes16.clear();
    }
};

// A next step that records that the chain went on; returns true like a last stage.
inline int g_nextCalls = 0;
inline bool RecordNext(ProcessStep*) {
    ++g_nextCalls;
    return true;
}

// Code of ZelToolsExcep thrown by f, or -1 when nothing was thrown. Keeps the message.
template <class F>
int ThrownCode(F f, std::string* message = nullptr) {
    try {
        f();
    } catch (const ZelToolsExcep& e) {
        ExpectOperatorWords(e);
        if (message) *message = e.m_sMessage;
        return e.Code();
    }
    return -1;
}
