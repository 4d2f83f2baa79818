/*
 * Measures the free space of the file system that will hold the data directory and writes the
 * result to a check report. When the directory does not exist yet, it walks up to the nearest
 * ancestor that does. It asks the data writer for its minimum-free limit for that file system's
 * size. It then reports free and total space, the limit, and how many hours of recording the space
 * above the limit holds. A failed measurement is a warning; with saving on, free space already
 * under the limit is a problem.
 */
#include "control/StorageCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/ExpParam.h"
#include "control/CheckReport.h"
#include "platform/FileSystem.h"
#include "storage/DataWriter.h"

namespace {

// Decimal gigabytes with two decimals, e.g. 1234567890 bytes gives "1.23 GB".
std::string Gigabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

void CheckFreeSpace(const _DataWriter& writer, const _ExpParam& e, double bytesPerHour,
                    _CheckReport& report) {
    // The base directory may not exist before the first run: measure where it will be.
    std::filesystem::path dir = e.MyGPParam.m_szDataDir[0] != '\0' ? e.MyGPParam.m_szDataDir : ".";
    std::error_code ec;
    // Example: with only "/data" existing, "/data/radar/new" becomes "/data/radar" and then
    // "/data". Stopping at "." or the root ends the loop even when nothing exists. Passing ec
    // keeps exists from throwing: an error counts as not existing.
    while (!std::filesystem::exists(dir, ec) && dir != "." && dir != dir.root_path())
        dir = dir.has_parent_path() ? dir.parent_path() : std::filesystem::path(".");
    platform::FsSpace space;
    if (!platform::FsSpaceOf(dir.c_str(), &space)) {
        report.Warning("free space on " + dir.string() + " unknown: " + std::strerror(errno));
        return;
    }
    // The limit follows the file system's total size; a limit of zero or less is shown as "off"
    // and never raises the problem below.
    const int64_t limit = writer.MinFreeBytes(space.totalBytes);
    // Negative when free space is already under the limit; the hours text is then left out.
    const int64_t usable = space.freeBytes - limit;
    std::string hours;
    if (!e.m_bSaveData) {
        hours = "; saving is off";
    } else if (bytesPerHour > 0 && usable > 0) {
        char text[128];
        // Example: 50e9 usable bytes at 500e6 bytes per hour give 100.0 hours, 4.2 days.
        const double h = static_cast<double>(usable) / bytesPerHour;
        std::snprintf(text, sizeof text,
                      "; at %.1f MB per hour that holds %.1f hours (%.1f days) of recording",
                      bytesPerHour / 1e6, h, h / 24);
        hours = text;
    }
    report.Info("Free space on %s: %s of %s; --min-free %s%s", dir.c_str(),
                Gigabytes(space.freeBytes).c_str(), Gigabytes(space.totalBytes).c_str(),
                limit > 0 ? Gigabytes(limit).c_str() : "off", hours.c_str());
    if (e.m_bSaveData && limit > 0 && space.freeBytes < limit) {
        report.Problem("free space " + Gigabytes(space.freeBytes) + " on " + dir.string() +
                       " is below --min-free " + Gigabytes(limit) +
                       ": no block would be stored (free some space or lower --min-free)");
    }
}
