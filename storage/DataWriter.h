#pragma once
// The data writer: names and creates the data directories, serialises the experiment
// headers once per run, and stores every finished block in ".r" (raw) or ".pdata"
// (processed) files.
//
// Threads: BuildHeaders, SetDiskPolicy and RepairLastFile run on the main
// thread at start-up; WriteBlock on the acquisition source's delivering thread; Close on
// whichever thread ends the run; MakeDataDirectory also on the main thread during a
// watchdog restart; Status on any thread. One lock orders WriteBlock, Close and the
// directory code, so a Close from the main thread never meets a half-written block: once
// Close has returned, no block is written and no file opened until Resume (or
// BuildHeaders) deliberately allows it again. Status takes a second, short lock only.
//
// Failures never pass silently and never flood the console: storage that fails (a file
// or directory that cannot be made, a write that fails, free space below --min-free) is
// reported once when it starts, reminded at most once a minute, and reported once when
// it recovers, with the count of blocks not stored. Acquisition goes on meanwhile. A
// failed open or write never advances the file numbering, never leaves a file without a
// complete block, and keeps the complete blocks of a file it cuts back.

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "storage/DiskPolicy.h"
#include "storage/FileFormat.h"
#include "storage/StorageStatus.h"

struct _ExpParam;
struct _SysParam;
struct _GPParam;
struct _GRCParam;
struct _FixPP;
struct ChainOutput;
struct Complex32;

class _DataWriter {
public:
    _DataWriter() = default;
    ~_DataWriter();
    _DataWriter(const _DataWriter&) = delete;
    _DataWriter& operator=(const _DataWriter&) = delete;

    // ---- headers (once per run) ----
    // dataWindows: the data windows the processing chain derived (its plan's FixPP).
    void BuildHeaders(_ExpParam* param, const _FixPP& dataWindows);
    void SetDiskPolicy(const DiskPolicy& policy);
    // "--quiet": no console line per block (the supervisor prints a summary a minute).
    bool m_bQuiet = false;

    // ---- directories and names ----
    // Directories and file names carry the date of the block being stored (its own time:
    // the clock's for a live block, the recorded one for a replayed block); outside a
    // block, a replay keeps the date of its last stored block and a live run reads the
    // clock.
    void MakeDataDirectory();
    bool NextFileName();
    // Sets the set number from the files already in the directory of the current date.
    // At the first file of a run the greatest file of the directory decides; after a day
    // change (dayChange) only files named for the new date count, so a day the run comes
    // back to (a clock stepped back across midnight) continues after its last file and a
    // new day starts at 000 even where the layout keeps every day in one directory.
    void ScanLastFile(bool dayChange = false);

    // ---- writing ----
    // Stores the chain's finished block (and the channel DC, which is cleared afterwards)
    // after its header. True when the block was stored and handed to the operating system.
    bool WriteBlock(const ChainOutput& block);
    // Closes the open data file in order (end of window, interrupt, bounded run) and stops
    // the writer: later blocks are dropped, uncounted, until Resume.
    void Close();
    // Lets blocks be stored again after Close (a new run in the same process).
    void Resume();
    // Header writers used by WriteBlock: the 24-byte basic header (time read now), and the
    // basic header followed by the experiment headers built by BuildHeaders. False when the
    // bytes could not be handed to the stream.
    bool WriteBasicHeader(std::FILE* file);
    // The time the following blocks' headers carry instead of the clock's reading (a
    // replayed block keeps the time it was recorded at); nullptr returns to the clock.
    // Delivering thread, before WriteBlock.
    void SetBlockTime(const platform::TimeB* time);
    bool WriteFirstHeader(std::FILE* file);

    // What has been stored so far (thread-safe, cheap: one short lock and a copy).
    StorageStatus Status() const;

    // ---- after a crash (start-up, before the first new file) ----
    // Looks at the newest data file of this experiment (newest day directory, highest
    // suffix and set number), never through a link. Its whole chain of block headers is
    // proven first: only a sound chain that ends in an incomplete block has that block cut
    // off; any other fault sets the file aside under a free ".damaged" name. Prints what it
    // did and what it found, and returns that text (empty when the file was whole or there
    // was none); *reportDir gets the file's own directory, where the report belongs.
    std::string RepairLastFile(std::string* reportDir = nullptr);
    // The --keep-days pass at start-up (a run that starts after midnight does not wait a
    // day); the newest stored block on disk stands for the last block stored.
    void RemoveOldDaysAtStartup();

    // ---- free space (start-up check) ----
    // The --min-free limit in bytes for a file system of totalBytes (0: none).
    int64_t MinFreeBytes(int64_t totalBytes) const;

private:
    // Names and opens the next data file (exclusive create); false, with the reason
    // noted for the failure report, when no file could be opened. The numbering is left
    // as it was before the failed name, so the same name is tried again next time.
    bool OpenNextFile();
    // One try of OpenNextFile: names the next file and opens it, making its directory
    // again when it is missing. nullptr with errno when not opened; *relocked false when
    // the base directory was made again but its lock could not be retaken (noted).
    std::FILE* OpenNamedFile(bool* relocked);
    // Makes f the open data file, named from numbering set and suffix.
    void AdoptOpenedFile(std::FILE* f, int32_t set, int32_t suffix);
    // Header, data and DC of one block into the current file (opening one when needed),
    // flushed to the operating system. False when any of it failed.
    bool StoreBlock(const void* data, std::size_t dataBytes, const Complex32* dc, uint32_t dcLen);
    // Closes a file whose write failed: cut back to its last complete block, or removed
    // when it holds none (its name is then used again).
    void AbandonFile();
    // Closes the open file in order; the writer stays usable.
    void CloseFile();
    // The day-change decision, made once per block: true when the local date of this
    // block differs from that of the block before.
    bool NewDayBegins(const std::tm& now);
    // The local time whose date names directories and files (see MakeDataDirectory).
    std::tm FilingTime() const;
    // True when the block at hand carries an earlier time than the last block of the open
    // file (a clock stepped back, or a recording that did): the file ends before it, so no
    // file holds block times that go back. Prints what happened.
    bool BlockTimeGoesBack(int64_t blockMillis);
    // False when free space is below the --min-free limit (measured when a file is to be
    // opened, at most once a minute while one is open, and at every block while held back).
    bool SpaceAllowsStoring(int64_t now);
    // The failing/recovered state machine: one report at the start, reminders at most a
    // minute apart, one report at recovery.
    void NoteNotStored(int64_t now);
    void NoteStored();
    // Records why storing failed; the text is printed only when storage starts failing.
    void SetFailure(const char* reason, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Removes this experiment's day directories older than --keep-days by the clock that
    // are not among the --keep-days newest days holding its data, nor stored into by this
    // run; holds off while the clock is more than a day ahead of newestBlock, the newest
    // stored block (INT64_MIN: none).
    void RemoveOldDays(const std::tm& today, int64_t newestBlock);
    // True (said once, until it ends) while the clock is more than a day ahead of
    // newestBlock.
    bool HoldOffForClock(int64_t now, int64_t newestBlock);
    // This experiment's directories within one day directory; links are reported, never
    // among them.
    std::vector<std::string> ExperimentDirsOfDay(const std::string& dayPath);
    bool StoredIntoThisRun(const std::string& dayPath) const;
    // Removes this experiment's files from an old day directory, then the directories left
    // empty, and reports what went and what failed.
    void RemoveOldDay(const std::string& dayPath, bool processed);
    struct Cleaned;
    void ReportOldDay(const std::string& dayPath, const Cleaned& c, bool gone);
    void CleanDirectory(const std::string& dir, bool processed, Cleaned* c);
    bool HoldsOwnData(const std::string& dir, bool processed) const;
    // A plain file (never through a link) whose first header is the one this run writes,
    // its time fields aside.
    bool WroteForThisExperiment(const std::string& path) const;
    void ReportLinkOnce(const std::string& path);
    // True when the base directory had to be made again under the running program; its
    // lock is then taken again before anything is stored (false, with the failure noted,
    // when it cannot be).
    bool RelockIfBaseMadeAgain(int madeErr);
    void PublishStatus();

public:
    // Naming state.
    int32_t m_nFileSet = 0;
    int32_t m_nDirSuffix = 0;
    bool m_bFirstFile = true;
    std::tm m_tNow{};
    std::string m_szFileName;
    std::string m_szFilePath;

    // Writing state.
    std::FILE* m_pFile = nullptr;
    uint32_t m_nBlockCount = 0;
    uint32_t m_nHeaderSize = 228;
    uint16_t m_nVersion = storage::format::kVersion;
    std::vector<uint8_t> m_pHeaderBuffer;  // system + radar-controller + processing headers

    // Time record of the last basic header written (seconds since 1970 UTC, milliseconds,
    // minutes west of UTC, daylight flag).
    int64_t m_nHeaderTime = 0;
    uint16_t m_nHeaderMillis = 0;
    int16_t m_nHeaderTimeZone = 0;
    int16_t m_nHeaderDstFlag = 0;
    // Set by SetBlockTime: the headers carry m_BlockTime instead of the clock's time.
    bool m_bBlockTimeGiven = false;
    platform::TimeB m_BlockTime;
    // The basic header of the block being written, serialised here so a block needs no
    // allocation.
    uint8_t m_BasicHeader[storage::format::kBasicHeaderBytes] = {};
    // Local date of the previous block (year * 1000 + day of the year), -1 before the first.
    int32_t m_nLastDay = -1;
    // The time of the block being stored, read once per block: its header carries it and
    // its day decides its directory and file. m_bInBlock while WriteBlock runs.
    platform::TimeB m_CurrentBlockTime;
    std::tm m_tBlock{};  // local time of m_CurrentBlockTime (of the last block after it)
    bool m_bInBlock = false;
    // Milliseconds since 1970 of the last block stored in the open file; -1 with none.
    int64_t m_nLastBlockMillis = -1;
    // A day change happened: the next file name scans the new date's directory first.
    bool m_bScanDay = false;
    // Bytes of the current file that belong to completely stored blocks: a failed write is
    // cut back to here so the abandoned file still reads block by block.
    uint64_t m_nFileBytes = 0;
    uint64_t m_nLastBlockBytes = 0;  // header and data of the last block stored
    // Numbering before the open file was named: a file removed for want of a complete
    // block gives its name back.
    int32_t m_nOpenedFileSet = 0;
    int32_t m_nOpenedDirSuffix = 0;
    // Directory the data files currently go into, always ending in '/'; copied into the
    // record's m_szDataPath for the logs that live next to the data.
    std::string m_sDataPath;
    // The last directory that could not be made (path and errno), so a failed open names
    // the real reason; errno 0 when every directory was made or existed.
    std::string m_sDirErrorPath;
    int m_nDirErrno = 0;
    // stdio buffer of the open data file, sized once by BuildHeaders.
    std::vector<char> m_FileBuffer;

    // Failure state (delivering thread, under m_WriteMutex).
    bool m_bFailing = false;
    bool m_bLowDisk = false;     // held back by --min-free
    uint64_t m_nFailBlocks = 0;  // not stored since storage began failing
    int64_t m_nFailFirst = 0;    // time of the first and the last block not stored
    int64_t m_nFailLast = 0;
    int64_t m_nLastReminder = 0;
    char m_szFailReason[96] = {};             // short reason for the status ("No space left...")
    char m_szFailDetail[2 * 260 + 160] = {};  // the whole message, with the path

    // --keep-days state: links and directories already reported, the directories this run
    // stored into (never removed by it), whether removal holds off for the clock, and the
    // time of the last block stored (INT64_MIN: none yet).
    std::set<std::string> m_ReportedLinks;
    std::set<std::string> m_CleanFailures;
    std::vector<std::string> m_WrittenDirs;
    bool m_bRemovalHeld = false;
    int64_t m_nLastStoredTime = INT64_MIN;

    // Free space of the data file system.
    DiskPolicy m_Policy;
    int64_t m_nFreeBytes = -1;
    int64_t m_nTotalBytes = -1;
    int64_t m_nSpaceMeasuredAt = INT64_MIN;

    // Orders WriteBlock, Close and the directory code (recursive: WriteBlock names files).
    mutable std::recursive_mutex m_WriteMutex;
    bool m_bStopped = false;  // set by Close, cleared by Resume and BuildHeaders

    // Counts and state published by Status(); written at the end of every block.
    mutable std::mutex m_StatusMutex;
    StorageStatus m_Status;
    uint64_t m_nStoredToday = 0;
    uint64_t m_nNotStoredToday = 0;
    uint64_t m_nBytesToday = 0;
    uint64_t m_nStored = 0;
    uint64_t m_nNotStored = 0;

    _ExpParam* m_pParam = nullptr;
    _SysParam* m_pSysParam = nullptr;
    _GPParam* m_pGPParam = nullptr;
    _GRCParam* m_pGRCParam = nullptr;
};
