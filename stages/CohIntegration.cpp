#include "processing/ProcessChain.h"

// Placeholder until the stage is built: never selected.
bool _ProcessChain::InitCohIntegration(ProcessStep*, ProcessFunction*) { return true; }
bool _ProcessChain::InitPostCohIntegration(ProcessStep*, ProcessFunction*) { return true; }
