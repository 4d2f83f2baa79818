#include "processing/ProcessChain.h"

// Placeholder until the stage is built: never selected.
bool _ProcessChain::InitSpectra(ProcessStep*, ProcessFunction*) { return true; }
bool _ProcessChain::InitSaveDC(ProcessStep*) { return true; }
