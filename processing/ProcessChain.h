#pragma once
// The processing chain: an ordered list of process functions, one per selected stage, each
// mapping buffer k of the buffer set to buffer k + 1. Set up and built once on the main
// thread; Run is called once per block on the acquisition source's delivering thread.
//
// Every stage joins the chain through one initialiser, a member of this class defined in
// the stage's own file. BuildChain calls them in a fixed order with the step record and
// function slot at index m_nProcess. An initialiser that finds its stage selected fills
// the step (buffer-index rule below), stores its function, increments m_nProcess and
// prints its title; one that finds it not selected changes nothing and prints nothing.
// Set-up errors are thrown as ZelToolsExcep.
//
// Buffer-index rule, with n = m_nProcess at the call:
//  - 32-bit processing: input m_ppBuf32[max(n - 1, 0)], output the next 32-bit buffer;
//  - 16-bit processing: input m_ppBuf16[n], output m_ppBuf16[n + 1].

#include <cstdint>
#include <string>
#include <vector>

#include "processing/ProcessStep.h"

struct _ExpParam;
class _ProcessBuffers;

// Reorderings whose output holds this many elements or more run in parallel.
constexpr uint32_t ParallelThreshold = 16000;

class _ProcessChain {
public:
    _ProcessChain() = default;
    ~_ProcessChain();
    _ProcessChain(const _ProcessChain&) = delete;
    _ProcessChain& operator=(const _ProcessChain&) = delete;

    // Stores both pointers, derives FixPP (data windows) and m_ppSampledCodes.
    void Setup(_ExpParam* param, _ProcessBuffers* buffers);
    // Prints the list of processes, registers the stages, checks the buffer count and
    // links the steps. Throws ZelToolsExcep; returns true.
    bool BuildChain();
    // Runs one block through the chain: true when a finished block stands in the last
    // buffer. Never throws.
    bool Run();

    // Index of the input buffer of the stage being registered, by the buffer-index rule.
    uint32_t InputIndex32() const { return m_nProcess > 0 ? uint32_t(m_nProcess - 1) : 0u; }
    uint32_t InputIndex16() const { return uint32_t(m_nProcess); }

    // The buffers of the stage being registered, by the buffer-index rule above, with
    // their element counts and the element size (8 with 32-bit, 4 with 16-bit samples).
    // Throws ZelToolsExcep code 2 when the buffer set has no such buffers, i.e. more
    // stages are selected than buffers were planned (or the set was never allocated), so
    // an initialiser never reads past the buffer lists.
    struct StageBuffers {
        void* in;
        void* out;
        uint32_t inLen;
        uint32_t outLen;
        uint32_t elemBytes;
    };
    StageBuffers StageIO() const;
    // Throws a set-up rejection (ZelToolsExcep, ZELERR_SETUP_REJECTED) whose message
    // names the value and why it is wrong; logged in the record's data directory.
    [[noreturn]] void Reject(const std::string& message) const;

    // ---- stage initialisers, in chain order (each defined in its stage's file) ----
    bool InitConvert16To32(ProcessStep* step, ProcessFunction* fn);       // reordering
    bool InitChHPToHPCh(ProcessStep* step, ProcessFunction* fn);          // reordering
    bool InitCohIntegration(ProcessStep* step, ProcessFunction* fn);      // coherent int.
    bool InitDecoding(ProcessStep* step, ProcessFunction* fn);            // decoding
    bool InitPostCohIntegration(ProcessStep* step, ProcessFunction* fn);  // coherent int.
    bool InitFormatChange(ProcessStep* step, ProcessFunction* fn);        // reordering
    bool InitSpectra(ProcessStep* step, ProcessFunction* fn);             // spectra
    bool InitSaveDC(ProcessStep* subStep);                                // spectra (DC)
    bool InitSpecCombination(ProcessStep* step, ProcessFunction* fn);     // combination
    bool InitIncohIntegration(ProcessStep* step, ProcessFunction* fn);    // incoherent int.

    _ExpParam* m_pParam = nullptr;
    _ProcessBuffers* m_pBuffers = nullptr;
    int32_t m_nProcess = 0;
    std::vector<ProcessStep> m_pSteps;
    std::vector<ProcessFunction> m_pfnProcess;

    // State the stages own for the life of the chain (code vectors, scratch vectors,
    // DC sub-step...). Freed with the chain. Stages append; nothing else touches it.
    struct StageResource {
        void* ptr;
        void (*release)(void*);
    };
    void KeepResource(void* ptr, void (*release)(void*)) { m_Resources.push_back({ptr, release}); }

private:
    std::vector<StageResource> m_Resources;
};
