#include "processing/ProcessChain.h"

// Placeholder until the stage is built: never selected.
bool _ProcessChain::InitIncohIntegration(ProcessStep*, ProcessFunction*) { return true; }
