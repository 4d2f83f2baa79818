#include "storage/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace storage {

bool LockDataDirectory(const std::string& baseDir, std::string* why) {
    const std::string dir = baseDir.empty() ? "." : baseDir;
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + kLockFileName;
    // Kept open (and so locked) until the process ends; not inherited by children.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The directory is missing: make it (one level, as the writer does), or give the
        // reason it cannot be made.
        if (::mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
            *why = "Cannot make data directory " + dir + ": " + std::strerror(errno) +
                   "; nothing could be stored there";
            return false;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        *why = "Cannot lock data directory " + dir + ": cannot open " + path + ": " +
               std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char holder[32] = {};
        const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        long pid = 0;
        if (n > 0) pid = std::strtol(holder, nullptr, 10);
        if (err == EWOULDBLOCK) {
            char text[64];
            std::snprintf(text, sizeof text, pid > 0 ? "process %ld" : "another process", pid);
            *why = "Data directory " + dir + " is in use by another radar-acq run (" + text +
                   ", lock " + path + "); only one run may store into a data directory";
        } else {
            *why = "Cannot lock data directory " + dir + ": " + std::strerror(err);
        }
        return false;
    }
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    // The lock holds all the same when the id cannot be written; a refused run then
    // names no process.
    const bool named =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(len), 0) == len;
    (void)named;
    return true;
}

}  // namespace storage
