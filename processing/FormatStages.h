#pragma once
// Set-up of the three stages that change how a block is represented, not its values (see
// FormatStages.cpp): each registers its step when the experiment needs it, as the chain's
// stage table expects (processing/ProcessChain.h).

#include "processing/ProcessStep.h"

class _ProcessChain;
class _ProcessBuffers;

// The conversion step reads 16-bit buffer 0 and writes 32-bit buffer 0 through the buffer
// set's scratch arrays.
struct ConvertParams {
    _ProcessBuffers* buffers = nullptr;
};
// Converts, or converts while running the reordering that follows (one pass, the same values).
bool Convert_16sc_2_32fc(ProcessStep* step);

// 16-bit to 32-bit conversion, for float processing.
bool SetUpConvert16To32(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
// ChHP to HPCh reordering, for blocks the source delivers channel-fastest (raw arrangement 1).
bool SetUpChHPToHPCh(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
// The format change that ends the time-domain processing.
bool SetUpFormatChange(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);
