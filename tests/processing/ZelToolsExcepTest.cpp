// Set-up errors: console message and "ProcessErr.log" entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/Clock.h"
#include "processing/ZelToolsExcep.h"

namespace {

namespace fs = std::filesystem;

// Fixture giving each test an empty directory of its own to serve as the data directory, plus a
// pinned clock so the dates written to the log are predictable; Log() returns whatever
// "ProcessErr.log" in that directory holds.
class ZelToolsExcepTest : public testing::Test {
protected:
    void SetUp() override {
        // Pinning the zone to UTC keeps the expected date strings the same on any host.
        setenv("TZ", "UTC", 1);
        tzset();
        // The process id and the test name keep parallel runs and different tests out of each
        // other's directories; remove_all clears anything left by an earlier crashed run.
        dir_ = fs::temp_directory_path() /
               ("zeltools-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::SetFakeTime(315626635);  // Wed Jan 02 02:03:55 1980 UTC
    }
    void TearDown() override {
        platform::ClearFakeTime();
        fs::remove_all(dir_);
    }
    // Reads the whole log in binary mode, so the "\n" separators are compared exactly as written.
    std::string Log() const {
        std::ifstream in(dir_ / "ProcessErr.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

// For codes 0 to 10, what() frames the fixed text as "Error:\n\t" + text + the pointer to the log,
// and the log entry is the bare text, a tab-indented date line and a blank line.
TEST_F(ZelToolsExcepTest, EveryCodeFramesItsMessageAndLogsItWithTheDate) {
    const char* const messages[] = {
        "MyExpParam->MyGPParam.FixPP.m_nData_Windows <= 0",
        "MyExpParam->MyGRCParam.Dyn_sfAcqDH[0] <= 0",
        "Number of buffers not match the number of process functions.",
        "MyExpParam->MyGPParam.m_nCohIntStride <= 0",
        "MyExpParam->MyGRCParam.m_nBauds <= 0",
        "16bit data decodification is not implemented.",
        "16bit spectra calculation is not implemented.",
        "m_nFFTPoints must be submultiple of \t\t\t\t\t\t\tm_nProfilesperBlock\n\tand higher than "
        "zero.",
        "16bit spectra combination is not implemented.",
        "Number of Incoherent Integrations must be multiple "
        "of\t\t\t\t\t\t\tm_nProfilesperBlock/m_nFFTPoints",
        "16bit Incoherent Integration is not implemented.",
    };
    for (int code = 0; code <= 10; ++code) {
        SCOPED_TRACE(code);
        // AppendToLog appends, so the log is deleted before each code to leave only that code's
        // entry for Log() to check.
        fs::remove(dir_ / "ProcessErr.log");
        const ZelToolsExcep e(code, dir_.string());
        EXPECT_EQ(code, e.Code());
        EXPECT_EQ(std::string("Error:\n\t") + messages[code] +
                      "\n\nRead the ProcessErr.log for more information.",
                  e.what());
        EXPECT_TRUE(e.AppendToLog());
        EXPECT_EQ(std::string(messages[code]) + "\n\tDate: Wed Jan 02 02:03:55 1980\n\n", Log());
    }
}

TEST_F(ZelToolsExcepTest, EachFailedStartUpAppendsAnEntryInTimeOrder) {
    // Asking for the message (as handlers, loggers and the run time may do) logs nothing;
    // the handler logs each failure once.
    try {
        throw ZelToolsExcep(0, dir_.string());
    } catch (const ZelToolsExcep& e) {
        // Calling what() twice must add nothing to the log: only the explicit AppendToLog call
        // writes an entry.
        e.what();
        e.what();
        e.AppendToLog();
    }
    // The second entry's time is 02:04:56, 61 s after 02:03:55, so the clock advances in
    // milliseconds.
    platform::AdvanceFakeTime(61000);
    try {
        // Code 11 takes its text from the third argument; that text replaces the fixed message
        // both in what() and in the log.
        throw ZelToolsExcep(11, dir_.string(), "ACQUIRED PROFILES=4: must be 8.");
    } catch (const ZelToolsExcep& e) {
        EXPECT_EQ(std::string("Error:\n\tACQUIRED PROFILES=4: must be 8.\n\nRead the "
                              "ProcessErr.log for more information."),
                  e.what());
        e.AppendToLog();
    }
    EXPECT_EQ(
        "MyExpParam->MyGPParam.FixPP.m_nData_Windows <= 0\n\tDate: Wed Jan 02 02:03:55 1980\n\n"
        "ACQUIRED PROFILES=4: must be 8.\n\tDate: Wed Jan 02 02:04:56 1980\n\n",
        Log());
}

TEST_F(ZelToolsExcepTest, AMissingDataDirectoryStillGivesTheMessage) {
    // The data directory does not exist; building the exception and asking for its message still
    // work.
    const ZelToolsExcep e(2, (dir_ / "no" / "such").string());
    const ZelToolsExcep copy = e;  // thrown by value: copies carry all three texts
    EXPECT_EQ(std::string("Error:\n\tNumber of buffers not match the number of process functions."
                          "\n\nRead the ProcessErr.log for more information."),
              copy.what());
    // Appending fails without creating the missing directories, which the next check confirms.
    EXPECT_FALSE(copy.AppendToLog());
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(ZelToolsExcepTest, NoDataDirectoryLogsInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    // An empty data directory gives the bare file name, which resolves against the working
    // directory; the old directory is restored before any check, so a failed check cannot leave
    // the process in the temporary directory.
    fs::current_path(dir_);
    const ZelToolsExcep e(0, "");
    const bool logged = e.AppendToLog();
    fs::current_path(before);
    EXPECT_EQ("ProcessErr.log", e.m_sLogPath);
    EXPECT_TRUE(logged);
    EXPECT_EQ(
        "MyExpParam->MyGPParam.FixPP.m_nData_Windows <= 0\n\tDate: Wed Jan 02 02:03:55 1980\n\n",
        Log());
}

}  // namespace
