/*
 * Tests how _ArgProcessor walks a command line into an _ExpParam record and an acquisition-source
 * pointer. It checks which global source is chosen and what raw arrangement that leaves, the board
 * flags, parameter files read in order as they are met, and value options with their range checks.
 * Each expected result includes the exact text printed to standard output. The fixture gives every
 * test its own temporary directory holding two small parameter files. Process rebuilds the record,
 * the source pointer and the processor before each run, so looped cases cannot pass state to one
 * another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/AcquisitionManager.h"
#include "config/ExpParam.h"
#include "control/ArgProcessor.h"

namespace {

namespace fs = std::filesystem;

class ArgProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key wait returns at once only when standard input is not a terminal.
        ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
        // A directory of its own: other builds may run the same test at the same time.
        std::string pattern = (fs::temp_directory_path() / "args-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so afterwards pattern holds
        // the name of the directory it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
        // a.racp sets NTX and IPP and b.racp sets only NTX, so reading both shows that the later
        // file overrides NTX while IPP from the first one stays.
        m_Racp = Write("a.racp", "NTX=2\nIPP=100\n");
        m_Racp2 = Write("b.racp", "NTX=3\n");
    }
    // Removes the directory together with every file a test wrote into it.
    void TearDown() override { fs::remove_all(m_Dir); }

    std::string Write(const std::string& name, const std::string& text) {
        const fs::path path = m_Dir / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path) << text;
        return path.string();
    }

    // What one run left behind: the return value, everything printed to standard output, and the
    // source pointer as the processor set it.
    struct Run {
        int result;
        std::string out;
        _AcquisitionManager* source;
    };

    // Runs the command line (program name first) on a fresh record and processor;
    // "@A" and "@B" stand for the two parameter files.
    Run Process(std::vector<std::string> args) {
        // The program name goes first so that args and argv look like a real main's arguments, and
        // argc counts it.
        args.insert(args.begin(), "radar-acq");
        // argv points into the strings held by args, which stay alive until Process returns; the
        // closing nullptr is not counted in argc.
        std::vector<char*> argv;
        for (std::string& a : args) {
            if (a == "@A") a = m_Racp;
            if (a == "@B") a = m_Racp2;
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // Reset before every run so flags and keys from an earlier case cannot carry over.
        m_Param = _ExpParam();
        m_pSource = nullptr;
        // The processor writes through these pointers into the fixture's members; m_Args is kept
        // so tests can read its option fields after the run.
        m_Args = std::make_unique<_ArgProcessor>(&m_Param, &m_pSource);
        testing::internal::CaptureStdout();
        const int result = m_Args->ProcessArgs(static_cast<int>(args.size()), argv.data());
        return {result, testing::internal::GetCapturedStdout(), m_pSource};
    }

    fs::path m_Dir;
    std::string m_Racp;
    std::string m_Racp2;
    _ExpParam m_Param;
    _AcquisitionManager* m_pSource = nullptr;
    std::unique_ptr<_ArgProcessor> m_Args;
};

// Expected output pieces: the two banners, the line naming the parameter file (with an empty path
// when none was given), the unknown-option report, and the no-source error.
const std::string kSim = "\nZezada Didu Simulation\n";
const std::string kEc314 = "\nEchotek314 Acquisition System\n";
std::string Using(const std::string& path) { return "\nUsing racp file :\n\n\t" + path + "\n"; }
std::string Unknown(const std::string& arg) { return "\nunknown option " + arg + "; see --help\n"; }
const std::string kNoSource = "\nNo acquisition source chosen: use --cbsim, --zeda or --replay\n";

TEST_F(ArgProcessorTest, SourceLayoutMessagesAndResult) {
    // Sources are compared by address against the program's global source pointers.
    _AcquisitionManager* const sim = g_pCooperBallSource;
    _AcquisitionManager* const zeda = g_pZEDASource;
    _AcquisitionManager* const replay = g_pReplaySource;
    struct Case {
        std::vector<std::string> args;
        int result;
        _AcquisitionManager* source;
        uint32_t arrangement;
        std::string out;
    };
    // Arrangement 2 comes from --cbsim or --ec314, and 1 from --zeda, --replay or --rex. --replay
    // beats --zeda, which beats --cbsim, in any order, yet the simulation banner still prints when
    // --cbsim lost. --ec214 fails the run even when a source was named. With no arguments only
    // "RacpFile not found" prints, with result -1.
    const Case cases[] = {
        {{}, -1, nullptr, 0, "RacpFile not found\n"},
        {{"--cbsim"}, 0, sim, 2, kSim + Using("")},
        {{"--cbsim", "--zeda"}, 0, zeda, 1, kSim + Using("")},
        // The receiver wins; its layout stands even though --cbsim came last.
        {{"--zeda", "--cbsim"}, 0, zeda, 1, kSim + Using("")},
        // A board option after the source does not change the layout the source delivers.
        {{"--cbsim", "--rex"}, 0, sim, 2, kSim + Using("")},
        {{"--ec314", "--cbsim", "--nat"}, 0, sim, 2, kEc314 + kSim + Using("")},
        {{"--ec214", "--cbsim"},
         -1,
         nullptr,
         2,
         kSim + Using("") +
             "\nNo acquisition source chosen: --ec214 has no source here; use --cbsim, "
             "--zeda or --replay without it\n"},
        {{"--rex"}, -1, nullptr, 1, Using("") + kNoSource},
        {{"--ec314"}, -1, nullptr, 2, kEc314 + Using("") + kNoSource},
        // Anything else is ignored, as before, but each is reported.
        {{"--CBSIM", "cbsim", "-RF", "x", "--Zeda"},
         -1,
         nullptr,
         0,
         Unknown("--CBSIM") + Unknown("cbsim") + Unknown("-RF") + Unknown("x") + Unknown("--Zeda") +
             Using("") + kNoSource},
        {{"--cbsim", "--block", "3"},
         0,
         sim,
         2,
         kSim + Unknown("--block") + Unknown("3") + Using("")},
        {{"--replay", "/data/rec", "--cbsim", "--zeda"}, 0, replay, 1, kSim + Using("")},
        {{"--cbsim", "--replay", "/data/rec"}, 0, replay, 1, kSim + Using("")},
        {{"--replay", "/data/rec", "--ec214"},
         -1,
         nullptr,
         2,
         Using("") + "\nNo acquisition source chosen: --ec214 has no source here; use --cbsim, "
                     "--zeda or --replay without it\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Run r = Process(c.args);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.source, c.source);
        // The arrangement is read from the record, not from the source, so it also covers runs
        // that end with no source.
        EXPECT_EQ(m_Param.m_nRawArrangement, c.arrangement);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(ArgProcessorTest, BoardFlags) {
    // All six board flags are set even though --zeda is the source that wins, so choosing a source
    // does not clear the other flags.
    Process({"--zeda", "--ec314", "--ec214", "--nat", "--rex", "--cbsim"});
    EXPECT_EQ(m_Param.m_bZEDA, 1);
    EXPECT_EQ(m_Param.m_bEchotek314, 1);
    EXPECT_EQ(m_Param.m_bEchotek214, 1);
    EXPECT_EQ(m_Param.m_bNat, 1);
    EXPECT_EQ(m_Param.m_bRex, 1);
    EXPECT_EQ(m_Param.m_bCooperBall, 1);
}

TEST_F(ArgProcessorTest, ParameterFilesAreReadWhenMet) {
    // The short form -rf reads the file at once, and the record keeps the file's path.
    Run r = Process({"--cbsim", "-rf", "@A"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, kSim + Using(m_Racp));
    EXPECT_EQ(m_Param.MyGRCParam.m_nNTX, 2u);
    EXPECT_EQ(m_Param.m_szParamFile, m_Racp);

    // Named twice: read twice in order, the paths run together.
    r = Process({"--racp-file", "@A", "--racp-file", "@B", "--zeda"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(m_Args->m_szRacpFile, m_Racp + m_Racp2);
    // NTX comes from the second file, while IPP comes from the first, because b.racp has no IPP
    // line.
    EXPECT_EQ(m_Param.MyGRCParam.m_nNTX, 3u);
    EXPECT_FLOAT_EQ(m_Param.MyGRCParam.m_fIPP, 100.0f);
}

TEST_F(ArgProcessorTest, AMissingParameterFileEndsTheWalk) {
    const std::string missing = (m_Dir / "missing.racp").string();
    // The walk stops at the missing file, so the bad --blocks value after it draws no message;
    // only the banner and the file error print.
    const Run r = Process({"--cbsim", "-rf", missing, "--blocks", "bad"});
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, kSim + "\nError in RACP file " + missing + "\n");
}

TEST_F(ArgProcessorTest, ValueOptionsNeedTheirValue) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A value option given last on the line names the value it wanted; --replay with an empty path
    // gets its own message.
    const Case cases[] = {
        {{"--cbsim", "-rf"}, kSim + "\nOption -rf needs a value: the path of the racp file\n"},
        {{"--racp-file"}, "\nOption --racp-file needs a value: the path of the racp file\n"},
        {{"-dcp"}, "\nOption -dcp needs a value: the device configuration path\n"},
        {{"--device-config-path"},
         "\nOption --device-config-path needs a value: the device configuration path\n"},
        {{"--blocks"}, "\nOption --blocks needs a value: the number of blocks to store\n"},
        {{"--replay"},
         "\nOption --replay needs a value: a recorded raw file or a directory of them\n"},
        {{"--replay", ""}, "\nOption --replay needs a value: the path is empty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const Run r = Process(c.args);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(ArgProcessorTest, OperatorOptions) {
    Run r = Process(
        {"--cbsim", "--blocks", "25", "--check", "-dcp", "dev/cfg", "--replay", "rec/day1"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(m_Args->m_nMaxBlocks, 25u);
    EXPECT_TRUE(m_Args->m_bCheckOnly);
    EXPECT_EQ(m_Args->m_szDeviceConfigFile, "dev/cfg");
    EXPECT_EQ(m_Args->m_szReplayPath, "rec/day1");

    // The largest uint32, 4294967295, is accepted as a block count.
    r = Process({"--cbsim", "--blocks", "4294967295"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(m_Args->m_nMaxBlocks, 4294967295u);

    r = Process(
        {"--cbsim", "--status", "run/status.json", "--metrics", "/var/lib/m.prom", "--pace"});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(m_Args->m_szStatusPath, "run/status.json");
    EXPECT_EQ(m_Args->m_szMetricsPath, "/var/lib/m.prom");
    EXPECT_TRUE(m_Args->m_bPace);
    for (const char* option : {"--status", "--metrics"}) {
        SCOPED_TRACE(option);
        // Both a missing value and an empty one are refused.
        EXPECT_EQ(Process({"--cbsim", option}).result, -1);
        EXPECT_EQ(Process({"--cbsim", option, ""}).result, -1);
    }

    // --help and --version anywhere: nothing else is read, not even a missing file.
    for (const char* info : {"--help", "--version"}) {
        SCOPED_TRACE(info);
        // The missing file comes before the info option yet prints no error, and nothing else
        // prints either.
        r = Process({"-rf", "/no/such.racp", info});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::string(info) == "--help" ? m_Args->m_bHelp : m_Args->m_bVersion);
    }

    // Refused counts: zero, any sign, trailing text, empty text, a leading space, and 4294967296,
    // one more than the largest uint32. The count stays 0 after each one.
    for (const char* bad : {"0", "-3", "+3", "12x", "abc", "", "4294967296", " 5"}) {
        SCOPED_TRACE(bad);
        r = Process({"--cbsim", "--blocks", bad});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, kSim +
                             "\nOption --blocks needs a whole number of blocks from 1 to "
                             "4294967295, not \"" +
                             bad + "\"\n");
        EXPECT_EQ(m_Args->m_nMaxBlocks, 0u);
    }
}

// --threads: a count from 1 to 1024, announced; anything else is refused by its text and
// leaves the default (a thread per core).
TEST_F(ArgProcessorTest, ThreadsOption) {
    for (const char* good : {"1", "2", "1024"}) {
        SCOPED_TRACE(good);
        // The parameter file comes after --threads, and the announcement must still appear in the
        // output.
        const Run r = Process({"--replay", "rec", "--threads", good, "-rf", "@A"});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(m_Args->m_nThreads, std::stoul(good));
        EXPECT_THAT(r.out, testing::HasSubstr(std::string("\nProcessing threads (--threads): ") +
                                              good + "\n"));
    }
    // Without --threads nothing about threads is printed and the count stays 0, the default.
    EXPECT_EQ(Process({"--replay", "rec", "-rf", "@A"}).out.find("--threads"), std::string::npos);
    EXPECT_EQ(m_Args->m_nThreads, 0u);

    // Refused counts are quoted back as given; 0 and 1025 lie just outside the 1 to 1024 range.
    for (const char* bad : {"0", "1025", "-1", "2x", "", "4294967296"}) {
        SCOPED_TRACE(bad);
        const Run r = Process({"--replay", "rec", "--threads", bad});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, std::string("\nOption --threads needs a whole number of threads from 1 "
                                     "to 1024, not \"") +
                             bad + "\"\n");
        EXPECT_EQ(m_Args->m_nThreads, 0u);
    }
    const Run r = Process({"--replay", "rec", "--threads"});
    EXPECT_EQ(r.out, "\nOption --threads needs a value: the number of processing threads\n");
}

// --data-dir wins over the experiment file's data directory keys, before or after the file
// on the command line; without it the file's key stands.
TEST_F(ArgProcessorTest, DataDirOptionWinsOverTheFilesKeysWhereverItStands) {
    // The file's key fills m_szDataDir only when --data-dir is absent.
    const std::string file = Write("dir.racp", "RAW DATA DIRECTORY=from-file\n");
    for (const auto& args :
         {std::vector<std::string>{"--cbsim", "--data-dir", "/out/a", "-rf", file},
          std::vector<std::string>{"--cbsim", "-rf", file, "--data-dir", "/out/a"}}) {
        const Run r = Process(args);
        EXPECT_EQ(r.result, 0) << r.out;
        EXPECT_STREQ(m_Param.MyGPParam.m_szDataDir, "/out/a");
        EXPECT_THAT(r.out, testing::HasSubstr("Data directory (--data-dir): /out/a\n"));
    }
    EXPECT_EQ(Process({"--cbsim", "-rf", file}).result, 0);
    EXPECT_STREQ(m_Param.MyGPParam.m_szDataDir, "from-file");

    // A string as long as the whole buffer leaves no room for the closing NUL; it is one character
    // over the 259 the message allows.
    const std::string tooLong(sizeof m_Param.MyGPParam.m_szDataDir, 'x');
    for (const std::string& bad : {std::string(), tooLong}) {
        const Run r = Process({"--cbsim", "-rf", file, "--data-dir", bad});
        EXPECT_EQ(r.result, -1);
        EXPECT_THAT(r.out, testing::HasSubstr("Option --data-dir needs a directory of 1 to 259 "
                                              "characters, not \"" +
                                              bad + "\"\n"));
        // A refused --data-dir leaves the value read from the file in place.
        EXPECT_STREQ(m_Param.MyGPParam.m_szDataDir, "from-file") << "nothing half-set";
    }
    EXPECT_EQ(Process({"--cbsim", "--data-dir"}).result, -1);
}

TEST_F(ArgProcessorTest, DiskPolicyOptions) {
    Run r = Process({"--cbsim"});
    // The defaults are a minimum free size of -1 and keepDays 0, which the refused keep-days
    // message says keeps everything.
    EXPECT_EQ(m_Args->m_DiskPolicy.minFreeBytes, -1) << "the default rule";
    EXPECT_EQ(m_Args->m_DiskPolicy.keepDays, 0);

    struct Size {
        const char* text;
        int64_t bytes;
        double fraction;
    };
    // Decimal suffixes multiply by powers of 1000 (2G is 2000000000), while GiB uses 1024^3, so
    // 1.5GiB is 1.5 × 1073741824 = 1610612736. A percentage sets only the fraction and leaves the
    // byte count at -1, and a byte size leaves the fraction at -1.
    const Size sizes[] = {
        {"0", 0, -1},
        {"1048576", 1048576, -1},
        {"2G", 2000000000, -1},
        {"500MB", 500000000, -1},
        {"1.5GiB", 1610612736, -1},
        {"64k", 64000, -1},
        {"5%", -1, 0.05},
    };
    for (const Size& c : sizes) {
        SCOPED_TRACE(c.text);
        r = Process({"--cbsim", "--min-free", c.text, "--keep-days", "30"});
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(m_Args->m_DiskPolicy.minFreeBytes, c.bytes);
        EXPECT_DOUBLE_EQ(m_Args->m_DiskPolicy.minFreeFraction, c.fraction);
        EXPECT_EQ(m_Args->m_DiskPolicy.keepDays, 30);
    }

    // Refused sizes include negatives, unknown suffixes, exponents, hex, a bare suffix, two dots,
    // more than 100%, a leading space and "inf".
    for (const char* bad : {"", "-1G", "2X", "1e9", "0x10", "G", "1.2.3", "101%", " 5", "inf"}) {
        SCOPED_TRACE(bad);
        r = Process({"--cbsim", "--min-free", bad});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, kSim +
                             "\nOption --min-free needs a size such as 2G, 500MB, 1.5GiB or "
                             "5% (0 for no limit), not \"" +
                             bad + "\"\n");
    }
    // Days must be a plain whole number; fractions, suffixes, negatives and 100001, one above the
    // limit, are refused.
    for (const char* bad : {"", "-2", "7d", "1.5", "100001"}) {
        SCOPED_TRACE(bad);
        r = Process({"--cbsim", "--keep-days", bad});
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.out, kSim +
                             "\nOption --keep-days needs a whole number of days from 0 to "
                             "100000 (0 keeps everything), not \"" +
                             bad + "\"\n");
    }
    // --min-free with no value fails with the needs-a-value message rather than the size message.
    r = Process({"--cbsim", "--min-free"});
    EXPECT_EQ(r.result, -1);
    EXPECT_NE(r.out.find("Option --min-free needs a value"), std::string::npos);
}

}  // namespace
