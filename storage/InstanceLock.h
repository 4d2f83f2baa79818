#pragma once
// One run per data directory: an advisory lock (flock) on "radar-acq.lock" in the base
// data directory, held for the whole run. The kernel releases it when the process ends,
// however it ends, so a crash never leaves a stale lock. The file holds the process id of
// the holder so a refused run can name it.
//
// "One run" covers nesting too: a base directory inside the base directory of a running
// run, or containing one, is refused, since both runs would store into the same day
// directories. The lock file is never followed through a link, and one that is not a
// plain file (a link, a directory, a device, a file with other hard links) is refused by
// name rather than written.

#include <string>

namespace storage {

inline constexpr const char* kLockFileName = "radar-acq.lock";

// The lock file of baseDir (empty: the working directory).
std::string LockFilePath(const std::string& baseDir);

// False, with *why naming the other run's directory, its process and its lock, when a
// running run holds the lock of an ancestor of baseDir or of a directory up to two levels
// below it (its day and experiment directories). Writes nothing.
bool CheckNoNestedRun(const std::string& baseDir, std::string* why);

// Takes the lock of baseDir (empty: the working directory) for the rest of the process,
// after CheckNoNestedRun. False with *why naming the directory, and the process that holds
// it when known.
bool LockDataDirectory(const std::string& baseDir, std::string* why);

// For a base directory that vanished and was made again while the run went on: takes the
// lock again when the lock file this process holds is no longer the one at its name. True
// at once when the lock is still in place or no lock was ever taken in this process.
bool RetakeDataDirectoryLock(std::string* why);

// Gives the lock up (a test that took it; a run keeps its lock to the end).
void ReleaseDataDirectoryLock();

}  // namespace storage
