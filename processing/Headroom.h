#pragma once
// The real-time headroom of an experiment, measured before it runs (the dry run prints
// it): a few blocks of synthetic input through the real processing chain, off the
// acquisition path, timed against the time the block takes to acquire.
//
// The chain, its buffers and the record must be set up (Setup, Allocate, BuildChain). The
// measurement leaves the chain as it found it: the step records (the incoherent
// integration's block count lives there) are put back and the channel DC buffer is
// cleared, so a run that follows starts a fresh integration. The raw buffer and the
// stage buffers are overwritten. Main thread, before any source is started.

#include <cstdint>

struct _ExpParam;
class _ProcessBuffers;
class _ProcessChain;

struct ProcessingHeadroom {
    double blockSeconds = 0.0;        // mean processing time of one acquired block
    double acquisitionSeconds = 0.0;  // time to acquire one block (profiles x 2 IPP / c)
    double fraction = 0.0;            // blockSeconds / acquisitionSeconds; 0 when unknown
    uint32_t blocks = 0;              // blocks timed
};

// Fraction of real time above which the dry run warns.
constexpr double kHeadroomWarnFraction = 0.5;

// Times the chain on synthetic blocks: one untimed block, then at least three and at most
// as many as fit in about two seconds (and at least one whole incoherent integration when
// that fits), their mean.
ProcessingHeadroom MeasureProcessingHeadroom(const _ExpParam& param, _ProcessChain& chain,
                                             _ProcessBuffers& buffers);

// Measures and prints "Processing: ... processing takes X% of real time", followed by a
// warning line when above kHeadroomWarnFraction. Returns the figure.
ProcessingHeadroom PrintProcessingHeadroom(const _ExpParam& param, _ProcessChain& chain,
                                           _ProcessBuffers& buffers);
