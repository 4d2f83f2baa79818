// The dry run: the buffer plan and data volume, then every check that tells whether the
// run would work, with each problem named by its experiment-file key and value.

#include "control/DryRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "acquisition/BlockTiming.h"
#include "control/ArgProcessor.h"
#include "control/CheckReport.h"
#include "control/DailyWindow.h"
#include "control/ProcessObjects.h"
#include "control/ReceiverCheck.h"
#include "control/SimulatorCheck.h"
#include "control/Startup.h"
#include "control/StorageCheck.h"
#include "platform/Clock.h"
#include "processing/Headroom.h"
#include "storage/FileFormat.h"

namespace {

// Formats with %g, at most six significant digits: 0.5 gives "0.5" and 12345678 gives
// "1.23457e+07", so 32 bytes hold any result.
std::string Num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Experiment type 1 is reported under the process-data key and every other type under the raw-data
// key, so a problem names the key the file would hold.
const char* DataDirectoryKey(const _ExpParam& e) {
    return e.MyGPParam.m_nExpType == 1 ? "PROCESS DATA DIRECTORY" : "RAW DATA DIRECTORY";
}

// Returns the stored bytes per hour (0 when not known).
double PrintPlan(_CheckReport& report) {
    const _GPParam& gp = MyExpParam.MyGPParam;
    const _GRCParam& grc = MyExpParam.MyGRCParam;
    const _ProcessBuffers& buf = g_ProcessBuffers;

    report.Info("\n\nBuffer plan (elements):");
    for (size_t i = 0; i < buf.m_pSizes16.size(); ++i)
        report.Info("\t16-bit buffer %zu: %u", i, buf.m_pSizes16[i]);
    for (size_t i = 0; i < buf.m_pSizes32.size(); ++i)
        report.Info("\t32-bit buffer %zu: %u", i, buf.m_pSizes32[i]);
    if (buf.m_nDCLen != 0) report.Info("\tchannel DC: %u", buf.m_nDCLen);
    report.Info("Bytes per stored block: %u", gp.m_nSizeOfDataBlock);
    report.Info(
        "Data directory: %s (one directory per day: %s, experiment name in "
        "directory: %s)",
        gp.m_szDataDir, gp.m_bDirPerDay ? "yes" : "no", gp.m_bExpNameInDir ? "yes" : "no");

    // Acquired blocks per stored block: the blocks of one incoherent integration.
    uint32_t blocksPerStored = 1;
    // Only incoherent integration gathers several acquired blocks into one stored block, and the
    // FFT-points test guards the division. Example: 128 profiles per block at 32 FFT points make 4
    // groups, so 20 incoherent integrations need 20 / 4 = 5 blocks. A quotient of 1 or less, or 0
    // groups, keeps 1.
    if ((gp.m_nProcessFlags & PROCFLAG_INCOH_INT) != 0 && gp.m_nFFTPoints != 0) {
        const uint32_t groups = gp.m_nProfilesperBlock / gp.m_nFFTPoints;
        if (groups != 0 && gp.m_nIncohInt / groups > 1) blocksPerStored = gp.m_nIncohInt / groups;
    }
    const double blockSeconds = BlockAcquisitionSeconds(MyExpParam);
    double bytesPerHour = 0.0;
    // A period or count that gives no positive block time leaves the volume at 0, which the
    // free-space check receives as not known.
    if (blockSeconds > 0.0) {
        // Example: 0.5 s per block and 5 blocks per stored block give 3600 / 2.5 = 1440 stored
        // blocks an hour, each costing its data bytes plus one basic header.
        const double storedPerHour = 3600.0 / (blockSeconds * blocksPerStored);
        bytesPerHour = storedPerHour * (static_cast<double>(gp.m_nSizeOfDataBlock) +
                                        storage::format::kBasicHeaderBytes);
        report.Info("Acquisition time per block at IPP %g km: %.6f s; %u block(s) per stored block",
                    grc.m_fIPP, blockSeconds, blocksPerStored);
        report.Info("Data volume per hour: %.1f stored blocks, %.1f MB%s", storedPerHour,
                    bytesPerHour / 1e6, MyExpParam.m_bSaveData ? "" : " (saving is off)");
    } else {
        report.Info(
            "Data volume per hour: not computed (IPP %g km, %u profiles x %u coherent "
            "integrations)",
            grc.m_fIPP, gp.m_nProfilesperBlock, gp.m_nCohInt);
    }
    // The volume is returned even with saving off; only the printed line marks that.
    return bytesPerHour;
}

}  // namespace

void CheckDataDirectory(const _ExpParam& e, _CheckReport& report) {
    const char* key = DataDirectoryKey(e);
    const std::string configured = e.MyGPParam.m_szDataDir;
    // An empty setting means the working directory, but problems still show the value as
    // configured.
    const std::string dir = configured.empty() ? "." : configured;
    // The success line below is printed only if this check adds no problem.
    const size_t problemsBefore = report.Problems().size();
    struct stat st {};
    bool made = false;
    if (::stat(dir.c_str(), &st) != 0) {
        // Any failure other than a missing directory, such as no permission on a parent, is
        // reported without trying to create it.
        if (errno != ENOENT) {
            report.Problem(key, configured,
                           std::string("cannot reach the directory: ") + std::strerror(errno));
            return;
        }
        // The run creates this one level; its parent must exist.
        if (::mkdir(dir.c_str(), 0775) != 0) {
            // errno is saved before the message is built, because building it may change errno.
            const int err = errno;
            report.Problem(
                key, configured,
                std::string("cannot create the directory: ") + std::strerror(err) +
                    (err == ENOENT ? " (the run creates one level: its parent must exist)" : ""));
            return;
        }
        made = true;
    } else if (!S_ISDIR(st.st_mode)) {
        report.Problem(key, configured, "exists and is not a directory");
        return;
    }
    // mkstemp replaces the six X's in place with a unique name, so the probe never meets an
    // existing file.
    std::string probe = dir + "/.radar-acq-check-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        report.Problem(key, configured,
                       std::string("cannot write in the directory: ") + std::strerror(errno));
    } else {
        // errno is taken before close and unlink can change it; it is used only when the write
        // failed.
        const bool written = ::write(fd, "x", 1) == 1;
        const int err = errno;
        ::close(fd);
        ::unlink(probe.c_str());
        if (!written)
            report.Problem(key, configured,
                           std::string("cannot write in the directory: ") + std::strerror(err));
    }
    // The probe is already unlinked, so a directory made for this test is empty and is removed,
    // leaving the file system as it was found.
    if (made) ::rmdir(dir.c_str());
    if (report.Problems().size() == problemsBefore)
        report.Info("Data directory %s: can be %s and written", dir.c_str(),
                    made ? "created" : "found");
}

void CheckFilterFile(const _ExpParam& e, _CheckReport& report) {
    const std::string path = e.m_szFilterFile;
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report.Problem("ZEDA_FILTER", path,
                       std::string("cannot open the filter file: ") + std::strerror(errno));
        return;
    }
    struct stat st {};
    // An ifstream can open a directory without error, so a successful open alone does not rule one
    // out.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        report.Problem("ZEDA_FILTER", path, "is a directory, not a filter file");
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit and failbit as a matter of course; only badbit marks a real
    // read error.
    if (in.bad()) {
        report.Problem("ZEDA_FILTER", path, "cannot read the filter file");
        return;
    }
    report.Info("Filter file %s: %zu bytes", path.c_str(), text.size());
}

void CheckSamplingWindows(const _ExpParam& e, _CheckReport& report) {
    const _GRCParam& grc = e.MyGRCParam;
    // Written as a negated test so that a NaN period is refused too.
    if (!(grc.m_fIPP > 0.0f)) {
        report.Problem("IPP", Num(grc.m_fIPP), "the inter-pulse period must be above 0 km");
        return;
    }
    // Only windows that every array covers are checked, so a short array is never read past its
    // end.
    const size_t n = std::min<size_t>({grc.m_nNumWindows, grc.Dyn_sfAcqH0.size(),
                                       grc.Dyn_nAcqNSA.size(), grc.Dyn_sfAcqDH.size()});
    for (size_t i = 0; i < n; ++i) {
        // Example: H0 60 km, NSA 200 and DH 1.5 km end at 360 km, which is a problem when IPP is
        // 300 km.
        const double end = static_cast<double>(grc.Dyn_sfAcqH0[i]) +
                           static_cast<double>(grc.Dyn_nAcqNSA[i]) * grc.Dyn_sfAcqDH[i];
        // The small margin lets a window ending exactly at the period pass despite float rounding.
        if (end > grc.m_fIPP + 1e-6) {
            char why[200];
            std::snprintf(why, sizeof why,
                          "window %zu ends at %g km (H0(%zu)=%g + NSA(%zu)=%u x DH(%zu)=%g), "
                          "beyond IPP=%g km",
                          i, end, i, grc.Dyn_sfAcqH0[i], i, grc.Dyn_nAcqNSA[i], i,
                          grc.Dyn_sfAcqDH[i], grc.m_fIPP);
            report.Problem("NSA(" + std::to_string(i) + ")", std::to_string(grc.Dyn_nAcqNSA[i]),
                           why);
        }
    }
}

void ReportSchedule(const _ExpParam& e, _CheckReport& report) {
    const _GPParam& gp = e.MyGPParam;
    if (!gp.m_bBeginOnStart) {
        report.Info("Schedule: none (BEGIN ON START is not YES): acquisition starts at once");
        return;
    }
    report.Info("Schedule: daily window %02d:%02d to %02d:%02d (local time)",
                gp.m_tBeginTime.tm_hour, gp.m_tBeginTime.tm_min, gp.m_tEndTime.tm_hour,
                gp.m_tEndTime.tm_min);
    if (_DailyWindow::Of(gp).IsStartTime()) {
        report.Info("Schedule: acquisition would start now");
        return;
    }
    const std::tm now = platform::LocalNow();
    // Minutes until the begin time: at 22:10 with a begin of 08:31, 511 - 1330 = -819, and adding
    // 1440 gives 621, printed as 10 h 21 min.
    int minutes =
        (gp.m_tBeginTime.tm_hour * 60 + gp.m_tBeginTime.tm_min) - (now.tm_hour * 60 + now.tm_min);
    if (minutes <= 0) minutes += 24 * 60;
    report.Info("Schedule: next start at %02d:%02d, in %d h %02d min", gp.m_tBeginTime.tm_hour,
                gp.m_tBeginTime.tm_min, minutes / 60, minutes % 60);
}

int PrintCheckReport(const char* setupError) {
    _CheckReport report;
    // A line of the experiment file not read as written is a problem of its own: a
    // misspelled key leaves its value at the default, which may fail the set-up below
    // and would otherwise hide every other finding until it is corrected.
    for (const std::string& finding : MyExpParam.m_ReadFindings) report.Problem(finding);
    // Without a processing chain there is no plan to print; every check that needs only
    // the experiment still runs.
    double bytesPerHour = 0.0;
    // A null setupError means the chain and buffers were set up, so the plan and the headroom can
    // be printed.
    if (setupError == nullptr) {
        bytesPerHour = PrintPlan(report);
        PrintProcessingHeadroom(MyExpParam, g_ProcessChain, g_ProcessBuffers);
    } else {
        report.Problem(std::string("processing set-up error: ") + setupError);
    }
    CheckDataDirectory(MyExpParam, report);
    // With no plan the volume stays 0, so the free-space check gets no hourly figure.
    CheckFreeSpace(g_DataWriter, MyExpParam, bytesPerHour, report);
    CheckFilterFile(MyExpParam, report);
    CheckReceiver(MyExpParam, report);
    CheckSamplingWindows(MyExpParam, report);
    // The echo check needs the set-up chain, so it is skipped after a set-up error.
    if (setupError == nullptr) CheckSimulatedEcho(MyExpParam, report);
    ReportSchedule(MyExpParam, report);
    // The result is 0 only when no check and no read finding added a problem, and 1 otherwise.
    return report.Finish();
}
