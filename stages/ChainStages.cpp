// The stage order of the station's chain. Every stage's set-up is called in this order;
// those the experiment does not select register nothing.

#include "stages/ChainStages.h"

#include "processing/FormatStages.h"
#include "stages/CohIntegration.h"
#include "stages/Decoding.h"
#include "stages/IncohIntegration.h"
#include "stages/SpecCombination.h"
#include "stages/Spectra.h"
#include "stages/SpectraToIntegration.h"

namespace {

const ChainStage kChainStages[] = {
    {SetUpConvert16To32},
    {SetUpChHPToHPCh},
    {SetUpCohIntegration},
    {SetUpDecoding},
    {SetUpPostCohIntegration},
    {SetUpFormatChange},
    // The spectra step runs the fused path through the integration when those two follow.
    {SetUpSpectra, FusedSpectraFunction},
    {SetUpSpecCombination},
    {SetUpIncohIntegration},
};

}  // namespace

std::span<const ChainStage> ChainStages() { return kChainStages; }
