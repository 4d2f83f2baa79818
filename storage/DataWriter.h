#pragma once
// The data writer: names and creates the data directories, serialises the experiment
// headers once per run, and stores every finished block in ".r" (raw) or ".pdata"
// (processed) files. It also holds the daily schedule test.
//
// Threads: BuildHeaders and IsStartTime run on the main thread at start-up; WriteBlock on
// the acquisition source's delivering thread; MakeDataDirectory also on the main thread
// during a watchdog restart, while the source is stopped. No lock.
//
// Failures never pass silently: a file that cannot be opened or written is reported on
// the console with its path and the reason, the block is not counted as stored, and the
// next block tries a new file.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "storage/StorageStatus.h"

struct _ExpParam;
struct _SysParam;
struct _GPParam;
struct _GRCParam;
class _ProcessBuffers;
struct Complex32;

class _DataWriter {
public:
    _DataWriter() = default;
    ~_DataWriter();
    _DataWriter(const _DataWriter&) = delete;
    _DataWriter& operator=(const _DataWriter&) = delete;

    // ---- headers (once per run) ----
    void BuildHeaders(_ExpParam* param);
    void ComputeEndTime();

    // ---- directories and names ----
    void MakeDataDirectory();
    bool NextFileName();
    void ScanLastFile();

    // ---- writing ----
    // Stores the last buffer of the set (and the channel DC) after its header. True when
    // the block was stored and handed to the operating system.
    bool WriteBlock(_ProcessBuffers* buffers);
    // Closes the open data file in order (end of window, interrupt, bounded run).
    void Close();

    // What has been stored so far (thread-safe, cheap: one short lock and a copy).
    StorageStatus Status() const;
    // Header writers used by WriteBlock: the 24-byte basic header (time read now), and the
    // basic header followed by the experiment headers built by BuildHeaders. False when the
    // bytes could not be handed to the stream.
    bool WriteBasicHeader(std::FILE* file);
    // The time the following blocks' headers carry instead of the clock's reading (a
    // replayed block keeps the time it was recorded at); nullptr returns to the clock.
    // Delivering thread, before WriteBlock.
    void SetBlockTime(const platform::TimeB* time);
    bool WriteFirstHeader(std::FILE* file);

private:
    // Names and opens the next data file (exclusive create); reports and returns false
    // when no file could be opened.
    bool OpenNextFile();
    // Header, data and DC of one block into the current file (opening one when needed),
    // flushed to the operating system. False, reported, when any of it failed.
    bool StoreBlock(const void* data, std::size_t dataBytes, const Complex32* dc,
                    uint32_t dcLen);
    // Closes a file whose write failed, cut back to its last complete block.
    void AbandonFile();

public:
    // ---- schedule ----
    // True when acquisition may begin now (always, without a schedule).
    bool IsStartTime();

    // True once the end of the acquisition window has passed (raising m_bEndOfSchedule),
    // asked after every block whether or not it is stored; always false without a schedule.
    bool EndOfWindowReached();

    // Raised once a block is delivered after the end of the acquisition window.
    volatile bool m_bEndOfSchedule = false;

    // Naming state.
    int32_t m_nFileSet = 0;
    int32_t m_nDirSuffix = 0;
    bool m_bFirstFile = true;
    bool m_bMidnightArmed = true;
    std::tm m_tNow{};
    std::string m_szFileName;
    std::string m_szFilePath;

    // Writing state.
    std::FILE* m_pFile = nullptr;
    uint32_t m_nBlockCount = 0;
    int32_t m_nLastHour = 0;
    uint32_t m_nHeaderSize = 228;
    uint16_t m_nVersion = 1103;
    int64_t m_nEndTime = 0;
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
    uint8_t m_BasicHeader[24] = {};
    // Local date of the previous block (year * 1000 + day of the year), -1 before the first;
    // a different date is a day change.
    int32_t m_nLastDay = -1;
    // Bytes of the current file that belong to completely stored blocks: a failed write is
    // cut back to here so the abandoned file still reads block by block.
    uint64_t m_nFileBytes = 0;
    uint64_t m_nLastBlockBytes = 0;  // header and data of the last block stored
    // Directory the data files currently go into, always ending in '/'; copied into the
    // record's m_szDataPath for the logs that live next to the data.
    std::string m_sDataPath;
    // stdio buffer of the open data file, sized once by BuildHeaders.
    std::vector<char> m_FileBuffer;

    // Counts and state published by Status(); written at the end of every block.
    mutable std::mutex m_StatusMutex;
    StorageStatus m_Status;

    _ExpParam* m_pParam = nullptr;
    _SysParam* m_pSysParam = nullptr;
    _GPParam* m_pGPParam = nullptr;
    _GRCParam* m_pGRCParam = nullptr;
};
