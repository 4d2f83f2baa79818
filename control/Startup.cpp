#include "control/Startup.h"

#include <tbb/global_control.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "acquisition/BlockTiming.h"
#include "acquisition/CooperBall.h"
#include "acquisition/ReplaySource.h"
#include "control/ArgProcessor.h"
#include "control/CheckReport.h"
#include "control/DailyWindow.h"
#include "control/OutputPaths.h"
#include "control/ProcessObjects.h"
#include "control/ProcessingTimeLog.h"
#include "control/ServiceNotify.h"
#include "control/Supervisor.h"
#include "control/Version.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/FileSystem.h"
#include "platform/System.h"
#include "primitives/Primitives.h"
#include "processing/ZelToolsExcep.h"
#include "stages/ChainStages.h"
#include "storage/InstanceLock.h"

namespace {

// Pause between two start-time tests, and the slice in which an interrupt is noticed.
constexpr uint32_t kScheduleRetryMs = 30000;
constexpr uint32_t kScheduleSliceMs = 100;
// After a processing set-up error, before the program ends: time for an operator at the
// console to read the error (an unattended run also has it in the log next to the data).
constexpr uint32_t kSetupErrorPauseMs = 3000;

int SetupFailure(const char* message) {
    std::printf("%s", message);
    std::fflush(stdout);
    service::NotifyStopping(std::string("set-up failed: ") +
                            (message[0] == '\n' ? message + 1 : message));
    platform::WaitForKey();
    return -1;
}

// Waits until the run's window allows the start. False when an interrupt came first. The
// status keeps being published (and the service manager's watchdog fed) while it waits.
bool WaitForStartTime() {
    while (!g_Supervisor.Window().IsStartTime()) {
        std::fflush(stdout);
        for (uint32_t slept = 0; slept < kScheduleRetryMs; slept += kScheduleSliceMs) {
            if (InterruptRequested()) return false;
            g_Supervisor.Tick();
            platform::SleepMs(kScheduleSliceMs);
        }
    }
    return !InterruptRequested();
}

// A run that ended without closing its file (power cut, kill -9) may have left a cut
// block at the end of its last file: cut off before the first new file, and noted in the
// restart report as well as on the console.
// The note goes to the restart report of the repaired file's own directory, next to the
// file it tells of (which may be an earlier day's).
void RepairAfterCrash() {
    std::string dir;
    const std::string repaired = g_DataWriter.RepairLastFile(&dir);
    if (repaired.empty()) return;
    const std::string path = dir + "/Restarting Report.txt";
    std::FILE* report = platform::FsOpenAppendNoFollow(path.c_str());
    char when[26];
    platform::CTimeText(platform::NowSeconds(), when);
    bool ok = report != nullptr;
    if (ok) {
        ok = std::fprintf(report, "Start-up at %s%s\n", when, repaired.c_str()) >= 0;
        ok = std::fclose(report) == 0 && ok;
    }
    if (!ok) {
        std::printf("Cannot note the repair in the restart report \"%s\": %s\n", path.c_str(),
                    std::strerror(errno));
    }
}

const char* SourceName() {
    if (g_pAcqManager == g_pZEDASource) return "zeda";
    if (g_pAcqManager == g_pReplaySource) return "replay";
    return "cbsim";
}

// The status file's default place: "status.json" in the base data directory.
std::string DefaultStatusPath() {
    const char* dir = MyExpParam.MyGPParam.m_szDataDir;
    if (dir[0] == '\0') return "status.json";
    const size_t n = std::strlen(dir);
    return std::string(dir) + (dir[n - 1] == '/' ? "" : "/") + "status.json";
}

void PrepareSupervisor(const _ArgProcessor& args) {
    const _GPParam& gp = MyExpParam.MyGPParam;
    g_Supervisor.SetRun(SourceName(), gp.m_szExpName, BlockAcquisitionSeconds(MyExpParam));
    g_Supervisor.SetOutputs(args.m_szStatusPath.empty() ? DefaultStatusPath() : args.m_szStatusPath,
                            args.m_szMetricsPath);
}

// The chosen source and what the command line gives it: the replay's path, the sky of the
// simulated source. False once a refusal has been reported as a set-up failure.
bool PrepareSource(const _ArgProcessor& args) {
    if (g_pAcqManager == nullptr) {
        SetupFailure("\nNo acquisition source chosen: use --cbsim, --zeda or --replay\n");
        return false;
    }
    if (g_pAcqManager == g_pReplaySource) g_ReplaySource.SetPath(args.m_szReplayPath);
    if (args.m_szSkyPath.empty()) return true;
    if (g_pAcqManager != g_pCooperBallSource) {
        SetupFailure("\n--sky is for the simulated source: use it with --cbsim\n");
        return false;
    }
    std::string why;
    if (!g_CooperBall.LoadSky(args.m_szSkyPath, MyExpParam, &why)) {
        SetupFailure(("\nSky file refused: " + why + "\n").c_str());
        return false;
    }
    std::printf("\nSimulated sky %s: %zu layer(s)\n", args.m_szSkyPath.c_str(),
                g_CooperBall.SkyLayers().size());
    return true;
}

// Real-time scheduling only where blocks come at the acquisition's pace: the receiver and
// the paced simulator. The flat-out simulator never sleeps; at real-time priority it could
// starve the machine. Results ignored: the rights may be missing.
void RaisePriorities(const _ArgProcessor& args) {
    g_CooperBall.m_bPaced = args.m_bPace;
    if (g_pAcqManager == g_pZEDASource || (g_pAcqManager == g_pCooperBallSource && args.m_bPace)) {
        platform::SetProcessRealtimePriority();
        platform::SetThreadTimeCriticalPriority();
    }
}

// The base data directory exists before the set-up, so that a set-up error can be logged
// next to the data even on a station's first run (one level; an existing directory is
// fine, a missing parent shows later as the writer's open failure). Refusals come before
// anything is written: outputs that would replace what must never be replaced, and a base
// directory nested with that of a running run. Then the directory is locked: one run per
// data directory, for the whole run. A dry run claims nothing: it leaves nothing behind,
// only tests that the directory could be made, and may look at a directory a station is
// recording into. False once a refusal has been reported.
bool ClaimDataDirectory(const _ArgProcessor& args) {
    if (args.m_bCheckOnly) return true;
    const std::string base = MyExpParam.MyGPParam.m_szDataDir;
    const std::string status =
        args.m_szStatusPath.empty() ? DefaultStatusPath() : args.m_szStatusPath;
    std::string why;
    if (!CheckOutputPath("--status", status, storage::LockFilePath(base), args.m_szMetricsPath,
                         &why) ||
        !CheckOutputPath("--metrics", args.m_szMetricsPath, storage::LockFilePath(base), status,
                         &why) ||
        !storage::CheckNoNestedRun(base, &why)) {
        SetupFailure(("\n" + why + "\n").c_str());
        return false;
    }
    if (!base.empty()) platform::CreateDirectoryOneLevel(base);
    if (!storage::LockDataDirectory(base, &why)) {
        SetupFailure(("\n" + why + "\n").c_str());
        return false;
    }
    return true;
}

// Chain, buffers and headers; the window's end is fixed now, before any wait for its
// begin. False once a failure has been reported; processing set-up errors throw.
bool SetUpProcessing() {
    g_ProcessChain.Setup(&MyExpParam, &g_ProcessBuffers);
    if (!g_ProcessBuffers.Allocate(&MyExpParam, g_ProcessChain.m_Plan.FixPP)) {
        SetupFailure("\nError allocating memory\n");
        return false;
    }
    if (!g_ProcessChain.BuildChain(ChainStages())) {
        SetupFailure("\nError initializing processing functions\n");
        return false;
    }
    g_DataWriter.BuildHeaders(&MyExpParam, g_ProcessChain.m_Plan.FixPP);
    _DailyWindow window = _DailyWindow::Of(MyExpParam.MyGPParam);
    window.FixEnd(platform::NowSeconds());
    g_Supervisor.SetWindow(window);
    return true;
}

// --keep-days where it cannot remove anything: said at start-up rather than left unnoticed.
void NoteIdleKeepDays(const _ArgProcessor& args) {
    const int keepDays = args.m_DiskPolicy.keepDays;
    if (keepDays > 0 && !MyExpParam.MyGPParam.m_bDirPerDay)
        std::printf(
            "\n--keep-days %d has no effect: the experiment stores no directory "
            "per day (CREATE DIRECTORY PER DAY=NO)\n",
            keepDays);
    if (keepDays > 0 && g_pAcqManager == g_pReplaySource)
        std::printf(
            "\n--keep-days %d has no effect on a replay: its output is filed by "
            "recorded days, and nothing of it is removed\n",
            keepDays);
}

// From a set-up done to the end of the run: what a crash left, the source's set-up, the
// wait for the window, the source's start and the supervising loop.
int AcquireUntilTheEnd(const _ArgProcessor& args) {
    if (MyExpParam.m_bSaveData) {
        RepairAfterCrash();
        // A replay's days are recorded ones: removing by them would remove what the
        // replay stores.
        if (g_pAcqManager != g_pReplaySource) g_DataWriter.RemoveOldDaysAtStartup();
    }

    g_pAcqManager->SetParameters(&MyExpParam);
    g_pAcqManager->SetBuffers(&g_ProcessBuffers, BlockReadyCallback);
    PrepareSupervisor(args);
    service::NotifyReady(StatusLine(g_Supervisor.Snapshot()));
    g_Supervisor.Publish();

    if (!WaitForStartTime()) return EndOnInterrupt();
    // One processing time per block from here on; an earlier file is replaced.
    if (!OpenProcessingTimeLog("bugfile.txt"))
        std::printf(
            "Cannot open bugfile.txt in the working directory: %s; processing "
            "times are not recorded\n",
            std::strerror(errno));
    if (!g_pAcqManager->StartAcquisition()) return SetupFailure("\nAcquisition Initiation Error\n");
    return SuperviseAcquisition(WatchdogPassesForRun());
}

// A processing set-up error: the dry run lists it among its problems; a real run logs it
// once, next to the data, and pauses so an operator can read it.
int ReportSetupError(const std::exception& e, bool checkOnly) {
    std::printf("\n\n%s\n", e.what());
    std::fflush(stdout);
    if (checkOnly) return PrintCheckReport(e.what());
    if (const auto* setup = dynamic_cast<const ZelToolsExcep*>(&e)) setup->AppendToLog();
    service::NotifyStopping("processing set-up error");
    platform::SleepMs(kSetupErrorPauseMs);
    return kResultProcessingSetupError;
}

}  // namespace

int RunRadarAcq(int argc, char* argv[]) {
    // Every line reaches a pipe or a journal as soon as it is complete, whatever standard
    // output is connected to.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    SelectPrimitiveVariant();
    if (int64_t start = 0; platform::StartTestClockFromEnvironment(&start))
        std::printf("Test clock: starts at %lld (UTC seconds)\n", static_cast<long long>(start));

    _ArgProcessor ArgProcess(&MyExpParam, &g_pAcqManager);
    if (ArgProcess.ProcessArgs(argc, argv) == -1) return -1;
    if (ArgProcess.m_bHelp) {
        PrintHelp();
        return 0;
    }
    if (ArgProcess.m_bVersion) {
        std::printf("radar-acq %s\n", RadarAcqVersion());
        return 0;
    }
    // Several runs sharing a machine's cores (the days of a reprocessing run) each keep to
    // their share, instead of every run starting a thread per core. Held for the whole run.
    std::optional<tbb::global_control> threadLimit;
    if (ArgProcess.m_nThreads != 0)
        threadLimit.emplace(tbb::global_control::max_allowed_parallelism, ArgProcess.m_nThreads);
    if (!PrepareSource(ArgProcess)) return -1;
    RaisePriorities(ArgProcess);

    g_Supervisor.Reset();
    InstallInterruptHandler();
    SetBlockLimit(ArgProcess.m_nMaxBlocks);
    if (!ClaimDataDirectory(ArgProcess)) return -1;
    g_DataWriter.SetDiskPolicy(ArgProcess.m_DiskPolicy);
    g_DataWriter.m_bQuiet = ArgProcess.m_bQuiet;
    g_Supervisor.m_bQuiet = ArgProcess.m_bQuiet;

    try {
        if (!SetUpProcessing()) return -1;
        NoteIdleKeepDays(ArgProcess);
        if (ArgProcess.m_bCheckOnly) return PrintCheckReport();
        return AcquireUntilTheEnd(ArgProcess);
    } catch (const std::exception& e) {
        return ReportSetupError(e, ArgProcess.m_bCheckOnly);
    }
}
