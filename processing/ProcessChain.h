#pragma once
// The processing chain: an ordered list of process functions, one per selected stage, each
// mapping buffer k of the buffer set to buffer k + 1. Set up and built once on the main
// thread; Run is called once per block on the acquisition source's delivering thread.
//
// The chain knows no stage: BuildChain is handed the stage order as a table of set-up
// functions (each declared in its stage's own header; the station's table is in
// stages/ChainStages.cpp) and calls them in table order with the step record and function
// slot at index m_nProcess. A set-up that finds its stage selected fills the step
// (buffer-index rule below), stores its function, increments m_nProcess and prints its
// title; one that finds it not selected changes nothing and prints nothing. Set-up errors
// are thrown as ZelToolsExcep, through Fail and Reject only. Setup and BuildChain leave the
// experiment record as it was; what the chain derives is kept in its plan (m_Plan): the
// data windows (FixPP), which size the buffers and which the writer stores, the sampled
// codes, the spectra geometry, and, once linked, where every finished block stands.
//
// Buffer-index rule, with n = m_nProcess at the call:
//  - 32-bit processing: input m_ppBuf32[max(n - 1, 0)], output the next 32-bit buffer;
//  - 16-bit processing: input m_ppBuf16[n], output m_ppBuf16[n + 1].

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "processing/ChainPlan.h"
#include "processing/ProcessStep.h"
#include "processing/ZelToolsExcep.h"

struct _ExpParam;
class _ProcessBuffers;
class _ProcessChain;

// One entry of the stage order. setUp registers the stage's step when the experiment
// selects it (see the class comment). linked, when given, is asked once the steps are
// linked whether the stage's step should run another process function, one that may
// depend on the steps after it; it returns that function, or null to keep the registered one.
struct ChainStage {
    bool (*setUp)(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
    ProcessFunction (*linked)(const ProcessStep* step) = nullptr;
};

// Reorderings whose output holds this many elements or more run in parallel.
constexpr uint32_t ParallelThreshold = 16000;

class _ProcessChain {
public:
    _ProcessChain() = default;
    ~_ProcessChain();
    _ProcessChain(const _ProcessChain&) = delete;
    _ProcessChain& operator=(const _ProcessChain&) = delete;

    // Stores both pointers, derives the plan's data windows (FixPP) and sampled codes.
    void Setup(_ExpParam* param, _ProcessBuffers* buffers);
    // Prints the list of processes, registers the stages of the table in its order (the
    // station's table is ChainStages() in stages/), checks the buffer count, links the steps
    // and finds the plan's output. Throws ZelToolsExcep; returns true.
    bool BuildChain(std::span<const ChainStage> stages);
    // Runs one block through the chain: true when a finished block stands in the last
    // buffer. Never throws.
    bool Run();

    // Index of the input buffer of the stage being registered, by the buffer-index rule.
    uint32_t InputIndex32() const { return m_nProcess > 0 ? uint32_t(m_nProcess - 1) : 0u; }
    uint32_t InputIndex16() const { return uint32_t(m_nProcess); }

    // ---- set-up rejections: the one way Setup, BuildChain and every stage set-up
    // refuse a parameter set (main thread, before any block) ----
    // One of the fixed codes 0..10, with its fixed text.
    [[noreturn]] void Fail(int code) const;
    // This program's own rejection (ZELERR_SETUP_REJECTED). The message names the
    // experiment-file key(s) as "KEY=value" (see KeyText) and why the set cannot work.
    [[noreturn]] void Reject(const std::string& message) const;

    // The buffers of the stage being registered, by the buffer-index rule above: 32-bit
    // buffers when the samples are float, 16-bit ones otherwise. Every stage reads and
    // writes whole buffers, so both must hold exactly the element counts given: a stage
    // that read less would leave profiles unprocessed, one that wrote less would let the
    // writer store stale samples, one that wrote more would corrupt the heap. Proven here,
    // the process functions index without checks. Fail(2) when the list has no such
    // buffers (more stages than the plan made buffers for); Reject on any size mismatch.
    struct StageBuffers {
        void* in;
        void* out;
        uint32_t elemBytes;  // 8 (Complex32) or 4 (Complex16)
        template <class Elem>
        Elem* In() const {
            return static_cast<Elem*>(in);
        }
        template <class Elem>
        Elem* Out() const {
            return static_cast<Elem*>(out);
        }
    };
    // The stage's name and the hint (the keys that size the block, when the stage knows
    // them) go into the mismatch message.
    StageBuffers StageIO(const char* stage, uint64_t inElems, uint64_t outElems,
                         const std::string& hint = {}) const;

    _ExpParam* m_pParam = nullptr;
    _ProcessBuffers* m_pBuffers = nullptr;
    int32_t m_nProcess = 0;
    ChainPlan m_Plan;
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

    // Setup, one check or derivation each, in this order.
    void CheckSampleFormat() const;
    void CheckSamplingWindows() const;
    void CheckOptionPairs() const;
    void CheckSourceBlock() const;
    uint32_t SamplesPerBaud(float resolution) const;
    void CheckCodes() const;
    void DeriveDataWindows();
    void BuildSampledCodes();
    // BuildChain, likewise.
    // Returns, per registered step, the table entry that registered it.
    std::vector<const ChainStage*> RegisterStages(std::span<const ChainStage> stages,
                                                  std::vector<ProcessStep>& steps,
                                                  std::vector<ProcessFunction>& functions);
    void CheckBufferCount() const;
    ChainOutput FindOutput() const;
    void Link(const std::vector<ProcessStep>& steps, const std::vector<ProcessFunction>& functions,
              const std::vector<const ChainStage*>& registeredBy);
};
