#pragma once
// Coherent and post-coherent integration: the process functions, for tests and benchmarks.
// The chain registers them through SetUpCohIntegration and SetUpPostCohIntegration.
//
// Step words: L (elements per vector) in word 9, V (input vectors) in word 10, G (vectors
// summed into one output vector) in word 11; m_nElemBytes 4 for Complex16, 8 for
// Complex32. Output vector k = input vectors k*G .. k*G + G - 1 added lowest first.

#include "processing/ProcessStep.h"

class _ProcessChain;

// Set-up (chain stage table): coherent integration of the raw profiles, and post coherent
// integration of the decoded ones.
bool SetUpCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
bool SetUpPostCohIntegration(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// Complex16 sums, saturated to -32768..32767 after every addition. Returns false without
// touching the output or calling on when m_nElemBytes is not 4.
bool CohIntegration_16sc(ProcessStep* step);
// Complex32 sums. Returns false without touching the output or calling on when
// m_nElemBytes is not 8.
bool CohIntegration_32fc(ProcessStep* step);
