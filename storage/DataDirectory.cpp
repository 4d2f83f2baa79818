// Data directories and file names.
//
// Layout under the base directory m_szDataDir (Y four-digit year, D day of the year from
// 1 in three digits, S the directory suffix, N the set number, all zero-padded):
//   per day and experiment name:  dYYYYDDD/NAME[_SS]/
//   per day only:                 dYYYYDDD[_SS]/
//   experiment name only:         NAME[_SS]/
//   neither:                      [_SS/]            (the base directory itself when S = 0)
// and in it the files DYYYYDDDNNN.r (raw) or PYYYYDDDNNN.pdata (processed spectra).
// Paths use '/' and always end in one separator; names keep the case they were given.
//
// Runs on the delivering thread (through WriteBlock) and on the main thread at start-up
// or during a watchdog restart, under the writer's lock.
//
// A directory that cannot be made is remembered with its errno, so that the open that
// fails below it is reported with the real reason.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "platform/Directory.h"
#include "platform/FileSystem.h"
#include "storage/DataFileName.h"
#include "storage/DataWriter.h"
#include "storage/FileFormat.h"

namespace {

using storage::format::kSetsPerDirectory;

// Only names of the writer's own form take part in the scan: letter and ten digits, then
// ".r" for raw data or an extension beginning with ".pd" for processed data. A stray file
// of the same extension must not restart the numbering (and so overwrite files).
bool IsScannedName(const storage::DataFileName& n, bool processed) {
    return n.HasWriterDigits() && n.Processed() == processed &&
           (processed ? n.extension.starts_with(".pd")
                      : n.extension == storage::format::kRawExtension);
}

// Makes one directory level; the first failure other than "exists" is remembered for the
// report (the levels below it then fail only because it is missing).
void MakeLevel(const std::string& path, int* errOut, std::string* pathOut) {
    const int err = platform::FsMakeDir(path);
    if (err != 0 && err != EEXIST && *errOut == 0) {
        *errOut = err;
        *pathOut = path;
    }
}

}  // namespace

void _DataWriter::MakeDataDirectory() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return;
    _GPParam& gp = *m_pGPParam;
    m_tNow = FilingTime();
    const int year = m_tNow.tm_year + 1900;
    const int day = m_tNow.tm_yday + 1;
    const int suffix = m_nDirSuffix;

    // An empty base directory means the working directory, never the file-system root.
    std::string path = gp.m_szDataDir[0] != '\0' ? gp.m_szDataDir : ".";
    if (path.back() != '/') path += '/';

    char part[kPathTextLen + 32];
    const auto expDir = [&]() {
        if (suffix > 0)
            std::snprintf(part, sizeof part, "%s_%.2d/", gp.m_szExpName, suffix);
        else if (gp.m_szExpName[0] != '\0')
            std::snprintf(part, sizeof part, "%s/", gp.m_szExpName);
        else
            part[0] = '\0';
        return part;
    };
    if (gp.m_bDirPerDay && gp.m_bExpNameInDir) {
        std::snprintf(part, sizeof part, "d%.4d%.3d/", year, day);
        path += part;
        MakeLevel(path, &m_nDirErrno, &m_sDirErrorPath);
        path += expDir();
    } else if (gp.m_bDirPerDay) {
        if (suffix > 0)
            std::snprintf(part, sizeof part, "d%.4d%.3d_%.2d/", year, day, suffix);
        else
            std::snprintf(part, sizeof part, "d%.4d%.3d/", year, day);
        path += part;
    } else if (gp.m_bExpNameInDir) {
        path += expDir();
    } else if (suffix > 0) {
        std::snprintf(part, sizeof part, "_%.2d/", suffix);
        path += part;
    }
    // One level; it may exist already. A missing parent shows as a failed open, which is
    // then reported with this level's reason.
    MakeLevel(path, &m_nDirErrno, &m_sDirErrorPath);

    m_sDataPath = path;
    if (path.size() >= sizeof gp.m_szDataPath) {
        std::fprintf(stderr, "Data directory path is %zu characters, the record holds %zu: %s\n",
                     path.size(), sizeof gp.m_szDataPath - 1, path.c_str());
    }
    std::snprintf(gp.m_szDataPath, sizeof gp.m_szDataPath, "%s", path.c_str());
}

// The day change is not decided here: the block writer's one decision sets m_nFileSet to 0
// for the first file of a new day, and a set number of 0 makes the directory for the date
// of the block. The name is printed by the writer once the file is open.
bool _DataWriter::NextFileName() {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return false;
    _GPParam& gp = *m_pGPParam;
    const bool processed = (gp.m_nProcessFlags & PROCFLAG_SPECTRA) != 0;

    m_tNow = FilingTime();
    if (m_bFirstFile) {
        if (gp.m_szDataDir[0] != '\0') MakeLevel(gp.m_szDataDir, &m_nDirErrno, &m_sDirErrorPath);
        ScanLastFile();
        m_bFirstFile = false;
        m_bScanDay = false;
    } else if (m_bScanDay) {
        ScanLastFile(true);
        m_bScanDay = false;
    }
    if (m_nFileSet == 0) MakeDataDirectory();

    char name[64];
    std::snprintf(name, sizeof name, "%c%.4d%.3d%.3d",
                  processed ? storage::format::kProcessedPrefix : storage::format::kRawPrefix,
                  m_tNow.tm_year + 1900, m_tNow.tm_yday + 1, m_nFileSet);
    m_szFileName = name;
    m_szFilePath = m_sDataPath;
    m_szFilePath += m_szFileName;
    m_szFilePath +=
        processed ? storage::format::kProcessedExtension : storage::format::kRawExtension;

    if (++m_nFileSet >= kSetsPerDirectory) {
        m_nFileSet = 0;
        ++m_nDirSuffix;
    }
    return true;
}

void _DataWriter::ScanLastFile(bool dayChange) {
    std::lock_guard<std::recursive_mutex> lock(m_WriteMutex);
    if (m_pGPParam == nullptr) return;
    const bool processed = (m_pGPParam->m_nProcessFlags & PROCFLAG_SPECTRA) != 0;
    for (;;) {
        MakeDataDirectory();
        const int year = m_tNow.tm_year + 1900;
        const int day = m_tNow.tm_yday + 1;
        // The greatest name byte-wise: the fixed-width digits make it the latest date and
        // the highest set number.
        std::string last;
        int lastYear = 0, lastDay = 0, lastSet = 0;
        for (const std::string& name : platform::ListFiles(m_sDataPath)) {
            storage::DataFileName n;
            if (!storage::ParseDataFileName(name, &n) || !IsScannedName(n, processed) ||
                name <= last)
                continue;
            if (dayChange && (n.year != year || n.day != day)) continue;
            last = name;
            lastYear = n.year;
            lastDay = n.day;
            lastSet = n.set;
        }
        if (last.empty()) {
            // A new day's empty directory is what a day change expects: no message.
            if (!dayChange) std::printf("\n\nEmpty directory for Data!!\n");
            m_nFileSet = 0;
            return;
        }
        m_nFileSet = lastSet;
        // The same day continues after the last file; another day keeps its number.
        if (lastYear == year && lastDay == day) ++m_nFileSet;
        if (m_nFileSet < kSetsPerDirectory) return;
        ++m_nDirSuffix;  // this directory is full: scan the next suffixed one
    }
}
