/*
 * Thin wrappers over POSIX mkdir, stat and readdir.
 */
#include "platform/Directory.h"

#include <dirent.h>
#include <sys/stat.h>

namespace platform {

// Mode 0775 is further reduced by the process umask.
bool CreateDirectoryOneLevel(const std::string& path) { return ::mkdir(path.c_str(), 0775) == 0; }

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListFiles(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list.
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string full = dir + "/" + name;
        // stat follows symbolic links, so a link to a regular file is listed, and an entry whose
        // stat fails is skipped.
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace platform
