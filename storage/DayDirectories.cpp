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
#include <functional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "storage/DataFileName.h"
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

// A data file of the writer's own name and of this kind.
bool IsOwnDataFileName(const std::string& name, bool processed) {
    storage::DataFileName n;
    return storage::ParseDataFileName(name, &n) && n.IsWrittenName(processed);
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
            storage::DataFileName f;
            if (!storage::ParseDataFileName(name, &f) || !f.IsWrittenName(processed)) continue;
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

// The first header of a data file as the proof reads it.
struct FirstHeader {
    uint32_t bytes = 0;             // the whole first header, its basic header included
    uint32_t time = 0;              // of block 0, seconds since 1970
    std::vector<uint8_t> head;      // after the basic header: system, radar-controller, processing
    const uint8_t* sys = nullptr;   // into head
    const uint8_t* proc = nullptr;  // into head
    uint64_t procBytes = 0;
};

// The first basic header (the version, block number 0, a first-header size a writer can
// give), then the rest of the first header.
bool ReadFirstHeader(int fd, uint64_t size, FirstHeader* h, Proof* p) {
    uint8_t basic[fmt::kBasicHeaderBytes];
    if (!ReadAt(fd, basic, sizeof basic, 0)) {
        p->fault = Text("its first header is incomplete (%llu bytes)",
                        static_cast<unsigned long long>(size));
        return false;
    }
    h->bytes = fmt::GetU32(basic + fmt::basic::kHeaderSize);
    const uint16_t version = fmt::GetU16(basic + fmt::basic::kVersion);
    const uint32_t number = fmt::GetU32(basic + fmt::basic::kBlockCount);
    if (version != fmt::kVersion || number != 0 || h->bytes < fmt::kSmallestFirstHeaderBytes ||
        h->bytes > fmt::kMaxFirstHeaderBytes) {
        p->fault = Text(
            "its first header is not a data file header (header size %u, version %u, "
            "block number %u)",
            h->bytes, version, number);
        return false;
    }
    h->time = fmt::GetU32(basic + fmt::basic::kTime);
    h->head.resize(h->bytes - fmt::kBasicHeaderBytes);
    if (!ReadAt(fd, h->head.data(), h->head.size(), fmt::kBasicHeaderBytes)) {
        p->fault = Text("its first header is incomplete (%llu of its %u bytes)",
                        static_cast<unsigned long long>(size), h->bytes);
        return false;
    }
    return true;
}

// The system, radar-controller and processing headers have the sizes they must and add up
// to the first header.
bool CheckHeaderSizes(FirstHeader* h, Proof* p) {
    h->sys = h->head.data();
    const uint64_t rcBytes = fmt::GetU32(h->sys + fmt::kSysHeaderBytes + fmt::rc::kSize);
    const uint64_t procAt = fmt::kSysHeaderBytes + rcBytes;
    h->procBytes = procAt + fmt::kProcFixedBytes <= h->head.size()
                       ? fmt::GetU32(h->sys + procAt + fmt::proc::kSize)
                       : 0;
    if (fmt::GetU32(h->sys + fmt::sys::kSize) != fmt::kSysHeaderBytes ||
        rcBytes < fmt::kRcFixedBytes || h->procBytes < fmt::kProcFixedBytes ||
        fmt::kBasicHeaderBytes + fmt::kSysHeaderBytes + rcBytes + h->procBytes != h->bytes) {
        p->fault = Text(
            "its header sizes disagree (first header %u bytes, system %u, radar "
            "controller %llu, processing %llu)",
            h->bytes, fmt::GetU32(h->sys + fmt::sys::kSize),
            static_cast<unsigned long long>(rcBytes),
            static_cast<unsigned long long>(h->procBytes));
        return false;
    }
    h->proc = h->sys + procAt;
    return true;
}

// Heights of a stored profile: the data windows' heights added up (a negative count adds
// none), or 0 when the windows do not fit the processing header.
uint64_t DataWindowHeights(const FirstHeader& h) {
    const uint64_t windows = fmt::GetU32(h.proc + fmt::proc::kDataWindows);
    uint64_t heights = 0;
    if (fmt::kProcFixedBytes + windows * fmt::proc::kWindowBytes > h.procBytes) return 0;
    for (uint64_t w = 0; w < windows; ++w) {
        const uint8_t* at = h.proc + fmt::kProcFixedBytes + w * fmt::proc::kWindowBytes;
        const auto n = static_cast<int32_t>(fmt::GetU32(at + fmt::proc::kHeightsInWindow));
        heights += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return heights;
}

// The data-block size of a 16-bit or float file against the dimensions its own header
// gives: whole profiles (or spectra) of its heights and channels, after the channel DC. A
// file of another sample format stores headers only.
bool MeasureDataBlock(const FirstHeader& h, Proof* p) {
    const uint32_t flags = fmt::GetU32(h.proc + fmt::proc::kProcessFlags);
    const uint32_t format = flags & PROCFLAG_DATATYPE_MASK;
    if (format != PROCFLAG_DATATYPE_SHORT && format != PROCFLAG_DATATYPE_FLOAT) return true;
    const uint64_t heights = DataWindowHeights(h);
    const uint64_t channels = fmt::GetU32(h.sys + fmt::sys::kChannels);
    const uint64_t elem =
        format == PROCFLAG_DATATYPE_SHORT ? fmt::kShortComplexBytes : fmt::kFloatComplexBytes;
    const bool spectra =
        fmt::GetU32(h.proc + fmt::proc::kExpType) == 1 || (flags & PROCFLAG_SPECTRA) != 0;
    const uint64_t dc =
        format == PROCFLAG_DATATYPE_FLOAT && (flags & PROCFLAG_SAVE_CHANNELS_DC) != 0
            ? heights * channels * fmt::kChannelDCBytes
            : 0;
    const uint64_t per = spectra ? heights * elem : heights * channels * elem;
    p->dataBytes = fmt::GetU32(h.proc + fmt::proc::kSizeOfDataBlock);
    if (per == 0 || p->dataBytes <= dc || (p->dataBytes - dc) % per != 0) {
        p->fault = Text(
            "its data-block size of %llu bytes does not fit its own dimensions "
            "(%llu heights, %llu channels, %llu-byte values%s)",
            static_cast<unsigned long long>(p->dataBytes), static_cast<unsigned long long>(heights),
            static_cast<unsigned long long>(channels), static_cast<unsigned long long>(elem),
            dc != 0 ? ", channel DC" : "");
        return false;
    }
    return true;
}

// A field of a block header of which only the first have bytes are at hand (0 when the
// field is cut off).
uint32_t FieldU32(const uint8_t* header, std::size_t have, std::size_t at) {
    return have >= at + 4 ? fmt::GetU32(header + at) : 0u;
}
uint32_t FieldU16(const uint8_t* header, std::size_t have, std::size_t at) {
    return have >= at + 2 ? fmt::GetU16(header + at) : 0u;
}

// True when the have bytes at hand of a block header begin as block b's must: the basic
// size, the version and the number, as far as the bytes go (the time after them is the
// writer's).
bool BeginsAsBlock(const uint8_t* header, std::size_t have, uint64_t b) {
    uint8_t expected[fmt::basic::kTime];
    storage::PutU32(expected + fmt::basic::kHeaderSize, fmt::kBasicHeaderBytes);
    storage::PutU16(expected + fmt::basic::kVersion, fmt::kVersion);
    storage::PutU32(expected + fmt::basic::kBlockCount, static_cast<uint32_t>(b));
    return std::memcmp(header, expected, std::min(have, sizeof expected)) == 0;
}

// Every block header after the first, up to the end of the file or to a trailing
// incomplete block.
void ProveLaterBlocks(int fd, uint64_t size, uint64_t headerBytes, Proof* p) {
    for (uint64_t b = 1;; ++b) {
        const uint64_t at = fmt::BlockOffset(headerBytes, p->dataBytes, b);
        p->blocks = b;
        if (at == size) return;
        const uint64_t left = size - at;
        uint8_t next[fmt::kBasicHeaderBytes];
        const std::size_t have = left < sizeof next ? static_cast<std::size_t>(left) : sizeof next;
        if (!ReadAt(fd, next, have, at)) {
            p->fault = Text("block %llu cannot be read", static_cast<unsigned long long>(b));
            return;
        }
        const bool incomplete = left < fmt::kBasicHeaderBytes + p->dataBytes;
        // A power cut may leave the last block as zeros the file system had reserved.
        const bool zeros = incomplete && AllZero(fd, at, left);
        if (!zeros && !BeginsAsBlock(next, have, b)) {
            p->fault = Text(
                "block %llu at byte %llu does not begin with its header (header size "
                "%u, version %u, block number %u)",
                static_cast<unsigned long long>(b), static_cast<unsigned long long>(at),
                FieldU32(next, have, fmt::basic::kHeaderSize),
                FieldU16(next, have, fmt::basic::kVersion),
                FieldU32(next, have, fmt::basic::kBlockCount));
            return;
        }
        if (incomplete) {
            p->tailBytes = left;
            return;
        }
        p->lastBlockTime = fmt::GetU32(next + fmt::basic::kTime);
    }
}

// Proves the whole chain of headers of an open data file of size bytes: the first
// header's sizes agree with each other, its data-block size fits its own dimensions, and
// every later block header has the basic size, the version and the next block number.
Proof ProveChain(int fd, uint64_t size) {
    Proof p;
    FirstHeader h;
    if (!ReadFirstHeader(fd, size, &h, &p) || !CheckHeaderSizes(&h, &p) || !MeasureDataBlock(h, &p))
        return p;
    if (size < h.bytes + p.dataBytes) {
        p.fault = Text("it holds no complete block (%llu bytes, its first block takes %llu)",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(h.bytes + p.dataBytes));
        return p;
    }
    p.lastBlockTime = h.time;
    ProveLaterBlocks(fd, size, h.bytes, &p);
    return p;
}

// Local date and time for reports: "2024-05-02 10:00:03".
std::string TimeText(int64_t t) {
    const std::tm tm = platform::LocalTime(t);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) text[0] = '\0';
    return text;
}

std::string Mb(uint64_t bytes) { return Text("%.1f MB", static_cast<double>(bytes) / 1e6); }

// The day directories under base, oldest first; never a link (each link is added to
// *links instead). With the experiment's name in the path a day directory never has a
// suffix, so a suffixed one is not the writer's.
std::vector<DayDir> DaysOldestFirst(const fs::path& base, bool expNameInDir,
                                    std::vector<std::string>* links) {
    std::vector<DayDir> days;
    DayDir d;
    for (const std::string& name : Names(base)) {
        if (!ParseDayDir(name, &d)) continue;
        const Kind kind = KindOf(base / name);
        if (kind == Kind::Link) links->push_back((base / name).string());
        if (kind != Kind::Directory) continue;
        if (expNameInDir && d.suffix != 0) continue;
        days.push_back(d);
    }
    std::sort(days.begin(), days.end(), [](const DayDir& a, const DayDir& b) {
        return std::tie(a.year, a.day, a.suffix) < std::tie(b.year, b.day, b.suffix);
    });
    return days;
}

// The dates (days since 1970) of the newest `count` days for which holdsData is true,
// looked at newest first; the directories of one date count once.
std::vector<int64_t> NewestDaysHolding(const std::vector<DayDir>& days, std::size_t count,
                                       const std::function<bool(const DayDir&)>& holdsData) {
    std::vector<int64_t> out;
    for (auto it = days.rbegin(); it != days.rend() && out.size() < count; ++it) {
        const int64_t number = DayNumber(it->year, it->day);
        if (std::find(out.begin(), out.end(), number) != out.end()) continue;
        if (holdsData(*it)) out.push_back(number);
    }
    return out;
}

// A start-up repair's report: printed, and returned for the restart report.
std::string Announce(std::string text) {
    std::printf("\n%s\n", text.c_str());
    std::fflush(stdout);
    return text;
}

// Opens the newest data file for its repair, never through a link, and proves that what
// was opened is the plain file lstat saw under that name (seen). -1, with the report in
// *text, when it cannot be opened or is not that file.
int OpenForRepair(const fs::path& last, const struct stat& seen, struct stat* opened,
                  std::string* text) {
    const int fd = ::open(last.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, opened) == 0 && S_ISREG(opened->st_mode) &&
        opened->st_ino == seen.st_ino && opened->st_dev == seen.st_dev)
        return fd;
    *text = Text("Newest data file %s cannot be examined: %s; start-up repair leaves it as it is",
                 last.c_str(), fd < 0 ? std::strerror(errno) : "it changed while it was opened");
    if (fd >= 0) ::close(fd);
    return -1;
}

// Sets a damaged file aside, never cut nor deleted: what is there may still be read by
// hand. The new name is one that does not exist yet (".damaged", ".damaged.2", ...); an
// earlier set-aside file is never replaced, and the rename happens only while the name
// still leads to the file that was proven (seen). Returns the report.
std::string SetAside(const fs::path& last, const struct stat& seen, uint64_t size,
                     const std::string& fault) {
    std::string to;
    int err = EEXIST;
    for (int n = 1; n < 1000 && err == EEXIST; ++n) {
        to = last.string() + ".damaged" + (n == 1 ? std::string() : "." + std::to_string(n));
        struct stat again {};
        if (::lstat(last.c_str(), &again) != 0 || again.st_ino != seen.st_ino ||
            again.st_dev != seen.st_dev) {
            err = ESTALE;
            break;
        }
        err = platform::FsRenameNoReplace(last.string(), to);
    }
    if (err == 0)
        return Text("Data file %s (%llu bytes) is set aside, %s: renamed to %s", last.c_str(),
                    static_cast<unsigned long long>(size), fault.c_str(), to.c_str());
    return Text(
        "Data file %s (%llu bytes) is damaged, %s; it cannot be set aside (%s) "
        "and is left as it is",
        last.c_str(), static_cast<unsigned long long>(size), fault.c_str(), std::strerror(err));
}

// Cuts the trailing incomplete block off an open file of size bytes whose chain of headers
// is otherwise sound (p). Returns the report.
std::string CutIncompleteBlock(int fd, const fs::path& last, uint64_t size, const Proof& p) {
    if (::ftruncate(fd, static_cast<off_t>(size - p.tailBytes)) != 0)
        return Text(
            "Data file %s ends in %llu bytes of an incomplete block, which cannot be "
            "cut off: %s",
            last.c_str(), static_cast<unsigned long long>(p.tailBytes), std::strerror(errno));
    return Text(
        "Data file %s ended in an incomplete block: %llu bytes cut off, its %llu "
        "complete block%s kept (every block header checked)",
        last.c_str(), static_cast<unsigned long long>(p.tailBytes),
        static_cast<unsigned long long>(p.blocks), p.blocks == 1 ? "" : "s");
}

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
        if (kind == Kind::Link) {
            ReportLinkOnce(path);
            ++c->others;
        } else if (kind == Kind::File && IsOwnDataFileName(name, processed) &&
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
        const std::string path = dir + "/" + name;
        if (IsOwnDataFileName(name, processed) && KindOf(path) == Kind::File &&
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
    if (HoldOffForClock(platform::NowSeconds(), newestBlock)) return;

    std::vector<std::string> links;
    const std::vector<DayDir> days = DaysOldestFirst(base, gp.m_bExpNameInDir, &links);
    for (const std::string& link : links) ReportLinkOnce(link);
    // Whatever the clock says, the newest N days that hold this experiment's data stay.
    const std::vector<int64_t> kept =
        NewestDaysHolding(days, static_cast<std::size_t>(m_Policy.keepDays), [&](const DayDir& d) {
            for (const std::string& dir : ExperimentDirsOfDay((base / d.name).string()))
                if (HoldsOwnData(dir, processed)) return true;
            return false;
        });

    const int64_t todayNumber = DayNumber(today.tm_year + 1900, today.tm_yday + 1);
    for (const DayDir& day : days) {
        const int64_t number = DayNumber(day.year, day.day);
        const int64_t age = todayNumber - number;
        // Never today or yesterday, whatever N says.
        if (age <= m_Policy.keepDays || age < 2) continue;
        if (std::find(kept.begin(), kept.end(), number) != kept.end()) continue;
        const std::string dayPath = (base / day.name).string();
        // Nor a directory this run has stored into (a clock that was wrong when it began).
        if (StoredIntoThisRun(dayPath)) continue;
        RemoveOldDay(dayPath, processed);
    }
    std::fflush(stdout);
}

bool _DataWriter::HoldOffForClock(int64_t now, int64_t newestBlock) {
    // A clock far ahead of what was stored last (a wrong clock at boot corrected, a step)
    // would make recent data look old: nothing is removed until blocks are stored at the
    // clock's time again.
    if (newestBlock == INT64_MIN || now - newestBlock <= 86400) {
        m_bRemovalHeld = false;
        return false;
    }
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
    return true;
}

std::vector<std::string> _DataWriter::ExperimentDirsOfDay(const std::string& dayPath) {
    const _GPParam& gp = *m_pGPParam;
    std::vector<std::string> out;
    if (!gp.m_bExpNameInDir) {
        out.push_back(dayPath);
        return out;
    }
    if (gp.m_szExpName[0] == '\0') out.push_back(dayPath);
    int suffix = 0;
    for (const std::string& sub : Names(dayPath)) {
        if (!ParseExpDir(sub, gp.m_szExpName, &suffix)) continue;
        const fs::path path = fs::path(dayPath) / sub;
        const Kind kind = KindOf(path);
        if (kind == Kind::Link) ReportLinkOnce(path.string());
        if (kind == Kind::Directory) out.push_back(path.string());
    }
    return out;
}

bool _DataWriter::StoredIntoThisRun(const std::string& dayPath) const {
    return std::any_of(m_WrittenDirs.begin(), m_WrittenDirs.end(), [&](const std::string& w) {
        return w.compare(0, dayPath.size() + 1, dayPath + "/") == 0;
    });
}

void _DataWriter::RemoveOldDay(const std::string& dayPath, bool processed) {
    Cleaned c;
    // Removes a directory only when it is empty; one that is not stays without a fault.
    const auto removeIfEmpty = [&c](const std::string& dir) {
        const int err = platform::FsRemoveDir(dir);
        if (err != 0 && err != ENOTEMPTY && err != EEXIST) {
            c.err = err;
            c.errPath = dir;
        }
        return err == 0;
    };
    for (const std::string& dir : ExperimentDirsOfDay(dayPath)) {
        CleanDirectory(dir, processed, &c);
        if (dir != dayPath && c.err == 0) removeIfEmpty(dir);
    }
    // The day directory itself goes once nothing is left in it.
    const bool gone = c.err == 0 && c.files != 0 && removeIfEmpty(dayPath);
    ReportOldDay(dayPath, c, gone);
}

void _DataWriter::ReportOldDay(const std::string& dayPath, const Cleaned& c, bool gone) {
    if (c.files != 0) {
        std::printf(
            "\n%s day directory %s: %zu files, %s removed (older than --keep-days "
            "%d)%s\n",
            gone ? "Removed old" : "Cleared old", dayPath.c_str(), c.files, Mb(c.bytes).c_str(),
            m_Policy.keepDays,
            gone || c.err != 0 ? ""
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

// ---- start-up repair ---------------------------------------------------------------

std::string _DataWriter::RepairLastFile(std::string* reportDir) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return {};
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    const fs::path last = NewestDataFile(*m_pGPParam, processed);
    if (last.empty()) return {};
    if (reportDir != nullptr) *reportDir = last.parent_path().string();

    struct stat st {};
    const Kind kind = KindOf(last, &st);
    if (kind != Kind::File) {
        // Nothing is ever done through a link or to what is not a plain file.
        return Announce(Text("Newest data file %s is %s: start-up repair leaves it as it is",
                             last.c_str(),
                             kind == Kind::Link ? "a symbolic link" : "not a regular file"));
    }
    struct stat opened {};
    std::string text;
    const int fd = OpenForRepair(last, st, &opened, &text);
    if (fd < 0) return Announce(text);
    const uint64_t size = static_cast<uint64_t>(opened.st_size);
    const Proof p = ProveChain(fd, size);
    if (!p.fault.empty()) {
        ::close(fd);
        return Announce(SetAside(last, st, size, p.fault));
    }
    if (p.tailBytes == 0) {
        ::close(fd);
        return {};
    }
    text = CutIncompleteBlock(fd, last, size, p);
    ::close(fd);
    return Announce(text);
}
