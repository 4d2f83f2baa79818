#pragma once
// The disk policy of a run, from the command line ("--min-free", "--keep-days"); the
// experiment file format has no keys for it.

#include <cstdint>

struct DiskPolicy {
    // Below this many free bytes no new file is opened and the open one is closed in
    // order. -1: the default rule, 1 GB or 2% of the file system, whichever is smaller;
    // 0: no limit.
    int64_t minFreeBytes = -1;
    // When >= 0: the limit is this fraction of the file system instead ("--min-free 5%").
    double minFreeFraction = -1.0;
    // At start-up and after each day change, this experiment's day directories older than
    // this many days are removed, never the this-many newest days that hold its data (nor
    // today's or yesterday's); 0: none are.
    int32_t keepDays = 0;
};
