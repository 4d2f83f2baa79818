#pragma once
// The spectra stage, its channel DC, the spectra combination and the incoherent
// integration of one block, run together over chunks of heights.
//
// Run one after the other, the four stages each stream a whole block through memory: the
// transforms write the spectra buffer, the combination reads it back and writes every
// product to its buffer, and the integration reads the products back once to add them up.
// For a block of several megabytes none of that stays in cache. Here each worker takes a
// few heights at a time and carries them through all four stages while they are in cache:
// the transforms of those heights (into the spectra buffer, as the stage alone writes
// them), their DC, and their pair products added into the integration's output: with one
// group per block straight from the two spectra, with several through the group sums formed
// in a slice of the combination's scratch vector.
//
// Every stored value is computed element by element with the same roundings in the same
// order of additions as the stages alone compute it (a product of a and conj(b) formed in
// one step has the bits of the conjugate-then-multiply; a product added as it is formed
// has the bits of one stored and added later), so the stored block is bit-identical. Only
// the combination buffer and the integration's group-sum scratch are left unwritten
// (nothing reads them after the block).
//
// The chain's stage table asks FusedSpectraFunction once, when the chain is linked: the
// spectra step then runs SpectraThroughIntegration when the combination and then the
// incoherent integration follow it; a stage run alone, or a chain without the
// integration, runs each stage as before.

#include "processing/ProcessStep.h"

// True when the spectra step is followed by the combination and then by the incoherent
// integration, so that SpectraThroughIntegration can run the block.
bool FollowedByCombinationAndIntegration(const ProcessStep* spectra);

// Runs the four stages of one block from the spectra step and continues the chain after
// the integration exactly as IncohIntegration_32fc does: false while the integration
// absorbs the block, otherwise the result of the rest of the chain. A spectra step that
// has been unlinked (no next function: a stage run alone) runs Par_Spectra_PHCh_32fc.
bool SpectraThroughIntegration(ProcessStep* spectra);

// For a linked spectra step (set up by SetUpSpectra): SpectraThroughIntegration when
// FollowedByCombinationAndIntegration, otherwise null (the step keeps its function).
ProcessFunction FusedSpectraFunction(const ProcessStep* spectra);
