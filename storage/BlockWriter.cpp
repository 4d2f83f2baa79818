// The block writer: stores each finished block after its header in the current data file,
// rotating files by block count and by day, and raises the end-of-window flag.
//
// Runs on the acquisition source's delivering thread, one block at a time. Per block it
// allocates nothing (the basic header is serialised into m_BasicHeader, the stream buffer
// was sized by BuildHeaders) and never throws; opening a new file is the only call that
// may allocate.
//
// A block counts as stored only when all its bytes have been handed to the operating
// system (fflush) before WriteBlock returns. A failed open or write is reported on stderr
// with the file path and the reason; a failed file is cut back to its last complete block,
// closed and abandoned, and the next block starts a new file. An existing file is never
// replaced: its set number is skipped.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "storage/DataWriter.h"
#include "storage/LittleEndian.h"

namespace {

constexpr uint32_t kBasicHeaderSize = 24;
// Names tried in a row when files of those names exist already (one directory's worth).
constexpr int kMaxNameTries = 1000;

// The bytes of one block as the buffer set holds them. dc is the channel DC accumulator
// that is stored after the data and cleared afterwards.
struct BlockData {
    const void* data = nullptr;
    std::size_t dataBytes = 0;
    Complex32* dc = nullptr;
    uint32_t dcLen = 0;
};

// Picks the last buffer of the list in use (and the DC buffer) by the sample format.
// False when the buffer set does not hold what the format needs.
bool SelectBlockData(const _ProcessBuffers& b, uint32_t flags, BlockData* out) {
    const uint32_t format = flags & PROCFLAG_DATATYPE_MASK;
    if (format == PROCFLAG_DATATYPE_SHORT) {
        const int64_t idx = int64_t{b.m_nRawBuffers} - 1;
        if (idx < 0 || idx >= static_cast<int64_t>(b.m_ppBuf16.size()) ||
            idx >= static_cast<int64_t>(b.m_pSizes16.size()))
            return false;
        const uint32_t n = b.m_pSizes16[idx];
        if (n > 0 && b.m_ppBuf16[idx] == nullptr) return false;
        out->data = b.m_ppBuf16[idx];
        out->dataBytes = std::size_t{n} * sizeof(Complex16);
    } else if (format == PROCFLAG_DATATYPE_FLOAT) {
        const int64_t idx = int64_t{b.m_nRawBuffers} + b.m_nSpecBuffers - 2;
        if (idx < 0 || idx >= static_cast<int64_t>(b.m_ppBuf32.size()) ||
            idx >= static_cast<int64_t>(b.m_pSizes32.size()))
            return false;
        const uint32_t n = b.m_pSizes32[idx];
        if (n > 0 && b.m_ppBuf32[idx] == nullptr) return false;
        out->data = b.m_ppBuf32[idx];
        out->dataBytes = std::size_t{n} * sizeof(Complex32);
        if (flags & PROCFLAG_SAVE_CHANNELS_DC) {
            if (b.m_nDCLen > 0 && b.m_pDC == nullptr) return false;
            out->dc = b.m_pDC;
            out->dcLen = b.m_nDCLen;
        }
    }
    // Any other format stores headers without data.
    return true;
}

bool WriteAll(std::FILE* f, const void* p, std::size_t n) {
    return n == 0 || std::fwrite(p, 1, n, f) == n;
}

}  // namespace

_DataWriter::~_DataWriter() { Close(); }

void _DataWriter::ComputeEndTime() {
    const int64_t now = platform::NowSeconds();
    const std::tm local = platform::LocalTime(now);
    const int endHour = m_pGPParam != nullptr ? m_pGPParam->m_tEndTime.tm_hour : 0;
    const int endMin = m_pGPParam != nullptr ? m_pGPParam->m_tEndTime.tm_min : 0;
    // The window ends at the end time itself (second 0 of the end minute), the moment from
    // which the start-time test refuses a start too.
    m_nEndTime = now - local.tm_sec + int64_t{endHour - local.tm_hour} * 3600 +
                 int64_t{endMin - local.tm_min} * 60;
    if (endHour < local.tm_hour || (endHour == local.tm_hour && endMin <= local.tm_min))
        m_nEndTime += 86400;  // the end time of day has passed: the window ends tomorrow
}

void _DataWriter::SetBlockTime(const platform::TimeB* time) {
    m_bBlockTimeGiven = time != nullptr;
    if (time != nullptr) m_BlockTime = *time;
}

bool _DataWriter::WriteBasicHeader(std::FILE* file) {
    const platform::TimeB tb = m_bBlockTimeGiven ? m_BlockTime : platform::NowTimeB();
    m_nHeaderTime = tb.time;
    m_nHeaderMillis = tb.millitm;
    m_nHeaderTimeZone = tb.timezone;
    m_nHeaderDstFlag = tb.dstflag;

    uint8_t* p = m_BasicHeader;
    p = storage::PutU32(p, m_nBlockCount == 0 ? m_nHeaderSize : kBasicHeaderSize);
    p = storage::PutU16(p, m_nVersion);
    p = storage::PutU32(p, m_nBlockCount);
    p = storage::PutU32(p, static_cast<uint32_t>(tb.time));
    p = storage::PutU16(p, tb.millitm);
    p = storage::PutI16(p, tb.timezone);
    p = storage::PutI16(p, tb.dstflag);
    storage::PutU32(p, 0);

    // The window is one of the clock's, whatever time the block carries.
    const int64_t now = m_bBlockTimeGiven ? platform::NowSeconds() : tb.time;
    if (m_pGPParam != nullptr && m_pGPParam->m_bBeginOnStart && m_nEndTime < now)
        m_bEndOfSchedule = true;
    return WriteAll(file, m_BasicHeader, sizeof m_BasicHeader);
}

bool _DataWriter::WriteFirstHeader(std::FILE* file) {
    return WriteBasicHeader(file) &&
           WriteAll(file, m_pHeaderBuffer.data(), m_pHeaderBuffer.size());
}

void _DataWriter::Close() {
    if (m_pFile != nullptr) {
        if (std::fclose(m_pFile) != 0) {
            std::fprintf(stderr, "Error closing data file %s: %s\n", m_szFilePath.c_str(),
                         std::strerror(errno));
        }
        m_pFile = nullptr;
    }
    m_nBlockCount = 0;
}

bool _DataWriter::WriteBlock(_ProcessBuffers* buffers) {
    m_tNow = platform::LocalNow();
    const int hour = m_tNow.tm_hour;
    const int32_t today = (m_tNow.tm_year + 1900) * 1000 + m_tNow.tm_yday;

    bool stored = false;
    BlockData block;
    if (m_pGPParam == nullptr || buffers == nullptr) {
        std::fprintf(stderr, "Block not stored: %s\n",
                     m_pGPParam == nullptr ? "the data headers were never built"
                                           : "no buffer set was given");
    } else if (!SelectBlockData(*buffers, m_pGPParam->m_nProcessFlags, &block)) {
        block = BlockData{};
        std::fprintf(stderr,
                     "Block not stored: the buffer set holds no last buffer for processing "
                     "flags 0x%x (raw buffers %d, spectral buffers %d)\n",
                     m_pGPParam->m_nProcessFlags, buffers->m_nRawBuffers,
                     buffers->m_nSpecBuffers);
    } else {
        stored = StoreBlock(block.data, block.dataBytes, block.dc, block.dcLen);
    }
    // The DC sums restart from zero for the next block whether or not this one was stored;
    // otherwise the next stored block would carry two blocks' sums.
    if (block.dc != nullptr && block.dcLen > 0)
        ZeroComplex32(block.dc, static_cast<int32_t>(block.dcLen));
    // The window ends on time even while no file can be written.
    if (!stored && m_pGPParam != nullptr && m_pGPParam->m_bBeginOnStart &&
        m_nEndTime < platform::NowSeconds())
        m_bEndOfSchedule = true;

    // A new local date: the block just written was the last of the old file; the next one
    // opens set 000 in the new day's directory. The date rather than the hour is compared,
    // so a clock stepped back across an hour boundary (a time-service correction) does not
    // restart the numbering of the same day.
    if (m_nLastDay >= 0 && today != m_nLastDay) {
        Close();
        m_nFileSet = 0;
    }
    const bool newDay = m_nLastDay >= 0 && today != m_nLastDay;
    m_nLastHour = hour;
    m_nLastDay = today;
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        StorageStatus& s = m_Status;
        if (newDay) {
            s.blocksStoredToday = 0;
            s.blocksNotStoredToday = 0;
            s.bytesWrittenToday = 0;
        }
        if (stored) {
            ++s.blocksStored;
            ++s.blocksStoredToday;
            s.bytesWrittenToday += m_nLastBlockBytes;
        } else {
            ++s.blocksNotStored;
            ++s.blocksNotStoredToday;
        }
        s.failing = !stored;
        if (m_pFile != nullptr) {
            s.currentFile = m_szFilePath;
        } else {
            s.currentFile.clear();
        }
    }
    return stored;
}

StorageStatus _DataWriter::Status() const {
    std::lock_guard<std::mutex> lock(m_StatusMutex);
    return m_Status;
}

bool _DataWriter::OpenNextFile() {
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    bool directoryRetried = false;
    for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
        NextFileName();
        // "x": never replace a file; a name that exists already is skipped.
        std::FILE* f = std::fopen(m_szFilePath.c_str(), "wbx");
        if (f == nullptr && errno == ENOENT && !directoryRetried) {
            // The directory went missing under the running program: make it again once.
            directoryRetried = true;
            if (m_pGPParam->m_szDataDir[0] != '\0')
                platform::CreateDirectoryOneLevel(m_pGPParam->m_szDataDir);
            MakeDataDirectory();
            m_szFilePath = m_sDataPath;
            m_szFilePath += m_szFileName;
            m_szFilePath += processed ? ".pdata" : ".r";
            f = std::fopen(m_szFilePath.c_str(), "wbx");
        }
        if (f != nullptr) {
            if (!m_FileBuffer.empty())
                std::setvbuf(f, m_FileBuffer.data(), _IOFBF, m_FileBuffer.size());
            m_pFile = f;
            m_nFileBytes = 0;
            return true;
        }
        const int err = errno;
        if (err != EEXIST) {
            std::fprintf(stderr, "Cannot open data file %s: %s\n", m_szFilePath.c_str(),
                         std::strerror(err));
            return false;
        }
        std::fprintf(stderr, "Data file %s exists already; it is kept and the next set "
                             "number is used\n", m_szFilePath.c_str());
    }
    std::fprintf(stderr, "Cannot open a data file: %d names in a row exist already\n",
                 kMaxNameTries);
    return false;
}

bool _DataWriter::StoreBlock(const void* data, std::size_t dataBytes, const Complex32* dc,
                             uint32_t dcLen) {
    const bool first = m_nBlockCount == 0;
    if (first) {
        Close();  // nothing should be open here; never leave a stream behind
        if (!OpenNextFile()) return false;
    }
    const std::size_t dcBytes = std::size_t{dcLen} * sizeof(Complex32);
    errno = 0;
    const bool ok = (first ? WriteFirstHeader(m_pFile) : WriteBasicHeader(m_pFile)) &&
                    WriteAll(m_pFile, data, dataBytes) && WriteAll(m_pFile, dc, dcBytes) &&
                    std::fflush(m_pFile) == 0;
    if (!ok) {
        const int err = errno;
        std::fprintf(stderr, "Error writing data file %s: %s; the file is closed at block %u\n",
                     m_szFilePath.c_str(), err != 0 ? std::strerror(err) : "write failed",
                     m_nBlockCount);
        AbandonFile();
        return false;
    }
    m_nLastBlockBytes =
        (first ? m_nHeaderSize : kBasicHeaderSize) + uint64_t{dataBytes} + uint64_t{dcBytes};
    m_nFileBytes += m_nLastBlockBytes;

    char when[26];
    platform::CTimeText(m_nHeaderTime, when);
    std::printf("\r Block number : %i || %s", static_cast<int>(m_nBlockCount), when);

    const uint32_t written = m_nBlockCount++;
    if (written == m_pGPParam->m_nDataBlocksPerFile - 1) Close();
    return true;
}

void _DataWriter::AbandonFile() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);  // its error is the one already reported
        m_pFile = nullptr;
        // Cut the partial block so the file still reads block by block.
        if (::truncate(m_szFilePath.c_str(), static_cast<off_t>(m_nFileBytes)) != 0) {
            std::fprintf(stderr, "Cannot cut data file %s back to %llu bytes: %s\n",
                         m_szFilePath.c_str(), static_cast<unsigned long long>(m_nFileBytes),
                         std::strerror(errno));
        }
    }
    m_nBlockCount = 0;
}
