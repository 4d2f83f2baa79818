// The block writer: stores each finished block after its header in the current data file,
// rotating files by block count and by day.
//
// Runs on the acquisition source's delivering thread, one block at a time, under the
// writer's lock. Per block it allocates nothing (the basic header is serialised into
// m_BasicHeader, the stream buffer was sized by BuildHeaders) and never throws; opening a
// new file is the only call that may allocate.
//
// A block counts as stored only when all its bytes have been handed to the operating
// system (flush) before WriteBlock returns. A failed write cuts the file back to its last
// complete block (or removes a file that has none) and closes it; the next block starts a
// file again. An existing file is never replaced: its set number is skipped.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "primitives/Primitives.h"
#include "processing/ChainPlan.h"
#include "storage/DataWriter.h"
#include "storage/FileFormat.h"
#include "storage/InstanceLock.h"
#include "storage/LittleEndian.h"

namespace {

using storage::format::kBasicHeaderBytes;
// Names tried in a row when files of those names exist already (one directory's worth).
constexpr int kMaxNameTries = storage::format::kSetsPerDirectory;
// While storage fails, a reminder at most this often.
constexpr int64_t kReminderSeconds = 60;
// Free space is measured for every new file, and at least this often while one is open.
constexpr int64_t kSpaceCheckSeconds = 60;
// The default --min-free: 1 GB or 2% of the file system, whichever is smaller.
constexpr int64_t kDefaultMinFreeBytes = 1000000000;
constexpr double kDefaultMinFreeFraction = 0.02;

// Names found taken in a row while a data file is opened: told once, with the set number
// used next, not once each.
struct TakenNames {
    int count = 0;
    std::string first, last;

    void Note(const std::string& path) {
        if (count++ == 0) first = path;
        last = path;
    }
    void Report(int32_t set, const std::string& opened) const {
        if (count == 1) {
            std::fprintf(stderr,
                         "Data file %s exists already (not written by this run); it is "
                         "kept and set number %03d is used next: %s\n",
                         first.c_str(), set, opened.c_str());
        } else if (count > 1) {
            std::fprintf(stderr,
                         "Data files %s to %s exist already (%d names, not written by this "
                         "run); they are kept and set number %03d is used next: %s\n",
                         first.c_str(), last.c_str(), count, set, opened.c_str());
        }
    }
};

// Local date and time for reports: "2024-05-02 10:00:03".
struct TimeText {
    char text[32];
    explicit TimeText(int64_t t) {
        const std::tm tm = platform::LocalTime(t);
        if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) text[0] = '\0';
    }
};

// Bytes for reports: "1.5 GB", "640 kB".
struct SizeText {
    char text[32];
    explicit SizeText(int64_t bytes) {
        const double b = static_cast<double>(bytes);
        if (b >= 1e9) {
            std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
        } else if (b >= 1e6) {
            std::snprintf(text, sizeof text, "%.1f MB", b / 1e6);
        } else if (b >= 1e3) {
            std::snprintf(text, sizeof text, "%.1f kB", b / 1e3);
        } else {
            std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
        }
    }
};

}  // namespace

_DataWriter::~_DataWriter() { Close(); }

void _DataWriter::SetDiskPolicy(const DiskPolicy& policy) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    m_Policy = policy;
}

int64_t _DataWriter::MinFreeBytes(int64_t totalBytes) const {
    if (m_Policy.minFreeFraction >= 0.0)
        return totalBytes > 0 ? static_cast<int64_t>(m_Policy.minFreeFraction * totalBytes) : 0;
    if (m_Policy.minFreeBytes >= 0) return m_Policy.minFreeBytes;
    if (totalBytes <= 0) return kDefaultMinFreeBytes;
    const auto share = static_cast<int64_t>(kDefaultMinFreeFraction * totalBytes);
    return share < kDefaultMinFreeBytes ? share : kDefaultMinFreeBytes;
}

void _DataWriter::SetBlockTime(const platform::TimeB* time) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    m_bBlockTimeGiven = time != nullptr;
    if (time != nullptr) m_BlockTime = *time;
}

bool _DataWriter::WriteBasicHeader(std::FILE* file) {
    // Inside WriteBlock the block's time was read once, so its header and its filing agree
    // (a clock read twice could put a block stamped 00:00:00.001 in the file of the day
    // before).
    const platform::TimeB tb = m_bInBlock          ? m_CurrentBlockTime
                               : m_bBlockTimeGiven ? m_BlockTime
                                                   : platform::NowTimeB();
    m_nHeaderTime = tb.time;
    m_nHeaderMillis = tb.millitm;
    m_nHeaderTimeZone = tb.timezone;
    m_nHeaderDstFlag = tb.dstflag;

    uint8_t* p = m_BasicHeader;
    p = storage::PutU32(p, m_nBlockCount == 0 ? m_nHeaderSize : kBasicHeaderBytes);
    p = storage::PutU16(p, m_nVersion);
    p = storage::PutU32(p, m_nBlockCount);
    p = storage::PutU32(p, static_cast<uint32_t>(tb.time));
    p = storage::PutU16(p, tb.millitm);
    p = storage::PutI16(p, tb.timezone);
    p = storage::PutI16(p, tb.dstflag);
    storage::PutU32(p, 0);
    return platform::FsWrite(file, m_BasicHeader, sizeof m_BasicHeader);
}

bool _DataWriter::WriteFirstHeader(std::FILE* file) {
    return WriteBasicHeader(file) &&
           platform::FsWrite(file, m_pHeaderBuffer.data(), m_pHeaderBuffer.size());
}

void _DataWriter::CloseFile() {
    if (m_pFile != nullptr) {
        if (std::fclose(m_pFile) != 0) {
            std::fprintf(stderr, "Error closing data file %s: %s\n", m_szFilePath.c_str(),
                         std::strerror(errno));
        }
        m_pFile = nullptr;
    }
    m_nBlockCount = 0;
    m_nLastBlockMillis = -1;
}

void _DataWriter::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    CloseFile();
    if (m_bFailing && !m_bStopped) {
        std::fprintf(stderr,
                     "Storage was still failing when the run ended: %llu blocks not stored "
                     "since %s (%s)\n",
                     static_cast<unsigned long long>(m_nFailBlocks), TimeText(m_nFailFirst).text,
                     m_szFailDetail);
    }
    m_bStopped = true;
    PublishStatus();
}

void _DataWriter::Resume() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    m_bStopped = false;
}

StorageStatus _DataWriter::Status() const {
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    return m_Status;
}

void _DataWriter::PublishStatus() {
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    StorageStatus& s = m_Status;
    s.blocksStored = m_nStored;
    s.blocksNotStored = m_nNotStored;
    s.blocksStoredToday = m_nStoredToday;
    s.blocksNotStoredToday = m_nNotStoredToday;
    s.bytesWrittenToday = m_nBytesToday;
    s.failing = m_bFailing;
    // assign() into the capacity reserved by BuildHeaders: no allocation per block.
    if (m_bFailing) {
        s.failReason.assign(m_szFailReason);
    } else {
        s.failReason.clear();
    }
    if (m_pFile != nullptr) {
        s.currentFile.assign(m_szFilePath);
    } else {
        s.currentFile.clear();
    }
    s.freeBytes = m_nFreeBytes;
}

void _DataWriter::SetFailure(const char* reason, const char* format, ...) {
    std::snprintf(m_szFailReason, sizeof m_szFailReason, "%s", reason);
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_szFailDetail, sizeof m_szFailDetail, format, args);
    va_end(args);
}

void _DataWriter::NoteNotStored(int64_t now) {
    ++m_nNotStored;
    ++m_nNotStoredToday;
    if (!m_bFailing) {
        m_bFailing = true;
        m_nFailBlocks = 0;
        m_nFailFirst = now;
        m_nLastReminder = now;
        std::fprintf(stderr,
                     "\nStorage failing since %s: %s. Acquisition goes on; blocks are not "
                     "stored until storage recovers.\n",
                     TimeText(now).text, m_szFailDetail);
    } else if (now - m_nLastReminder >= kReminderSeconds) {
        m_nLastReminder = now;
        std::fprintf(stderr, "\nStorage still failing: %llu blocks not stored since %s: %s\n",
                     static_cast<unsigned long long>(m_nFailBlocks + 1),
                     TimeText(m_nFailFirst).text, m_szFailDetail);
    }
    ++m_nFailBlocks;
    m_nFailLast = now;
}

void _DataWriter::NoteStored() {
    ++m_nStored;
    ++m_nStoredToday;
    m_nBytesToday += m_nLastBlockBytes;
    if (m_bFailing) {
        m_bFailing = false;
        std::fprintf(stderr, "\nStorage resumed after %llu blocks not stored, first %s, last %s\n",
                     static_cast<unsigned long long>(m_nFailBlocks), TimeText(m_nFailFirst).text,
                     TimeText(m_nFailLast).text);
        m_nFailBlocks = 0;
    }
}

bool _DataWriter::NewDayBegins(const std::tm& now) {
    // The date rather than the hour is compared, so a clock stepped back across an hour
    // boundary (a time-service correction) does not restart the numbering of the same day.
    const int32_t today = (now.tm_year + 1900) * 1000 + now.tm_yday;
    const bool changed = m_nLastDay >= 0 && today != m_nLastDay;
    m_nLastDay = today;
    return changed;
}

std::tm _DataWriter::FilingTime() const {
    if (m_bInBlock || (m_bBlockTimeGiven && m_nLastDay >= 0)) return m_tBlock;
    return platform::LocalNow();
}

bool _DataWriter::BlockTimeGoesBack(int64_t blockMillis) {
    if (m_pFile == nullptr || m_nLastBlockMillis < 0 || blockMillis >= m_nLastBlockMillis)
        return false;
    const int64_t back = m_nLastBlockMillis - blockMillis;
    std::printf(
        "\nBlock time %s goes back %lld.%03lld s behind the last block of %s: that "
        "file ends with its %u block%s and this block starts a new one\n",
        TimeText(blockMillis / 1000).text, static_cast<long long>(back / 1000),
        static_cast<long long>(back % 1000), m_szFilePath.c_str(), m_nBlockCount,
        m_nBlockCount == 1 ? "" : "s");
    return true;
}

bool _DataWriter::SpaceAllowsStoring(int64_t now) {
    const bool opening = m_pFile == nullptr;
    if (!opening && !m_bLowDisk && now - m_nSpaceMeasuredAt < kSpaceCheckSeconds) return true;
    m_nSpaceMeasuredAt = now;
    const char* base = m_pGPParam->m_szDataDir[0] != '\0' ? m_pGPParam->m_szDataDir : ".";
    platform::FsSpace space;
    if (!platform::FsSpaceOf(base, &space)) {
        // Unknown (the directory may not exist yet): the open shows what is wrong.
        m_nFreeBytes = -1;
        m_bLowDisk = false;
        return true;
    }
    m_nFreeBytes = space.freeBytes;
    m_nTotalBytes = space.totalBytes;
    const int64_t limit = MinFreeBytes(space.totalBytes);
    const bool low = limit > 0 && space.freeBytes < limit;
    if (low) {
        // The blocks in the open file are complete: it ends in order.
        CloseFile();
        SetFailure("free space below --min-free",
                   "free space %s on %s is below --min-free %s; no new file is opened until "
                   "there is more",
                   SizeText(space.freeBytes).text, base, SizeText(limit).text);
    }
    m_bLowDisk = low;
    return !low;
}

bool _DataWriter::WriteBlock(const ChainOutput& block) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_bStopped) return false;  // the run is ending; the writer was closed

    // The block's own time decides its day: the clock's reading for a live block, the
    // recorded time for a replayed one. Read once; the header carries the same time.
    m_CurrentBlockTime = m_bBlockTimeGiven ? m_BlockTime : platform::NowTimeB();
    m_tBlock = platform::LocalTime(m_CurrentBlockTime.time);
    m_tNow = m_tBlock;
    m_bInBlock = true;
    // The clock, for the free-space checks and the failure reports.
    const int64_t now = m_bBlockTimeGiven ? platform::NowSeconds() : m_CurrentBlockTime.time;
    const int64_t blockMillis =
        m_CurrentBlockTime.time * 1000 + int64_t{m_CurrentBlockTime.millitm};
    const bool newDay = NewDayBegins(m_tBlock);
    const int64_t storedBefore = m_nLastStoredTime;
    if (newDay) {
        // The file of the day before ends before this block, which opens the first file
        // of its own day: set 000 in a new day's directory, or the next free set number
        // of a day the run comes back to. The directory suffix starts again too: a day
        // that filled 1000 files does not send the next day into a suffixed directory.
        CloseFile();
        m_nFileSet = 0;
        m_nDirSuffix = 0;
        m_bScanDay = true;
        m_nStoredToday = 0;
        m_nNotStoredToday = 0;
        m_nBytesToday = 0;
    } else if (BlockTimeGoesBack(blockMillis)) {
        CloseFile();
    }

    bool stored = false;
    if (m_pGPParam == nullptr) {
        SetFailure("no data headers", "%s", "the data headers were never built");
    } else if (block.data == nullptr && block.dataBytes > 0) {
        SetFailure("no buffer to store",
                   "the chain names no buffer for its block of %zu bytes (was it linked?)",
                   block.dataBytes);
    } else if (SpaceAllowsStoring(now)) {
        stored = StoreBlock(block.data, block.dataBytes, block.dc, block.dcLen);
    }
    // The DC sums restart from zero for the next block whether or not this one was stored;
    // otherwise the next stored block would carry two blocks' sums.
    if (block.dc != nullptr && block.dcLen > 0)
        ZeroComplex32(block.dc, static_cast<int32_t>(block.dcLen));

    if (stored) {
        NoteStored();
        m_nLastStoredTime = m_nHeaderTime;
    } else {
        NoteNotStored(now);
    }
    if (stored) m_nLastBlockMillis = m_pFile != nullptr ? blockMillis : -1;
    // Retention follows the station's days; a replay's days are recorded ones, and
    // removing by them would remove what the replay itself has just stored.
    if (newDay && !m_bBlockTimeGiven) RemoveOldDays(m_tBlock, storedBefore);
    m_bInBlock = false;
    PublishStatus();
    return stored;
}

bool _DataWriter::RelockIfBaseMadeAgain(int madeErr) {
    if (madeErr != 0) return true;  // it was there (or cannot be made: the open tells)
    // The base directory vanished under the running program (its lock went with it):
    // nothing is stored in the new one before the lock is taken again.
    std::string why;
    if (!storage::RetakeDataDirectoryLock(&why)) {
        SetFailure("data directory lock",
                   "Data directory %s vanished and was made again, but "
                   "its lock cannot be taken again: %s",
                   m_pGPParam->m_szDataDir, why.c_str());
        return false;
    }
    std::fprintf(stderr,
                 "\nData directory %s vanished while the run went on: made again and "
                 "locked again before storing into it\n",
                 m_pGPParam->m_szDataDir);
    return true;
}

std::FILE* _DataWriter::OpenNamedFile(bool* relocked) {
    *relocked = true;
    m_nDirErrno = 0;
    NextFileName();
    // "x": never replace a file (nor write through a link); a name that exists already
    // is skipped.
    std::FILE* f = platform::FsOpen(m_szFilePath.c_str(), "wbx");
    if (f != nullptr || errno != ENOENT) return f;
    // The directory is missing (removed under the running program, or not made before):
    // make the levels again and try once more.
    if (m_pGPParam->m_szDataDir[0] != '\0') {
        const int err = platform::FsMakeDir(m_pGPParam->m_szDataDir);
        if (err != 0 && err != EEXIST && m_nDirErrno == 0) {
            m_nDirErrno = err;
            m_sDirErrorPath = m_pGPParam->m_szDataDir;
        }
        if (!RelockIfBaseMadeAgain(err)) {
            *relocked = false;
            return nullptr;
        }
    }
    MakeDataDirectory();
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    m_szFilePath = m_sDataPath;
    m_szFilePath += m_szFileName;
    m_szFilePath +=
        processed ? storage::format::kProcessedExtension : storage::format::kRawExtension;
    return platform::FsOpen(m_szFilePath.c_str(), "wbx");
}

void _DataWriter::AdoptOpenedFile(std::FILE* f, int32_t set, int32_t suffix) {
    if (!m_FileBuffer.empty()) std::setvbuf(f, m_FileBuffer.data(), _IOFBF, m_FileBuffer.size());
    m_pFile = f;
    m_nFileBytes = 0;
    m_nBlockCount = 0;
    m_nOpenedFileSet = set;
    m_nOpenedDirSuffix = suffix;
    if (std::find(m_WrittenDirs.begin(), m_WrittenDirs.end(), m_sDataPath) == m_WrittenDirs.end())
        m_WrittenDirs.push_back(m_sDataPath);
}

bool _DataWriter::OpenNextFile() {
    // Names found taken in a row: said once, with the number used next, not once each.
    TakenNames taken;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        const int32_t set = m_nFileSet;
        const int32_t suffix = m_nDirSuffix;
        bool relocked = true;
        std::FILE* f = OpenNamedFile(&relocked);
        if (f != nullptr) {
            AdoptOpenedFile(f, set, suffix);
            taken.Report(set, m_szFilePath);
            return true;
        }
        const int err = errno;
        if (relocked && err == EEXIST) {
            taken.Note(m_szFilePath);
            continue;
        }
        // Nothing was made: the same name is tried again at the next file.
        m_nFileSet = set;
        m_nDirSuffix = suffix;
        if (!relocked) return false;  // the failure is noted already
        if (err == ENOENT && m_nDirErrno != 0) {
            SetFailure(std::strerror(m_nDirErrno), "Cannot make data directory %s: %s",
                       m_sDirErrorPath.c_str(), std::strerror(m_nDirErrno));
        } else {
            SetFailure(std::strerror(err), "Cannot open data file %s: %s", m_szFilePath.c_str(),
                       std::strerror(err));
        }
        return false;
    }
    SetFailure("data file names taken",
               "Cannot open a data file: %d names in a row exist already, from %s", kMaxNameTries,
               taken.first.c_str());
    return false;
}

bool _DataWriter::StoreBlock(const void* data, std::size_t dataBytes, const Complex32* dc,
                             uint32_t dcLen) {
    const bool first = m_pFile == nullptr;
    if (first) {
        m_nBlockCount = 0;
        if (!OpenNextFile()) return false;
    }
    // A file removed while open (its directory deleted under the program) would swallow
    // every later block without an error: it is a storage fault, and the next file is
    // made in a directory made again.
    struct stat st {};
    if (!first && ::fstat(fileno(m_pFile), &st) == 0 && st.st_nlink == 0) {
        SetFailure("data file removed",
                   "Data file %s was removed while it was written (its directory is gone); "
                   "its directory is made again for the next file",
                   m_szFilePath.c_str());
        CloseFile();
        return false;
    }
    const std::size_t dcBytes = std::size_t{dcLen} * sizeof(Complex32);
    errno = 0;
    const bool ok = (first ? WriteFirstHeader(m_pFile) : WriteBasicHeader(m_pFile)) &&
                    platform::FsWrite(m_pFile, data, dataBytes) &&
                    platform::FsWrite(m_pFile, dc, dcBytes) && platform::FsFlush(m_pFile);
    if (!ok) {
        const int err = errno;
        const char* why = err != 0 ? std::strerror(err) : "write failed";
        if (m_nBlockCount == 0) {
            SetFailure(why,
                       "Cannot write data file %s: %s; the file held no complete block "
                       "and is removed",
                       m_szFilePath.c_str(), why);
        } else {
            SetFailure(why,
                       "Cannot write data file %s: %s; the file is closed after its %u "
                       "complete block%s",
                       m_szFilePath.c_str(), why, m_nBlockCount, m_nBlockCount == 1 ? "" : "s");
        }
        AbandonFile();
        return false;
    }
    m_nLastBlockBytes =
        (first ? m_nHeaderSize : kBasicHeaderBytes) + uint64_t{dataBytes} + uint64_t{dcBytes};
    m_nFileBytes += m_nLastBlockBytes;
    // Announced once its first block is stored: a file that fails at once is removed again
    // and never named on the console.
    if (first) std::printf("\r Saving data in file %s\n", m_szFilePath.c_str());

    if (!m_bQuiet) {
        char when[26];
        platform::CTimeText(m_nHeaderTime, when);
        std::printf("\r Block number : %i || %s", static_cast<int>(m_nBlockCount), when);
    }

    const uint32_t written = m_nBlockCount++;
    if (written == m_pGPParam->m_nDataBlocksPerFile - 1) CloseFile();
    return true;
}

void _DataWriter::AbandonFile() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);  // its error is the one already noted
        m_pFile = nullptr;
        if (m_nFileBytes == 0) {
            // Nothing of it was stored: remove it and give its name back.
            if (::unlink(m_szFilePath.c_str()) != 0 && errno != ENOENT) {
                std::fprintf(stderr, "Cannot remove the empty data file %s: %s\n",
                             m_szFilePath.c_str(), std::strerror(errno));
            }
            m_nFileSet = m_nOpenedFileSet;
            m_nDirSuffix = m_nOpenedDirSuffix;
        } else if (::truncate(m_szFilePath.c_str(), static_cast<off_t>(m_nFileBytes)) != 0 &&
                   errno != ENOENT) {
            // Cut the partial block so the file still reads block by block.
            std::fprintf(stderr, "Cannot cut data file %s back to %llu bytes: %s\n",
                         m_szFilePath.c_str(), static_cast<unsigned long long>(m_nFileBytes),
                         std::strerror(errno));
        }
    }
    m_nBlockCount = 0;
}
