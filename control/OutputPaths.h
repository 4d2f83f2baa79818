#pragma once
// The paths given to --status and --metrics are replaced every second by the running
// program. Before anything is written, a path that names what must never be replaced is
// refused: the lock file of the data directory (replacing it would let a second run in),
// a data file, or a directory.

#include <string>

// False with *why naming the option, the path and the reason. lockPath is the lock file
// of the run's base data directory; otherPath the other option's path ("" when none), so
// the two files never replace each other.
bool CheckOutputPath(const char* option, const std::string& path, const std::string& lockPath,
                     const std::string& otherPath, std::string* why);
