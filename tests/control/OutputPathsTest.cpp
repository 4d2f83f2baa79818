// The --status and --metrics paths are refused at start-up when they name what must never
// be replaced, and the status file is never written through a link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "control/OutputPaths.h"
#include "control/StatusReport.h"
#include "tests/control/ScratchFiles.h"

namespace fs = std::filesystem;

namespace {

using control_test::ReadFile;
using control_test::TempDir;
using ::testing::HasSubstr;

struct PathCase {
    const char* label;
    std::string path;     // relative to the scratch directory (its "data" below)
    std::string other;    // the other option's path, "" for none
    const char* refusal;  // nullptr: accepted
};

TEST(OutputPaths, PathsThatNameWhatMustNeverBeReplacedAreRefused) {
    TempDir dir("radar-outputs");
    const fs::path data = dir.path / "data";
    fs::create_directories(data / "d2026347");
    const std::string lock = (data / "radar-acq.lock").string();
    std::ofstream(lock) << "4242\n";
    fs::create_symlink(lock, data / "lock-link");
    fs::create_hard_link(lock, dir.path / "lock-hard");
    // A data file under a name of no data form: its header tells.
    std::string header(24, '\0');
    header[0] = static_cast<char>(228);
    header[4] = static_cast<char>(1103 & 0xFF);
    header[5] = static_cast<char>(1103 >> 8);
    std::ofstream(data / "renamed.bin", std::ios::binary) << header;
    std::ofstream(data / "status.json") << "{}";

    const PathCase cases[] = {
        {"the lock file", "data/radar-acq.lock", "", "it is the lock file"},
        {"the lock file spelt otherwise", "data/d2026347/../radar-acq.lock", "",
         "it is the lock file"},
        {"a link to the lock file", "data/lock-link", "", "it is the lock file"},
        {"a hard link of the lock file", "lock-hard", "", "it is the lock file"},
        {"the lock file of a directory not made yet", "new/./radar-acq.lock", "",
         "it is the lock file"},
        {"a data file by its name", "data/d2026347/D2026347000.r", "", "it names a data file"},
        {"a set-aside data file", "data/d2026347/P2026347001.pdata.damaged", "",
         "it names a data file"},
        {"a data file by its header", "data/renamed.bin", "", "it names a data file"},
        {"a directory", "data/d2026347", "", "it names a directory"},
        {"a directory by its slash", "data/new/", "", "it names a directory"},
        {"the other output", "data/status.json", "data/./status.json",
         "the status and the metrics would replace each other"},
        {"an existing status file", "data/status.json", "data/metrics.prom", nullptr},
        {"a new file", "data/metrics.prom", "", nullptr},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = (dir.path / c.path).string();
        const std::string other = c.other.empty() ? "" : (dir.path / c.other).string();
        std::string why;
        const std::string lockFile = std::string(c.label).find("not made yet") != std::string::npos
                                         ? (dir.path / "new/radar-acq.lock").string()
                                         : lock;
        const bool ok = CheckOutputPath("--status", path, lockFile, other, &why);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(ok) << why;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_THAT(why, HasSubstr("--status " + path + " is refused: " + c.refusal));
        }
    }
    EXPECT_EQ(ReadFile(lock), "4242\n");
}

TEST(OutputPaths, TheStatusFileIsNeverWrittenThroughALink) {
    TempDir dir("radar-outputs");
    const fs::path precious = dir.path / "precious";
    std::ofstream(precious) << "keep me";
    const fs::path status = dir.path / "status.json";
    // A link planted at the name a temporary file once had (the process id), and one at
    // the status file itself.
    fs::create_symlink(precious, dir.path / ("status.json.tmp-" + std::to_string(getpid())));
    std::string why;
    ASSERT_TRUE(ReplaceFileAtomically(status.string(), "{}\n", &why)) << why;
    EXPECT_EQ(ReadFile(status), "{}\n");
    EXPECT_EQ(ReadFile(precious), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir.path / ("status.json.tmp-" + std::to_string(getpid()))));
    // Readable by monitoring tools, like any status file.
    EXPECT_EQ(fs::status(status).permissions() & fs::perms::others_read, fs::perms::others_read);

    fs::remove(status);
    fs::create_symlink(precious, status);
    EXPECT_FALSE(ReplaceFileAtomically(status.string(), "{}\n", &why));
    EXPECT_THAT(why, HasSubstr("it is a symbolic link, which is never replaced"));
    EXPECT_EQ(ReadFile(precious), "keep me");
    EXPECT_TRUE(fs::is_symlink(status));
    // Nothing left beside them but the planted link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 3);
}

}  // namespace
