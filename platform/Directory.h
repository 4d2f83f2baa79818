#pragma once
// One-level directory creation and directory listing.

#include <string>
#include <vector>

namespace platform {

// Creates one directory level. False when it could not be made (it exists, or a parent is
// missing); callers that only need it to exist ignore the result.
bool CreateDirectoryOneLevel(const std::string& path);
bool DirectoryExists(const std::string& path);
// Names (without directory) of the regular files in dir, in no particular order. Empty
// when the directory is missing or unreadable.
std::vector<std::string> ListFiles(const std::string& dir);

}  // namespace platform
