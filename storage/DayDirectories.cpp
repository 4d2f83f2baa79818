// The writer's own directories and files: the removal of old day directories
// (--keep-days) at start-up and after a day change, and the repair of the newest file
// after a crash at start-up.
//
// Whatever is removed, cut or renamed is proven first, never on the strength of its name
// or of the clock alone. Every name is looked at with lstat: a link is never followed and
// never removed, only named once. A file is removed only when it is a plain file with a
// name the writer gives ("D...r" raw or "P...pdata" processed) and a first header equal
// to the one this run writes, its time fields aside; the program's own logs go only with
// the last of those files; a directory only once it is empty. A file is cut only when its
// whole chain of block headers is sound up to a trailing incomplete block; anything else
// is set aside under a new name, never replacing another file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "storage/DataWriter.h"
#include "storage/FileFormat.h"
#include "storage/LittleEndian.h"

namespace {

namespace fs = std::filesystem;
namespace fmt = storage::format;

// Logs the program writes next to the data; they go with their day directory, once no
// other entry keeps it.
constexpr const char* kOwnLogs[] = {"Restarting Report.txt", "ProcessErr.log"};

bool AllDigits(const std::string& s, std::size_t from, std::size_t count) {
    if (count == 0 || s.size() < from + count) return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int Number(const std::string& s, std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t i = from; i < from + count && v < 1000000; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// "_SS" with at least two digits (the suffix grows past 99).
bool ParseSuffix(const std::string& s, std::size_t at, int* suffix) {
    if (at == s.size()) {
        *suffix = 0;
        return true;
    }
    if (s[at] != '_' || s.size() - at - 1 < 2 || !AllDigits(s, at + 1, s.size() - at - 1))
        return false;
    *suffix = Number(s, at + 1, s.size() - at - 1);
    return *suffix > 0;
}

struct DayDir {
    int year = 0;
    int day = 0;  // of the year, from 1
    int suffix = 0;
    std::string name;
};

// "dYYYYDDD" or "dYYYYDDD_SS".
bool ParseDayDir(const std::string& name, DayDir* out) {
    if (name.size() < 8 || name[0] != 'd' || !AllDigits(name, 1, 7)) return false;
    out->year = Number(name, 1, 4);
    out->day = Number(name, 5, 3);
    out->name = name;
    return out->day >= 1 && out->day <= 366 && ParseSuffix(name, 8, &out->suffix);
}

// The experiment's directory: "NAME" or "NAME_SS" ("_SS" alone without a name).
bool ParseExpDir(const std::string& name, const char* exp, int* suffix) {
    const std::size_t n = std::strlen(exp);
    if (name.compare(0, n, exp) != 0) return false;
    if (n == 0 && name.empty()) return false;
    return ParseSuffix(name, n, suffix);
}

struct DataFile {
    int year = 0, day = 0, set = 0;
};

// A data file of the writer's form and of this kind.
bool ParseDataFile(const std::string& name, bool processed, DataFile* out) {
    const char letter = processed ? fmt::kProcessedPrefix : fmt::kRawPrefix;
    const char* ext = processed ? fmt::kProcessedExtension : fmt::kRawExtension;
    if (name.size() != 11 + std::strlen(ext) || name[0] != letter || !AllDigits(name, 1, 10) ||
        name.compare(11, std::string::npos, ext) != 0)
        return false;
    out->year = Number(name, 1, 4);
    out->day = Number(name, 5, 3);
    out->set = Number(name, 8, 3);
    return true;
}

// Days since 1970 of a year and day of the year (from 1).
int64_t DayNumber(int year, int dayOfYear) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = 0;
    t.tm_mday = dayOfYear;
    return static_cast<int64_t>(timegm(&t)) / 86400;
}

// What lstat says of a name: links are their own kind and are never followed.
enum class Kind { Missing, File, Directory, Link, Other };
Kind KindOf(const fs::path& p, struct stat* st = nullptr) {
    struct stat local {};
    struct stat* s = st != nullptr ? st : &local;
    if (::lstat(p.c_str(), s) != 0) return Kind::Missing;
    if (S_ISLNK(s->st_mode)) return Kind::Link;
    if (S_ISREG(s->st_mode)) return Kind::File;
    if (S_ISDIR(s->st_mode)) return Kind::Directory;
    return Kind::Other;
}

// Every name in dir, sorted.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Names in dir of the given kind (never a link, whatever it points to).
std::vector<std::string> Names(const fs::path& dir, Kind kind) {
    std::vector<std::string> out;
    for (std::string& name : Names(dir))
        if (KindOf(dir / name) == kind) out.push_back(std::move(name));
    return out;
}

std::string BaseDir(const _GPParam& gp) { return gp.m_szDataDir[0] != '\0' ? gp.m_szDataDir : "."; }

// The directories the writer may have put this experiment's files in, each with its
// directory suffix. Linked directories are not among them.
std::vector<std::pair<fs::path, int>> DataDirectories(const _GPParam& gp) {
    const fs::path base = BaseDir(gp);
    std::vector<std::pair<fs::path, int>> out;
    int suffix = 0;
    DayDir d;
    if (gp.m_bDirPerDay) {
        for (const std::string& name : Names(base, Kind::Directory)) {
            if (!ParseDayDir(name, &d)) continue;
            if (!gp.m_bExpNameInDir) {
                out.emplace_back(base / name, d.suffix);
                continue;
            }
            if (d.suffix != 0) continue;
            if (gp.m_szExpName[0] == '\0') out.emplace_back(base / name, 0);
            for (const std::string& sub : Names(base / name, Kind::Directory))
                if (ParseExpDir(sub, gp.m_szExpName, &suffix))
                    out.emplace_back(base / name / sub, suffix);
        }
    } else {
        if (!gp.m_bExpNameInDir || gp.m_szExpName[0] == '\0') out.emplace_back(base, 0);
        const char* exp = gp.m_bExpNameInDir ? gp.m_szExpName : "";
        for (const std::string& sub : Names(base, Kind::Directory))
            if (ParseExpDir(sub, exp, &suffix)) out.emplace_back(base / sub, suffix);
    }
    return out;
}

// The newest entry with a data-file name of this kind, whatever it is (a link is found
// too, so that it can be named and left alone rather than passed over).
fs::path NewestDataFile(const _GPParam& gp, bool processed) {
    std::tuple<int, int, int, int> newest{-1, -1, -1, -1};
    fs::path last;
    for (const auto& [dir, suffix] : DataDirectories(gp)) {
        for (const std::string& name : Names(dir)) {
            DataFile f;
            if (!ParseDataFile(name, processed, &f)) continue;
            const auto key = std::make_tuple(f.year, f.day, suffix, f.set);
            if (key > newest) {
                newest = key;
                last = dir / name;
            }
        }
    }
    return last;
}

// Reads exactly n bytes at offset; false when the file ends before.
bool ReadAt(int fd, uint8_t* out, std::size_t n, uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// What the proof of a data file found: the complete blocks, the bytes after them, and
// when the chain is not sound, why (then nothing may be cut).
struct Proof {
    uint64_t blocks = 0;
    uint64_t tailBytes = 0;
    uint64_t dataBytes = 0;  // of one data block
    uint64_t lastBlockTime = 0;
    std::string fault;  // empty: a sound chain, at most a trailing incomplete block
};

// True when the n bytes at offset are all zero.
bool AllZero(int fd, uint64_t offset, uint64_t n) {
    uint8_t chunk[4096];
    for (uint64_t done = 0; done < n;) {
        const std::size_t want =
            n - done < sizeof chunk ? static_cast<std::size_t>(n - done) : sizeof chunk;
        if (!ReadAt(fd, chunk, want, offset + done)) return false;
        for (std::size_t i = 0; i < want; ++i)
            if (chunk[i] != 0) return false;
        done += want;
    }
    return true;
}

std::string Text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Text(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Proves the whole chain of headers of an open data file of size bytes: the first
// header's sizes agree with each other, its data-block size fits its own dimensions, and
// every later block header has the basic size, the version and the next block number.
Proof ProveChain(int fd, uint64_t size) {
    Proof p;
    uint8_t basic[fmt::kBasicHeaderBytes];
    if (!ReadAt(fd, basic, sizeof basic, 0)) {
        p.fault = Text("its first header is incomplete (%llu bytes)",
                       static_cast<unsigned long long>(size));
        return p;
    }
    const uint32_t headerBytes = fmt::GetU32(basic + fmt::basic::kHeaderSize);
    const uint16_t version = fmt::GetU16(basic + fmt::basic::kVersion);
    const uint32_t number = fmt::GetU32(basic + fmt::basic::kBlockCount);
    if (version != fmt::kVersion || number != 0 || headerBytes < fmt::kSmallestFirstHeaderBytes ||
        headerBytes > fmt::kMaxFirstHeaderBytes) {
        p.fault = Text(
            "its first header is not a data file header (header size %u, version %u, "
            "block number %u)",
            headerBytes, version, number);
        return p;
    }
    std::vector<uint8_t> head(headerBytes - fmt::kBasicHeaderBytes);
    if (!ReadAt(fd, head.data(), head.size(), fmt::kBasicHeaderBytes)) {
        p.fault = Text("its first header is incomplete (%llu of its %u bytes)",
                       static_cast<unsigned long long>(size), headerBytes);
        return p;
    }
    const uint8_t* sys = head.data();
    const uint64_t rcBytes = fmt::GetU32(sys + fmt::kSysHeaderBytes + fmt::rc::kSize);
    const uint64_t procAt = fmt::kSysHeaderBytes + rcBytes;
    const uint64_t procBytes = procAt + fmt::kProcFixedBytes <= head.size()
                                   ? fmt::GetU32(sys + procAt + fmt::proc::kSize)
                                   : 0;
    if (fmt::GetU32(sys + fmt::sys::kSize) != fmt::kSysHeaderBytes ||
        rcBytes < fmt::kRcFixedBytes || procBytes < fmt::kProcFixedBytes ||
        fmt::kBasicHeaderBytes + fmt::kSysHeaderBytes + rcBytes + procBytes != headerBytes) {
        p.fault = Text(
            "its header sizes disagree (first header %u bytes, system %u, radar "
            "controller %llu, processing %llu)",
            headerBytes, fmt::GetU32(sys + fmt::sys::kSize),
            static_cast<unsigned long long>(rcBytes), static_cast<unsigned long long>(procBytes));
        return p;
    }
    const uint8_t* proc = sys + procAt;
    const uint32_t flags = fmt::GetU32(proc + fmt::proc::kProcessFlags);
    const uint32_t format = flags & PROCFLAG_DATATYPE_MASK;
    if (format == PROCFLAG_DATATYPE_SHORT || format == PROCFLAG_DATATYPE_FLOAT) {
        // The data block against the dimensions the header itself gives.
        const uint64_t windows = fmt::GetU32(proc + fmt::proc::kDataWindows);
        uint64_t heights = 0;
        if (fmt::kProcFixedBytes + windows * fmt::proc::kWindowBytes <= procBytes) {
            for (uint64_t w = 0; w < windows; ++w) {
                const uint8_t* at = proc + fmt::kProcFixedBytes + w * fmt::proc::kWindowBytes;
                const auto n = static_cast<int32_t>(fmt::GetU32(at + fmt::proc::kHeightsInWindow));
                heights += n > 0 ? static_cast<uint64_t>(n) : 0;
            }
        }
        const uint64_t channels = fmt::GetU32(sys + fmt::sys::kChannels);
        const uint64_t elem = format == PROCFLAG_DATATYPE_SHORT ? 4 : 8;
        const bool spectra =
            fmt::GetU32(proc + fmt::proc::kExpType) == 1 || (flags & PROCFLAG_SPECTRA) != 0;
        const uint64_t dc =
            format == PROCFLAG_DATATYPE_FLOAT && (flags & PROCFLAG_SAVE_CHANNELS_DC) != 0
                ? heights * channels * 8
                : 0;
        const uint64_t per = spectra ? heights * elem : heights * channels * elem;
        p.dataBytes = fmt::GetU32(proc + fmt::proc::kSizeOfDataBlock);
        if (per == 0 || p.dataBytes <= dc || (p.dataBytes - dc) % per != 0) {
            p.fault = Text(
                "its data-block size of %llu bytes does not fit its own dimensions "
                "(%llu heights, %llu channels, %llu-byte values%s)",
                static_cast<unsigned long long>(p.dataBytes),
                static_cast<unsigned long long>(heights), static_cast<unsigned long long>(channels),
                static_cast<unsigned long long>(elem), dc != 0 ? ", channel DC" : "");
            return p;
        }
    }
    if (size < headerBytes + p.dataBytes) {
        p.fault = Text("it holds no complete block (%llu bytes, its first block takes %llu)",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(headerBytes + p.dataBytes));
        return p;
    }
    p.lastBlockTime = fmt::GetU32(basic + fmt::basic::kTime);
    // Every later header, up to the end or to a trailing incomplete block.
    for (uint64_t b = 1;; ++b) {
        const uint64_t at = fmt::BlockOffset(headerBytes, p.dataBytes, b);
        p.blocks = b;
        if (at == size) return p;
        const uint64_t left = size - at;
        uint8_t next[fmt::kBasicHeaderBytes];
        const std::size_t have = left < sizeof next ? static_cast<std::size_t>(left) : sizeof next;
        if (!ReadAt(fd, next, have, at)) {
            p.fault = Text("block %llu cannot be read", static_cast<unsigned long long>(b));
            return p;
        }
        // The header this block must begin with, as far as the bytes go (the size, the
        // version and the number; the time is the writer's).
        uint8_t expected[10];
        storage::PutU32(
            storage::PutU16(storage::PutU32(expected, fmt::kBasicHeaderBytes), fmt::kVersion),
            static_cast<uint32_t>(b));
        const std::size_t compare = have < sizeof expected ? have : sizeof expected;
        // A power cut may leave the last block as zeros the file system had reserved.
        const bool zeros = left < fmt::kBasicHeaderBytes + p.dataBytes && AllZero(fd, at, left);
        if (!zeros && std::memcmp(next, expected, compare) != 0) {
            p.fault = Text(
                "block %llu at byte %llu does not begin with its header (header size "
                "%u, version %u, block number %u)",
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(at),
                have >= 4 ? fmt::GetU32(next) : 0u, have >= 6 ? fmt::GetU16(next + 4) : 0u,
                have >= 10 ? fmt::GetU32(next + 6) : 0u);
            return p;
        }
        if (left < fmt::kBasicHeaderBytes + p.dataBytes) {
            p.tailBytes = left;
            return p;
        }
        p.lastBlockTime = fmt::GetU32(next + fmt::basic::kTime);
    }
}

// Local date and time for reports: "2024-05-02 10:00:03".
std::string TimeText(int64_t t) {
    const std::tm tm = platform::LocalTime(t);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) text[0] = '\0';
    return text;
}

std::string Mb(uint64_t bytes) { return Text("%.1f MB", static_cast<double>(bytes) / 1e6); }

}  // namespace

// ---- ownership ---------------------------------------------------------------------

bool _DataWriter::WroteForThisExperiment(const std::string& path) const {
    // The whole first header (the block's time fields aside) as this run would write it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::vector<uint8_t> first(fmt::kBasicHeaderBytes + m_pHeaderBuffer.size());
    const bool read =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAt(fd, first.data(), first.size(), 0);
    ::close(fd);
    if (!read || m_pHeaderBuffer.empty()) return false;
    return fmt::GetU32(first.data() + fmt::basic::kHeaderSize) == m_nHeaderSize &&
           fmt::GetU16(first.data() + fmt::basic::kVersion) == m_nVersion &&
           fmt::GetU32(first.data() + fmt::basic::kBlockCount) == 0 &&
           fmt::GetU32(first.data() + fmt::basic::kReserved) == 0 &&
           std::equal(m_pHeaderBuffer.begin(), m_pHeaderBuffer.end(),
                      first.begin() + fmt::kBasicHeaderBytes);
}

void _DataWriter::ReportLinkOnce(const std::string& path) {
    if (!m_ReportedLinks.insert(path).second) return;
    std::printf(
        "\n%s is a symbolic link: --keep-days never follows nor removes a link; it "
        "stays as it is\n",
        path.c_str());
}

// Removes this experiment's data files from dir, and the program's logs once nothing else
// is left. Counts what went and what stays; the first removal that failed is kept.
struct _DataWriter::Cleaned {
    std::size_t files = 0;
    uint64_t bytes = 0;
    std::size_t others = 0;  // entries left that this program did not write here
    int err = 0;             // the first removal that failed
    std::string errPath;
};

void _DataWriter::CleanDirectory(const std::string& dir, bool processed, Cleaned* c) {
    std::vector<std::string> logs;
    for (const std::string& name : Names(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        const Kind kind = KindOf(path, &st);
        DataFile f;
        if (kind == Kind::Link) {
            ReportLinkOnce(path);
            ++c->others;
        } else if (kind == Kind::File && ParseDataFile(name, processed, &f) &&
                   WroteForThisExperiment(path)) {
            const int err = platform::FsRemoveFile(path);
            if (err == 0) {
                ++c->files;
                c->bytes += static_cast<uint64_t>(st.st_size);
            } else {
                ++c->others;
                if (c->err == 0) {
                    c->err = err;
                    c->errPath = path;
                }
            }
        } else if (kind == Kind::File &&
                   std::find_if(std::begin(kOwnLogs), std::end(kOwnLogs), [&](const char* log) {
                       return name == log;
                   }) != std::end(kOwnLogs)) {
            logs.push_back(path);
        } else {
            ++c->others;
        }
    }
    // The logs tell of the files beside them: they go only with the last of them.
    if (c->others != 0 || c->err != 0) {
        c->others += logs.size();
        return;
    }
    for (const std::string& log : logs) {
        struct stat st {};
        const bool regular = KindOf(log, &st) == Kind::File;
        const int err = regular ? platform::FsRemoveFile(log) : EINVAL;
        if (err == 0) {
            ++c->files;
            c->bytes += static_cast<uint64_t>(st.st_size);
        } else {
            ++c->others;
            if (c->err == 0) {
                c->err = err;
                c->errPath = log;
            }
        }
    }
}

bool _DataWriter::HoldsOwnData(const std::string& dir, bool processed) const {
    for (const std::string& name : Names(dir)) {
        DataFile f;
        const std::string path = dir + "/" + name;
        if (ParseDataFile(name, processed, &f) && KindOf(path) == Kind::File &&
            WroteForThisExperiment(path))
            return true;
    }
    return false;
}

// ---- --keep-days -------------------------------------------------------------------

void _DataWriter::RemoveOldDaysAtStartup() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_Policy.keepDays <= 0 || m_pGPParam == nullptr || !m_pGPParam->m_bDirPerDay) return;
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    // The newest stored block: the last complete block of the newest file (after the
    // repair), or none when there is no sound file to tell.
    int64_t newest = INT64_MIN;
    const fs::path last = NewestDataFile(*m_pGPParam, processed);
    if (!last.empty()) {
        const int fd = ::open(last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const Proof p = ProveChain(fd, static_cast<uint64_t>(st.st_size));
            if (p.fault.empty()) newest = static_cast<int64_t>(p.lastBlockTime);
        }
        if (fd >= 0) ::close(fd);
    }
    if (m_nLastStoredTime == INT64_MIN) m_nLastStoredTime = newest;
    RemoveOldDays(platform::LocalNow(), newest);
}

void _DataWriter::RemoveOldDays(const std::tm& today, int64_t newestBlock) {
    if (m_Policy.keepDays <= 0 || m_pGPParam == nullptr || !m_pGPParam->m_bDirPerDay) return;
    const _GPParam& gp = *m_pGPParam;
    const bool processed = (gp.m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    const fs::path base = BaseDir(gp);
    const int64_t now = platform::NowSeconds();

    // A clock far ahead of what was stored last (a wrong clock at boot corrected, a step)
    // would make recent data look old: nothing is removed until blocks are stored at the
    // clock's time again.
    if (newestBlock != INT64_MIN && now - newestBlock > 86400) {
        if (!m_bRemovalHeld) {
            std::printf(
                "\n--keep-days %d holds off: the clock (%s) is %.1f days ahead of the "
                "newest stored block (%s); old days are removed again once blocks are "
                "stored at the clock's time\n",
                m_Policy.keepDays, TimeText(now).c_str(),
                static_cast<double>(now - newestBlock) / 86400.0, TimeText(newestBlock).c_str());
            std::fflush(stdout);
        }
        m_bRemovalHeld = true;
        return;
    }
    m_bRemovalHeld = false;

    const int64_t todayNumber = DayNumber(today.tm_year + 1900, today.tm_yday + 1);
    // Day directories (never a link), oldest first.
    std::vector<DayDir> days;
    DayDir d;
    for (const std::string& name : Names(base)) {
        if (!ParseDayDir(name, &d)) continue;
        const Kind kind = KindOf(base / name);
        if (kind == Kind::Link) ReportLinkOnce((base / name).string());
        if (kind != Kind::Directory) continue;
        if (gp.m_bExpNameInDir && d.suffix != 0) continue;  // not a name this layout makes
        days.push_back(d);
    }
    std::sort(days.begin(), days.end(), [](const DayDir& a, const DayDir& b) {
        return std::tie(a.year, a.day, a.suffix) < std::tie(b.year, b.day, b.suffix);
    });
    // The directories of this experiment within one day directory.
    const auto dataDirs = [&](const DayDir& day) {
        std::vector<std::string> out;
        const fs::path dayPath = base / day.name;
        if (!gp.m_bExpNameInDir) {
            out.push_back(dayPath.string());
            return out;
        }
        if (gp.m_szExpName[0] == '\0') out.push_back(dayPath.string());
        int suffix = 0;
        for (const std::string& sub : Names(dayPath)) {
            if (!ParseExpDir(sub, gp.m_szExpName, &suffix)) continue;
            const Kind kind = KindOf(dayPath / sub);
            if (kind == Kind::Link) ReportLinkOnce((dayPath / sub).string());
            if (kind == Kind::Directory) out.push_back((dayPath / sub).string());
        }
        return out;
    };

    // Whatever the clock says, the newest N days that hold this experiment's data stay.
    std::vector<int64_t> newestDays;
    for (auto it = days.rbegin();
         it != days.rend() && newestDays.size() < static_cast<std::size_t>(m_Policy.keepDays);
         ++it) {
        const int64_t number = DayNumber(it->year, it->day);
        if (std::find(newestDays.begin(), newestDays.end(), number) != newestDays.end()) continue;
        for (const std::string& dir : dataDirs(*it)) {
            if (HoldsOwnData(dir, processed)) {
                newestDays.push_back(number);
                break;
            }
        }
    }

    for (const DayDir& day : days) {
        const int64_t number = DayNumber(day.year, day.day);
        const int64_t age = todayNumber - number;
        // Never today or yesterday, whatever N says.
        if (age <= m_Policy.keepDays || age < 2) continue;
        if (std::find(newestDays.begin(), newestDays.end(), number) != newestDays.end()) continue;
        const std::string dayPath = (base / day.name).string();
        // Nor a directory this run has stored into (a clock that was wrong when it began).
        if (std::any_of(m_WrittenDirs.begin(), m_WrittenDirs.end(), [&](const std::string& w) {
                return w.compare(0, dayPath.size() + 1, dayPath + "/") == 0;
            }))
            continue;

        Cleaned c;
        for (const std::string& dir : dataDirs(day)) {
            CleanDirectory(dir, processed, &c);
            if (dir != dayPath && c.err == 0) {
                const int err = platform::FsRemoveDir(dir);  // only when empty
                if (err != 0 && err != ENOTEMPTY && err != EEXIST) {
                    c.err = err;
                    c.errPath = dir;
                }
            }
        }
        int dirErr = 0;
        bool gone = false;
        if (c.err == 0 && c.files != 0) {
            dirErr = platform::FsRemoveDir(dayPath);  // only once nothing is left in it
            gone = dirErr == 0;
            if (dirErr != 0 && dirErr != ENOTEMPTY && dirErr != EEXIST) {
                c.err = dirErr;
                c.errPath = dayPath;
            }
        }
        if (c.files != 0) {
            std::printf(
                "\n%s day directory %s: %zu files, %s removed (older than --keep-days "
                "%d)%s\n",
                gone ? "Removed old" : "Cleared old", dayPath.c_str(), c.files, Mb(c.bytes).c_str(),
                m_Policy.keepDays,
                gone || c.err != 0
                    ? ""
                    : "; the directory stays, it holds files this program did not write "
                      "for this experiment");
        }
        if (c.err != 0) {
            // Once per directory until it is cleaned; every pass tries again.
            if (m_CleanFailures.insert(dayPath).second)
                std::printf(
                    "\nCannot clean old day directory %s: cannot remove %s: %s; it is "
                    "tried again at the next pass\n",
                    dayPath.c_str(), c.errPath.c_str(), std::strerror(c.err));
        } else if (m_CleanFailures.erase(dayPath) != 0) {
            std::printf("\nOld day directory %s could be cleaned again\n", dayPath.c_str());
        }
    }
    std::fflush(stdout);
}

// ---- start-up repair ---------------------------------------------------------------

std::string _DataWriter::RepairLastFile(std::string* reportDir) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return {};
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    const fs::path last = NewestDataFile(*m_pGPParam, processed);
    if (last.empty()) return {};
    if (reportDir != nullptr) *reportDir = last.parent_path().string();

    std::string text;
    struct stat st {};
    const Kind kind = KindOf(last, &st);
    if (kind != Kind::File) {
        // Nothing is ever done through a link or to what is not a plain file.
        text = Text("Newest data file %s is %s: start-up repair leaves it as it is", last.c_str(),
                    kind == Kind::Link ? "a symbolic link" : "not a regular file");
        std::printf("\n%s\n", text.c_str());
        std::fflush(stdout);
        return text;
    }
    const int fd = ::open(last.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        text =
            Text("Newest data file %s cannot be examined: %s; start-up repair leaves it as it is",
                 last.c_str(), fd < 0 ? std::strerror(errno) : "it changed while it was opened");
        if (fd >= 0) ::close(fd);
        std::printf("\n%s\n", text.c_str());
        std::fflush(stdout);
        return text;
    }
    const uint64_t size = static_cast<uint64_t>(opened.st_size);
    const Proof p = ProveChain(fd, size);

    if (!p.fault.empty()) {
        ::close(fd);
        // Never cut nor deleted: what is there may still be read by hand. The new name is
        // one that does not exist yet; an earlier ".damaged" file is never replaced.
        std::string to;
        int err = EEXIST;
        for (int n = 1; n < 1000 && err == EEXIST; ++n) {
            to = last.string() + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
            struct stat again {};
            // The name still leads to the file that was proven.
            if (::lstat(last.c_str(), &again) != 0 || again.st_ino != st.st_ino ||
                again.st_dev != st.st_dev) {
                err = ESTALE;
                break;
            }
            err = platform::FsRenameNoReplace(last.string(), to);
        }
        if (err == 0) {
            text = Text("Data file %s (%llu bytes) is set aside, %s: renamed to %s", last.c_str(),
                        static_cast<unsigned long long>(size), p.fault.c_str(), to.c_str());
        } else {
            text = Text(
                "Data file %s (%llu bytes) is damaged, %s; it cannot be set aside (%s) "
                "and is left as it is",
                last.c_str(), static_cast<unsigned long long>(size), p.fault.c_str(),
                std::strerror(err));
        }
    } else if (p.tailBytes != 0) {
        const uint64_t keep = size - p.tailBytes;
        if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
            text = Text(
                "Data file %s ends in %llu bytes of an incomplete block, which cannot be "
                "cut off: %s",
                last.c_str(), static_cast<unsigned long long>(p.tailBytes), std::strerror(errno));
        } else {
            text = Text(
                "Data file %s ended in an incomplete block: %llu bytes cut off, its %llu "
                "complete block%s kept (every block header checked)",
                last.c_str(), static_cast<unsigned long long>(p.tailBytes),
                static_cast<unsigned long long>(p.blocks), p.blocks == 1 ? "" : "s");
        }
        ::close(fd);
    } else {
        ::close(fd);
        return {};
    }
    std::printf("\n%s\n", text.c_str());
    std::fflush(stdout);
    return text;
}
