#pragma once
// Coherent and post-coherent integration: the process functions, for tests and benchmarks.
// The chain registers them through SetUpCohIntegration and SetUpPostCohIntegration.
//
// The step's CohIntParams give the vectors; m_nElemBytes is 4 for Complex16, 8 for
// Complex32. Output vector k = input vectors k*G .. k*G + G - 1 added lowest first.

#include <cstdint>

#include "processing/ProcessStep.h"

class _ProcessChain;

struct CohIntParams {
    uint32_t vectorLen = 0;  // L: elements per vector
    uint32_t vectors = 0;    // V: input vectors in the block
    uint32_t groupSize = 0;  // G: input vectors summed into one output vector
};

// Set-up (chain stage table): coherent integration of the raw profiles, and post coherent
// integration of the decoded ones.
bool SetUpCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
bool SetUpPostCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// Complex16 sums, saturated to -32768..32767 after every addition. Returns false without
// touching the output or calling on when m_nElemBytes is not 4 or the step holds no
// CohIntParams (or L or G of 0).
bool CohIntegration_16sc(ProcessStep* step);
// Complex32 sums. Returns false without touching the output or calling on when
// m_nElemBytes is not 8, likewise.
bool CohIntegration_32fc(ProcessStep* step);
