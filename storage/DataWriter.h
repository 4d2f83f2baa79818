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
#include <string>
#include <vector>

struct _ExpParam;
struct _SysParam;
struct _GPParam;
struct _GRCParam;
class _ProcessBuffers;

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

    // ---- schedule ----
    // True when acquisition may begin now (always, without a schedule).
    bool IsStartTime();

    // Raised once a block is written after the end of the acquisition window.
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

    _ExpParam* m_pParam = nullptr;
    _SysParam* m_pSysParam = nullptr;
    _GPParam* m_pGPParam = nullptr;
    _GRCParam* m_pGRCParam = nullptr;
};
