/*
 * Prints one line about the free space where data files will be written, and returns a problem
 * text only when that space is already below the writer's low-disk limit. The data directory, or
 * "." when unset, is walked up to its nearest existing ancestor. That file system is measured, and
 * its free space is set against the writer's limit for its size to show how many hours of
 * recording fit.
 */
#include "storage/StorageCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/ExpParam.h"
#include "platform/FileSystem.h"
#include "storage/DataWriter.h"

namespace {

// Decimal gigabytes with two decimals: 1500000000 bytes gives "1.50 GB".
std::string Gigabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

std::string PrintStorageCheck(const _DataWriter& writer, const _GPParam& gp, double bytesPerHour) {
    // The base directory may not exist before the first run: measure where it will be.
    std::filesystem::path dir = gp.m_szDataDir[0] != '\0' ? gp.m_szDataDir : ".";
    std::error_code ec;
    // Stops at the root, whose parent is itself; the error_code form keeps exists from throwing.
    while (!std::filesystem::exists(dir, ec) && dir.has_parent_path() && dir != dir.parent_path())
        dir = dir.parent_path();
    platform::FsSpace space;
    if (!platform::FsSpaceOf(dir.c_str(), &space)) {
        std::printf("Free space on %s: unknown (%s)\n", dir.c_str(), std::strerror(errno));
        return {};
    }
    const int64_t limit = writer.MinFreeBytes(space.totalBytes);
    std::printf("Free space on %s: %s of %s; --min-free %s", dir.c_str(),
                Gigabytes(space.freeBytes).c_str(), Gigabytes(space.totalBytes).c_str(),
                limit > 0 ? Gigabytes(limit).c_str() : "off");
    // Example: 50e9 free, a limit of 10e9 and 3.6e9 bytes per hour give 40e9 usable, 11.1 hours
    // (0.5 days).
    const int64_t usable = space.freeBytes - limit;
    if (bytesPerHour > 0 && usable > 0) {
        const double hours = static_cast<double>(usable) / bytesPerHour;
        std::printf("; at %.1f MB per hour that holds %.1f hours (%.1f days) of recording\n",
                    bytesPerHour / 1e6, hours, hours / 24);
    } else {
        std::printf("\n");
    }
    if (limit > 0 && space.freeBytes < limit) {
        return "free space " + Gigabytes(space.freeBytes) + " on " + dir.string() +
               " is below --min-free " + Gigabytes(limit) + ": no block would be stored";
    }
    return {};
}
