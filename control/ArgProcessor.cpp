/*
 * Turns the command line into settings: flags and values land in _ArgProcessor members, board
 * options set flags and the raw layout in the _ExpParam that m_pParam points to, and each -rf
 * reads its experiment file into that record the moment it is met. ProcessArgs fixes the order: a
 * first pass looks only for --help and --version, a second walks the options left to right through
 * the flag and value handlers, then ApplyDataDir overrides the data directory and ChooseSource
 * writes one of the global source pointers through m_ppAcqManager. Each failure prints its reason
 * and returns through Fail.
 */
#include "control/ArgProcessor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquisition/AcquisitionManager.h"
#include "config/ExpParam.h"
#include "platform/System.h"

namespace {

// Layouts of a raw block as the sources deliver it (m_nRawArrangement).
constexpr uint32_t kRawChHP = 1;  // channel fastest: the digital receiver, recorded files
constexpr uint32_t kRawHPCh = 2;  // height fastest: the simulator

// More threads than any machine of a station has cores is a typing error.
constexpr uint32_t kMaxThreads = 1024;

// Exact, case-sensitive match: "--Zeda" or "--zeda=1" is not the option.
bool Is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// A whole decimal number from 1 to 2^32 - 1, nothing else.
bool ParseBlockCount(const char* text, uint32_t& out) {
    if (*text == '\0') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v at most 2^32 - 1 before the next multiply, so it cannot
        // overflow: "4294967295" passes, "4294967296" is refused, "007" is 7; zero is refused
        // below, so --blocks and --threads can never be 0 from here.
        if (v > UINT32_MAX) return false;
    }
    if (v == 0) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// A size in bytes: a decimal number (a fraction allowed) with an optional unit, decimal
// (k, M, G, T, with or without B) or binary (KiB, MiB, GiB, TiB); or a share of the file
// system ("5%"). 0 is allowed.
bool ParseSize(const char* text, DiskPolicy& out) {
    // Digits with at most one point: no sign, blank, exponent, hexadecimal or "inf".
    const char* end = text;
    int points = 0;
    while ((*end >= '0' && *end <= '9') || *end == '.') points += *end++ == '.';
    // "5." passes and means 5, while ".5", "1.2.3" and a bare unit such as "G" are refused.
    if (end == text || points > 1 || *text == '.') return false;
    // Copying only the checked digits hands strtod exactly that text, so the unit after it never
    // becomes part of the number.
    const double v = std::strtod(std::string(text, end).c_str(), nullptr);
    const std::string unit = end;
    struct Unit {
        const char* name;
        double factor;
    };
    // Units match whole and case-sensitively: "2G" is 2e9 bytes and "1.5GiB" is 1.5 * 1073741824 =
    // 1610612736, while "2g", "2 G" or "2Gb" match no entry and are refused.
    static const Unit kUnits[] = {
        {"", 1},
        {"B", 1},
        {"k", 1e3},
        {"K", 1e3},
        {"kB", 1e3},
        {"KB", 1e3},
        {"M", 1e6},
        {"MB", 1e6},
        {"G", 1e9},
        {"GB", 1e9},
        {"T", 1e12},
        {"TB", 1e12},
        {"KiB", 1024.0},
        {"MiB", 1048576.0},
        {"GiB", 1073741824.0},
        {"TiB", 1099511627776.0},
    };
    if (unit == "%") {
        if (!(v >= 0 && v <= 100)) return false;
        // Only one of the two limits carries a value and the other is set to -1: "5%" gives
        // minFreeFraction 0.05 and minFreeBytes -1.
        out.minFreeFraction = v / 100;
        out.minFreeBytes = -1;
        return true;
    }
    for (const Unit& u : kUnits) {
        if (unit != u.name) continue;
        const double bytes = v * u.factor;
        // The bound stays below the int64 maximum of about 9.22e18, so the cast cannot overflow; a
        // digit string too long for a double becomes infinity and fails here too, while "0" gives
        // 0 bytes.
        if (!(bytes >= 0 && bytes < 9.0e18)) return false;
        out.minFreeBytes = static_cast<int64_t>(bytes);
        out.minFreeFraction = -1.0;
        return true;
    }
    return false;
}

// A whole number of days from 0 to 100000.
bool ParseDays(const char* text, int32_t& out) {
    if (*text == '\0') return false;
    int64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked per digit, so "100000" passes while "100001" or a long digit string stops at
        // once; "0" is allowed.
        if (v > 100000) return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

int Fail() {
    platform::WaitForKey();
    return -1;
}

}  // namespace

void PrintHelp() {
    std::printf(
        "Usage: radar-acq (--cbsim | --zeda | --replay PATH) -rf FILE [options]\n"
        "\n"
        "  -rf FILE, --racp-file FILE  experiment parameter file (read at once, in order)\n"
        "  --cbsim                     simulated echo source, no hardware needed\n"
        "  --zeda                      digital receiver board (wins over --cbsim)\n"
        "  --replay PATH               process recorded raw files (a .r file or a directory);\n"
        "                              the output is filed by the blocks' recorded dates\n"
        "  --data-dir DIR              base data directory, instead of the experiment file's\n"
        "  --threads N                 at most N threads process a block (default: one per core)\n"
        "  --pace                      simulator: deliver blocks at the experiment's acquisition "
        "rate\n"
        "  --sky FILE                  simulator: echo layers of known truth in circular noise\n"
        "  --blocks N                  end in order after N stored blocks, with result 0\n"
        "  --check                     dry run: set up, check, report every problem; no "
        "acquisition\n"
        "  --status PATH               live status file (JSON; default status.json in the data "
        "directory)\n"
        "  --metrics PATH              metrics file in the text exposition format (default: none)\n"
        "  --min-free SIZE             no new data file below this free space (2G, 500MB, 5%%; 0: "
        "off;\n"
        "                              default 1 GB or 2%% of the file system, the smaller)\n"
        "  --keep-days N               at start-up and each day change remove this experiment's "
        "day\n"
        "                              directories older than N days, never its N newest "
        "(default:\n"
        "                              keep everything)\n"
        "  --quiet                     one summary line a minute instead of a line per block\n"
        "  --ec314, --ec214, --rex, --nat  flags of other receiver systems (--ec214 chooses no "
        "source)\n"
        "  -dcp FILE, --device-config-path FILE  accepted and ignored\n"
        "  --help                      this text\n"
        "  --version                   the program's version\n"
        "\n"
        "Results:\n"
        "  0    ended as asked: --blocks N reached, every block replayed, --check without "
        "problems,\n"
        "       --help, --version\n"
        "  1    end of the daily window, an interrupt (SIGINT, SIGTERM), or --check found "
        "problems\n"
        "  2    processing set-up error (text in ProcessErr.log next to the data)\n"
        "  3    a replay ended having skipped blocks, or replayed none\n"
        "  255  set-up failure: command line, experiment file, memory, source start\n");
    // Flushed so the whole text is out before the caller goes on, also when stdout is a pipe or
    // file.
    std::fflush(stdout);
}

int _ArgProcessor::ProcessArgs(int argc, char* argv[]) {
    // Both are appended to with += in TakeValue, so they must start empty on each call.
    m_szRacpFile.clear();
    m_szDeviceConfigFile.clear();

    for (int i = 1; i < argc; ++i) {
        if (Is(argv[i], "--help")) m_bHelp = true;
        if (Is(argv[i], "--version")) m_bVersion = true;
    }
    // This pass runs before any option is acted on, so --help or --version anywhere wins even over
    // bad options and no experiment file is read.
    if (m_bHelp || m_bVersion) return 0;

    if (argc < 2) {
        std::printf("RacpFile not found\n");
        return Fail();
    }

    // Options are whole, case-sensitive strings; anything else is reported and ignored. An
    // option that takes a value consumes the next argument, and must have one.
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Flags take no value; an unknown option costs only its own argument, so in "--foo 3" the
        // 3 is then reported as an unknown option too.
        if (TakeBoardFlag(arg) || TakeOperatorFlag(arg)) continue;
        const char* what = ValueNeeded(arg);
        if (what == nullptr) {
            std::printf("\nunknown option %s; see --help\n", arg);
            continue;
        }
        // A value option as the last argument has nothing to consume, which fails the whole call
        // instead of being ignored.
        if (i + 1 >= argc) {
            std::printf("\nOption %s needs a value: %s\n", arg, what);
            return Fail();
        }
        // argv[++i] steps past the value so it is never seen as an option, even if it starts with
        // a dash: "--sky --cbsim" makes "--cbsim" the sky path.
        if (!TakeValue(arg, argv[++i])) return Fail();
    }

    std::printf("\nUsing racp file :\n\n\t%s\n", m_szRacpFile.c_str());
    // Runs after the loop, so --data-dir overrides the experiment file's data directory whether it
    // came before or after -rf.
    ApplyDataDir();
    if (m_nThreads != 0) std::printf("Processing threads (--threads): %u\n", m_nThreads);
    return ChooseSource() ? 0 : Fail();
}

bool _ArgProcessor::TakeBoardFlag(const char* arg) {
    // Each receiver system's option: its flag in the experiment record, the layout its raw
    // blocks come in (0: not stated) and what is printed when it is met.
    struct BoardFlag {
        const char* option;
        uint8_t _ExpParam::*flag;
        uint32_t arrangement;
        const char* banner;
    };
    static const BoardFlag kBoardFlags[] = {
        {"--zeda", &_ExpParam::m_bZEDA, kRawChHP, nullptr},
        {"--rex", &_ExpParam::m_bRex, kRawChHP, nullptr},
        {"--ec314", &_ExpParam::m_bEchotek314, kRawHPCh, "\nEchotek314 Acquisition System\n"},
        {"--ec214", &_ExpParam::m_bEchotek214, kRawHPCh, nullptr},
        {"--nat", &_ExpParam::m_bNat, 0, nullptr},
        {"--cbsim", &_ExpParam::m_bCooperBall, kRawHPCh, "\nZezada Didu Simulation\n"},
    };
    for (const BoardFlag& f : kBoardFlags) {
        if (!Is(arg, f.option)) continue;
        if (f.banner != nullptr) std::printf("%s", f.banner);
        // Flags only accumulate: "--zeda --cbsim" sets both, and the layout is kRawHPCh from the
        // later one until ChooseSource sets it for the source it picks.
        m_pParam->*f.flag = 1;
        // The 0 of --nat leaves the layout as earlier options or the experiment file set it.
        if (f.arrangement != 0) m_pParam->m_nRawArrangement = f.arrangement;
        return true;
    }
    return false;
}

bool _ArgProcessor::TakeOperatorFlag(const char* arg) {
    bool* flag = Is(arg, "--check")   ? &m_bCheckOnly
                 : Is(arg, "--pace")  ? &m_bPace
                 : Is(arg, "--quiet") ? &m_bQuiet
                                      : nullptr;
    if (flag != nullptr) *flag = true;
    return flag != nullptr;
}

const char* _ArgProcessor::ValueNeeded(const char* arg) {
    struct ValueOption {
        const char* option;
        const char* value;  // what the value is, for the message when it is missing
    };
    // Every option listed here needs a branch in TakeValue; one without a branch would be consumed
    // with its value and accepted with no effect.
    static const ValueOption kValueOptions[] = {
        {"-rf", "the path of the racp file"},
        {"--racp-file", "the path of the racp file"},
        {"-dcp", "the device configuration path"},
        {"--device-config-path", "the device configuration path"},
        {"--blocks", "the number of blocks to store"},
        {"--min-free", "the free space to keep, such as 2G, 500MB or 5%"},
        {"--keep-days", "the number of days of data to keep"},
        {"--replay", "a recorded raw file or a directory of them"},
        {"--status", "the path of the status file"},
        {"--metrics", "the path of the metrics file"},
        {"--data-dir", "the base directory of the data"},
        {"--sky", "the path of the sky file"},
        {"--threads", "the number of processing threads"},
    };
    for (const ValueOption& o : kValueOptions)
        if (Is(arg, o.option)) return o.value;
    return nullptr;
}

bool _ArgProcessor::TakeValue(const char* arg, const char* value) {
    _ExpParam& p = *m_pParam;
    if (Is(arg, "-rf") || Is(arg, "--racp-file")) {
        // The file is read at this point in command-line order, so two -rf options read both files
        // into the same record in turn.
        if (!p.SysParamScanFile(value)) {
            std::printf("\nError in RACP file %s\n", value);
            return false;
        }
        m_szRacpFile += value;
    } else if (Is(arg, "-dcp") || Is(arg, "--device-config-path")) {
        m_szDeviceConfigFile += value;
    } else if (Is(arg, "--blocks")) {
        if (!ParseBlockCount(value, m_nMaxBlocks)) {
            std::printf(
                "\nOption --blocks needs a whole number of blocks from 1 to %u, "
                "not \"%s\"\n",
                UINT32_MAX, value);
            return false;
        }
    } else if (Is(arg, "--min-free")) {
        if (!ParseSize(value, m_DiskPolicy)) {
            std::printf(
                "\nOption --min-free needs a size such as 2G, 500MB, 1.5GiB or 5%% "
                "(0 for no limit), not \"%s\"\n",
                value);
            return false;
        }
    } else if (Is(arg, "--keep-days")) {
        if (!ParseDays(value, m_DiskPolicy.keepDays)) {
            std::printf(
                "\nOption --keep-days needs a whole number of days from 0 to 100000 "
                "(0 keeps everything), not \"%s\"\n",
                value);
            return false;
        }
    } else if (Is(arg, "--replay") || Is(arg, "--status") || Is(arg, "--metrics")) {
        if (*value == '\0') {
            std::printf("\nOption %s needs a value: the path is empty\n", arg);
            return false;
        }
        (Is(arg, "--replay")   ? m_szReplayPath
         : Is(arg, "--status") ? m_szStatusPath
                               : m_szMetricsPath) = value;
    } else if (Is(arg, "--data-dir")) {
        // The length must leave room for the terminating NUL of the record's field, so the later
        // copy in ApplyDataDir is never cut short.
        if (*value == '\0' || std::strlen(value) >= sizeof p.MyGPParam.m_szDataDir) {
            std::printf(
                "\nOption --data-dir needs a directory of 1 to %zu characters, "
                "not \"%s\"\n",
                sizeof p.MyGPParam.m_szDataDir - 1, value);
            return false;
        }
        m_szDataDir = value;
    } else if (Is(arg, "--sky")) {
        m_szSkyPath = value;
    } else if (Is(arg, "--threads")) {
        if (!ParseBlockCount(value, m_nThreads) || m_nThreads > kMaxThreads) {
            // ParseBlockCount has already stored an out-of-range number, so it is put back to 0,
            // the one-thread-per-core default: "--threads 2000" leaves 0 and fails.
            m_nThreads = 0;
            std::printf(
                "\nOption --threads needs a whole number of threads from 1 to %u, not "
                "\"%s\"\n",
                kMaxThreads, value);
            return false;
        }
    }
    return true;
}

void _ArgProcessor::ApplyDataDir() {
    // Wins over the experiment file's data directory keys wherever they stand.
    if (m_szDataDir.empty()) return;
    // snprintf with "%s" copies at most the field size less one and always ends with NUL; the
    // length check in TakeValue makes the copy whole.
    std::snprintf(m_pParam->MyGPParam.m_szDataDir, sizeof m_pParam->MyGPParam.m_szDataDir, "%s",
                  m_szDataDir.c_str());
    std::printf("Data directory (--data-dir): %s\n", m_szDataDir.c_str());
}

bool _ArgProcessor::ChooseSource() {
    _ExpParam& p = *m_pParam;
    // A replay wins over the live sources, the receiver over the simulator; --ec214 has no
    // source of its own and cancels the choice. The raw layout follows the source actually
    // chosen, whatever board option came last: telling the chain the wrong layout would
    // scramble every block.
    if (!p.m_bEchotek214) {
        // A replay wins over any board flags given with it: "--cbsim --replay x" replays with the
        // kRawChHP layout although --cbsim set kRawHPCh.
        if (!m_szReplayPath.empty()) {
            *m_ppAcqManager = g_pReplaySource;
            p.m_nRawArrangement = kRawChHP;
        } else if (p.m_bZEDA) {
            *m_ppAcqManager = g_pZEDASource;
            p.m_nRawArrangement = kRawChHP;
        } else if (p.m_bCooperBall) {
            *m_ppAcqManager = g_pCooperBallSource;
            p.m_nRawArrangement = kRawHPCh;
        }
    }
    // Success is judged by the caller's pointer, not by which branch ran, so a chosen source whose
    // global pointer is null fails too, and with --ec214 whatever the pointer already held
    // decides.
    if (*m_ppAcqManager != nullptr) return true;
    if (p.m_bEchotek214)
        std::printf(
            "\nNo acquisition source chosen: --ec214 has no source here; "
            "use --cbsim, --zeda or --replay without it\n");
    else
        std::printf("\nNo acquisition source chosen: use --cbsim, --zeda or --replay\n");
    return false;
}
