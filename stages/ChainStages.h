#pragma once
// The station's stage order: the one place that knows every stage of the chain.

#include <span>

#include "processing/ProcessChain.h"

std::span<const ChainStage> ChainStages();
