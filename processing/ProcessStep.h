#pragma once
// One step of the processing chain: a process function's links, buffers and parameters.
//
// The links, the buffers and the element width mean the same in every stage; the chain
// reads nothing else. Everything else a stage needs is a struct of the stage's own,
// declared in the stage's header and held in the step by value (StepParams).

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

struct ProcessStep;

// A process function does its own work from m_pIn to m_pOut, then continues the chain:
// true when a finished output block stands in the last buffer, false when the block was
// absorbed (an integrating stage has not completed its count) or the step refused it.
// Runs on the acquisition source's delivering thread; never throws, never allocates.
using ProcessFunction = bool (*)(ProcessStep* step);

// The parameters of one step: one struct of the stage that fills the step, stored in place
// (no allocation; a copied step carries its parameters along). Get hands them back only as
// the type they were stored as, and null otherwise, so a process function given another
// stage's step refuses the block instead of misreading its parameters.
class StepParams {
public:
    // Room for the largest stage's parameters; Set refuses a larger struct at compile time.
    static constexpr size_t kCapacity = 64;

    template <class P>
    P& Set(const P& params) {
        static_assert(std::is_trivially_copyable_v<P>, "steps are copied byte for byte");
        static_assert(sizeof(P) <= kCapacity, "stage parameters larger than a step holds");
        static_assert(alignof(P) <= alignof(std::max_align_t));
        m_pType = &kType<P>;
        return *::new (static_cast<void*>(m_Bytes)) P(params);
    }
    template <class P>
    P* Get() {
        return m_pType == &kType<P> ? std::launder(reinterpret_cast<P*>(m_Bytes)) : nullptr;
    }
    template <class P>
    const P* Get() const {
        return m_pType == &kType<P> ? std::launder(reinterpret_cast<const P*>(m_Bytes)) : nullptr;
    }

private:
    // One address per parameter type, the same in every translation unit.
    template <class P>
    static constexpr char kType = 0;

    const void* m_pType = nullptr;
    alignas(std::max_align_t) unsigned char m_Bytes[kCapacity] = {};
};

struct ProcessStep {
    ProcessFunction m_pfnNext = nullptr;  // next function, null in the last step
    ProcessStep* m_pNext = nullptr;       // next step, null in the last step
    void* m_pIn = nullptr;                // input buffer
    void* m_pOut = nullptr;               // output buffer
    uint32_t m_nElemBytes = 0;            // 8 for Complex32, 4 for Complex16
    StepParams m_Params;                  // the stage's own parameters

    template <class Elem>
    const Elem* In() const {
        return static_cast<const Elem*>(m_pIn);
    }
    template <class Elem>
    Elem* Out() const {
        return static_cast<Elem*>(m_pOut);
    }
};

// Continues the chain after a stage has written its output.
inline bool ContinueChain(ProcessStep* step) {
    return step->m_pfnNext == nullptr ? true : step->m_pfnNext(step->m_pNext);
}
