#include "storage/InstanceLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace storage {
namespace {

// The lock held by this process (fd -1: none), and the directory it was taken for.
std::mutex g_lockMutex;
int g_lockFd = -1;
std::string g_lockDir;

std::string Join(const std::string& dir, const char* name) {
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

// The process id written in a lock file, 0 when none can be read.
long HolderPid(int fd) {
    char holder[32] = {};
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    return n > 0 ? std::strtol(holder, nullptr, 10) : 0;
}

std::string HolderText(long pid) {
    return pid > 0 ? "process " + std::to_string(pid) : std::string("another process");
}

// True, with the holder's process id, when a running run holds the lock file at path.
// Never creates, follows or writes anything.
bool HeldByRun(const std::string& path, long* pid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK) {
        held = true;
        *pid = HolderPid(fd);
    }
    ::close(fd);  // releases the probe's shared lock, if it got one
    return held;
}

// The directory's absolute path with links resolved; a missing last level is resolved
// through its parent.
std::string Resolved(const std::string& dir) {
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) != nullptr) return buf;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : d.substr(0, slash);
    const std::string name = slash == std::string::npos ? d : d.substr(slash + 1);
    if (::realpath(parent.c_str(), buf) == nullptr) return {};
    return Join(buf, name.c_str());
}

// Real directories (never links) below dir, one level.
std::vector<std::string> SubDirectories(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = Join(dir, e->d_name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(path);
    }
    ::closedir(d);
    return out;
}

std::string NestedWhy(const std::string& dir, const std::string& other, bool inside, long pid) {
    return "Data directory " + dir + (inside ? " is inside " : " contains ") + other +
           ", the data directory of a running radar-acq run (" + HolderText(pid) + ", lock " +
           Join(other, kLockFileName) + "); two runs would store into the same directories";
}

// Opens (creating) and locks the lock file at path; the open descriptor, or -1 with *why.
int OpenAndLock(const std::string& dir, const std::string& path, std::string* why) {
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            *why = "Lock file " + path +
                   " is a symbolic link; it is never followed (remove the "
                   "link to use data directory " +
                   dir + ")";
        } else if (err == EISDIR) {
            *why = "Lock file " + path + " is a directory, not a lock file; data directory " + dir +
                   " is refused";
        } else {
            *why = "Cannot lock data directory " + dir + ": cannot open " + path + ": " +
                   std::strerror(err);
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        const bool linked = S_ISREG(st.st_mode) && st.st_nlink > 1;
        ::close(fd);
        *why = "Lock file " + path +
               (linked ? " has " + std::to_string(st.st_nlink) +
                             " hard links; writing the process id would change another file"
                       : std::string(" is not a regular file")) +
               "; data directory " + dir + " is refused";
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        const long pid = HolderPid(fd);
        ::close(fd);
        if (err == EWOULDBLOCK) {
            *why = "Data directory " + dir + " is in use by another radar-acq run (" +
                   HolderText(pid) + ", lock " + path +
                   "); only one run may store into a data directory";
        } else {
            *why = "Cannot lock data directory " + dir + ": " + std::strerror(err);
        }
        return -1;
    }
    char text[32];
    const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
    // The lock holds all the same when the id cannot be written; a refused run then
    // names no process.
    const bool named =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, static_cast<size_t>(len), 0) == len;
    (void)named;
    return fd;
}

}  // namespace

std::string LockFilePath(const std::string& baseDir) {
    return Join(baseDir.empty() ? "." : baseDir, kLockFileName);
}

bool CheckNoNestedRun(const std::string& baseDir, std::string* why) {
    const std::string dir = baseDir.empty() ? "." : baseDir;
    const std::string real = Resolved(dir);
    if (real.empty()) return true;  // a missing parent shows when the directory is made
    long pid = 0;
    // Every ancestor up to the root.
    for (std::string up = real; up.size() > 1;) {
        const size_t slash = up.rfind('/');
        up = slash == 0 ? "/" : up.substr(0, slash);
        if (HeldByRun(Join(up, kLockFileName), &pid)) {
            *why = NestedWhy(dir, up, true, pid);
            return false;
        }
    }
    // Day directories and the experiment directories below them.
    for (const std::string& sub : SubDirectories(real)) {
        if (HeldByRun(Join(sub, kLockFileName), &pid)) {
            *why = NestedWhy(dir, sub, false, pid);
            return false;
        }
        for (const std::string& subsub : SubDirectories(sub)) {
            if (HeldByRun(Join(subsub, kLockFileName), &pid)) {
                *why = NestedWhy(dir, subsub, false, pid);
                return false;
            }
        }
    }
    return true;
}

bool LockDataDirectory(const std::string& baseDir, std::string* why) {
    const std::string dir = baseDir.empty() ? "." : baseDir;
    const std::string path = LockFilePath(baseDir);
    if (!CheckNoNestedRun(dir, why)) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The directory is missing: make it (one level, as the writer does), or give the
        // reason it cannot be made.
        if (::mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
            *why = "Cannot make data directory " + dir + ": " + std::strerror(errno) +
                   "; nothing could be stored there";
            return false;
        }
    }
    const int fd = OpenAndLock(dir, path, why);
    if (fd < 0) return false;
    // A run that started on a nested directory at the same moment: one of the two sees
    // the other's lock now.
    if (!CheckNoNestedRun(dir, why)) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_lockMutex);
    if (g_lockFd >= 0) ::close(g_lockFd);
    // Kept open (and so locked) until the process ends; not inherited by children.
    g_lockFd = fd;
    g_lockDir = dir;
    return true;
}

bool RetakeDataDirectoryLock(std::string* why) {
    std::lock_guard<std::mutex> lock(g_lockMutex);
    if (g_lockFd < 0) return true;
    const std::string path = LockFilePath(g_lockDir);
    struct stat held {
    }, named{};
    if (::fstat(g_lockFd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return true;
    const int fd = OpenAndLock(g_lockDir, path, why);
    if (fd < 0) return false;
    ::close(g_lockFd);
    g_lockFd = fd;
    return true;
}

void ReleaseDataDirectoryLock() {
    std::lock_guard<std::mutex> lock(g_lockMutex);
    if (g_lockFd >= 0) ::close(g_lockFd);
    g_lockFd = -1;
    g_lockDir.clear();
}

}  // namespace storage
