#include "control/ProcessingTimeLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <ios>

#include "control/ProcessObjects.h"

namespace {

char g_LogBuffer[8192];
std::string g_sPath;
std::string g_sPreviousPath;
uint64_t g_nLimit = kProcessingTimeLogBytes;
uint64_t g_nBytes = 0;

// Only a regular file is ever replaced by the turn-over, and only the file being written
// is renamed: a link, a directory or a device of either name is left alone (the file is
// then begun again instead, which keeps it bounded all the same).
bool MayTurnOver() {
    struct stat st {};
    if (::lstat(g_sPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::lstat(g_sPreviousPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
    return true;
}

}  // namespace

bool OpenProcessingTimeLog(const std::string& path, uint64_t limitBytes) {
    g_BugFile.close();
    // Set while closed: every later open of the stream uses this buffer.
    g_BugFile.rdbuf()->pubsetbuf(g_LogBuffer, sizeof g_LogBuffer);
    g_sPath = path;
    g_sPreviousPath = path + ".1";
    g_nLimit = limitBytes;
    g_nBytes = 0;
    g_BugFile.open(path, std::ios::out | std::ios::trunc);
    return g_BugFile.is_open();
}

void LogProcessingTime(double seconds) {
    if (!g_BugFile.is_open()) return;
    char line[48];
    // Six significant digits, as the stream's default format writes a double.
    const int n = std::snprintf(line, sizeof line, "%g seconds\n", seconds);
    if (n <= 0) return;
    g_BugFile.write(line, n);
    g_BugFile.flush();
    g_nBytes += static_cast<uint64_t>(n);
    if (g_nBytes < g_nLimit || g_sPath.empty()) return;
    g_BugFile.close();
    if (MayTurnOver()) std::rename(g_sPath.c_str(), g_sPreviousPath.c_str());
    g_BugFile.open(g_sPath.c_str(), std::ios::out | std::ios::trunc);
    g_nBytes = 0;
}

void CloseProcessingTimeLog() {
    g_BugFile.close();
    g_sPath.clear();
    g_nLimit = kProcessingTimeLogBytes;
}
