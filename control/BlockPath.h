#pragma once
// The path of one complete block from the source to the data file, on the delivering
// thread: the chain processes the raw block, the processing is timed (for the status and
// "bugfile.txt"), and the chain's output is stored with the time the source gives the
// block (a recording's own time, or the clock's).
//
// It runs inside the block-ready function, one block at a time; the supervisor decides
// before it whether the block is taken at all and after it what the block means for the
// run (status figures, block limit, end of the window). Per block it allocates nothing
// and reports by its result; a block that cannot be stored is reported by the writer.

#include <cstdint>

class _AcquisitionManager;

// What became of one block. Ticks are values of the high-resolution counter.
struct BlockOutcome {
    bool processed = false;       // false: the chain holds it back (an integration collecting)
    int64_t processingTicks = 0;  // the time the chain took, when processed
    bool stored = false;          // handed to the operating system in a data file
    int64_t storedTicks = 0;      // the moment it was, when stored
    bool counted = false;         // counts towards --blocks: stored, or processed unsaved
};

// Processes, times and stores the raw block standing in the buffer set, from source.
BlockOutcome ProcessTimeAndStoreBlock(const _AcquisitionManager* source);
