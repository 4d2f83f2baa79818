// The supervisor in-process, on the real process-wide objects: a small 16-bit raw
// experiment is set up once, then the chain's first function is replaced by a stub whose
// result the test chooses, and a fake source stands in for the acquisition.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/AcquisitionManager.h"
#include "control/ProcessObjects.h"
#include "control/Supervisor.h"
#include "platform/Clock.h"
#include "platform/System.h"
#include "stages/ChainStages.h"
#include "storage/FileFormat.h"

namespace fs = std::filesystem;

namespace {

// ---- the stub chain --------------------------------------------------------------
std::atomic<int> g_nChainCalls{0};
std::atomic<bool> g_bAbsorbOdd{false};  // odd calls are absorbed by an "integrating stage"

bool StubStage(ProcessStep*) {
    const int call = ++g_nChainCalls;
    return !(g_bAbsorbOdd && call % 2 == 1);
}

// The run's window from the experiment's schedule, its end fixed now, as start-up does.
void FixWindowFromExperiment() {
    _DailyWindow window = _DailyWindow::Of(MyExpParam.MyGPParam);
    window.FixEnd(platform::NowSeconds());
    g_Supervisor.SetWindow(window);
}

// ---- the fake source ---------------------------------------------------------------
class FakeSource : public _AcquisitionManager {
public:
    ~FakeSource() { Halt(); }
    bool StartAcquisition() override {
        const int n = ++m_nStarts;
        if (n == m_nInterruptOnStart) RequestInterrupt();
        if (m_bDeliver) {
            m_bRun = true;
            m_Thread = std::thread([this] {
                while (m_bRun) {
                    BlockReadyCallback(true);
                    platform::SleepMs(1);
                }
            });
        }
        return true;
    }
    bool StopAcquisition() override {
        ++m_nStops;
        Halt();
        return m_bStopResult;
    }
    void Halt() {
        m_bRun = false;
        if (m_Thread.joinable()) m_Thread.join();
    }
    // A recording's questions: its blocks' own time, its end and what it delivered.
    const platform::TimeB* BlockTime() const override { return m_pBlockTime; }
    bool Finished() const override { return m_bFinished; }
    std::string Summary() const override { return "Fake: the whole recording"; }
    bool Complete() const override { return m_bComplete; }

    const platform::TimeB* m_pBlockTime = nullptr;
    std::atomic<bool> m_bFinished{false};
    bool m_bComplete = true;
    std::atomic<int> m_nStarts{0};
    std::atomic<int> m_nStops{0};
    int m_nInterruptOnStart = 0;
    bool m_bDeliver = false;
    bool m_bStopResult = true;

private:
    std::atomic<bool> m_bRun{false};
    std::thread m_Thread;
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> FilesNamed(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found.push_back(e.path());
    }
    return found;
}

size_t CountLines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr int64_t kNoon = 1714651200;  // 2024-05-02 12:00:00 UTC, day 123 of 2024

class SupervisorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC0", 1);
        tzset();
        char base[] = "/tmp/radar-supervisor-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        s_Base = base;

        // 16-bit raw data, one window of 8 samples, 1 channel, 2 profiles: the chain is
        // the format change alone.
        _ExpParam& e = MyExpParam;
        e.MySysParam.m_nSamples = 8;
        e.MySysParam.m_nProfiles = 2;
        e.MyGPParam.m_nProfilesperBlock = 2;
        e.MyGPParam.m_nOutProfiles = 2;
        e.MyGRCParam.m_nNumWindows = 1;
        e.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
        e.MyGRCParam.Dyn_sfAcqDH = {0.15f};
        e.MyGRCParam.Dyn_nAcqNSA = {8};
        e.m_nRawArrangement = 2;
        e.m_bSaveData = 1;
        std::snprintf(e.MyGPParam.m_szDataDir, sizeof e.MyGPParam.m_szDataDir, "%s/data",
                      s_Base.c_str());
        // Start-up makes the base data directory before anything else; every test here
        // may run alone in its own process, so the fixture does the same.
        fs::create_directories(e.MyGPParam.m_szDataDir);
        g_BugFile.open(s_Base + "/bugfile.txt", std::ios::out | std::ios::trunc);
        ::testing::internal::CaptureStdout();
        g_ProcessChain.Setup(&e, &g_ProcessBuffers);
        const bool allocated = g_ProcessBuffers.Allocate(&e, g_ProcessChain.m_Plan.FixPP);
        const bool built = allocated && g_ProcessChain.BuildChain(ChainStages());
        g_DataWriter.BuildHeaders(&e, g_ProcessChain.m_Plan.FixPP);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built);
        ASSERT_EQ(g_ProcessChain.m_pfnProcess.size(), 1u);
        g_ProcessChain.m_pfnProcess[0] = StubStage;
    }

    static void TearDownTestSuite() {
        g_BugFile.close();
        std::error_code ec;
        fs::remove_all(s_Base, ec);
    }

    void SetUp() override {
        ResetSupervisor();
        platform::SetFakeTime(kNoon);
        g_nChainCalls = 0;
        g_bAbsorbOdd = false;
        g_pAcqManager = &m_Source;
        g_DataWriter.Resume();  // every ending closes the writer
        MyExpParam.m_bSaveData = 1;
        MyExpParam.MyGPParam.m_bBeginOnStart = 0;
        MyExpParam.MyGPParam.m_bDirPerDay = 0;
    }

    void TearDown() override {
        m_Source.Halt();
        m_Source.m_pBlockTime = nullptr;
        m_Source.m_bFinished = false;
        m_Source.m_bComplete = true;
        g_pAcqManager = nullptr;
        g_DataWriter.Close();
        ResetSupervisor();
        platform::ClearFakeTime();
    }

    static std::string ReportText() {
        return ReadFile(fs::path(MyExpParam.MyGPParam.m_szDataPath) / "Restarting Report.txt");
    }

    static std::string TimeText(int64_t t) {
        char text[26];
        platform::CTimeText(t, text);
        return text;
    }

    static inline std::string s_Base;
    FakeSource m_Source;
};

TEST_F(SupervisorTest, FalseBlockIsReportedAndAppendedNotProcessed) {
    g_nIdleCount = 77;
    ::testing::internal::CaptureStdout();
    BlockReadyCallback(false);
    platform::AdvanceFakeTime(5000);
    BlockReadyCallback(false);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(CountOf(out, "Error... restarting!!!\n"), 2u);
    EXPECT_EQ(g_nIdleCount, 0u);
    EXPECT_EQ(g_nChainCalls, 0);
    // Appended, one entry per call, with no line end beyond the time text's own.
    const std::string report = ReportText();
    // Each entry says why: the fake source cannot tell, so the source is named.
    const std::string cause = "Cause: the acquisition source lost its stream\n";
    EXPECT_THAT(report, ::testing::EndsWith("System Restarted at " + TimeText(kNoon) + cause +
                                            "System Restarted at " + TimeText(kNoon + 5) + cause));
}

TEST_F(SupervisorTest, ReportThatCannotBeOpenedIsNamedOnTheConsole) {
    // The data directory's parent does not exist, so neither the directory nor the report
    // can be made.
    char saved[sizeof MyExpParam.MyGPParam.m_szDataDir];
    std::memcpy(saved, MyExpParam.MyGPParam.m_szDataDir, sizeof saved);
    std::snprintf(MyExpParam.MyGPParam.m_szDataDir, sizeof saved, "%s/missing/data",
                  s_Base.c_str());
    ::testing::internal::CaptureStdout();
    BlockReadyCallback(false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::memcpy(MyExpParam.MyGPParam.m_szDataDir, saved, sizeof saved);
    g_DataWriter.MakeDataDirectory();

    EXPECT_THAT(out, ::testing::HasSubstr("Error... restarting!!!\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("Cannot open the restart report \"[^\"]*/missing/"
                                              "data/+Restarting Report.txt\": No such file"));
}

TEST_F(SupervisorTest, WatchdogRestartsASilentSourceAndRecordsEachRestart) {
    // Per-day directories: the report goes to the directory of the current date, which
    // the restart creates first.
    MyExpParam.MyGPParam.m_bDirPerDay = 1;
    m_Source.m_nInterruptOnStart = 2;  // the second restart ends the test run
    const std::string statusPath = s_Base + "/restart-status.json";
    g_Supervisor.SetOutputs(statusPath, "");
    ::testing::internal::CaptureStdout();
    const int result = SuperviseAcquisition(20);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 1);
    EXPECT_EQ(CountOf(out, "Trying restart!\n"), 2u);
    EXPECT_THAT(out, ::testing::HasSubstr("Terminating program...\n"));
    EXPECT_EQ(m_Source.m_nStarts, 2);
    EXPECT_EQ(m_Source.m_nStops, 3);  // two restarts and the interrupt
    EXPECT_THAT(std::string(MyExpParam.MyGPParam.m_szDataPath), ::testing::HasSubstr("d2024123"));
    const std::string entry = "\nSYSTEM CRASHED AT   " + TimeText(kNoon) + " \n";
    const std::string cause =
        "Cause: no block for [0-9.]+ s since the start, from the acquisition source\n";
    EXPECT_THAT(ReportText(), ::testing::MatchesRegex(entry + cause + entry + cause));
    EXPECT_EQ(CountOf(out, "Restart cause: no block for"), 2u);
    // The status counts them and keeps the last one's time and cause.
    const std::string status = ReadFile(statusPath);
    EXPECT_THAT(status, ::testing::HasSubstr("\"restarts\": 2,"));
    EXPECT_THAT(status, ::testing::HasSubstr("\"resyncs\": 0,"));
    EXPECT_THAT(
        status,
        ::testing::ContainsRegex(
            "\"last_restart\": \\{\"time\": \"2024-05-02T12:00:00Z\", \"cause\": \"no block for"));
    EXPECT_THAT(status, ::testing::HasSubstr("\"state\": \"ending\""));
}

TEST_F(SupervisorTest, AStatusFileThatCannotBeWrittenIsReportedWhenItStartsAndWhenItEnds) {
    const fs::path dir = fs::path(s_Base) / "status-dir";
    const fs::path metricsDir = fs::path(s_Base) / "metrics-dir";
    g_Supervisor.SetOutputs((dir / "status.json").string(), (metricsDir / "m.prom").string());
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) g_Supervisor.Publish();
    fs::create_directory(dir);
    for (int i = 0; i < 3; ++i) g_Supervisor.Publish();
    fs::create_directory(metricsDir);
    for (int i = 0; i < 3; ++i) g_Supervisor.Publish();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Each file on its own, named with its reason, once when it starts and once when it
    // ends: a failing status never hides a failing metrics file.
    EXPECT_EQ(CountOf(out, "Cannot write the status file \"" + (dir / "status.json").string() +
                               "\": cannot create a temporary file"),
              1u)
        << out;
    EXPECT_EQ(CountOf(out, "Cannot write the metrics file \"" + (metricsDir / "m.prom").string() +
                               "\": cannot create a temporary file"),
              1u)
        << out;
    EXPECT_EQ(CountOf(out, "No such file or directory"), 2u) << out;
    EXPECT_EQ(CountOf(out, "The status file \"" + (dir / "status.json").string() +
                               "\" is written again\n"),
              1u)
        << out;
    EXPECT_EQ(CountOf(out, "The metrics file \"" + (metricsDir / "m.prom").string() +
                               "\" is written again\n"),
              1u)
        << out;
    EXPECT_LT(
        out.find("status file \"" + (dir / "status.json").string() + "\" is written again"),
        out.find("metrics file \"" + (metricsDir / "m.prom").string() + "\" is written again"));
    EXPECT_TRUE(fs::exists(dir / "status.json"));
    EXPECT_TRUE(fs::exists(metricsDir / "m.prom"));
}

// A datagram socket standing in for the service manager (NOTIFY_SOCKET of this process).
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_Path(path) {
        m_Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(m_Fd);
        unlink(m_Path.c_str());
    }
    // Messages received since the last call.
    std::vector<std::string> Take() {
        std::vector<std::string> got;
        char buf[4096];
        for (ssize_t n; (n = recv(m_Fd, buf, sizeof buf, 0)) > 0;)
            got.emplace_back(buf, static_cast<size_t>(n));
        return got;
    }

private:
    std::string m_Path;
    int m_Fd = -1;
};

size_t CountWith(const std::vector<std::string>& messages, const std::string& what) {
    size_t n = 0;
    for (const std::string& m : messages) n += m.find(what) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(SupervisorTest, ServiceWatchdogIsFedWhileBlocksFlowAndNotWhileTheSourceStalls) {
    NotifySocket manager(s_Base + "/notify.sock");
    setenv("WATCHDOG_USEC", "2000000", 1);  // a beat a second
    g_Supervisor.SetRun("test", "EXP", 0.001);
    g_Supervisor.m_nLivenessMs = 300;  // a stall shows after 0.3 s instead of 10 s
    const std::string statusPath = s_Base + "/stall-status.json";
    g_Supervisor.SetOutputs(statusPath, "");
    m_Source.m_bDeliver = true;
    MyExpParam.m_bSaveData = 0;

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Source.StartAcquisition());
    int result = -99;
    std::thread loop([&] { result = SuperviseAcquisition(1000000); });
    platform::SleepMs(2500);
    const std::vector<std::string> flowing = manager.Take();
    m_Source.Halt();  // the source goes silent; the supervisor's own watchdog is far off
    platform::SleepMs(800);
    manager.Take();  // the liveness margin
    platform::SleepMs(2500);
    const std::vector<std::string> stalled = manager.Take();
    const std::string stalledStatus = ReadFile(statusPath);
    RequestInterrupt();
    loop.join();
    const std::vector<std::string> ending = manager.Take();
    ::testing::internal::GetCapturedStdout();

    unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(result, 1);
    EXPECT_GE(CountWith(flowing, "WATCHDOG=1"), 2u);
    EXPECT_GE(CountWith(flowing, "STATUS=acquiring: "), 2u);
    EXPECT_EQ(CountWith(stalled, "WATCHDOG=1"), 0u);
    // Still told how things stand, once a second.
    EXPECT_GE(CountWith(stalled, "STATUS=acquiring: "), 2u);
    EXPECT_THAT(stalledStatus, ::testing::HasSubstr("\"state\": \"acquiring\""));
    EXPECT_EQ(CountWith(ending, "STOPPING=1"), 1u);
    EXPECT_EQ(CountWith(ending, "WATCHDOG=1"), 0u);
}

// The beats follow the period the service manager asked for (half of it), beats between
// two status publications included; without a period there is none, the status still goes.
TEST_F(SupervisorTest, ServiceWatchdogBeatsAtHalfTheManagersPeriod) {
    struct Case {
        const char* usec;  // WATCHDOG_USEC; nullptr: not set
        size_t atLeast, atMost;
    };
    // 2.5 s of blocks: a beat at the start, then one per half period.
    const Case cases[] = {{nullptr, 0, 0}, {"4000000", 1, 2}, {"400000", 5, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usec != nullptr ? c.usec : "unset");
        ResetSupervisor();
        g_DataWriter.Resume();  // every ending closes the writer
        NotifySocket manager(s_Base + "/notify.sock");
        if (c.usec != nullptr) setenv("WATCHDOG_USEC", c.usec, 1);
        g_Supervisor.SetRun("test", "EXP", 0.001);
        m_Source.m_bDeliver = true;
        MyExpParam.m_bSaveData = 0;
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(m_Source.StartAcquisition());
        int result = -99;
        std::thread loop([&] { result = SuperviseAcquisition(1000000); });
        platform::SleepMs(2500);
        const std::vector<std::string> flowing = manager.Take();
        RequestInterrupt();
        loop.join();
        m_Source.Halt();
        ::testing::internal::GetCapturedStdout();
        unsetenv("WATCHDOG_USEC");
        EXPECT_EQ(result, 1);
        const size_t beats = CountWith(flowing, "WATCHDOG=1");
        EXPECT_GE(beats, c.atLeast);
        EXPECT_LE(beats, c.atMost);
        EXPECT_GE(CountWith(flowing, "STATUS=acquiring: "), 2u);
    }
}

TEST_F(SupervisorTest, BlocksKeepTheWatchdogQuietAndOnlyFinishedBlocksAreTimedAndCounted) {
    // Saving off: the limit counts processed blocks. Every other block is absorbed, so 150
    // finished blocks take 300 deliveries, at least 300 ms: three watchdog periods of 100
    // passes.
    MyExpParam.m_bSaveData = 0;
    g_bAbsorbOdd = true;
    m_Source.m_bDeliver = true;
    SetBlockLimit(150);
    const std::string before = ReadFile(s_Base + "/bugfile.txt");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Source.StartAcquisition());
    const int result = SuperviseAcquisition(100);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string after = ReadFile(s_Base + "/bugfile.txt");

    EXPECT_EQ(result, 0);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Trying restart!")));
    EXPECT_THAT(out, ::testing::HasSubstr("Block limit reached: 150 blocks"));
    EXPECT_EQ(m_Source.m_nStops, 1);
    // Blocks that arrived after the limit were dropped without processing.
    EXPECT_EQ(g_nChainCalls, 300);
    ASSERT_GE(after.size(), before.size());
    const std::string lines = after.substr(before.size());
    EXPECT_EQ(CountLines(lines), 150u);
    EXPECT_THAT(lines, ::testing::MatchesRegex("([0-9.e-]+ seconds\n)+"));
    EXPECT_TRUE(FilesNamed(s_Base, ".r").empty()) << "saving was off";
}

TEST_F(SupervisorTest, EndOfScheduleStoresTheBlockThenStopsAndEndsWithOne) {
    for (const bool stopOk : {true, false}) {
        SCOPED_TRACE(stopOk ? "stop succeeds" : "stop fails");
        ResetSupervisor();
        g_DataWriter.Resume();
        m_Source.m_nStops = 0;
        m_Source.m_bStopResult = stopOk;
        for (const auto& f : FilesNamed(s_Base, ".r")) fs::remove(f);

        // Window ends at 12:01:00 (the current second is kept); the block comes at 12:01:01.
        MyExpParam.MyGPParam.m_bBeginOnStart = 1;
        MyExpParam.MyGPParam.m_tEndTime.tm_hour = 12;
        MyExpParam.MyGPParam.m_tEndTime.tm_min = 1;
        platform::SetFakeTime(kNoon);
        FixWindowFromExperiment();
        platform::SetFakeTime(kNoon + 61);

        ::testing::internal::CaptureStdout();
        BlockReadyCallback(true);
        BlockReadyCallback(true);  // arrives before the main thread acts: dropped
        const int result = SuperviseAcquisition();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, 1);
        EXPECT_EQ(m_Source.m_nStops, 1);
        EXPECT_EQ(g_nChainCalls, 1);
        g_nChainCalls = 0;
        EXPECT_THAT(out, ::testing::HasSubstr("Supero al tiempo\n"));
        EXPECT_EQ(out.find("Stop Adquisition Error\n") != std::string::npos, !stopOk);
        if (!stopOk) {
            EXPECT_LT(out.find("Stop Adquisition Error\n"), out.find("Supero al tiempo\n"));
        }
        EXPECT_EQ(g_DataWriter.m_pFile, nullptr) << "the data file is closed in order";
        const auto files = FilesNamed(s_Base, ".r");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::file_size(files[0]),
                  g_DataWriter.m_nHeaderSize + MyExpParam.MyGPParam.m_nSizeOfDataBlock);
    }
}

// The window ends on time when no block is stored: with saving off, and while an
// integrating stage absorbs the blocks.
TEST_F(SupervisorTest, EndOfScheduleEndsTheRunWhenNoBlockIsStored) {
    for (const bool absorbing : {false, true}) {
        SCOPED_TRACE(absorbing ? "integration absorbs the block" : "saving off");
        ResetSupervisor();
        g_nChainCalls = 0;
        g_bAbsorbOdd = absorbing;
        MyExpParam.m_bSaveData = absorbing ? 1 : 0;
        m_Source.m_nStops = 0;
        m_Source.m_bStopResult = true;
        for (const auto& f : FilesNamed(s_Base, ".r")) fs::remove(f);

        MyExpParam.MyGPParam.m_bBeginOnStart = 1;
        MyExpParam.MyGPParam.m_tEndTime.tm_hour = 12;
        MyExpParam.MyGPParam.m_tEndTime.tm_min = 1;
        platform::SetFakeTime(kNoon);
        FixWindowFromExperiment();
        BlockReadyCallback(true);  // inside the window: the run goes on
        EXPECT_FALSE(g_Supervisor.Window().Ended());
        platform::SetFakeTime(kNoon + 61);
        for (const auto& f : FilesNamed(s_Base, ".r")) fs::remove(f);
        g_DataWriter.Close();
        g_nChainCalls = 0;  // the next block is absorbed when absorbing

        BlockReadyCallback(true);
        // Checked before supervising, which would otherwise wait for an end that never comes.
        ASSERT_TRUE(g_Supervisor.Window().Ended());
        ::testing::internal::CaptureStdout();
        const int result = SuperviseAcquisition();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, 1);
        EXPECT_EQ(m_Source.m_nStops, 1);
        EXPECT_THAT(out, ::testing::HasSubstr("Supero al tiempo\n"));
        EXPECT_TRUE(FilesNamed(s_Base, ".r").empty());
    }
}

// A step of the wall clock against the monotonic clock is reported once, with where the
// clock was expected, where it went and by how much: on the console, in the restart report
// and in the status. Time passing and a second step are told apart.
TEST_F(SupervisorTest, ClockStepsAreReportedOnceEachWithFromToAndSize) {
    const std::string statusPath = s_Base + "/step-status.json";
    g_Supervisor.SetOutputs(statusPath, "");
    ::testing::internal::CaptureStdout();
    g_Supervisor.WatchClock();  // the reference
    platform::AdvanceFakeTime(1000);
    g_Supervisor.WatchClock();  // a second passed: nothing
    platform::SetFakeTime(kNoon - 3600);
    g_Supervisor.WatchClock();
    g_Supervisor.WatchClock();  // the same step, seen again: not reported again
    g_Supervisor.Publish();
    const std::string backStatus = ReadFile(statusPath);
    platform::SetFakeTime(kNoon - 3600 + 3 * 86400);
    g_Supervisor.WatchClock();
    g_Supervisor.Publish();
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string back =
        "clock stepped back by 1 h 00 min 01 s, from 2024-05-02 12:00:01 to 2024-05-02 11:00:00";
    const std::string forward =
        "clock stepped forward by 3 d 0 h 00 min 00 s, from 2024-05-02 11:00:00 to "
        "2024-05-05 11:00:00";
    EXPECT_EQ(CountOf(out, back), 1u) << out;
    EXPECT_EQ(CountOf(out, forward), 1u) << out;
    EXPECT_EQ(CountOf(out, "clock stepped"), 2u) << out;
    EXPECT_THAT(
        ReportText(),
        ::testing::EndsWith("\nCLOCK STEPPED AT    " + TimeText(kNoon - 3600) + "Cause: The " +
                            back + "\n" + "\nCLOCK STEPPED AT    " +
                            TimeText(kNoon - 3600 + 3 * 86400) + "Cause: The " + forward + "\n"));
    EXPECT_THAT(backStatus, ::testing::HasSubstr("\"clock_steps\": 1,"));
    EXPECT_THAT(backStatus, ::testing::HasSubstr(
                                "\"last_clock_step\": {\"from\": \"2024-05-02T12:00:01Z\", \"to\": "
                                "\"2024-05-02T11:00:00Z\", \"seconds\": -3601"));
    const std::string status = ReadFile(statusPath);
    EXPECT_THAT(status, ::testing::HasSubstr("\"clock_steps\": 2,"));
    EXPECT_THAT(status, ::testing::HasSubstr("\"seconds\": 259200"));
}

}  // namespace

namespace {

TEST_F(SupervisorTest, QuietRunsPrintASummaryAPeriodInsteadOfALinePerBlock) {
    g_Supervisor.SetRun("test", "EXP", 0.001);
    g_Supervisor.m_bQuiet = true;
    g_Supervisor.m_nSummarySeconds = 1;  // a minute on a station
    g_DataWriter.m_bQuiet = true;
    m_Source.m_bDeliver = true;
    const uint64_t storedBefore = g_DataWriter.Status().blocksStored;  // earlier tests'

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(m_Source.StartAcquisition());
    int result = -99;
    std::thread loop([&] { result = SuperviseAcquisition(1000000); });
    platform::SleepMs(2600);
    RequestInterrupt();
    loop.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    g_DataWriter.m_bQuiet = false;

    EXPECT_EQ(result, 1);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("Block number")));
    // Two full periods, then the part left at the end; together every stored block.
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> summaries;
    uint64_t stored = 0;
    while (std::getline(lines, line)) {
        unsigned long long n = 0, notStored = 0;
        double seconds = 0;
        if (std::sscanf(line.c_str(),
                        "Last %lf s: %llu blocks stored, %llu not stored; processing load",
                        &seconds, &n, &notStored) == 3) {
            summaries.push_back(line);
            stored += n;
            EXPECT_EQ(notStored, 0u);
        }
    }
    ASSERT_GE(summaries.size(), 3u) << out;
    EXPECT_LE(summaries.size(), 4u) << out;
    EXPECT_THAT(summaries[0], ::testing::StartsWith("Last 1 s: "));
    EXPECT_THAT(summaries[0],
                ::testing::MatchesRegex(
                    ".*processing load [0-9.]+ % \\(mean [0-9.]+ ms per block of 1.000 ms\\)"));
    EXPECT_EQ(stored, g_DataWriter.Status().blocksStored - storedBefore);
    EXPECT_GT(stored, 0u);
}

// A source with an end (a recording) ends the run in order once it has finished: stopped,
// the data file closed, its summary printed, and 0 only when it delivered everything.
TEST_F(SupervisorTest, AFinishedSourceEndsTheRunWithItsSummaryAndItsCompleteness) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "blocks skipped");
        ResetSupervisor();
        g_DataWriter.Resume();
        m_Source.m_nStops = 0;
        m_Source.m_bComplete = complete;
        ::testing::internal::CaptureStdout();
        BlockReadyCallback(true);
        m_Source.m_bFinished = true;
        const int result = SuperviseAcquisition();
        const std::string out = ::testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, complete ? 0 : 3);
        EXPECT_EQ(m_Source.m_nStops, 1);
        EXPECT_THAT(out, ::testing::HasSubstr("\nFake: the whole recording\n"));
        EXPECT_EQ(g_DataWriter.m_pFile, nullptr) << "the data file is closed in order";
    }
}

// The stored block carries the time its source gives it (a recording's own time), and a
// live source's blocks the clock's.
TEST_F(SupervisorTest, AStoredBlockCarriesTheTimeItsSourceGivesIt) {
    const auto headerTime = [](const fs::path& file) {
        const std::string bytes = ReadFile(file);
        const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes.at(i)); };
        const size_t t = storage::format::basic::kTime;
        const size_t ms = storage::format::basic::kMillis;
        return std::make_pair(int64_t{at(t)} | int64_t{at(t + 1)} << 8 | int64_t{at(t + 2)} << 16 |
                                  int64_t{at(t + 3)} << 24,
                              at(ms) | at(ms + 1) << 8);
    };
    platform::TimeB recorded;
    recorded.time = kNoon - 30 * 86400 + 7;
    recorded.millitm = 250;
    for (const platform::TimeB* given : {static_cast<const platform::TimeB*>(&recorded),
                                         static_cast<const platform::TimeB*>(nullptr)}) {
        SCOPED_TRACE(given != nullptr ? "recorded time" : "clock");
        for (const auto& f : FilesNamed(s_Base, ".r")) fs::remove(f);
        m_Source.m_pBlockTime = given;
        ::testing::internal::CaptureStdout();
        BlockReadyCallback(true);
        g_DataWriter.Close();
        ::testing::internal::GetCapturedStdout();
        g_DataWriter.Resume();

        const auto files = FilesNamed(s_Base, ".r");
        ASSERT_EQ(files.size(), 1u);
        const auto [seconds, millis] = headerTime(files[0]);
        EXPECT_EQ(seconds, given != nullptr ? recorded.time : kNoon);
        if (given != nullptr) {
            EXPECT_EQ(millis, 250);
        }
    }
}

}  // namespace
