#pragma once
// The command-line processor: walks the options, reads the parameter file into the
// experiment record and chooses the acquisition source.

#include <cstdint>
#include <string>

#include "storage/DiskPolicy.h"

struct _ExpParam;
class _AcquisitionManager;

// The two process-wide sources the command line chooses between (defined with the other
// process-wide objects of program control).
extern _AcquisitionManager* const g_pCooperBallSource;
extern _AcquisitionManager* const g_pZEDASource;
extern _AcquisitionManager* const g_pReplaySource;

// The options, one line each, and the results of the program ("--help").
void PrintHelp();

class _ArgProcessor {
public:
    _ArgProcessor(_ExpParam* param, _AcquisitionManager** acqManager)
        : m_pParam(param), m_ppAcqManager(acqManager) {}

    // 0 on success; -1 after printing the reason and waiting for a key. With "--help" or
    // "--version" anywhere it only sets m_bHelp / m_bVersion and returns 0 at once.
    int ProcessArgs(int argc, char* argv[]);

    _ExpParam* m_pParam;
    _AcquisitionManager** m_ppAcqManager;

    // Operator options of this port (not board options).
    uint32_t m_nMaxBlocks = 0;    // "--blocks N": end in order after N stored blocks; 0 = no limit
    bool m_bCheckOnly = false;    // "--check": set up, report, and end without acquiring
    std::string m_szReplayPath;   // "--replay PATH": feed recorded raw files through the chain
    std::string m_szDataDir;      // "--data-dir DIR": overrides the file's data directory
    uint32_t m_nThreads = 0;      // "--threads N": most threads of a parallel stage; 0 = per core
    DiskPolicy m_DiskPolicy;      // "--min-free SIZE", "--keep-days N"
    std::string m_szRacpFile;     // paths of the parameter files read, run together
    std::string m_szStatusPath;   // "--status PATH"; empty: status.json in the data directory
    std::string m_szMetricsPath;  // "--metrics PATH"; empty: no metrics file
    bool m_bPace = false;         // "--pace": the simulator delivers at the acquisition rate
    bool m_bQuiet = false;        // "--quiet": a summary line a minute instead of one per block
    std::string m_szSkyPath;      // "--sky FILE": the simulator's echo layers
    bool m_bHelp = false;         // "--help"
    bool m_bVersion = false;      // "--version"
    std::string m_szDeviceConfigFile;

private:
    // The steps of ProcessArgs. The board and system flags (--zeda, --cbsim, ...) and the
    // operator flags (--check, --pace, --quiet): true when arg was one of them.
    bool TakeBoardFlag(const char* arg);
    bool TakeOperatorFlag(const char* arg);
    // For an option that takes a value, what that value is (for the message when it is
    // missing); null for any other argument.
    static const char* ValueNeeded(const char* arg);
    // Takes an option's value; false after printing why it is refused.
    bool TakeValue(const char* arg, const char* value);
    // --data-dir over the experiment file's data directory.
    void ApplyDataDir();
    // The source from the options met; false after printing why there is none.
    bool ChooseSource();
};
