// The writer's own old directories and files: removal of old days after a day change
// (--keep-days), repair of the newest file after a crash, and the one-run-per-directory
// lock.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "StorageFixture.h"
#include "platform/FileSystem.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "storage/InstanceLock.h"

namespace storage_test {
namespace {

constexpr int32_t kElems = 16;

class DayDirectoriesTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        m_param.MyGPParam.m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
        m_param.MyGPParam.m_nSizeOfDataBlock = kElems * 4;
        m_param.MyGPParam.m_bDirPerDay = 1;
        m_buf.m_nRawBuffers = 1;
        m_buf.m_ppBuf16 = {AllocComplex16(kElems)};
        m_buf.m_pSizes16 = {kElems};
        for (int i = 0; i < kElems; ++i) m_buf.m_ppBuf16[0][i] = Complex16{Int16(i), Int16(-i)};
        platform::FsSetFakeSpace(int64_t{100} << 30, int64_t{1} << 40);
    }
    void TearDown() override {
        platform::FsClearFaults();
        FreeAligned(m_buf.m_ppBuf16[0]);
        StorageFixture::TearDown();
    }
    // A name of the writer's raw form gets a real file of this experiment (one block
    // written by a writer of the same set-up); any other name a one-letter text.
    void Touch(const std::string& rel, const std::string& text = "x") {
        fs::create_directories((m_base / rel).parent_path());
        const std::string name = fs::path(rel).filename().string();
        if (text == "x" && name.size() == 13 && name[0] == 'D' && name.substr(11) == ".r") {
            std::ofstream(m_base / rel, std::ios::binary) << OwnFile();
        } else {
            std::ofstream(m_base / rel) << text;
        }
    }
    // The bytes of a one-block data file of this experiment.
    std::string OwnFile() {
        if (m_own.empty()) {
            const fs::path saved = m_base;
            SetDataDir((m_root / "template").string());
            _DataWriter w;
            w.BuildHeaders(&m_param, m_fix);
            testing::internal::CaptureStdout();
            EXPECT_TRUE(w.WriteBlock(Last16(m_buf)));
            w.Close();
            testing::internal::GetCapturedStdout();
            for (const auto& e : fs::recursive_directory_iterator(m_root / "template"))
                if (e.is_regular_file()) {
                    std::ifstream in(e.path(), std::ios::binary);
                    m_own.assign(std::istreambuf_iterator<char>(in), {});
                }
            fs::remove_all(m_root / "template");
            SetDataDir(saved.string());
        }
        return m_own;
    }
    std::string m_own;

    _ProcessBuffers m_buf;
};

struct KeepCase {
    const char* label;
    bool expName;
    std::vector<std::string> before;    // files (and "dir/" for empty directories)
    std::vector<std::string> after;     // files left, besides the two blocks written
    std::vector<std::string> reported;  // in this order
};

TEST_F(DayDirectoriesTest, KeepDaysRemovesOnlyTheWritersOwnOldDaysOldestFirst) {
    // Blocks at 23:59:59 of day 123 and 00:00:05 of day 124 (which opens day 124's file);
    // --keep-days 2 removes days up to 121 by the clock, and never the two newest days
    // that hold this experiment's data (here 124 and 123).
    const KeepCase cases[] = {
        {"day directories",
         false,
         {"d2024121/D2024121000.r", "d2024120/D2024120000.r", "d2024111_01/D2024111000.r",
          "d2024110/D2024110000.r", "d2024110/D2024110001.r", "d2024110/Restarting Report.txt",
          "d2024112/D2024112000.r", "d2024112/notes.txt", "d2024113/P2024113000.pdata",
          "d20241x0/D2024100000.r", "olddata/D2024100000.r", "d2024101"},
         {"d2024112/notes.txt", "d2024113/P2024113000.pdata", "d20241x0/D2024100000.r",
          "olddata/D2024100000.r", "d2024101"},
         {"Removed old day directory " + std::string("{base}/d2024110"),
          "Removed old day directory {base}/d2024111_01",
          "Cleared old day directory {base}/d2024112", "Removed old day directory {base}/d2024120",
          "Removed old day directory {base}/d2024121"}},
        {"experiment directories below the days",
         true,
         {"d2024110/RUN1/D2024110000.r", "d2024110/RUN1_01/D2024110000.r",
          "d2024110/OTHER/D2024110000.r", "d2024111/RUN1/D2024111000.r",
          "d2024122/RUN1/D2024122000.r"},
         {"d2024110/OTHER/D2024110000.r", "d2024122/RUN1/D2024122000.r"},
         {"Cleared old day directory {base}/d2024110",
          "Removed old day directory {base}/d2024111"}},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The experiment first: the files Touch makes carry its headers.
        m_param.MyGPParam.m_bExpNameInDir = c.expName;
        m_param.MyGPParam.m_nDataBlocksPerFile = 10;
        SetExpName("RUN1");
        m_own.clear();
        fs::remove_all(m_base);
        for (const std::string& f : c.before) Touch(f);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        DiskPolicy policy;
        policy.keepDays = 2;
        w.SetDiskPolicy(policy);

        testing::internal::CaptureStdout();
        platform::SetFakeTime(Day123(23, 59, 59));
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        const std::string beforeChange = testing::internal::GetCapturedStdout();
        EXPECT_EQ(beforeChange.find("day directory"), std::string::npos)
            << "nothing is removed before a day change";
        testing::internal::CaptureStdout();
        platform::SetFakeTime(Day123(24, 0, 5));
        ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
        const std::string out = testing::internal::GetCapturedStdout();

        std::vector<std::string> expected = c.after;
        const std::string day = c.expName ? "/RUN1/" : "/";
        expected.push_back("d2024123" + day + "D2024123000.r");
        expected.push_back("d2024124" + day + "D2024124000.r");  // the 00:00:05 block
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FilesUnder(m_base), expected);
        size_t at = 0;
        for (std::string line : c.reported) {
            line.replace(line.find("{base}"), 6, m_base.string());
            const size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found;
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), '('), static_cast<long>(c.reported.size()))
            << out;
    }
}

struct RepairCase {
    const char* label;
    uint64_t cutTo;     // the newest file is cut to this many bytes (0: left whole)
    uint64_t extra;     // bytes of a block appended to it
    uint64_t keptSize;  // its size afterwards (0: renamed)
    const char* said;   // in the repair text; nullptr: nothing said
};

TEST_F(DayDirectoriesTest, CrashRepairCutsOnlyTheIncompleteBlockOfTheNewestFile) {
    // Three blocks in every file: 292 + 88 + 88 bytes.
    const uint64_t first = 228 + kElems * 4, later = 24 + kElems * 4;
    const uint64_t whole = first + 2 * later;
    const RepairCase cases[] = {
        {"cut block", 0, 30, whole, "30 bytes cut off, its 3 complete blocks kept"},
        {"cut after the first block", first + 10, 0, first,
         "10 bytes cut off, its 1 complete block kept"},
        {"cut inside the first header", 100, 0, 0,
         "is set aside, its first header is "
         "incomplete (100 of its 228 bytes): renamed to"},
        {"whole file", 0, 0, whole, nullptr},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_base);
        m_param.MyGPParam.m_nDataBlocksPerFile = 3;
        // An older day and a lower suffix that also end in cut blocks: never touched.
        {
            _DataWriter w;
            w.BuildHeaders(&m_param, m_fix);
            for (int64_t t : {Day123(9, 0), Day123(9, 1), Day123(9, 2)}) {
                platform::SetFakeTime(t - 86400);
                testing::internal::CaptureStdout();
                ASSERT_TRUE(w.WriteBlock(Last16(m_buf)));
                testing::internal::GetCapturedStdout();
            }
        }
        std::ofstream(m_base / "d2024122/D2024122000.r", std::ios::app) << "cut";
        Touch("d2024123/D2024123999.r", "cut");
        fs::create_directories(m_base / "d2024123_01");
        fs::copy_file(m_base / "d2024122/D2024122000.r", m_base / "d2024123_01/D2024123000.r");
        fs::resize_file(m_base / "d2024123_01/D2024123000.r", whole);
        const fs::path newest = m_base / "d2024123_01/D2024123000.r";
        const std::vector<uint8_t> original = ReadFile(newest);
        if (c.cutTo != 0) fs::resize_file(newest, c.cutTo);
        if (c.extra != 0) {
            // The start of the fourth block as a crash leaves it: its header, then part of
            // its data.
            std::string cut(original.begin() + first, original.begin() + first + c.extra);
            cut[6] = 3;
            std::ofstream(newest, std::ios::app | std::ios::binary) << cut;
        }

        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        testing::internal::CaptureStdout();
        const std::string said = w.RepairLastFile();
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(fs::file_size(m_base / "d2024122/D2024122000.r"), whole + 3);
        EXPECT_EQ(fs::file_size(m_base / "d2024123/D2024123999.r"), 3u);
        if (c.said == nullptr) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(said.find(newest.string()), std::string::npos) << said;
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
            EXPECT_NE(out.find(said), std::string::npos) << out;
        }
        if (c.keptSize == 0) {
            EXPECT_FALSE(fs::exists(newest));
            ASSERT_TRUE(fs::exists(newest.string() + ".damaged"));
            EXPECT_EQ(fs::file_size(newest.string() + ".damaged"), c.cutTo);
        } else {
            // The complete blocks are byte for byte what was stored.
            const std::vector<uint8_t> now = ReadFile(newest);
            ASSERT_EQ(now.size(), c.keptSize);
            EXPECT_TRUE(std::equal(now.begin(), now.end(), original.begin()));
        }
    }
}

TEST_F(DayDirectoriesTest, SecondRunOnADirectoryIsRefusedUntilTheFirstIsKilled) {
    fs::create_directories(m_base);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        std::string why;
        const char ok = storage::LockDataDirectory(m_base.string(), &why) ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        for (;;) pause();
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    std::string why;
    EXPECT_FALSE(storage::LockDataDirectory(m_base.string(), &why));
    EXPECT_NE(why.find("Data directory " + m_base.string() + " is in use"), std::string::npos)
        << why;
    EXPECT_NE(why.find("process " + std::to_string(holder)), std::string::npos) << why;

    // A directory that cannot be made is refused with the reason it cannot be made.
    const fs::path blocker = m_root / "blocker";
    std::ofstream(blocker) << "a file, not a directory";
    EXPECT_FALSE(storage::LockDataDirectory((blocker / "data").string(), &why));
    EXPECT_NE(why.find("Cannot make data directory " + (blocker / "data").string() + ": " +
                       std::strerror(ENOTDIR)),
              std::string::npos)
        << why;

    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(storage::LockDataDirectory(m_base.string(), &why)) << why;
    storage::ReleaseDataDirectoryLock();
    close(ready[0]);
    close(ready[1]);
}

}  // namespace
}  // namespace storage_test
