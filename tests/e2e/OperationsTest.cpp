// End-to-end runs of what an operator and a service manager see: --help, --version and
// unknown options, the dry run on broken experiments, the notification protocol against a
// real datagram socket, the console through a pipe while the program runs, the paced
// simulator, the endings' console lines, the service unit and the install step.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using e2e::RunOptions;
using e2e::RunProgram;
using e2e::RunResult;
using e2e::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the file in binary mode through its stream buffer, so the bytes come back unchanged; a
// file that cannot be opened yields an empty string rather than an error, which lets callers
// search or compare the text before the file exists.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bundled raw experiment with some lines replaced (key -> whole new line, "" drops
// the line) and some added before "SAVE DATA=", which ends the reading.
void WriteExperiment(const fs::path& path, const std::map<std::string, std::string>& replace,
                     const std::vector<std::string>& add = {}) {
    // The bundled example is read from the source tree and written out line by line, so line
    // numbers in the written file shift only where a replacement or an added line changes them.
    std::ifstream in(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp");
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);) {
        // The key is the text before the first '=', or the whole line when it has none, because
        // find then returns npos and substr keeps everything. Example: "IPP=150" gives "IPP". Only
        // an exact full-key match in replace applies.
        const std::string key = line.substr(0, line.find('='));
        // Added lines go out just before the SAVE DATA line, so they sit where they are still
        // read. The SAVE DATA line itself is then written or replaced like any other line.
        if (key == "SAVE DATA")
            for (const std::string& a : add) out << a << "\n";
        // A key found with an empty value drops its line. A non-empty value is written whole, and
        // may hold an embedded newline to put a second line after it, as the SAVE DATA case below
        // does.
        const auto r = replace.find(key);
        if (r == replace.end()) {
            out << line << "\n";
        } else if (!r->second.empty()) {
            out << r->second << "\n";
        }
    }
}

// Full paths, recursive and sorted, so two listings of the same tree compare equal whatever order
// the directory iterator yields. The check tests use this to show a dry run changed nothing.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- help, version, options ------------------------------------------------------------

TEST(Operations, HelpVersionAndUnknownOptions) {
    TempDir dir;
    RunResult r = RunProgram(dir.path, {"--help"});
    EXPECT_EQ(r.code, 0);
    // Every listed option must appear in the help. The exit-code entries are matched with their
    // leading newline and two-space indent, so each code starts a line of its own.
    for (const char* option :
         {"-rf FILE", "--cbsim", "--zeda", "--replay PATH", "--pace", "--blocks N", "--check",
          "--status PATH", "--metrics PATH", "--version"})
        EXPECT_THAT(r.out, HasSubstr(option));
    for (const char* result : {"\n  0 ", "\n  1 ", "\n  2 ", "\n  255 "})
        EXPECT_THAT(r.out, HasSubstr(result));

    r = RunProgram(dir.path, {"--version"});
    EXPECT_EQ(r.code, 0);
    // The project version, and the git description of the tree when it is a checkout.
    EXPECT_THAT(r.out, ::testing::StartsWith("radar-acq " RADAR_PROJECT_VERSION));
    // The regex pins the whole output: the name, a dotted version, an optional git part without
    // spaces or a closing parenthesis, then exactly one line end.
    EXPECT_THAT(r.out, ::testing::MatchesRegex("radar-acq [0-9.]+( \\(git [^ )]+\\))?\n"));

    // A typo is reported and otherwise ignored, as before: the bounded run still runs.
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    // "--block" is not an option, so it is reported, while "--blocks 2" still bounds the run to
    // two blocks and the run ends with 0.
    r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--block", "3", "--blocks", "2"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("unknown option --block; see --help\n"));
    EXPECT_THAT(r.out, HasSubstr("Block limit reached: 2 blocks"));
    // A known option without its value stays an error.
    r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--status"});
    // "--status" as the last argument has no value; that gives 255, the same code the next test
    // expects for a missing experiment file.
    EXPECT_EQ(r.code, 255);
    // None of these runs acquired, but the bounded one: only it made bugfile.txt.
}

// bugfile.txt is seeded with one timing line. Runs that only check, fail on a missing experiment
// or print help must leave it byte for byte, while an acquiring run rewrites it.
TEST(Operations, RunsThatNeverAcquireLeaveBugfileAlone) {
    TempDir dir;
    std::ofstream(dir.path / "bugfile.txt") << "0.5 seconds\n";
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    EXPECT_EQ(RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--check"}).code, 0);
    EXPECT_EQ(RunProgram(dir.path, {"--cbsim", "-rf", "missing.racp"}).code, 255);
    EXPECT_EQ(RunProgram(dir.path, {"--help"}).code, 0);
    EXPECT_EQ(ReadText(dir.path / "bugfile.txt"), "0.5 seconds\n");
    // A run that acquires replaces it.
    EXPECT_EQ(RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "2"}).code, 0);
    // The regex matches exactly two lines, so the seeded "0.5 seconds" line must be gone rather
    // than appended to.
    EXPECT_THAT(ReadText(dir.path / "bugfile.txt"),
                ::testing::MatchesRegex("([0-9.e-]+ seconds\n){2}"));
}

// Without --quiet, each block prints its "Block number : " line and no summary. With --quiet, the
// per-block lines disappear and the summary line takes their place.
TEST(Operations, QuietRunsPrintNoLinePerBlockButTheirSummary) {
    TempDir dir;
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "30"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Block number : "));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(" blocks stored, ")));

    r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "30", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Block number")));
    // The run is shorter than a minute: the one summary is the one for its end.
    EXPECT_THAT(r.out,
                ::testing::MatchesRegex(
                    "(.|\n)*\nLast [0-9]+ s: 30 blocks stored, 0 not stored; processing load "
                    "[0-9.]+ % \\(mean [0-9.]+ ms per block of [0-9.]+ ms\\)\n(.|\n)*"));
    // The data file line still appears under --quiet, so quiet removes only the per-block output.
    EXPECT_THAT(r.out, HasSubstr("Saving data in file"));
}

// ---- the dry run -----------------------------------------------------------------------

TEST(Operations, CheckPassesTheBundledExamplesAndLeavesNothingBehind) {
    // Each example runs in a fresh directory. console.txt is removed before the second listing
    // because it is the one file the run may leave; everything else, including the data directory
    // the check tests, must be absent afterwards.
    for (const char* name : {"raw.racp", "coded.racp", "spectra.racp"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / name, dir.path / name);
        const std::vector<std::string> before = Listing(dir.path);
        const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", name, "--check"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("Data directory data: can be created and written"));
        EXPECT_THAT(r.out, HasSubstr("Schedule: none"));
        EXPECT_THAT(r.out, HasSubstr("Check: no problem found.\n"));
        fs::remove(dir.path / "console.txt");
        EXPECT_EQ(Listing(dir.path), before);
    }
}

// Each case edits the raw experiment and expects exit code 1, a count line equal to the number of
// expected problems, and each problem with "Problem: " before it. The multi-fault cases show every
// fault is gathered rather than only the first.
TEST(Operations, CheckListsEveryProblemWithItsKeyAndEndsWithOne) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> replace;
        std::vector<std::string> add;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"data directory without its parent",
         {{"RAW DATA DIRECTORY", "RAW DATA DIRECTORY=no/such/data"}},
         {},
         {"RAW DATA DIRECTORY=no/such/data: cannot create the directory: No such file or "
          "directory"}},
        {"data directory that is a file",
         {{"RAW DATA DIRECTORY", "RAW DATA DIRECTORY=raw.racp"}},
         {},
         {"RAW DATA DIRECTORY=raw.racp: exists and is not a directory"}},
        {"missing filter file",
         {},
         {"ZEDA_FILTER=Filter.txt"},
         {"ZEDA_FILTER=Filter.txt: cannot open the filter file: No such file or directory"}},
        {"window longer than the inter-pulse period",
         {{"IPP", "IPP=20"}},
         {},
         {"NSA(0)=200: window 0 ends at 30 km (H0(0)=0 + NSA(0)=200 x DH(0)=0.15), beyond IPP=20 "
          "km"}},
        {"no inter-pulse period",
         {{"IPP", ""}},
         {},
         {"IPP=0: the inter-pulse period must be above 0 km"}},
        {"echo beyond the profile",
         {{"TAU(0)", "TAU(0)=29.9"}},
         {},
         {"TAU(0)=29.9: simulated echo: echo of 8 samples from sample 199 does not fit the profile "
          "of 200 samples"}},
        {"no tau",
         {{"NUMBER OF TAUS", "NUMBER OF TAUS=0"}, {"TAU(0)", ""}},
         {},
         {"NUMBER OF TAUS=0: simulated echo: no tau"}},
        {"several at once",
         {{"RAW DATA DIRECTORY", "RAW DATA DIRECTORY=no/such/data"}, {"IPP", "IPP=20"}},
         {"ZEDA_FILTER=Filter.txt"},
         {"RAW DATA DIRECTORY=no/such/data:", "ZEDA_FILTER=Filter.txt:", "NSA(0)=200:"}},
        {"a key after SAVE DATA, which ends the reading",
         {{"SAVE DATA", "SAVE DATA=YES\nBEGIN ON START=YES"}},
         {},
         {"raw.racp line 33: not read: reading ends at \"SAVE DATA=\" on line 32"}},
        // The misspelled key fails the processing set-up; the other faults are still found.
        {"a misspelled key among other faults",
         {{"PROFILES PER BLOCK", "PROFILES PER BLOK=100"},
          {"RAW DATA DIRECTORY", "RAW DATA DIRECTORY=no/such/data"},
          {"IPP", "IPP=20"}},
         {"ZEDA_FILTER=Filter.txt"},
         {"raw.racp line 27: unknown key in \"PROFILES PER BLOK=100\", line ignored; did you mean "
          "\"PROFILES PER BLOCK=\"?",
          "processing set-up error: ", "RAW DATA DIRECTORY=no/such/data:",
          "ZEDA_FILTER=Filter.txt:", "NSA(0)=200:"}},
    };
    // A new TempDir per case keeps one case's files from reaching another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteExperiment(dir.path / "raw.racp", c.replace, c.add);
        const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--check"});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_THAT(r.out,
                    HasSubstr("Check: " + std::to_string(c.problems.size()) + " problem(s):\n"));
        for (const std::string& p : c.problems) EXPECT_THAT(r.out, HasSubstr("Problem: " + p));
        // "no" is the first component of no/such/data; its absence shows the check did not create
        // even the parent while testing the directory.
        EXPECT_FALSE(fs::exists(dir.path / "no")) << "the check left a directory behind";
    }
}

// The window 22:00 to 06:00 crosses midnight. TZ=UTC0 makes local time equal UTC, so from the
// fixed 20:00 clock the next start is 22:00 − 20:00 = 2 h 00 min.
TEST(Operations, CheckPrintsTheWindowAndTheTimeUntilTheNextStart) {
    TempDir dir;
    WriteExperiment(dir.path / "raw.racp", {},
                    {"BEGIN ON START=YES", "BEGIN_TIME=22:00", "END_TIME=06:00"});
    RunOptions options;
    options.env = {{"TZ", "UTC0"}, {"RADAR_ACQ_TEST_CLOCK", "1797192000"}};  // 2026-12-13 20:00 UTC
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--check"}, options);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Schedule: daily window 22:00 to 06:00 (local time)"));
    EXPECT_THAT(r.out, HasSubstr("Schedule: next start at 22:00, in 2 h 00 min"));
}

// ---- notification ------------------------------------------------------------------------

// A datagram socket standing in for the service manager: every message the program sends.
class NotifySocket {
public:
    // The socket is bound to notify.sock in the test directory and is non-blocking, so Drain stops
    // once no datagram is waiting. It does not set NOTIFY_SOCKET; the tests pass Path() to the
    // program through RunOptions::env.
    explicit NotifySocket(const fs::path& dir) : m_Path((dir / "notify.sock").string()) {
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_Path.c_str());
        EXPECT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~NotifySocket() { close(m_Fd); }
    const std::string& Path() const { return m_Path; }
    // Messages received so far, in order.
    std::vector<std::string> Drain() {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(m_Fd, buf, sizeof buf, 0);
            // With SOCK_NONBLOCK, recv returns −1 when the queue is empty, which ends the loop
            // instead of blocking.
            if (n <= 0) break;
            m_Messages.emplace_back(buf, static_cast<size_t>(n));
        }
        return m_Messages;
    }

private:
    std::string m_Path;
    int m_Fd = -1;
    std::vector<std::string> m_Messages;
};

// Returns the index of the first message containing the text, or messages.size() when none does.
// Callers can therefore assert it is below the size and compare indices for order.
size_t FirstWith(const std::vector<std::string>& messages, const std::string& what) {
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i].find(what) != std::string::npos) return i;
    return messages.size();
}

TEST(Operations, ServiceManagerHearsReadyWatchdogStatusAndStopping) {
    TempDir dir;
    NotifySocket manager(dir.path);
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    RunOptions options;
    options.env = {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "2000000"}};
    // Paced: 25 blocks of 0.1 s, so the run lasts long enough for several seconds' beats.
    const RunResult r =
        RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--pace", "--blocks", "25"}, options);
    ASSERT_EQ(r.code, 0) << r.out;
    const std::vector<std::string> m = manager.Drain();
    // The indices are asserted below the size first because "not found" equals the size, and three
    // missing messages would otherwise pass the ordering checks.
    const size_t ready = FirstWith(m, "READY=1");
    const size_t watchdog = FirstWith(m, "WATCHDOG=1");
    const size_t stopping = FirstWith(m, "STOPPING=1");
    ASSERT_LT(ready, m.size());
    ASSERT_LT(watchdog, m.size());
    ASSERT_LT(stopping, m.size());
    EXPECT_LT(ready, watchdog);
    EXPECT_LT(watchdog, stopping);
    // The first STOPPING message must already carry an ending status; m.back(), the last datagram
    // received, must carry the final counts.
    EXPECT_THAT(m[stopping], HasSubstr("STATUS=ending: "));
    EXPECT_THAT(m.back(), HasSubstr("STATUS=ending: 25 blocks acquired, 25 stored, 0 not stored"));
    // Nothing healthy after the end began.
    for (size_t i = stopping; i < m.size(); ++i) EXPECT_THAT(m[i], Not(HasSubstr("WATCHDOG=1")));
}

// From the fixed 20:00 clock the program waits for 22:00 and never acquires. interruptWhen ends
// the run once 2.5 s have passed and the status shows waiting, and the expected exit code is 1.
TEST(Operations, WaitingForTheWindowKeepsTheServiceWatchdogFedAndSaysSo) {
    TempDir dir;
    NotifySocket manager(dir.path);
    WriteExperiment(dir.path / "raw.racp", {},
                    {"BEGIN ON START=YES", "BEGIN_TIME=22:00", "END_TIME=06:00"});
    RunOptions options;
    options.env = {{"TZ", "UTC0"},
                   {"RADAR_ACQ_TEST_CLOCK", "1797192000"},  // 20:00 UTC
                   {"NOTIFY_SOCKET", manager.Path()},
                   {"WATCHDOG_USEC", "2000000"}};
    // Interrupted once the status says it waits and a couple of seconds have passed.
    const fs::path status = dir.path / "data" / "status.json";
    const auto start = std::chrono::steady_clock::now();
    // ReadText gives "" while status.json does not exist yet, so the predicate stays false until
    // the file has been written with the waiting state.
    options.interruptWhen = [&] {
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2500) &&
               ReadText(status).find("\"state\": \"waiting\"") != std::string::npos;
    };
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp"}, options);
    EXPECT_EQ(r.code, 1) << r.out;
    // The expected text shows the minutes unpadded, as "22: 0".
    EXPECT_THAT(r.out, HasSubstr("The system will start at 22: 0, currently it is 20: 0"));
    EXPECT_THAT(r.out, Not(HasSubstr("Starting simulation")));
    const std::vector<std::string> m = manager.Drain();
    const size_t ready = FirstWith(m, "READY=1");
    ASSERT_LT(ready, m.size());
    size_t beats = 0;
    // Beats are counted only from READY on, and only those sent in the same datagram as a waiting
    // status. With WATCHDOG_USEC at 2 s, 2.5 s of waiting gives a beat at the start and one a
    // second later.
    for (size_t i = ready; i < m.size(); ++i)
        beats += m[i].find("WATCHDOG=1\nSTATUS=waiting: ") != std::string::npos ? 1 : 0;
    EXPECT_GE(beats, 2u);
    EXPECT_LT(FirstWith(m, "STOPPING=1"), m.size());
    const std::string text = ReadText(status);
    EXPECT_THAT(text, HasSubstr("\"state\": \"ending\""));
    EXPECT_THAT(text, HasSubstr("\"window\": {\"start\": \"22:00\", \"end\": \"06:00\"}"));
    // No block ever arrived, so the last block time is null even in the final status.
    EXPECT_THAT(text, HasSubstr("\"last_block_time\": null"));
}

// ---- console and endings -------------------------------------------------------------------

TEST(Operations, ConsoleLinesReachAPipeWhileTheProgramRuns) {
    // The test forks and execs directly instead of using RunProgram, so the parent can read stdout
    // through a pipe while the child still runs. stdin comes from /dev/null, and exit codes 120
    // and 122 mark a failed chdir or exec.
    TempDir dir;
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child uses _exit so that, after a failed step, it does not run the parent's atexit
        // handlers or flush copied stdio buffers.
        if (chdir(dir.path.c_str()) != 0) _exit(120);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        execl(RADAR_ACQ_BINARY, RADAR_ACQ_BINARY, "--cbsim", "-rf", "raw.racp", "--pace", nullptr);
        _exit(122);
    }
    // The parent closes its write end so that read returns 0 once the child closes stdout; the
    // read loop after SIGINT depends on that end of file.
    close(fds[1]);
    // The program runs without end; its first file line must come through the pipe while
    // it still runs (a fully buffered console would hold it back for kilobytes).
    std::string seen;
    bool gotLine = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads are polled in 100 ms steps for up to 30 s until both lines arrive. A read of 0 or less
    // stops the loop early, which happens when the child's output ends.
    while (!gotLine && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[512];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
            gotLine = seen.find("Using racp file") != std::string::npos &&
                      seen.find("Starting simulation...") != std::string::npos;
        }
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; its pid here would mean the
    // child ended before the lines were seen.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the program ended early:\n" << seen;
    EXPECT_TRUE(gotLine) << seen;
    // After SIGINT, the remaining output is read to end of file before waiting, so the stop
    // messages are captured in full.
    kill(pid, SIGINT);
    std::string rest;
    for (char buf[512];;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The two stop messages on lines of their own.
    EXPECT_THAT(rest, HasSubstr("\nSimulation finished.\nTerminating program...\n"));
}

TEST(Operations, PacedSimulatorDeliversAtTheAcquisitionRate) {
    TempDir dir;
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp", dir.path / "raw.racp");
    // 100 profiles at IPP 150 km: 0.100069 s per block.
    const double blockSeconds = 100 * 2 * 150 / 299792.458;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r =
        RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--pace", "--blocks", "10"});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_GE(took, 9 * blockSeconds);
}

// ---- the service unit and the install step -------------------------------------------------

// Installs the build into dir with its prefix; false (with the output) when that fails.
bool InstallInto(const fs::path& dir, std::string* output) {
    // The build directory is the binary's directory. All install output goes to install.txt in
    // dir, so it can be shown when std::system reports a non-zero status.
    const fs::path build = fs::path(RADAR_ACQ_BINARY).parent_path();
    const std::string command = "cmake --install " + build.string() + " --prefix " + dir.string() +
                                " > " + (dir / "install.txt").string() + " 2>&1";
    const bool ok = std::system(command.c_str()) == 0;
    *output = ReadText(dir / "install.txt");
    return ok;
}

// The unit as installed names the program of its prefix and the options file, and the
// service manager's own check finds nothing in it.
TEST(Operations, ServiceUnitPassesTheManagersOwnCheck) {
    // "command -v" fails when systemd-analyze is not on PATH, and the test is then skipped.
    if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    TempDir dir;
    // The install step's part that writes the units, alone (the whole install is the next
    // test's; two at once would share the build's install manifest), with the program
    // where the unit looks for it.
    const std::string write = "cmake -DRADAR_SOURCE_DIR=" + std::string(RADAR_SOURCE_DIR) +
                              " -DRADAR_BINARY_DIR=" + dir.path.string() +
                              " -DCMAKE_INSTALL_PREFIX=" + dir.path.string() + " -P " +
                              RADAR_SOURCE_DIR + "/packaging/InstallStationFiles.cmake > " +
                              (dir.path / "install.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(write.c_str()), 0) << ReadText(dir.path / "install.txt");
    fs::create_directories(dir.path / "bin");
    // The link puts the built program at prefix/bin/radar-acq, the path ExecStart names, so verify
    // can find an executable there.
    fs::create_symlink(RADAR_ACQ_BINARY, dir.path / "bin" / "radar-acq");
    const fs::path unitPath = dir.path / "lib" / "systemd" / "system" / "radar-acq.service";
    const std::string unit = ReadText(unitPath);
    const std::string prefix = dir.path.string();
    // Each setting is matched with a newline on both sides, so it must be a whole line. For
    // example, "WatchdogSec=300" would not match "WatchdogSec=3000".
    for (const std::string& line :
         {"ExecStart=" + prefix +
              "/bin/radar-acq $RADAR_ACQ_SOURCE -rf ${RADAR_ACQ_EXPERIMENT} $RADAR_ACQ_OPTIONS",
          "EnvironmentFile=-" + prefix + "/etc/default/radar-acq",
          "Environment=RADAR_ACQ_EXPERIMENT=" + prefix + "/etc/radar-acq/experiment.racp",
          std::string("Type=notify"), std::string("WatchdogSec=300"), std::string("Restart=always"),
          std::string("SuccessExitStatus=1"), std::string("RestartPreventExitStatus=2"),
          std::string("StartLimitIntervalSec=0"), std::string("User=radar"),
          std::string("WorkingDirectory=/var/lib/radar-acq"), std::string("LimitRTPRIO=99")})
        EXPECT_THAT(unit, HasSubstr("\n" + line + "\n"));
    // --man=no keeps verify from looking up the man pages a unit lists.
    const std::string command = "systemd-analyze verify --man=no " + unitPath.string() + " > " +
                                (dir.path / "verify.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir.path / "verify.txt");
    // It reports unknown settings only as warnings: none may appear.
    EXPECT_EQ(ReadText(dir.path / "verify.txt"), "");
}

// After the full install, each listed path must exist under the prefix and appear in the build's
// install_manifest.txt.
TEST(Operations, InstallStepPutsEverythingInPlace) {
    TempDir dir;
    std::string output;
    ASSERT_TRUE(InstallInto(dir.path, &output)) << output;
    const char* files[] = {"bin/radar-acq",
                           "bin/radar-check",
                           "bin/radar-status",
                           "bin/radar-quicklook",
                           "bin/radar-export",
                           "lib/systemd/system/radar-acq.service",
                           "lib/systemd/system/radar-acq-page.service",
                           "lib/sysusers.d/radar-acq.conf",
                           "lib/tmpfiles.d/radar-acq.conf",
                           "etc/default/radar-acq",
                           "share/radar-acq/examples/raw.racp",
                           "share/radar-acq/tools/radarfiles/status.py",
                           "share/doc/radar-acq/experiment-file.md",
                           "share/man/man1/radar-acq.1.gz",
                           "share/man/man1/radar-status.1.gz",
                           "share/bash-completion/completions/radar-acq"};
    // Every file, the tools' links among them, is in the install manifest (what an
    // uninstall or a package goes by).
    const std::string manifest =
        ReadText(fs::path(RADAR_ACQ_BINARY).parent_path() / "install_manifest.txt");
    for (const char* file : files) {
        EXPECT_TRUE(fs::exists(dir.path / file)) << file;
        // The trailing newline makes the match cover the whole manifest entry, so a path that is
        // only a prefix of another entry does not count.
        EXPECT_THAT(manifest, HasSubstr((dir.path / file).string() + "\n")) << file;
    }
    // Only radar-status is asserted to be a symlink.
    EXPECT_TRUE(fs::is_symlink(dir.path / "bin" / "radar-status"));
    // The tools run through their links.
    const std::string run =
        (dir.path / "bin" / "radar-check").string() + " --help > /dev/null 2>&1";
    // radar-check runs from its installed path with its output discarded; only the exit code is
    // checked.
    EXPECT_EQ(std::system(run.c_str()), 0);
}

}  // namespace
