// The real program against a data file system that fills up and is freed while it runs,
// and two runs started on one data directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"

namespace {

namespace fs = std::filesystem;
using e2e::RunProgram;
using e2e::StartProgram;
using e2e::TempDir;

// Reads the whole file. A file that does not exist yet reads as an empty string, so the polls
// below simply keep waiting until the program has written its console.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts every occurrence, overlapping ones included, because each search restarts one character
// past the last match: "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Polls until done() or the deadline; false on the deadline.
bool WaitFor(const std::function<bool()>& done, int seconds) {
    // The deadline is fixed once, and it is checked only after done() has failed, so done() runs
    // at least once even with zero seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits for the child; its exit status, or -1000 when it was killed at the deadline.
int WaitExit(pid_t pid, int seconds) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Only a return equal to pid means
    // the child has ended and status is filled.
    if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        // The child is killed and then reaped so that no zombie is left. -1000 covers both a
        // timeout and a death by signal (see the return below), which the kill test further down
        // relies on.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1000;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

void CopyExample(const std::string& name, const fs::path& dir) {
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / name, dir / name);
}

// A tmpfs mounted on dir for the test's lifetime (root only).
struct SmallFileSystem {
    fs::path dir;
    bool mounted = false;
    // The directory is created either way. The mount is tried only with effective uid 0, and any
    // failure leaves mounted false so the test skips.
    SmallFileSystem(const fs::path& d, const char* options) : dir(d) {
        fs::create_directories(dir);
        mounted = geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallFileSystem() {
        // A detached unmount does not fail on files still open. Because data is declared after
        // tmp, it is destroyed first, so the unmount comes before tmp goes away.
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

TEST(StorageRun, FullDiskIsReportedOnceAndStoringResumesWhenSpaceIsFreed) {
    TempDir tmp;
    SmallFileSystem data(tmp.path / "data", "size=4m");
    if (!data.mounted)
        GTEST_SKIP() << "needs root and a tmpfs mount (running as uid " << geteuid() << ")";
    CopyExample("raw.racp", tmp.path);
    // Room for about two raw blocks of 160 kB: the run fills the file system at once.
    {
        std::ofstream filler(data.dir / "filler", std::ios::binary);
        // 4 MiB minus 400 KiB is 3784704 bytes of filler. That leaves 409600 bytes, about two and
        // a half blocks of 160 kB.
        filler << std::string((4 << 20) - (400 << 10), 'f');
    }
    // Paced: one block every 0.1 s. --min-free 0 lets the disk fill to its last byte.
    const pid_t pid =
        StartProgram(tmp.path,
                     {"--cbsim", "--pace", "-rf", "raw.racp", "--blocks", "8", "--min-free", "0",
                      "--status", (tmp.path / "status.json").string()},
                     "console.txt");
    ASSERT_GT(pid, 0);
    const fs::path console = tmp.path / "console.txt";
    const bool failed = WaitFor(
        [&] { return ReadText(console).find("Storage failing since") != std::string::npos; }, 10);
    EXPECT_TRUE(failed) << ReadText(console);
    // At one block per 0.1 s, half a second lets about five more blocks arrive while the disk is
    // still full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few blocks not stored
    // Removing the filler frees the space, which is what lets storing resume.
    fs::remove(data.dir / "filler");
    const int result = WaitExit(pid, 20);
    const std::string out = ReadText(console);

    EXPECT_EQ(result, 0) << out;
    // Exactly one report each: the failure is announced once when it starts, not once per lost
    // block.
    EXPECT_EQ(Count(out, "Storage failing since"), 1u) << out;
    EXPECT_EQ(Count(out, "No space left on device"), 1u) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("Storage resumed after ([0-9]+) blocks not "
                                             "stored, first [0-9: -]+, last [0-9: -]+\n")))
        << out;
    const unsigned long notStored = std::stoul(m[1].str());
    EXPECT_GE(notStored, 2u) << out;
    const std::string status = ReadText(tmp.path / "status.json");
    EXPECT_NE(status.find("\"blocks_not_stored\": " + std::to_string(notStored)), std::string::npos)
        << status;
    // The status file must also show eight stored blocks, next to the count of blocks not stored.
    EXPECT_NE(status.find("\"blocks_stored\": 8"), std::string::npos) << status;

    // No file without a complete block; the project's checker reads every one of them,
    // numbering without gaps.
    size_t files = 0;
    // Only .r files are counted, and each must be non-empty.
    for (const auto& e : fs::recursive_directory_iterator(data.dir)) {
        if (e.path().extension() != ".r") continue;
        ++files;
        EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
    }
    EXPECT_GE(files, 3u);
    const std::string check =
        "/usr/bin/python3 " + (fs::path(RADAR_SOURCE_DIR) / "tools" / "radar-check").string() +
        " " + data.dir.string() + " > " + (tmp.path / "check.txt").string() + " 2>&1";
    // std::system returns 0 only when the checker exits with 0. Its output goes to check.txt,
    // which is shown when the check fails.
    EXPECT_EQ(std::system(check.c_str()), 0) << ReadText(tmp.path / "check.txt");
}

TEST(StorageRun, SecondRunOnTheSameDataDirectoryIsRefusedUntilTheFirstIsKilled) {
    TempDir tmp;
    CopyExample("raw.racp", tmp.path);
    const pid_t first =
        StartProgram(tmp.path, {"--cbsim", "--pace", "-rf", "raw.racp"}, "first.txt");
    ASSERT_GT(first, 0);
    // Waits until the first run is storing, so the second run surely starts while the first holds
    // the directory.
    const bool storing = WaitFor(
        [&] {
            return ReadText(tmp.path / "first.txt").find("Saving data in file") !=
                   std::string::npos;
        },
        20);
    ASSERT_TRUE(storing) << ReadText(tmp.path / "first.txt");

    const e2e::RunResult refused =
        RunProgram(tmp.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "1"});
    // 255 is an exit code of -1 as the shell sees it, in 8 bits.
    EXPECT_EQ(refused.code, 255) << refused.out;
    EXPECT_NE(refused.out.find("Data directory data is in use by another radar-acq run (process " +
                               std::to_string(first)),
              std::string::npos)
        << refused.out;
    // The refused run must not open any data file.
    EXPECT_EQ(refused.out.find("Saving data in file"), std::string::npos) << refused.out;

    // SIGKILL gives the first run no chance to clean up. The third run must still be allowed in,
    // so the lock cannot outlive its process.
    kill(first, SIGKILL);
    EXPECT_EQ(WaitExit(first, 10), -1000);
    const e2e::RunResult after =
        RunProgram(tmp.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "1"});
    EXPECT_EQ(after.code, 0) << after.out;
    EXPECT_NE(after.out.find("Saving data in file"), std::string::npos) << after.out;
}

TEST(StorageRun, CutBlockOfAnEarlierRunIsCutOffAtStartUp) {
    TempDir tmp;
    CopyExample("raw.racp", tmp.path);
    const e2e::RunResult first =
        RunProgram(tmp.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "2"});
    ASSERT_EQ(first.code, 0) << first.out;
    fs::path last;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path / "data"))
        if (e.path().extension() == ".r") last = e.path();
    ASSERT_FALSE(last.empty());
    const uintmax_t whole = fs::file_size(last);
    // A cut block as a crash leaves it: the third block's header, then part of its data
    // (the second block's bytes with the next number).
    std::string bytes = ReadText(last);
    // The first four bytes are read as a little-endian length. Byte 3 is widened to 32 bits before
    // its shift so it never shifts into an int's sign bit.
    const uint32_t header = static_cast<uint8_t>(bytes[0]) | static_cast<uint8_t>(bytes[1]) << 8 |
                            static_cast<uint8_t>(bytes[2]) << 16 |
                            static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
    // The arithmetic takes the file as the header, the first block's data, a 24-byte block header,
    // and then the second block's data. header + dataBytes is then where the second block starts.
    const size_t dataBytes = (whole - header - 24) / 2;
    // Makes sure the 1000-byte slice below ends inside the second block.
    ASSERT_GT(dataBytes + 24, 1000u);
    std::string cut = bytes.substr(header + dataBytes, 1000);
    // Writing 2 into byte 6 changes the number that the copied slice carries.
    cut[6] = 2;
    std::ofstream(last, std::ios::app | std::ios::binary) << cut;

    const e2e::RunResult second =
        RunProgram(tmp.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "1"});
    EXPECT_EQ(second.code, 0) << second.out;
    const std::string said = "Data file data/" + fs::relative(last, tmp.path / "data").string() +
                             " ended in an incomplete block: 1000 bytes cut off, its 2 complete "
                             "blocks kept";
    EXPECT_NE(second.out.find(said), std::string::npos) << second.out;
    EXPECT_NE(ReadText(last.parent_path() / "Restarting Report.txt").find(said), std::string::npos);
    // The file must be back to its size before the append, so exactly the 1000 appended bytes were
    // removed.
    EXPECT_EQ(fs::file_size(last), whole);
}

// One start-up refusal: build prepares the tree before it is snapshotted, and said is the text the
// output must contain.
struct Refusal {
    const char* label;
    std::function<void(const fs::path&)> build;  // in the run's directory
    std::vector<std::string> args;               // after the common ones
    std::string said;
};

// Every refusal at start-up names the path and why, ends with -1, and writes nothing: the
// whole tree, inside the data directory and out, is byte for byte what it was.
TEST(StorageRun, RefusalsNameThePathAndWriteNothing) {
    const Refusal cases[] = {
        {"status path equal to the lock",
         [](const fs::path& d) { fs::create_directories(d / "data"); },
         {"--status", "data/radar-acq.lock"},
         "--status data/radar-acq.lock is refused: it is the lock file data/radar-acq.lock"},
        {"metrics path naming a directory",
         [](const fs::path& d) { fs::create_directories(d / "data/d2026001"); },
         {"--metrics", "data/d2026001"},
         "--metrics data/d2026001 is refused: it names a directory"},
        {"metrics path naming a data file",
         [](const fs::path&) {},
         {"--metrics", "data/d2026001/D2026001000.r"},
         "it names a data file, which is never replaced"},
        {"lock file as a link",
         [](const fs::path& d) {
             // The lock is a link that points out of the data directory to precious. If the
             // program followed it, precious's "keep" would change and the snapshots would differ.
             fs::create_directories(d / "data");
             std::ofstream(d / "precious") << "keep";
             fs::create_symlink("../precious", d / "data/radar-acq.lock");
         },
         {},
         "Lock file data/radar-acq.lock is a symbolic link; it is never followed"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        CopyExample("raw.racp", tmp.path);
        c.build(tmp.path);
        // Each path maps to its file contents, "link" or "dir", so any write or new entry shows up
        // in the comparison.
        std::vector<std::pair<std::string, std::string>> before;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path))
            before.emplace_back(e.path().string(), e.is_symlink()        ? "link"
                                                   : e.is_regular_file() ? ReadText(e.path())
                                                                         : "dir");
        std::vector<std::string> args = {"--cbsim", "-rf", "raw.racp", "--blocks", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const e2e::RunResult r = RunProgram(tmp.path, args);
        EXPECT_EQ(r.code, 255) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        std::vector<std::pair<std::string, std::string>> after;
        for (const auto& e : fs::recursive_directory_iterator(tmp.path))
            if (e.path().filename() != "console.txt")
                after.emplace_back(e.path().string(), e.is_symlink()        ? "link"
                                                      : e.is_regular_file() ? ReadText(e.path())
                                                                            : "dir");
        // Directory iteration order is unspecified, so both snapshots are sorted before they are
        // compared.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
    }
}

}  // namespace
