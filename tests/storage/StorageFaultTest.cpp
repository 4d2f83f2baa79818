// Storage faults injected through the file-system seam: what stays on disk, what is
// printed, and what is counted. Every case must leave no file without a complete block,
// keep the complete blocks readable, continue the numbering without gaps after recovery,
// and report once at the failure and once at the recovery.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include "StorageFixture.h"
#include "platform/FileSystem.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace storage_test {
namespace {

constexpr int32_t kElems = 16;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class StorageFaultTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        m_param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
        m_param.MyGPParam.m_nSizeOfDataBlock = kElems * 4;
        m_buf.m_nRawBuffers = 1;
        m_buf.m_ppBuf16 = {AllocComplex16(kElems)};
        m_buf.m_pSizes16 = {kElems};
        platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);  // plenty
    }
    void TearDown() override {
        platform::FsClearFaults();
        FreeAligned(m_buf.m_ppBuf16[0]);
        StorageFixture::TearDown();
    }
    // A recognisable block; returns its bytes as stored.
    std::vector<uint8_t> Fill(int tag) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < kElems; ++i) {
            const Complex16 v{static_cast<Int16>(tag * 100 + i), static_cast<Int16>(-tag)};
            m_buf.m_ppBuf16[0][i] = v;
            for (Int16 part : {v.re, v.im}) {
                bytes.push_back(static_cast<uint8_t>(part & 0xFF));
                bytes.push_back(static_cast<uint8_t>((part >> 8) & 0xFF));
            }
        }
        return bytes;
    }

    _ProcessBuffers m_buf;
};

struct FaultCase {
    const char* label;
    bool perDay;
    platform::FsOp op;
    int err;
    uint64_t nth;      // call of op (counted from arming) that fails first
    int armBefore;     // block index before which the fault is armed
    int healBefore;    // block index before which every fault is cleared
    int removeBefore;  // block index before which the data tree is removed (-1: never)
    int notStored;     // blocks WriteBlock refused
    // Files afterwards (below the base directory), each with the blocks it holds.
    std::vector<std::pair<std::string, std::vector<int>>> files;
    const char* reason;  // in the failure report ({base}: the base directory); nullptr: none
};

TEST_F(StorageFaultTest, FaultLeavesCompleteBlocksContinuousNumbersAndTwoReports) {
    using platform::FsOp;
    // Two blocks per file, eight blocks one second apart. A first block is four file
    // calls (basic header, experiment headers, data; flush), a later one three.
    const FaultCase cases[] = {
        {"ENOSPC at open",
         false,
         FsOp::Open,
         ENOSPC,
         1,
         2,
         5,
         -1,
         3,
         {{"D2024123000.r", {0, 1}}, {"D2024123001.r", {5, 6}}, {"D2024123002.r", {7}}},
         "Cannot open data file"},
        {"ENOSPC at the second block's data",
         false,
         FsOp::Write,
         ENOSPC,
         5,
         0,
         2,
         -1,
         1,
         {{"D2024123000.r", {0}},
          {"D2024123001.r", {2, 3}},
          {"D2024123002.r", {4, 5}},
          {"D2024123003.r", {6, 7}}},
         "Cannot write data file"},
        {"ENOSPC at a new file's first write",
         false,
         FsOp::Write,
         ENOSPC,
         1,
         2,
         4,
         -1,
         2,
         {{"D2024123000.r", {0, 1}}, {"D2024123001.r", {4, 5}}, {"D2024123002.r", {6, 7}}},
         "Cannot write data file"},
        {"EIO at flush",
         false,
         FsOp::Flush,
         EIO,
         1,
         1,
         3,
         -1,
         2,
         {{"D2024123000.r", {0}},
          {"D2024123001.r", {3, 4}},
          {"D2024123002.r", {5, 6}},
          {"D2024123003.r", {7}}},
         "Cannot write data file"},
        {"EACCES making directories",
         true,
         FsOp::MakeDir,
         EACCES,
         1,
         0,
         2,
         -1,
         2,
         {{"d2024123/D2024123000.r", {2, 3}},
          {"d2024123/D2024123001.r", {4, 5}},
          {"d2024123/D2024123002.r", {6, 7}}},
         "Cannot make data directory {base}: "},
        {"data tree removed between files",
         true,
         FsOp::Open,
         0,
         0,
         -1,
         -1,
         2,
         0,
         {{"d2024123/D2024123001.r", {2, 3}},
          {"d2024123/D2024123002.r", {4, 5}},
          {"d2024123/D2024123003.r", {6, 7}}},
         nullptr},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_base);
        platform::FsClearFaults();
        platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);
        m_param.MyGPParam.m_bDirPerDay = c.perDay;
        m_param.MyGPParam.m_nDataBlocksPerFile = 2;
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);

        std::vector<std::vector<uint8_t>> sent;
        int notStored = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        for (int b = 0; b < 8; ++b) {
            if (b == c.armBefore) platform::FsFailCalls(c.op, c.nth, c.err, 0);
            if (b == c.healBefore) {
                platform::FsClearFaults();
                platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);
            }
            if (b == c.removeBefore) fs::remove_all(m_base);
            platform::SetFakeTime(Day123(10, 0, b));
            sent.push_back(Fill(b));
            if (!w.WriteBlock(Last16(m_buf))) ++notStored;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        // Exactly the expected files, each ending after its last complete block.
        std::vector<std::string> names;
        for (const auto& [name, blocks] : c.files) {
            names.push_back(name);
            const std::vector<ReadBlock> read = ReadBlocks(m_base / name, kElems * 4);
            ASSERT_EQ(read.size(), blocks.size()) << name;
            for (size_t i = 0; i < read.size(); ++i) {
                EXPECT_EQ(read[i].blockCount, i) << name;
                EXPECT_EQ(read[i].data, sent[blocks[i]]) << name << " block " << i;
            }
        }
        EXPECT_EQ(FilesUnder(m_base), names);
        EXPECT_EQ(Count(err, "exists already"), 0u) << err;

        EXPECT_EQ(notStored, c.notStored);
        const StorageStatus s = w.Status();
        EXPECT_EQ(s.blocksNotStored, static_cast<uint64_t>(notStored));
        EXPECT_EQ(s.blocksStored, 8u - notStored);
        EXPECT_FALSE(s.failing);
        // A name is announced once, when its first block is stored.
        for (const auto& [name, blocks] : c.files)
            EXPECT_EQ(Count(out, "Saving data in file " + (m_base / name).string()), 1u) << out;
        EXPECT_EQ(Count(out, "Saving data in file"), c.files.size() + (c.removeBefore >= 0));
        if (c.reason == nullptr) {
            // A tree removed between files loses no block, but is said once.
            EXPECT_EQ(err, c.removeBefore < 0 ? std::string()
                                              : "\nData directory " + m_base.string() +
                                                    " vanished while the run went on: made "
                                                    "again and locked again before storing "
                                                    "into it\n");
            continue;
        }
        EXPECT_EQ(Count(err, "Storage failing since"), 1u) << err;
        std::string reason = c.reason;
        if (const size_t at = reason.find("{base}"); at != std::string::npos)
            reason.replace(at, 6, m_base.string());
        EXPECT_EQ(Count(err, reason), 1u) << err;
        EXPECT_EQ(Count(err, std::strerror(c.err)), 1u) << err;
        EXPECT_EQ(
            Count(err, "Storage resumed after " + std::to_string(notStored) + " blocks not stored"),
            1u)
            << err;
        EXPECT_EQ(Count(err, "Storage"), 2u) << err;
    }
}

TEST_F(StorageFaultTest, LongFailureIsRemindedAtMostOnceAMinute) {
    m_param.MyGPParam.m_nDataBlocksPerFile = 4;
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    platform::FsFailCalls(platform::FsOp::Open, 1, ENOSPC, 0);
    testing::internal::CaptureStderr();
    for (int b = 0; b < 150; ++b) {  // one block a second for two and a half minutes
        platform::SetFakeTime(Day123(10, 0) + b);
        EXPECT_FALSE(w.WriteBlock(Last16(m_buf)));
    }
    const StorageStatus during = w.Status();
    platform::FsClearFaults();
    platform::SetFakeTime(Day123(10, 0) + 150);
    EXPECT_TRUE(w.WriteBlock(Last16(m_buf)));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(during.failing);
    EXPECT_EQ(during.failReason, std::strerror(ENOSPC));
    EXPECT_EQ(during.blocksNotStored, 150u);
    EXPECT_EQ(Count(err, "Storage failing since 2024-05-02 10:00:00"), 1u) << err;
    EXPECT_EQ(Count(err, "Storage still failing: 61 blocks not stored since 2024-05-02 10:00:00"),
              1u)
        << err;
    EXPECT_EQ(Count(err, "Storage still failing: 121 blocks"), 1u) << err;
    EXPECT_EQ(Count(err, "Storage still failing"), 2u) << err;
    EXPECT_EQ(Count(err,
                    "Storage resumed after 150 blocks not stored, first 2024-05-02 "
                    "10:00:00, last 2024-05-02 10:02:29"),
              1u)
        << err;
    EXPECT_EQ(FilesUnder(m_base), std::vector<std::string>{"D2024123000.r"});
}

TEST_F(StorageFaultTest, LowFreeSpaceClosesTheFileInOrderAndStoringResumesAboveTheLimit) {
    m_param.MyGPParam.m_nDataBlocksPerFile = 10;
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    DiskPolicy policy;
    policy.minFreeBytes = 10000000;
    w.SetDiskPolicy(policy);
    const int64_t total = int64_t{1} << 40;
    const int64_t t0 = Day123(10, 0);
    std::vector<std::vector<uint8_t>> sent;
    // (time offset, free bytes, stored?)
    const std::tuple<int, int64_t, bool> steps[] = {
        {0, 50000000, true},  // opens the file: measured, enough
        {1, 50000000, true},
        {30, 5000000, true},   // below, but a file is open and a minute has not passed
        {61, 5000000, false},  // measured again: the file is closed, nothing stored
        {62, 9999999, false},  // held back: measured at every block
        {63, 10000000, true},  // at the limit again: a new file
    };
    testing::internal::CaptureStderr();
    for (const auto& [offset, freeBytes, expectStored] : steps) {
        SCOPED_TRACE(offset);
        platform::FsSetFakeSpace(freeBytes, total);
        platform::SetFakeTime(t0 + offset);
        sent.push_back(Fill(offset));
        EXPECT_EQ(w.WriteBlock(Last16(m_buf)), expectStored);
        if (offset == 61) {
            EXPECT_EQ(w.m_pFile, nullptr) << "closed in order";
            const StorageStatus s = w.Status();
            EXPECT_TRUE(s.failing);
            EXPECT_EQ(s.failReason, "free space below --min-free");
            EXPECT_EQ(s.freeBytes, 5000000);
            EXPECT_TRUE(s.currentFile.empty());
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<ReadBlock> first = ReadBlocks(m_base / "D2024123000.r", kElems * 4);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2].data, sent[2]);
    const std::vector<ReadBlock> second = ReadBlocks(m_base / "D2024123001.r", kElems * 4);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].data, sent[5]);
    EXPECT_EQ(
        Count(err, "free space 5.0 MB on " + m_base.string() + " is below --min-free 10.0 MB"), 1u)
        << err;
    EXPECT_EQ(Count(err, "Storage resumed after 2 blocks not stored"), 1u) << err;
    EXPECT_EQ(Count(err, "Storage"), 2u) << err;
}

TEST_F(StorageFaultTest, CloseFromAnotherThreadNeverMeetsAHalfWrittenBlock) {
    // The source's thread stores blocks as fast as it can while the main thread ends the
    // run: after Close returns nothing more is written or opened, and every file ends
    // after a complete block.
    m_param.MyGPParam.m_nDataBlocksPerFile = 3;
    platform::ClearFakeTime();
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> attempts{0};
    testing::internal::CaptureStdout();
    std::thread source([&] {
        while (!stop.load()) {
            w.WriteBlock(Last16(m_buf));
            attempts.fetch_add(1);
        }
    });
    while (attempts.load() < 50) std::this_thread::yield();
    w.Close();
    auto sizes = [&] {
        std::vector<std::pair<std::string, uintmax_t>> out;
        for (const std::string& f : FilesUnder(m_base))
            out.emplace_back(f, fs::file_size(m_base / f));
        return out;
    };
    const auto atClose = sizes();
    const uint64_t attemptsAtClose = attempts.load();
    while (attempts.load() < attemptsAtClose + 50) std::this_thread::yield();
    stop = true;
    source.join();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(sizes(), atClose);
    const StorageStatus s = w.Status();
    EXPECT_EQ(s.blocksNotStored, 0u) << "blocks after the end are dropped, not lost";
    EXPECT_TRUE(s.currentFile.empty());
    uint64_t blocks = 0;
    for (const auto& [name, size] : atClose) blocks += ReadBlocks(m_base / name, kElems * 4).size();
    EXPECT_EQ(blocks, s.blocksStored);
}

struct LimitCase {
    const char* label;
    DiskPolicy policy;
    int64_t total;
    int64_t limit;
};

TEST(MinFreeLimit, DefaultIsTheSmallerOfOneGigabyteAndTwoPercent) {
    const LimitCase cases[] = {
        {"default, 1 TB file system", {}, 1000000000000, 1000000000},
        {"default, 10 GB file system", {}, 10000000000, 200000000},
        {"0 disables", {0, -1.0, 0}, 10000000000, 0},
        {"bytes", {5000000, -1.0, 0}, 10000000000, 5000000},
        {"share of the file system", {-1, 0.1, 0}, 1000000000, 100000000},
    };
    for (const LimitCase& c : cases) {
        _DataWriter w;
        w.SetDiskPolicy(c.policy);
        EXPECT_EQ(w.MinFreeBytes(c.total), c.limit) << c.label;
    }
}

}  // namespace
}  // namespace storage_test
