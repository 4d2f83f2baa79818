#include "processing/ProcessChain.h"

// Placeholder until the stage is built: never selected.
bool _ProcessChain::InitDecoding(ProcessStep*, ProcessFunction*) { return true; }
