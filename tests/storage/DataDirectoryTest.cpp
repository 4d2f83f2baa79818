// Directory paths, file names and the numbering scan that continues after a restart.

#include <gtest/gtest.h>

#include "StorageFixture.h"

namespace storage_test {
namespace {

class DataDirectoryTest : public StorageFixture {
protected:
    // Makes the base directory that the tests below expect to exist; the table-driven tests remove
    // it and make it again before each case.
    void SetUp() override {
        StorageFixture::SetUp();
        fs::create_directory(m_base);
    }
    // Writes a one-byte file at a path relative to the base. Any parent directory is made first,
    // so a name such as "_01/D2024123004.r" lands in a suffixed subdirectory.
    void Touch(const std::string& rel) {
        fs::create_directories((m_base / rel).parent_path());
        std::ofstream(m_base / rel) << "x";
    }
    // Names the next file and returns its path relative to the base directory.
    std::string Next(_DataWriter& w) {
        // EXPECT rather than ASSERT: a failed naming is recorded, and the path is still returned,
        // so the caller's comparison also shows what was left in m_szFilePath.
        EXPECT_TRUE(w.NextFileName());
        return fs::relative(w.m_szFilePath, m_base).string();
    }
};

// One layout: the two flags, the suffix number and whether the configured base ends in a slash. It
// also holds the data path expected below the base and every directory that must exist afterwards.
struct PathCase {
    const char* label;
    bool perDay;
    bool expName;
    int suffix;
    bool trailingSlash;
    const char* expected;  // below the base directory
    std::vector<const char*> created;
};

TEST_F(DataDirectoryTest, PathFollowsFlagsAndSuffix) {
    // The expected names put the run on day 123 of 2024. A nonzero suffix is written with two
    // digits (3 gives "_03") and goes on the deepest level, or stands alone as "_01" when neither
    // flag is set.
    const PathCase cases[] = {
        {"neither", false, false, 0, false, "", {}},
        {"neither, base ends in /", false, false, 0, true, "", {}},
        {"day and name", true, true, 0, false, "d2024123/RUN1/", {"d2024123", "d2024123/RUN1"}},
        {"day and name, suffix",
         true,
         true,
         3,
         false,
         "d2024123/RUN1_03/",
         {"d2024123", "d2024123/RUN1_03"}},
        {"day, suffix", true, false, 2, false, "d2024123_02/", {"d2024123_02"}},
        {"name, suffix", false, true, 1, true, "RUN1_01/", {"RUN1_01"}},
        {"neither, suffix", false, false, 1, false, "_01/", {"_01"}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty base, so directories made by an earlier case cannot
        // satisfy the checks of a later one.
        fs::remove_all(m_base);
        fs::create_directory(m_base);
        SetDataDir(m_base.string() + (c.trailingSlash ? "/" : ""));
        SetExpName("RUN1");
        m_param.MyGPParam.m_bDirPerDay = c.perDay;
        m_param.MyGPParam.m_bExpNameInDir = c.expName;
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        // The suffix is set after BuildHeaders and before MakeDataDirectory, so the path is
        // composed with it.
        w.m_nDirSuffix = c.suffix;
        w.MakeDataDirectory();
        // One separator between levels, and exactly one at the end.
        EXPECT_EQ(std::string(m_param.MyGPParam.m_szDataPath), m_base.string() + "/" + c.expected);
        for (const char* dir : c.created) EXPECT_TRUE(fs::is_directory(m_base / dir)) << dir;
    }
}

// One scan: the files already present under the base, whether the run writes processed files, the
// first name expected and whether the empty-directory message must be printed.
struct ScanCase {
    const char* label;
    bool processed;
    std::vector<std::string> existing;
    const char* expected;
    bool emptyMessage;
};

TEST_F(DataDirectoryTest, FirstFileContinuesNumberingOfFilesPresent) {
    // Traces: 005 and 012 today give 013. A previous day's 040 is taken over as 040 on the new
    // day. A directory at 999 moves to "_01" at 000, or continues after the 004 found there.
    const ScanCase cases[] = {
        {"same day continues", false, {"D2024123005.r", "D2024123012.r"}, "D2024123013.r", false},
        {"previous day keeps its number",
         false,
         {"D2024121100.r", "D2024122040.r"},
         "D2024123040.r",
         false},
        {"empty directory", false, {}, "D2024123000.r", true},
        {"raw run ignores processed files", false, {"P2024123007.pdata"}, "D2024123000.r", true},
        {"processed run ignores raw files",
         true,
         {"D2024123007.r", "P2024123003.pdata"},
         "P2024123004.pdata",
         false},
        {"names not of the writer's form are ignored",
         false,
         {"D2024123005.r", "notes.r", "D2024123zzz.r", "d2024123009.r", "D2024123009.rr"},
         "D2024123006.r",
         false},
        {"full directory moves to an empty suffix",
         false,
         {"D2024123999.r"},
         "_01/D2024123000.r",
         true},
        {"full directory continues in its suffix",
         false,
         {"D2024123999.r", "_01/D2024123004.r"},
         "_01/D2024123005.r",
         false},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_base);
        fs::create_directory(m_base);
        for (const std::string& f : c.existing) Touch(f);
        // Adding PROCFLAG_SPECTRA makes this a processed run, named P… with .pdata; without it the
        // files are D… with .r.
        m_param.MyGPParam.m_nProcessFlags =
            PROCFLAG_DATATYPE_SHORT | (c.processed ? PROCFLAG_SPECTRA : 0u);
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        // Only the naming call is captured, so the message is checked against what this one call
        // printed.
        testing::internal::CaptureStdout();
        const std::string name = Next(w);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(name, c.expected);
        EXPECT_EQ(out.find("\n\nEmpty directory for Data!!\n") != std::string::npos, c.emptyMessage)
            << out;
    }
}

TEST_F(DataDirectoryTest, SetAfter999OpensSuffixedDirectory) {
    m_param.MyGPParam.m_bDirPerDay = 1;
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    EXPECT_EQ(Next(w), "d2024123/D2024123000.r");
    // m_nFileSet holds the number the next name takes: after 000 was used, setting 999 makes the
    // next name end in 999.
    w.m_nFileSet = 999;
    EXPECT_EQ(Next(w), "d2024123/D2024123999.r");
    // No number is left past 999, so the writer makes the day directory with suffix _01 and starts
    // again at 000 there.
    EXPECT_EQ(Next(w), "d2024123_01/D2024123000.r");
    EXPECT_TRUE(fs::is_directory(m_base / "d2024123_01"));
    EXPECT_EQ(Next(w), "d2024123_01/D2024123001.r");
    EXPECT_EQ(w.m_nDirSuffix, 1);
}

}  // namespace
}  // namespace storage_test
