// The processing-time log ("bugfile.txt") stays bounded: it turns over into ".1" at its
// limit, whole lines only, and never replaces anything but a regular file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/ProcessingTimeLog.h"
#include "tests/control/ScratchFiles.h"

namespace fs = std::filesystem;

namespace {

using control_test::ReadFile;
using control_test::TempDir;

TEST(ProcessingTimeLog, TurnsOverAtTheLimitKeepingTheLatestWholeLines) {
    TempDir dir("radar-bugfile");
    const fs::path log = dir.path / "bugfile.txt";
    ASSERT_TRUE(OpenProcessingTimeLog(log.string(), 200));
    for (int i = 1; i <= 100; ++i) LogProcessingTime(i * 0.001);
    CloseProcessingTimeLog();

    const std::string current = ReadFile(log), previous = ReadFile(dir.path / "bugfile.txt.1");
    // "0.1 seconds\n" is 12 bytes: a file holds at most the limit plus one line.
    EXPECT_LE(current.size(), 200u + 16u);
    EXPECT_GE(previous.size(), 200u);
    EXPECT_LE(previous.size(), 200u + 16u);
    EXPECT_THAT(previous + current, ::testing::MatchesRegex("([0-9.e-]+ seconds\n)+"));
    EXPECT_THAT(current, ::testing::EndsWith("0.099 seconds\n0.1 seconds\n"));
    // The two files follow on from each other.
    const std::string lastOfPrevious =
        previous.substr(previous.rfind('\n', previous.size() - 2) + 1);
    const double before = std::stod(lastOfPrevious), after = std::stod(current);
    EXPECT_NEAR(after - before, 0.001, 1e-9);
    EXPECT_FALSE(fs::exists(dir.path / "bugfile.txt.2"));
}

TEST(ProcessingTimeLog, ReplacesNothingButARegularFile) {
    TempDir dir("radar-bugfile");
    const fs::path log = dir.path / "bugfile.txt";
    // "bugfile.txt.1" is a link to a file of the operator's: it is neither replaced nor
    // written through; the log begins again instead and stays bounded.
    const fs::path precious = dir.path / "precious.txt";
    std::ofstream(precious) << "keep me\n";
    fs::create_symlink(precious, dir.path / "bugfile.txt.1");
    ASSERT_TRUE(OpenProcessingTimeLog(log.string(), 100));
    for (int i = 0; i < 100; ++i) LogProcessingTime(0.5);
    CloseProcessingTimeLog();
    EXPECT_TRUE(fs::is_symlink(dir.path / "bugfile.txt.1"));
    EXPECT_EQ(ReadFile(precious), "keep me\n");
    EXPECT_LE(fs::file_size(log), 100u + 16u);
    EXPECT_THAT(ReadFile(log), ::testing::MatchesRegex("(0.5 seconds\n)+"));
}

}  // namespace
