/*
 * Each wrapper first asks Injected whether this call of its operation is armed to fail; if so, it
 * returns the failure result with the armed errno, and otherwise it makes the plain C or POSIX
 * call. FsFailCalls and FsSetFakeSpace fill the shared fault table and fake space figures under
 * g_mutex and raise g_armed. FsClearFaults resets them and lowers g_armed. Unarmed, a call costs
 * one relaxed load, because Injected takes the mutex only after seeing g_armed set.
 * FsRenameNoReplace is not injected.
 */
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {
namespace {

// One Fault slot per FsOp value, indexed by the enum's integer value, so it must equal the enum's
// six members.
constexpr int kOps = 6;

struct Fault {
    uint64_t calls = 0;  // calls since arming
    uint64_t nth = 0;    // 0: not armed
    uint64_t count = 0;
    // The errno value stored for each failing call.
    int err = 0;
};

// Set while any fault or fake figure is in place: the plain calls only read this.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;
Fault g_faults[kOps];
int64_t g_fakeFree = -1;
int64_t g_fakeTotal = -1;

// True (errno set) when this call of op is to fail.
bool Injected(FsOp op) {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    Fault& f = g_faults[static_cast<int>(op)];
    const uint64_t call = ++f.calls;
    // Calls are counted from arming, including those before nth; e.g. with nth 3 and count 2,
    // calls 3 and 4 fail, and call 5 passes because 5 >= 3 + 2.
    if (f.nth == 0 || call < f.nth || (f.count != 0 && call >= f.nth + f.count)) return false;
    errno = f.err;
    return true;
}

}  // namespace

std::FILE* FsOpen(const char* path, const char* mode) {
    if (Injected(FsOp::Open)) return nullptr;
    return std::fopen(path, mode);
}

bool FsWrite(std::FILE* file, const void* bytes, std::size_t n) {
    if (n == 0) return true;
    if (Injected(FsOp::Write)) return false;
    return std::fwrite(bytes, 1, n, file) == n;
}

bool FsFlush(std::FILE* file) {
    if (Injected(FsOp::Flush)) return false;
    return std::fflush(file) == 0;
}

int FsMakeDir(const std::string& path) {
    // The injected errno is returned as the result, the same shape as the real path's return of
    // errno.
    if (Injected(FsOp::MakeDir)) return errno;
    return ::mkdir(path.c_str(), 0775) == 0 ? 0 : errno;
}

int FsRemoveFile(const std::string& path) {
    // FsRemoveFile and FsRemoveDir share the Remove fault, so their calls count together toward
    // nth.
    if (Injected(FsOp::Remove)) return errno;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int FsRemoveDir(const std::string& path) {
    if (Injected(FsOp::Remove)) return errno;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int FsRenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS are taken as the flag or call being unsupported; any other errno, EEXIST
    // included, is the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second hard link is made exclusively, then the
    // old name goes; the new name is never replaced either way.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // If unlink fails, both names stay linked to the file and its errno is returned.
    return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

std::FILE* FsOpenAppendNoFollow(const char* path) {
    if (Injected(FsOp::Open)) return nullptr;
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;  // a device or a pipe is no report (O_NONBLOCK: a pipe never blocks here)
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "a");
    // No FILE owns the descriptor yet, so it is closed here.
    if (f == nullptr) ::close(fd);
    return f;
}

bool FsSpaceOf(const char* path, FsSpace* space) {
    if (Injected(FsOp::Space)) return false;
    // An injected Space fault comes first; the fake figures are used only while armed and while
    // the fake free figure is non-negative.
    if (g_armed.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_fakeFree >= 0) {
            space->freeBytes = g_fakeFree;
            space->totalBytes = g_fakeTotal;
            return true;
        }
    }
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) return false;
    // f_bavail counts the blocks available to unprivileged users in f_frsize units; e.g. 1000
    // blocks of 4096 bytes give 4096000 bytes.
    space->freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    space->totalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
    return true;
}

void FsFailCalls(FsOp op, uint64_t nth, int err, uint64_t count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_faults[static_cast<int>(op)] = Fault{0, nth, count, err};
    // Raised under the lock, so an Injected call that sees the flag then locks and reads the new
    // slot.
    g_armed.store(true, std::memory_order_relaxed);
}

void FsSetFakeSpace(int64_t freeBytes, int64_t totalBytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fakeFree = freeBytes;
    g_fakeTotal = totalBytes;
    g_armed.store(true, std::memory_order_relaxed);
}

void FsClearFaults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Fault& f : g_faults) f = Fault{};
    g_fakeFree = -1;
    g_fakeTotal = -1;
    // With g_armed false, Injected and FsSpaceOf skip the mutex entirely.
    g_armed.store(false, std::memory_order_relaxed);
}

}  // namespace platform
