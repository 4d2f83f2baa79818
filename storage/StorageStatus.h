#pragma once
// A snapshot of what the data writer has stored, for the live status file and the
// metrics. Taken by _DataWriter::Status() on any thread; the counts cover this run, and
// "today" restarts at every day change of the writer (local date).

#include <cstdint>
#include <string>

struct StorageStatus {
    uint64_t blocksStored = 0;       // this run
    uint64_t blocksNotStored = 0;    // this run: processed blocks that could not be stored
    uint64_t blocksStoredToday = 0;  // since the last day change (local date)
    uint64_t blocksNotStoredToday = 0;
    uint64_t bytesWrittenToday = 0;
    bool failing = false;     // storage failing or held back by the low-disk policy now
    std::string failReason;   // e.g. "No space left on device"; empty when not failing
    std::string currentFile;  // path of the open data file, empty when none
    int64_t freeBytes = -1;   // free space of the data file system, last measured; -1 unknown
};
