#pragma once
// One run per data directory: an advisory lock (flock) on "radar-acq.lock" in the base
// data directory, held for the whole run. The kernel releases it when the process ends,
// however it ends, so a crash never leaves a stale lock. The file holds the process id of
// the holder so a refused run can name it.

#include <string>

namespace storage {

inline constexpr const char* kLockFileName = "radar-acq.lock";

// Takes the lock of baseDir (empty: the working directory) for the rest of the process.
// False with *why naming the directory, and the process that holds it when known.
bool LockDataDirectory(const std::string& baseDir, std::string* why);

}  // namespace storage
