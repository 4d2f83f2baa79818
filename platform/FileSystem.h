#pragma once
// The file-system calls of the data writer and the directory code, behind one thin layer
// so tests can make any of them fail with a chosen errno at the n-th call, and can set the
// free-space figure. Without an armed fault each call is the plain C library call plus one
// relaxed atomic load.
//
// Thread-safe: faults may be armed on one thread while another thread writes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// fopen; nullptr with errno set on failure.
std::FILE* FsOpen(const char* path, const char* mode);
// fwrite of all n bytes; false with errno set when not all of them went.
bool FsWrite(std::FILE* file, const void* bytes, std::size_t n);
// fflush; false with errno set.
bool FsFlush(std::FILE* file);
// mkdir of one level (mode 0775); 0 when made, else the errno (EEXIST included).
int FsMakeDir(const std::string& path);

// Removal of one file (unlink) or one empty directory (rmdir); 0 when removed, else the
// errno. Neither ever follows a link: a link named is itself what unlink would remove, so
// callers decide on lstat first.
int FsRemoveFile(const std::string& path);
int FsRemoveDir(const std::string& path);

// Renames from to a name that must not exist yet (never replaces a file, whatever the
// file system); 0 when renamed, else the errno (EEXIST when the name is taken).
int FsRenameNoReplace(const std::string& from, const std::string& to);

// Opens a log or report for appending (created 0644 when missing), never through a link:
// a link at that name fails with ELOOP. nullptr with errno set on failure.
std::FILE* FsOpenAppendNoFollow(const char* path);

struct FsSpace {
    int64_t freeBytes = -1;   // available to this user
    int64_t totalBytes = -1;  // size of the file system
};
// statvfs of the file system holding path; false with errno set.
bool FsSpaceOf(const char* path, FsSpace* space);

// ---- test seam --------------------------------------------------------------------
enum class FsOp { Open, Write, Flush, MakeDir, Space, Remove };
// Calls of op numbered from 1 after this arming: calls nth to nth + count - 1 fail with
// err (count 0: every call from the nth on). Arming again replaces the fault of that op
// and restarts its count.
void FsFailCalls(FsOp op, uint64_t nth, int err, uint64_t count = 1);
// FsSpaceOf reports these figures instead of the real ones (negative: real ones again).
void FsSetFakeSpace(int64_t freeBytes, int64_t totalBytes);
// Back to the plain calls and the real figures.
void FsClearFaults();

}  // namespace platform
