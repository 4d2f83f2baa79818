#include "control/Supervisor.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "acquisition/AcquisitionManager.h"
#include "acquisition/CooperBall.h"
#include "acquisition/ReplaySource.h"
#include "control/ProcessObjects.h"
#include "platform/Clock.h"
#include "platform/System.h"

namespace {

// Ends the run can be asked for from the delivering thread.
enum EndRequest : int {
    kEndNone = 0,
    kEndBlockLimit = 1,   // result 0
    kEndSchedule = 2,     // result 1
};

volatile std::sig_atomic_t g_bInterrupt = 0;
static_assert(std::atomic<int>::is_always_lock_free, "end request must be lock-free");
std::atomic<int> g_nEndRequest{kEndNone};

// Block limit of "--blocks N" and the blocks counted towards it (delivering thread only).
uint32_t g_nMaxBlocks = 0;
uint32_t g_nBlocksDone = 0;

// The restart-report texts and the report file, shared by the delivering thread (a source
// that restarted itself) and the watchdog on the main thread.
std::mutex g_ReportMutex;
char g_szReportDir[260];
char g_szReportPath[260];
char timeline[26];

extern "C" void OnInterruptSignal(int) { g_bInterrupt = 1; }

void PostEnd(int request) {
    // The schedule end outranks the block limit when both come with the same block.
    int expected = g_nEndRequest.load(std::memory_order_acquire);
    while (expected < request &&
           !g_nEndRequest.compare_exchange_weak(expected, request, std::memory_order_acq_rel)) {
    }
}

int EndOnSchedule() {
    if (g_pAcqManager != nullptr && !g_pAcqManager->StopAcquisition())
        std::printf("Stop Adquisition Error\n");
    std::printf("Supero al tiempo\n");
    std::fflush(stdout);
    g_DataWriter.Close();
    return 1;
}

int EndOnBlockLimit() {
    // A bounded run has no operator to read the stop messages: no pauses.
    if (g_pAcqManager == g_pCooperBallSource) {
        g_CooperBall.Stop(false);
    } else if (g_pAcqManager != nullptr && !g_pAcqManager->StopAcquisition()) {
        std::printf("Stop Adquisition Error\n");
    }
    g_DataWriter.Close();
    std::printf("\nBlock limit reached: %u blocks, ending the run.\n", g_nBlocksDone);
    std::fflush(stdout);
    return 0;
}

// The replay has delivered its last block: the run ends in order, like a bounded run.
int EndOnReplayFinished() {
    if (!g_pAcqManager->StopAcquisition()) std::printf("Stop Adquisition Error\n");
    g_DataWriter.Close();
    std::printf("\nReplay ended after %llu blocks%s.\n",
                static_cast<unsigned long long>(g_ReplaySource.Delivered()),
                g_ReplaySource.Failed() ? " (some blocks could not be read, see above)" : "");
    std::fflush(stdout);
    return 0;
}

void RestartSource() {
    if (g_pAcqManager != nullptr) g_pAcqManager->StopAcquisition();
    platform::SleepMs(50);
    g_nIdleCount.store(0, std::memory_order_relaxed);
    std::printf("Trying restart!\n");
    std::fflush(stdout);
    AppendRestartReport("\nSYSTEM CRASHED AT   %s \n");
    if (g_pAcqManager != nullptr) g_pAcqManager->StartAcquisition();
}

}  // namespace

void BlockReadyCallback(bool blockOk) {
    g_nIdleCount.store(0, std::memory_order_relaxed);
    // The run is ending: the main thread is about to stop the source.
    if (g_nEndRequest.load(std::memory_order_acquire) != kEndNone) return;

    bool counted = false;
    if (blockOk) {
        g_ProcessTimer.Start();
        if (g_ProcessChain.Run()) {
            g_ProcessTimer.Stop();
            g_BugFile << g_ProcessTimer.Seconds() << " seconds\n";
            g_BugFile.flush();
            if (MyExpParam.m_bSaveData) {
                counted = g_DataWriter.WriteBlock(&g_ProcessBuffers);
            } else {
                counted = true;
            }
        }
    } else {
        std::printf("Error... restarting!!!\n");
        std::fflush(stdout);
        AppendRestartReport("System Restarted at %s");
    }

    if (counted && g_nMaxBlocks != 0 && ++g_nBlocksDone >= g_nMaxBlocks) PostEnd(kEndBlockLimit);
    // The window ends on time whether or not blocks are stored.
    if (g_DataWriter.EndOfWindowReached()) PostEnd(kEndSchedule);
}

int SuperviseAcquisition(uint32_t watchdogPasses) {
    for (;;) {
        platform::SleepMs(1);
        if (InterruptRequested()) return EndOnInterrupt();
        switch (g_nEndRequest.load(std::memory_order_acquire)) {
            case kEndSchedule: return EndOnSchedule();
            case kEndBlockLimit: return EndOnBlockLimit();
            default: break;
        }
        if (g_pAcqManager == g_pReplaySource && g_ReplaySource.Finished())
            return EndOnReplayFinished();
        const uint32_t idle = g_nIdleCount.fetch_add(1, std::memory_order_relaxed) + 1;
        if (idle >= watchdogPasses) RestartSource();
    }
}

uint32_t WatchdogPassesForRun() {
    const char* text = std::getenv("RADAR_ACQ_TEST_WATCHDOG_PASSES");
    if (text == nullptr) return kWatchdogPasses;
    char* end = nullptr;
    const unsigned long passes = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || passes == 0 || passes > kWatchdogPasses)
        return kWatchdogPasses;
    std::printf("Test watchdog period: %lu passes\n", passes);
    return static_cast<uint32_t>(passes);
}

void InstallInterruptHandler() {
    std::signal(SIGINT, OnInterruptSignal);
    std::signal(SIGTERM, OnInterruptSignal);
    // A file that reaches the size limit must fail its write (which the writer reports and
    // survives), not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void RequestInterrupt() { g_bInterrupt = 1; }

bool InterruptRequested() { return g_bInterrupt != 0; }

int EndOnInterrupt() {
    if (g_pAcqManager != nullptr) g_pAcqManager->StopAcquisition();
    std::printf("Terminating program...\n");
    std::fflush(stdout);
    platform::SleepMs(1000);
    g_DataWriter.Close();
    return 1;
}

void SetBlockLimit(uint32_t blocks) {
    g_nMaxBlocks = blocks;
    g_nBlocksDone = 0;
}

bool AppendRestartReport(const char* format) {
    std::lock_guard<std::mutex> lock(g_ReportMutex);
    g_DataWriter.MakeDataDirectory();
    std::snprintf(g_szReportDir, sizeof g_szReportDir, "%s", MyExpParam.MyGPParam.m_szDataPath);
    const size_t dirLen = std::strlen(g_szReportDir);
    const bool endsWithSeparator =
        dirLen > 0 && (g_szReportDir[dirLen - 1] == '/' || g_szReportDir[dirLen - 1] == '\\');
    const int pathLen = std::snprintf(g_szReportPath, sizeof g_szReportPath, "%s%sRestarting Report.txt",
                                      g_szReportDir, endsWithSeparator ? "" : "/");
    if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof g_szReportPath) {
        std::printf("Cannot write the restart report in \"%s\": the path is longer than %zu "
                    "characters\n",
                    g_szReportDir, sizeof g_szReportPath - 1);
        return false;
    }
    std::FILE* report = std::fopen(g_szReportPath, "a");
    if (report == nullptr) {
        std::printf("Cannot open the restart report \"%s\": %s\n", g_szReportPath,
                    std::strerror(errno));
        return false;
    }
    platform::CTimeText(platform::NowSeconds(), timeline);
    std::fprintf(report, format, timeline);
    const bool ok = std::fclose(report) == 0;
    if (!ok) std::printf("Cannot write the restart report \"%s\"\n", g_szReportPath);
    return ok;
}

void ResetSupervisor() {
    g_bInterrupt = 0;
    g_nEndRequest.store(kEndNone, std::memory_order_release);
    g_nBlocksDone = 0;
    g_nMaxBlocks = 0;
    g_nIdleCount.store(0, std::memory_order_relaxed);
}
