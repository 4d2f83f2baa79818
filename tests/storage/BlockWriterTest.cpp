// Storing blocks: rotation by count and by day, the data block by sample format, the
// channel DC, the progress line, and failures that must be reported without losing the
// blocks after them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "StorageFixture.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace storage_test {
namespace {

constexpr int32_t kElems = 16;  // elements of every buffer in these tests

class BlockWriterTest : public StorageFixture {
protected:
    void TearDown() override {
        for (void* p : m_allocated) FreeAligned(p);
        StorageFixture::TearDown();
    }

    // 16-bit processing with two raw buffers: the writer stores buffer 1.
    void Use16Bit(uint32_t blocksPerFile) {
        m_param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
        m_param.MyGPParam.m_nDataBlocksPerFile = blocksPerFile;
        m_param.MyGPParam.m_nSizeOfDataBlock = kElems * 4;
        m_buf.m_nRawBuffers = 2;
        for (int i = 0; i < 2; ++i) {
            m_buf.m_ppBuf16.push_back(AllocComplex16(kElems));
            m_allocated.push_back(m_buf.m_ppBuf16.back());
            m_buf.m_pSizes16.push_back(kElems);
        }
        m_dataBytes = kElems * 4;
    }

    // Puts a recognisable block into the 16-bit buffer the writer stores; returns its bytes.
    std::vector<uint8_t> Fill16(int tag) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < kElems; ++i) {
            const Complex16 v{static_cast<Int16>(tag * 100 + i), static_cast<Int16>(-tag - i)};
            m_buf.m_ppBuf16[1][i] = v;
            for (Int16 part : {v.re, v.im}) {
                bytes.push_back(static_cast<uint8_t>(part & 0xFF));
                bytes.push_back(static_cast<uint8_t>((part >> 8) & 0xFF));
            }
        }
        return bytes;
    }

    Complex32* Alloc32(int32_t n, float tag) {
        Complex32* p = AllocComplex32(n);
        m_allocated.push_back(p);
        for (int32_t i = 0; i < n; ++i) p[i] = Complex32{tag + i, -tag};
        return p;
    }

    static std::vector<uint8_t> Bytes32(const Complex32* p, int32_t n) {
        std::vector<uint8_t> out;
        for (int32_t i = 0; i < n; ++i) {
            for (float f : {p[i].re, p[i].im}) {
                uint32_t bits;
                std::memcpy(&bits, &f, 4);
                for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
            }
        }
        return out;
    }

    std::vector<ReadBlock> Blocks(const std::string& rel) {
        return ReadBlocks(m_base / rel, m_dataBytes);
    }

    _ProcessBuffers m_buf;
    std::vector<void*> m_allocated;
    size_t m_dataBytes = 0;
};

struct RotationCase {
    uint32_t blocksPerFile;
    // Files after four blocks, each with the block numbers it holds.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> files;
};

TEST_F(BlockWriterTest, FilesRotateByBlockCount) {
    const RotationCase cases[] = {
        {1,
         {{"D2024123000.r", {0}},
          {"D2024123001.r", {0}},
          {"D2024123002.r", {0}},
          {"D2024123003.r", {0}}}},
        {3, {{"D2024123000.r", {0, 1, 2}}, {"D2024123001.r", {0}}}},
        {0, {{"D2024123000.r", {0, 1, 2, 3}}}},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE("blocks per file " + std::to_string(c.blocksPerFile));
        fs::remove_all(m_base);
        m_buf.m_ppBuf16.clear();
        m_buf.m_pSizes16.clear();
        Use16Bit(c.blocksPerFile);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        std::vector<std::vector<uint8_t>> sent;
        for (int b = 0; b < 4; ++b) {
            platform::SetFakeTime(Day123(10, 0, b), 250);
            sent.push_back(Fill16(b));
            ASSERT_TRUE(w.WriteBlock(Last16(m_buf))) << "block " << b;
        }
        // Every stored block is on disk before WriteBlock returns: read without closing.
        std::vector<std::string> names;
        size_t next = 0;
        for (const auto& [name, numbers] : c.files) {
            names.push_back(name);
            const std::vector<ReadBlock> blocks = Blocks(name);
            ASSERT_EQ(blocks.size(), numbers.size()) << name;
            for (size_t i = 0; i < blocks.size(); ++i, ++next) {
                const ReadBlock& r = blocks[i];
                EXPECT_EQ(r.blockCount, numbers[i]);
                EXPECT_EQ(r.headerSize, i == 0 ? w.m_nHeaderSize : 24u);
                EXPECT_EQ(r.version, 1103);
                EXPECT_EQ(r.time, static_cast<uint32_t>(Day123(10, 0, static_cast<int>(next))));
                EXPECT_EQ(r.millis, 250);
                EXPECT_EQ(r.timeZone, 0);
                EXPECT_EQ(r.dstFlag, 0);
                EXPECT_EQ(r.reserved, 0u);
                if (i == 0) {
                    EXPECT_EQ(r.firstHeader, w.m_pHeaderBuffer);
                }
                EXPECT_EQ(r.data, sent[next]) << name << " block " << i;
            }
        }
        EXPECT_EQ(FilesUnder(m_base), names);
        // An orderly close ends the file and the writing: a block that still arrives is
        // dropped; once writing is resumed the next block starts a new file.
        w.Close();
        EXPECT_EQ(w.m_pFile, nullptr);
        Fill16(9);
        EXPECT_FALSE(w.WriteBlock(Last16(m_buf)));
        EXPECT_EQ(FilesUnder(m_base).size(), c.files.size());
        EXPECT_EQ(w.Status().blocksNotStored, 0u) << "a block after the end is not a loss";
        w.Resume();
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        EXPECT_EQ(FilesUnder(m_base).size(), c.files.size() + 1);
    }
}

// Live blocks take the clock's time, replayed ones the time they were recorded at (the
// clock then stands on another day altogether); either way a block's own time decides its
// day, so the last millisecond of a day and the first of the next go to different files.
TEST_F(BlockWriterTest, EachBlockIsFiledUnderTheDateOfItsOwnTime) {
    for (const bool replayed : {false, true}) {
        SCOPED_TRACE(replayed ? "replayed" : "live");
        m_param.MyGPParam.m_bDirPerDay = 1;
        Use16Bit(10);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        const std::pair<int64_t, uint16_t> times[] = {{Day123(23, 59, 30), 0},
                                                      {Day123(23, 59, 59), 999},
                                                      {Day123(24, 0, 0), 0},
                                                      {Day123(24, 0, 30), 0}};
        platform::SetFakeTime(Utc(2026, 12, 13, 12, 0));  // the replay's own day
        std::vector<std::vector<uint8_t>> sent;
        for (const auto& [t, ms] : times) {
            platform::TimeB recorded;
            recorded.time = t;
            recorded.millitm = ms;
            if (replayed) {
                w.SetBlockTime(&recorded);
            } else {
                platform::SetFakeTime(t, ms);
            }
            sent.push_back(Fill16(static_cast<int>(sent.size())));
            ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        }
        w.Close();
        const std::vector<ReadBlock> old = Blocks("d2024123/D2024123000.r");
        ASSERT_EQ(old.size(), 2u);
        EXPECT_EQ(old[1].time, static_cast<uint32_t>(Day123(23, 59, 59)));
        EXPECT_EQ(old[1].millis, 999);
        EXPECT_EQ(old[1].data, sent[1]);
        const std::vector<ReadBlock> fresh = Blocks("d2024124/D2024124000.r");
        ASSERT_EQ(fresh.size(), 2u);
        EXPECT_EQ(fresh[0].time, static_cast<uint32_t>(Day123(24, 0, 0)));
        EXPECT_EQ(fresh[0].headerSize, w.m_nHeaderSize) << "the new day's file starts whole";
        EXPECT_EQ(fresh[0].data, sent[2]);
        // Nothing for the day the replay ran on.
        EXPECT_EQ(FilesUnder(m_base),
                  (std::vector<std::string>{"d2024123/D2024123000.r", "d2024124/D2024124000.r"}));
        fs::remove_all(m_base);
    }
}

// A replay of three recorded days, in both layouts: each day's files start at set 000 in
// their own day's directory (or under their own date in one directory), and the
// directory of the day the replay runs on is never made.
TEST_F(BlockWriterTest, ReplayedDaysEachStartTheirOwnNumbering) {
    for (const bool perDay : {true, false}) {
        SCOPED_TRACE(perDay ? "a directory per day" : "one directory");
        m_param.MyGPParam.m_bDirPerDay = perDay ? 1 : 0;
        Use16Bit(2);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        platform::SetFakeTime(Utc(2026, 12, 13, 12, 0));
        for (int day = 0; day < 3; ++day) {
            for (int b = 0; b < 3; ++b) {
                platform::TimeB recorded;
                recorded.time = Day123(10 + b, 0) + int64_t{day} * 86400;
                w.SetBlockTime(&recorded);
                ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
            }
        }
        w.Close();
        std::vector<std::string> want;
        for (const char* day : {"2024123", "2024124", "2024125"})
            for (const char* set : {"000", "001"})
                want.push_back((perDay ? std::string("d") + day + "/" : std::string()) + "D" + day +
                               set + ".r");
        EXPECT_EQ(FilesUnder(m_base), want);
        EXPECT_EQ(Blocks(want[0]).size(), 2u);
        EXPECT_EQ(Blocks(want[1]).size(), 1u);
        fs::remove_all(m_base);
    }
}

TEST_F(BlockWriterTest, StatusCountsStoredBlocksAndRestartsTodayAtTheDayChange) {
    m_param.MyGPParam.m_bDirPerDay = 1;
    Use16Bit(10);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    EXPECT_EQ(w.Status().freeBytes, -1);
    EXPECT_TRUE(w.Status().currentFile.empty());
    for (int64_t t : {Day123(23, 59, 0), Day123(23, 59, 30), Day123(24, 0, 0), Day123(24, 0, 30)}) {
        platform::SetFakeTime(t);
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    }
    const StorageStatus s = w.Status();
    EXPECT_EQ(s.blocksStored, 4u);
    EXPECT_EQ(s.blocksNotStored, 0u);
    // Today began with the 00:00 block, the first of the new day's file.
    EXPECT_EQ(s.blocksStoredToday, 2u);
    EXPECT_EQ(s.bytesWrittenToday, w.m_nHeaderSize + m_dataBytes + 24 + m_dataBytes);
    EXPECT_FALSE(s.failing);
    EXPECT_EQ(s.currentFile, (m_base / "d2024124/D2024124000.r").string());
    // Once the run has closed its file, no file is shown as open; the counts stay.
    w.Close();
    const StorageStatus closed = w.Status();
    EXPECT_TRUE(closed.currentFile.empty()) << closed.currentFile;
    EXPECT_EQ(closed.blocksStored, 4u);
}

TEST_F(BlockWriterTest, FirstBlockAfterMidnightOpensTheNewDaysFirstFileOnce) {
    // The old day's file is full with the 23:59:30 block, so the 00:00:10 block opens a
    // file: the day change is decided once, and file 000 of the new day gets every block
    // until it is full.
    m_param.MyGPParam.m_bDirPerDay = 1;
    Use16Bit(2);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    const int64_t times[] = {Day123(23, 59, 0), Day123(23, 59, 30), Day123(24, 0, 10),
                             Day123(24, 0, 40), Day123(24, 1, 10)};
    std::vector<std::vector<uint8_t>> sent;
    testing::internal::CaptureStderr();
    for (int b = 0; b < 5; ++b) {
        platform::SetFakeTime(times[b]);
        sent.push_back(Fill16(b));
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf))) << b;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("exists already"), std::string::npos) << err;
    const std::vector<ReadBlock> first = Blocks("d2024124/D2024124000.r");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].data, sent[2]);
    EXPECT_EQ(first[1].data, sent[3]);
    EXPECT_EQ(Blocks("d2024124/D2024124001.r").size(), 1u);
    EXPECT_EQ(FilesUnder(m_base),
              (std::vector<std::string>{"d2024123/D2024123000.r", "d2024124/D2024124000.r",
                                        "d2024124/D2024124001.r"}));
}

// A day that filled its directory goes on in a suffixed one; the next day starts again in
// its own plain directory at set 000.
TEST_F(BlockWriterTest, NextDayStartsWithoutTheSuffixOfAFullDay) {
    m_param.MyGPParam.m_bDirPerDay = 1;
    Use16Bit(1);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    testing::internal::CaptureStdout();
    for (int b = 0; b < 1001; ++b) {
        platform::SetFakeTime(Day123(10, 0) + b);
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf))) << b;
    }
    platform::SetFakeTime(Day123(24 + 10, 0));
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(m_base / "d2024123/D2024123999.r"));
    EXPECT_TRUE(fs::exists(m_base / "d2024123_01/D2024123000.r"));
    EXPECT_TRUE(fs::exists(m_base / "d2024124/D2024124000.r"));
    EXPECT_FALSE(fs::exists(m_base / "d2024124_01"));
}

// The clock stepped back (and forward) under a running writer: no file holds block times
// that go back, every file holds blocks of its own date only, a day the clock comes back
// to continues its numbering (no file is replaced, no "exists already" flood), and every
// block is stored.
TEST_F(BlockWriterTest, ClockStepsNeverPutTimesOutOfOrderOrDaysTogether) {
    struct StepCase {
        const char* label;
        bool perDay;
        std::vector<int64_t> times;
        std::vector<std::pair<std::string, std::vector<int64_t>>> files;
    };
    const StepCase cases[] = {
        {"back one hour within the day",
         false,
         {Day123(10, 0, 0), Day123(10, 0, 5), Day123(9, 0, 10), Day123(9, 0, 15)},
         {{"D2024123000.r", {Day123(10, 0, 0), Day123(10, 0, 5)}},
          {"D2024123001.r", {Day123(9, 0, 10), Day123(9, 0, 15)}}}},
        {"back two seconds: still back",
         false,
         {Day123(10, 0, 0), Day123(9, 59, 58), Day123(10, 0, 1)},
         {{"D2024123000.r", {Day123(10, 0, 0)}},
          {"D2024123001.r", {Day123(9, 59, 58), Day123(10, 0, 1)}}}},
        {"back across midnight and forward again",
         true,
         {Day123(23, 59, 40), Day123(24, 0, 10), Day123(24, 0, 20), Day123(23, 59, 50),
          Day123(24, 0, 5), Day123(24, 0, 30)},
         {{"d2024123/D2024123000.r", {Day123(23, 59, 40)}},
          {"d2024123/D2024123001.r", {Day123(23, 59, 50)}},
          {"d2024124/D2024124000.r", {Day123(24, 0, 10), Day123(24, 0, 20)}},
          {"d2024124/D2024124001.r", {Day123(24, 0, 5), Day123(24, 0, 30)}}}},
        {"forward three days",
         true,
         {Day123(10, 0, 0), Day123(10, 0, 5), Day123(24 * 3 + 10, 0, 10)},
         {{"d2024123/D2024123000.r", {Day123(10, 0, 0), Day123(10, 0, 5)}},
          {"d2024126/D2024126000.r", {Day123(24 * 3 + 10, 0, 10)}}}},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.label);
        m_param.MyGPParam.m_bDirPerDay = c.perDay ? 1 : 0;
        Use16Bit(10);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int64_t t : c.times) {
            platform::SetFakeTime(t);
            Fill16(1);
            ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        }
        w.Close();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("exists already"), std::string::npos) << err;
        std::vector<std::string> names;
        for (const auto& [name, times] : c.files) {
            names.push_back(name);
            const std::vector<ReadBlock> blocks = Blocks(name);
            ASSERT_EQ(blocks.size(), times.size()) << name;
            for (size_t b = 0; b < times.size(); ++b) {
                EXPECT_EQ(blocks[b].time, static_cast<uint32_t>(times[b])) << name << " " << b;
                EXPECT_EQ(blocks[b].blockCount, b) << name;
            }
        }
        EXPECT_EQ(FilesUnder(m_base), names);
        EXPECT_EQ(w.Status().blocksStored, c.times.size());
        // Within a day the file ends with a message; a step across midnight is a day change.
        if (std::string(c.label).find("back", 0) == 0 && !c.perDay) {
            EXPECT_NE(out.find("goes back"), std::string::npos) << out;
        }
        fs::remove_all(m_base);
    }
}

struct FormatCase {
    const char* label;
    uint32_t flags;
    bool dc;  // the chain hands over the channel DC with the block
};

TEST_F(BlockWriterTest, FloatBlockIsStoredThenTheClearedDC) {
    constexpr int32_t kDCLen = 4;
    const FormatCase cases[] = {
        {"raw data", PROCFLAG_DATATYPE_FLOAT, false},
        {"spectra with DC", PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_SAVE_CHANNELS_DC,
         true},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_base);
        Complex32* data = Alloc32(kElems, 1000.0f);
        Complex32* dc = Alloc32(kDCLen, 7.0f);
        m_param.MyGPParam.m_nProcessFlags = c.flags;
        m_param.MyGPParam.m_nSizeOfDataBlock = 8 * (kElems + (c.dc ? kDCLen : 0));
        m_dataBytes = m_param.MyGPParam.m_nSizeOfDataBlock;
        std::vector<uint8_t> expected = Bytes32(data, kElems);
        if (c.dc) {
            const std::vector<uint8_t> dcBytes = Bytes32(dc, kDCLen);
            expected.insert(expected.end(), dcBytes.begin(), dcBytes.end());
        }

        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        ASSERT_TRUE(w.WriteBlock(ChainOutput{data, size_t{kElems} * 8, c.dc ? dc : nullptr,
                                             c.dc ? uint32_t{kDCLen} : 0u}));
        const std::string name =
            (c.flags & PROCFLAG_SPECTRA) ? "P2024123000.pdata" : "D2024123000.r";
        const std::vector<ReadBlock> blocks = Blocks(name);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].data, expected);
        for (int32_t i = 0; i < kDCLen; ++i) {
            const float want = c.dc ? 0.0f : 7.0f + i;  // cleared only when it was stored
            EXPECT_EQ(dc[i].re, want) << i;
        }
    }
}

TEST_F(BlockWriterTest, BlockWithoutItsBufferIsRefused) {
    Use16Bit(1);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.WriteBlock(ChainOutput{nullptr, size_t{kElems} * 4}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the chain names no buffer"),
              std::string::npos);
    EXPECT_TRUE(FilesUnder(m_base).empty());
}

TEST_F(BlockWriterTest, ProgressLineShowsBlockNumberAndCalendarText) {
    Use16Bit(10);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    std::string out;
    for (int b = 0; b < 3; ++b) {
        platform::SetFakeTime(Day123(10, 0, b));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        out = testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(out, "\r Block number : 2 || Thu May 02 10:00:02 2024\n");
}

TEST_F(BlockWriterTest, FailedOpenIsReportedAndLaterBlocksGoToANewFile) {
    // A regular file where the data directory should be: nothing can be opened below it.
    const fs::path blocker = m_root / "blocker";
    std::ofstream(blocker) << "not a directory";
    SetDataDir(blocker.string());
    m_base = blocker;
    Use16Bit(3);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.WriteBlock(Last16(m_buf)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find((blocker / "D2024123000.r").string() + ": " + std::strerror(ENOTDIR)),
              std::string::npos)
        << err;
    EXPECT_EQ(w.m_nBlockCount, 0u);

    // The directory appears (the missing one is made again by the writer); the name that
    // could not be opened is the one used.
    fs::remove(blocker);
    const std::vector<uint8_t> sent = Fill16(5);
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    const std::vector<ReadBlock> blocks = Blocks("D2024123000.r");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].data, sent);
}

TEST_F(BlockWriterTest, FailedWriteIsReportedCutBackAndTheNextBlockStartsANewFile) {
    Use16Bit(3);
    const fs::path errPath = m_root / "stderr.txt";
    const uint64_t firstBlock = 228 + kElems * 4;
    std::vector<std::vector<uint8_t>> sent;
    for (int b = 0; b < 3; ++b) sent.push_back(Fill16(b));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: a file-size limit that holds one first block but not a second block.
        signal(SIGXFSZ, SIG_IGN);
        if (!std::freopen(errPath.c_str(), "w", stderr)) _exit(100);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        const rlimit limit{firstBlock + 30, firstBlock + 30};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(101);
        int results = 0;
        for (int b = 0; b < 3; ++b) {
            Fill16(b);
            platform::SetFakeTime(Day123(10, 0, b));
            if (w.WriteBlock(Last16(m_buf))) results |= 1 << b;
        }
        std::fflush(stderr);
        _exit(results);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0b101) << "stored, failed, stored";

    const std::string err(std::istreambuf_iterator<char>(std::ifstream(errPath).rdbuf()), {});
    EXPECT_NE(err.find((m_base / "D2024123000.r").string() + ": " + std::strerror(EFBIG)),
              std::string::npos)
        << err;
    // The broken file keeps its complete first block and nothing of the failed one.
    EXPECT_EQ(fs::file_size(m_base / "D2024123000.r"), firstBlock);
    const std::vector<ReadBlock> first = Blocks("D2024123000.r");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data, sent[0]);
    const std::vector<ReadBlock> next = Blocks("D2024123001.r");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].blockCount, 0u);
    EXPECT_EQ(next[0].data, sent[2]);
}

TEST_F(BlockWriterTest, ExistingFileIsNeverReplaced) {
    Use16Bit(1);
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    // A file appears under the next name (another program, a clock set back...).
    std::ofstream(m_base / "D2024123001.r") << "keep";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("D2024123001.r exists already"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(m_base / "D2024123001.r"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(Blocks("D2024123002.r").size(), 1u);

    // A run of taken names is said in one line, with the set number used next and why.
    for (const char* name : {"D2024123003.r", "D2024123004.r", "D2024123005.r"})
        std::ofstream(m_base / name) << "keep";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
    const std::string run = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run, "Data files " + (m_base / "D2024123003.r").string() + " to " +
                       (m_base / "D2024123005.r").string() +
                       " exist already (3 names, not written by this run); they are kept and "
                       "set number 006 is used next: " +
                       (m_base / "D2024123006.r").string() + "\n");
    EXPECT_EQ(Blocks("D2024123006.r").size(), 1u);
}

}  // namespace
}  // namespace storage_test
