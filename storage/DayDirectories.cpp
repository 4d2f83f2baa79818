// The writer's own directories and files, found by their names: the removal of old day
// directories (--keep-days) after a day change, and the repair of the newest file after
// a crash at start-up.
//
// Only names of the writer's form are ever touched: day directories "dYYYYDDD[_SS]", the
// experiment's directories "NAME[_SS]" below them, data files of this experiment's kind
// ("D...r" raw or "P...pdata" processed) and the program's own logs beside them.
// Anything else keeps its directory.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "config/ExpParam.h"
#include "storage/DataWriter.h"
#include "storage/FileFormat.h"

namespace {

namespace fs = std::filesystem;
namespace fmt = storage::format;

// Logs the program writes next to the data; they go with their day directory.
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

std::vector<std::string> Names(const fs::path& dir, bool directories) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        const bool isDir = it->is_directory(tec);
        if (isDir == directories && (directories || it->is_regular_file(tec)))
            out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string BaseDir(const _GPParam& gp) {
    return gp.m_szDataDir[0] != '\0' ? gp.m_szDataDir : ".";
}

// The directories the writer may have put this experiment's files in, each with its
// directory suffix.
std::vector<std::pair<fs::path, int>> DataDirectories(const _GPParam& gp) {
    const fs::path base = BaseDir(gp);
    std::vector<std::pair<fs::path, int>> out;
    int suffix = 0;
    DayDir d;
    if (gp.m_bDirPerDay) {
        for (const std::string& name : Names(base, true)) {
            if (!ParseDayDir(name, &d)) continue;
            if (!gp.m_bExpNameInDir) {
                out.emplace_back(base / name, d.suffix);
                continue;
            }
            if (d.suffix != 0) continue;
            if (gp.m_szExpName[0] == '\0') out.emplace_back(base / name, 0);
            for (const std::string& sub : Names(base / name, true))
                if (ParseExpDir(sub, gp.m_szExpName, &suffix))
                    out.emplace_back(base / name / sub, suffix);
        }
    } else {
        if (!gp.m_bExpNameInDir || gp.m_szExpName[0] == '\0') out.emplace_back(base, 0);
        const char* exp = gp.m_bExpNameInDir ? gp.m_szExpName : "";
        for (const std::string& sub : Names(base, true))
            if (ParseExpDir(sub, exp, &suffix)) out.emplace_back(base / sub, suffix);
    }
    return out;
}

// Removes this kind's data files and the program's logs from dir. Counts what went and
// what stays.
struct Cleaned {
    std::size_t files = 0;
    uint64_t bytes = 0;
    std::size_t others = 0;  // entries left that the writer did not name
};
void CleanDirectory(const fs::path& dir, bool processed, Cleaned* c) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        DataFile f;
        std::error_code fec;
        bool own = it->is_regular_file(fec) && ParseDataFile(name, processed, &f);
        for (const char* log : kOwnLogs) own = own || (name == log && it->is_regular_file(fec));
        if (!own) {
            ++c->others;
            continue;
        }
        const uintmax_t size = it->file_size(fec);
        if (fs::remove(it->path(), fec)) {
            ++c->files;
            c->bytes += fec ? 0 : size;
        } else {
            ++c->others;
        }
    }
}

}  // namespace

void _DataWriter::RemoveOldDays(const std::tm& today) {
    if (m_Policy.keepDays <= 0 || m_pGPParam == nullptr || !m_pGPParam->m_bDirPerDay) return;
    const _GPParam& gp = *m_pGPParam;
    const bool processed = (gp.m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    const fs::path base = BaseDir(gp);
    const int64_t todayNumber = DayNumber(today.tm_year + 1900, today.tm_yday + 1);

    std::vector<DayDir> old;
    DayDir d;
    for (const std::string& name : Names(base, true)) {
        if (!ParseDayDir(name, &d)) continue;
        const int64_t age = todayNumber - DayNumber(d.year, d.day);
        // Never today or yesterday, whatever N says.
        if (age > m_Policy.keepDays && age >= 2) old.push_back(d);
    }
    std::sort(old.begin(), old.end(), [](const DayDir& a, const DayDir& b) {
        return std::tie(a.year, a.day, a.suffix) < std::tie(b.year, b.day, b.suffix);
    });

    for (const DayDir& day : old) {
        const fs::path dayPath = base / day.name;
        Cleaned c;
        std::error_code ec;
        if (gp.m_bExpNameInDir && day.suffix != 0) continue;  // not a name this layout makes
        if (gp.m_bExpNameInDir) {
            if (gp.m_szExpName[0] == '\0') CleanDirectory(dayPath, processed, &c);
            int suffix = 0;
            for (const std::string& sub : Names(dayPath, true)) {
                if (!ParseExpDir(sub, gp.m_szExpName, &suffix)) continue;
                CleanDirectory(dayPath / sub, processed, &c);
                fs::remove(dayPath / sub, ec);  // only when empty
            }
        } else {
            CleanDirectory(dayPath, processed, &c);
        }
        if (c.files == 0) continue;  // not this experiment's day
        // Removes the day directory only once nothing is left in it.
        const bool gone = fs::remove(dayPath, ec) && !ec;
        std::printf("\n%s day directory %s: %zu files, %.1f MB removed (older than "
                    "--keep-days %d)%s\n",
                    gone ? "Removed old" : "Cleared old", dayPath.string().c_str(), c.files,
                    static_cast<double>(c.bytes) / 1e6, m_Policy.keepDays,
                    gone ? "" : "; the directory stays, it holds files the writer did not name");
    }
    std::fflush(stdout);
}

std::string _DataWriter::RepairLastFile() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return {};
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;

    // The newest file: latest (year, day, directory suffix, set number).
    std::tuple<int, int, int, int> newest{-1, -1, -1, -1};
    fs::path last;
    for (const auto& [dir, suffix] : DataDirectories(*m_pGPParam)) {
        for (const std::string& name : Names(dir, false)) {
            DataFile f;
            if (!ParseDataFile(name, processed, &f)) continue;
            const auto key = std::make_tuple(f.year, f.day, suffix, f.set);
            if (key > newest) {
                newest = key;
                last = dir / name;
            }
        }
    }
    if (last.empty()) return {};

    std::error_code ec;
    const uint64_t size = fs::file_size(last, ec);
    if (ec) return {};
    std::vector<uint8_t> head;
    std::string damage;  // why the first block cannot be read, empty when it can
    uint64_t dataBytes = 0;
    uint32_t headerBytes = 0;
    {
        std::ifstream in(last, std::ios::binary);
        uint8_t basic[fmt::kBasicHeaderBytes];
        if (size < sizeof basic || !in.read(reinterpret_cast<char*>(basic), sizeof basic)) {
            damage = "its first header is incomplete";
        } else {
            headerBytes = fmt::GetU32(basic + fmt::basic::kHeaderSize);
            if (fmt::GetU16(basic + fmt::basic::kVersion) != fmt::kVersion ||
                fmt::GetU32(basic + fmt::basic::kBlockCount) != 0 ||
                headerBytes < fmt::kSmallestFirstHeaderBytes ||
                headerBytes > fmt::kMaxFirstHeaderBytes) {
                damage = "its first header is not a data file header";
            } else if (size < headerBytes) {
                damage = "its first header is incomplete";
            } else {
                head.resize(headerBytes - fmt::kBasicHeaderBytes);
                if (!in.read(reinterpret_cast<char*>(head.data()),
                             static_cast<std::streamsize>(head.size())))
                    damage = "its first header cannot be read";
            }
        }
    }
    if (damage.empty()) {
        // Processing header after the system and radar-controller headers.
        const uint64_t rcBytes = fmt::GetU32(head.data() + fmt::kSysHeaderBytes + fmt::rc::kSize);
        const uint64_t procAt = fmt::kSysHeaderBytes + rcBytes;
        if (procAt + fmt::kProcFixedBytes > head.size()) {
            damage = "its first header is not a data file header";
        } else {
            const uint8_t* proc = head.data() + procAt;
            const uint32_t flags = fmt::GetU32(proc + fmt::proc::kProcessFlags);
            const uint32_t format = flags & PROCFLAG_DATATYPE_MASK;
            // A format without samples stores headers only.
            if (format == PROCFLAG_DATATYPE_SHORT || format == PROCFLAG_DATATYPE_FLOAT)
                dataBytes = fmt::GetU32(proc + fmt::proc::kSizeOfDataBlock);
        }
    }
    const fmt::BlockSplit split =
        damage.empty() ? fmt::SplitBlocks(size, headerBytes, dataBytes) : fmt::BlockSplit{0, size};
    if (damage.empty() && split.blocks == 0) damage = "its first block is incomplete";

    char text[2 * 260 + 200];
    if (!damage.empty()) {
        // Never deleted: what is there may still be read by hand.
        fs::path to = last;
        to += ".damaged";
        for (int n = 2; fs::exists(to, ec) && n < 100; ++n) {
            to = last;
            to += ".damaged." + std::to_string(n);
        }
        fs::rename(last, to, ec);
        std::snprintf(text, sizeof text,
                      "Data file %s (%llu bytes) holds no complete block, %s: %s %s",
                      last.string().c_str(), static_cast<unsigned long long>(size),
                      damage.c_str(), ec ? "cannot be renamed to" : "renamed to",
                      ec ? (to.string() + " (" + ec.message() + ")").c_str()
                         : to.string().c_str());
    } else if (split.tailBytes != 0) {
        const uint64_t keep = size - split.tailBytes;
        if (::truncate(last.c_str(), static_cast<off_t>(keep)) != 0) {
            std::snprintf(text, sizeof text,
                          "Data file %s ends in %llu bytes of an incomplete block, which "
                          "cannot be cut off: %s",
                          last.string().c_str(), static_cast<unsigned long long>(split.tailBytes),
                          std::strerror(errno));
        } else {
            std::snprintf(text, sizeof text,
                          "Data file %s ended in an incomplete block: %llu bytes cut off, its "
                          "%llu complete block%s kept",
                          last.string().c_str(), static_cast<unsigned long long>(split.tailBytes),
                          static_cast<unsigned long long>(split.blocks),
                          split.blocks == 1 ? "" : "s");
        }
    } else {
        return {};
    }
    std::printf("\n%s\n", text);
    std::fflush(stdout);
    return text;
}
