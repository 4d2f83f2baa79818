#include "processing/ProcessChain.h"

// Placeholder until the stage is built: never selected.
bool _ProcessChain::InitSpecCombination(ProcessStep*, ProcessFunction*) { return true; }
