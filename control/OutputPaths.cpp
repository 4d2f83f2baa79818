#include "control/OutputPaths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "storage/DataFileName.h"
#include "storage/FileFormat.h"

namespace {

namespace fmt = storage::format;

// The absolute path with the directory's links resolved (the last name kept as it is),
// so two spellings of one place compare equal; where the directory does not exist yet
// (a first run), the spelling made absolute and normal.
std::string Canonical(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) == nullptr) {
        std::error_code ec;
        return std::filesystem::absolute(path, ec).lexically_normal().string();
    }
    return std::string(buf) + (buf[1] == '\0' ? "" : "/") + name;
}

// Both names lead to one file (through links, hard links, or spelling), or would.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return Canonical(a) == Canonical(b);
}

// A name the writer gives its data files (a set-aside ".damaged" one included).
bool HasDataFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    storage::DataFileName n;
    return storage::ParseDataFileName(name, &n) && n.HasWriterDigits() &&
           (n.extension.starts_with(".r") || n.extension.starts_with(".pd"));
}

// An existing file that begins with a data file's first header, whatever its name.
bool HoldsDataHeader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t basic[fmt::kBasicHeaderBytes];
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::pread(fd, basic, sizeof basic, 0) == static_cast<ssize_t>(sizeof basic);
    ::close(fd);
    if (!read) return false;
    const uint32_t size = fmt::GetU32(basic + fmt::basic::kHeaderSize);
    return fmt::GetU16(basic + fmt::basic::kVersion) == fmt::kVersion &&
           fmt::GetU32(basic + fmt::basic::kBlockCount) == 0 &&
           size >= fmt::kSmallestFirstHeaderBytes && size <= fmt::kMaxFirstHeaderBytes;
}

}  // namespace

bool CheckOutputPath(const char* option, const std::string& path, const std::string& lockPath,
                     const std::string& otherPath, std::string* why) {
    if (path.empty()) return true;
    auto refuse = [&](const std::string& reason) {
        *why = std::string(option) + " " + path + " is refused: " + reason;
        return false;
    };
    struct stat st {};
    if (path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        return refuse("it names a directory; give the path of a file");
    if (SameFile(path, lockPath))
        return refuse("it is the lock file " + lockPath +
                      " of the data directory; replacing it would let a second run in");
    if (HasDataFileName(path) || HoldsDataHeader(path))
        return refuse("it names a data file, which is never replaced");
    if (!otherPath.empty() && SameFile(path, otherPath))
        return refuse("the status and the metrics would replace each other in one file");
    return true;
}
