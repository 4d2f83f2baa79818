#include "control/Startup.h"

#include <cstdio>
#include <exception>
#include <string>

#include "acquisition/CooperBall.h"
#include "acquisition/ReplaySource.h"
#include "control/ArgProcessor.h"
#include "control/ProcessObjects.h"
#include "control/Supervisor.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/System.h"
#include "primitives/Primitives.h"
#include "processing/Headroom.h"
#include "storage/InstanceLock.h"
#include "storage/StorageCheck.h"

namespace {

constexpr double kSpeedOfLightKmPerS = 299792.458;
// Pause between two start-time tests, and the slice in which an interrupt is noticed.
constexpr uint32_t kScheduleRetryMs = 30000;
constexpr uint32_t kScheduleSliceMs = 100;

int SetupFailure(const char* message) {
    std::printf("%s", message);
    std::fflush(stdout);
    platform::WaitForKey();
    return -1;
}

// Waits until the schedule allows the start. False when an interrupt came first.
bool WaitForStartTime() {
    while (!g_DataWriter.IsStartTime()) {
        std::fflush(stdout);
        for (uint32_t slept = 0; slept < kScheduleRetryMs; slept += kScheduleSliceMs) {
            if (InterruptRequested()) return false;
            platform::SleepMs(kScheduleSliceMs);
        }
    }
    return !InterruptRequested();
}

// A run that ended without closing its file (power cut, kill -9) may have left a cut
// block at the end of its last file: cut off before the first new file, and noted in the
// restart report as well as on the console.
void RepairAfterCrash() {
    const std::string repaired = g_DataWriter.RepairLastFile();
    if (repaired.empty()) return;
    std::string format = "Start-up at %s";
    for (const char c : repaired) format += c == '%' ? std::string("%%") : std::string(1, c);
    format += "\n";
    AppendRestartReport(format.c_str());
}

}  // namespace

int PrintCheckReport() {
    const _GPParam& gp = MyExpParam.MyGPParam;
    const _GRCParam& grc = MyExpParam.MyGRCParam;
    const _ProcessBuffers& buf = g_ProcessBuffers;

    std::printf("\n\nBuffer plan (elements):\n");
    for (size_t i = 0; i < buf.m_pSizes16.size(); ++i)
        std::printf("\t16-bit buffer %zu: %u\n", i, buf.m_pSizes16[i]);
    for (size_t i = 0; i < buf.m_pSizes32.size(); ++i)
        std::printf("\t32-bit buffer %zu: %u\n", i, buf.m_pSizes32[i]);
    if (buf.m_nDCLen != 0) std::printf("\tchannel DC: %u\n", buf.m_nDCLen);
    std::printf("Bytes per stored block: %u\n", gp.m_nSizeOfDataBlock);
    std::printf("Data directory: %s (one directory per day: %s, experiment name in "
                "directory: %s)\n",
                gp.m_szDataDir, gp.m_bDirPerDay ? "yes" : "no", gp.m_bExpNameInDir ? "yes" : "no");

    // Acquired blocks per stored block: the blocks of one incoherent integration.
    uint32_t blocksPerStored = 1;
    if ((gp.m_nProcessFlags & PROCFLAG_INCOH_INT) != 0 && gp.m_nFFTPoints != 0) {
        const uint32_t groups = gp.m_nProfilesperBlock / gp.m_nFFTPoints;
        if (groups != 0 && gp.m_nIncohInt / groups > 1) blocksPerStored = gp.m_nIncohInt / groups;
    }
    const double blockSeconds = static_cast<double>(gp.m_nProfilesperBlock) * gp.m_nCohInt *
                                grc.m_fIPP * 2.0 / kSpeedOfLightKmPerS;
    double bytesPerHour = 0.0;
    if (blockSeconds > 0.0) {
        const double storedPerHour = 3600.0 / (blockSeconds * blocksPerStored);
        bytesPerHour = storedPerHour * (static_cast<double>(gp.m_nSizeOfDataBlock) + 24.0);
        std::printf("Acquisition time per block at IPP %g km: %.6f s; %u block(s) per stored block\n",
                    grc.m_fIPP, blockSeconds, blocksPerStored);
        std::printf("Data volume per hour: %.1f stored blocks, %.1f MB%s\n", storedPerHour,
                    bytesPerHour / 1e6, MyExpParam.m_bSaveData ? "" : " (saving is off)");
    } else {
        std::printf("Data volume per hour: not computed (IPP %g km, %u profiles x %u coherent "
                    "integrations)\n",
                    grc.m_fIPP, gp.m_nProfilesperBlock, gp.m_nCohInt);
    }

    const std::string storageProblem =
        PrintStorageCheck(g_DataWriter, gp, MyExpParam.m_bSaveData ? bytesPerHour : 0.0);
    if (!storageProblem.empty()) std::printf("Problem: %s\n", storageProblem.c_str());
    PrintProcessingHeadroom(MyExpParam, g_ProcessChain, g_ProcessBuffers);

    if (g_pAcqManager == g_pCooperBallSource) {
        g_CooperBall.SetParameters(&MyExpParam);
        g_CooperBall.SetBuffers(&g_ProcessBuffers, BlockReadyCallback);
        std::string why;
        if (!g_CooperBall.CheckParameters(&why)) {
            std::printf("Simulated echo: %s\n", why.c_str());
            std::fflush(stdout);
            return -1;
        }
        std::printf("Simulated echo: from sample %u, %u samples, %u template(s)\n",
                    g_CooperBall.m_nEchoStart, g_CooperBall.m_nTemplateLength,
                    g_CooperBall.m_nTemplateCount);
    }
    std::fflush(stdout);
    return 0;
}

int RunRadarAcq(int argc, char* argv[]) {
    platform::SetProcessRealtimePriority();      // results ignored: needs real-time rights
    platform::SetThreadTimeCriticalPriority();
    SelectPrimitiveVariant();
    if (int64_t start = 0; platform::StartTestClockFromEnvironment(&start))
        std::printf("Test clock: starts at %lld (UTC seconds)\n", static_cast<long long>(start));

    _ArgProcessor ArgProcess(&MyExpParam, &g_pAcqManager);
    if (ArgProcess.ProcessArgs(argc, argv) == -1) return -1;
    if (g_pAcqManager == nullptr)
        return SetupFailure("\nNo acquisition source chosen: use --cbsim, --zeda or --replay\n");
    if (g_pAcqManager == g_pReplaySource) g_ReplaySource.SetPath(ArgProcess.m_szReplayPath);

    InstallInterruptHandler();
    SetBlockLimit(ArgProcess.m_nMaxBlocks);
    // The base data directory exists before the set-up, so that a set-up error can be
    // logged next to the data even on a station's first run (one level; an existing
    // directory is fine, a missing parent shows later as the writer's open failure).
    if (MyExpParam.MyGPParam.m_szDataDir[0] != '\0')
        platform::CreateDirectoryOneLevel(MyExpParam.MyGPParam.m_szDataDir);
    // One run per data directory, for the whole run; a dry run stores nothing and may
    // look at a directory a station is recording into.
    if (!ArgProcess.m_bCheckOnly) {
        std::string why;
        if (!storage::LockDataDirectory(MyExpParam.MyGPParam.m_szDataDir, &why))
            return SetupFailure(("\n" + why + "\n").c_str());
    }
    g_DataWriter.SetDiskPolicy(ArgProcess.m_DiskPolicy);

    try {
        g_ProcessChain.Setup(&MyExpParam, &g_ProcessBuffers);
        if (!g_ProcessBuffers.Allocate(&MyExpParam))
            return SetupFailure("\nError allocating memory\n");
        if (!g_ProcessChain.BuildChain())
            return SetupFailure("\nError initializing processing functions\n");
        g_DataWriter.BuildHeaders(&MyExpParam);
        if (ArgProcess.m_DiskPolicy.keepDays > 0 && !MyExpParam.MyGPParam.m_bDirPerDay)
            std::printf("\n--keep-days %d has no effect: the experiment stores no directory "
                        "per day (CREATE DIRECTORY PER DAY=NO)\n",
                        ArgProcess.m_DiskPolicy.keepDays);
        if (ArgProcess.m_bCheckOnly) return PrintCheckReport();
        if (MyExpParam.m_bSaveData) RepairAfterCrash();

        g_pAcqManager->SetParameters(&MyExpParam);
        g_pAcqManager->SetBuffers(&g_ProcessBuffers, BlockReadyCallback);

        if (!WaitForStartTime()) return EndOnInterrupt();
        if (!g_pAcqManager->StartAcquisition())
            return SetupFailure("\nAcquisition Initiation Error\n");
        return SuperviseAcquisition(WatchdogPassesForRun());
    } catch (const std::exception& e) {
        std::printf("\n\n%s\n", e.what());
        std::fflush(stdout);
        platform::SleepMs(3000);
        return 0;
    }
}
