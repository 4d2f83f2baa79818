// End-to-end runs of the real program with the digital-receiver source (--zeda) over the
// simulated device and board. The test-only variable RADAR_SIM_DAQ gives the board its
// shape (samples per profile, profiles per group) and the faults to inject; the stored
// raw blocks are compared with what the board sent, sample for sample.

// The simulated device exists only in the default build (not with RADAR_REAL_DAQ).
#ifndef RADAR_REAL_DAQ

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "acquisition/SimBoard.h"

namespace fs = std::filesystem;

namespace {

using e2e::RunOptions;
using e2e::RunResult;
using e2e::TempDir;

// Runs the program with RADAR_SIM_DAQ set to simConfig (and any further test variables).
RunResult RunProgram(const fs::path& dir, const std::vector<std::string>& args,
                     const std::string& simConfig, int deadlineSeconds = 120,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions options;
    options.env = std::move(env);
    options.env.emplace_back("RADAR_SIM_DAQ", simConfig);
    options.deadlineSeconds = deadlineSeconds;
    return e2e::RunProgram(dir, args, options);
}

using simdaq::SimBoard;

std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
T Get(const std::vector<uint8_t>& b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The data blocks of every ".r" file under dir, in file order. Layout: 24-byte basic
// header per block; the first block also has the system (24), radar-controller and
// processing headers (their sizes are their first words); the block size is the third
// word of the processing header.
std::vector<std::vector<uint8_t>> StoredBlocks(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".r") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<uint8_t>> blocks;
    for (const fs::path& f : files) {
        const std::vector<uint8_t> b = ReadAll(f);
        if (b.size() < 48 + 4) continue;
        const uint32_t rc = Get<uint32_t>(b, 48);
        const size_t pr = 48 + rc;
        if (pr + 12 > b.size()) continue;
        const uint32_t blockBytes = Get<uint32_t>(b, pr + 8);
        size_t at = 0;
        while (at + 24 <= b.size()) {
            const uint32_t header = Get<uint32_t>(b, at);
            if (header < 24 || at + header + blockBytes > b.size()) break;
            at += header;
            blocks.emplace_back(b.begin() + static_cast<long>(at),
                                b.begin() + static_cast<long>(at + blockBytes));
            at += blockBytes;
        }
    }
    return blocks;
}

constexpr uint32_t kSamples = 50, kChannels = 2, kProfiles = 8;

void WriteExperiment(const fs::path& dir) {
    std::ofstream racp(dir / "zeda.racp");
    racp << "EXPERIMENT TYPE=EXP_RAW_DATA\n"
            "EXPERIMENT NAME=ZEDARAW\n"
            "NUMBER OF EXPERIMENTS=1\n"
            "NUMBER OF CHANNELS=2\n"
            "IPP=150\n"
            "NTX=2\n"
            "TXA=1.2\n"
            "TXB=0\n"
            "NUMBER OF TAUS=1\n"
            "TAU(0)=15.0\n"
            "SAMPLING WINDOWS=1\n"
            "H0(0)=0.0\n"
            "NSA(0)=50\n"
            "DH(0)=0.15\n"
            "RELOJ=8.0\n"
            "RAW DATA BLOCKS=3\n"
            "DATATYPE=SHORT\n"
            "ACQUIRED PROFILES=8\n"
            "PROFILES PER BLOCK=8\n"
            "COHERENT INTEGRATIONS=1\n"
            "RAW DATA DIRECTORY=data\n"
            "CREATE DIRECTORY PER DAY=YES\n"
            "INCLUDE EXPNAME IN DIRECTORY=NO\n"
            "CHANNEL(0)=1\n"
            "CHANNEL(1)=2\n"
            "ZEDA_FILTER=Filter.txt\n"
            "SAVE DATA=YES\n";  // the reader stops at this key
    std::ofstream filter(dir / "Filter.txt");
    filter << "3 0x300 -> 1\n c0 -> 258\nR\n";
}

// Index k of the board transfer (since the board's last start) a stored ChHP block
// holds, or -1 when it is no transfer exactly.
int MatchTransfer(const std::vector<uint8_t>& block) {
    if (block.size() != size_t{kSamples} * kChannels * kProfiles * 4) return -1;
    for (int k = 0; k < 100; ++k) {
        bool same = true;
        for (uint32_t p = 0; p < kProfiles && same; ++p)
            for (uint32_t h = 0; h < kSamples && same; ++h)
                for (uint32_t c = 0; c < kChannels && same; ++c)
                    same = Get<uint32_t>(block, 4 * ((size_t{p} * kSamples + h) * kChannels + c)) ==
                           SimBoard::SampleAt(uint64_t(k) * kProfiles + p, h, c + 1);
        if (same) return k;
    }
    return -1;
}

TEST(ZedaRun, StoresExactlyWhatTheBoardSent) {
    TempDir dir;
    WriteExperiment(dir.path);
    const RunResult r =
        RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--blocks", "4"}, "samples=50,ntx=2");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("No filtro ingresado")));
    const auto blocks = StoredBlocks(dir.path);
    ASSERT_EQ(blocks.size(), 4u) << r.out;
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(MatchTransfer(blocks[i]), int(i)) << "block " << i;
}

// The restart report, wherever the data directory put it.
std::string RestartReport(const fs::path& dir) {
    std::string report;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename() == "Restarting Report.txt") {
            const auto bytes = ReadAll(e.path());
            report.assign(bytes.begin(), bytes.end());
        }
    return report;
}

TEST(ZedaRun, WrongMarkerRestartsTheBoardAndIsReported) {
    TempDir dir;
    WriteExperiment(dir.path);
    const RunResult r = RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--blocks", "4"},
                                   "samples=50,ntx=2,badmarker=2");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Error... restarting!!!"));
    EXPECT_THAT(RestartReport(dir.path), ::testing::HasSubstr("System Restarted at"));
    // Why, in the report and in the status.
    EXPECT_THAT(RestartReport(dir.path),
                ::testing::ContainsRegex("Cause: bad marker 0x[0-9A-F]{4} in transfer 3\n"));
    const auto status = ReadAll(dir.path / "data" / "status.json");
    EXPECT_THAT(std::string(status.begin(), status.end()),
                ::testing::ContainsRegex("\"resyncs\": 1,[^}]*\"cause\": \"bad marker 0x"));
    // Transfers 0 and 1, the out-of-step transfer dropped, then a fresh stream.
    const auto blocks = StoredBlocks(dir.path);
    ASSERT_EQ(blocks.size(), 4u) << r.out;
    const int want[4] = {0, 1, 0, 1};
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(MatchTransfer(blocks[i]), want[i]) << "block " << i;
}

TEST(ZedaRun, StalledStreamIsRestartedByTheWatchdog) {
    // The board stops after two transfers; the supervisor's watchdog (shortened to 2000
    // passes of 1 ms through its test-only variable) stops and starts the source, which
    // programs the board again; the stream resumes from its start.
    TempDir dir;
    WriteExperiment(dir.path);
    const RunResult r =
        RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--blocks", "4"},
                   "samples=50,ntx=2,stall=2", 120, {{"RADAR_ACQ_TEST_WATCHDOG_PASSES", "2000"}});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Trying restart!"));
    EXPECT_THAT(RestartReport(dir.path), ::testing::HasSubstr("SYSTEM CRASHED AT"));
    EXPECT_THAT(RestartReport(dir.path),
                ::testing::ContainsRegex("Cause: no block for [0-9.]+ s from the zeda source\n"));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Error... restarting!!!")));
    const auto blocks = StoredBlocks(dir.path);
    ASSERT_EQ(blocks.size(), 4u) << r.out;
    const int want[4] = {0, 1, 0, 1};
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(MatchTransfer(blocks[i]), want[i]) << "block " << i;
}

// Lines of the console that contain text.
size_t CountLines(const std::string& out, const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
}

TEST(ZedaRun, InterruptDuringAResynchronisationStoresNothingAfterTheStop) {
    // A paced board (20 transfers a second) slips at transfer 3; SIGINT comes at several
    // moments of the resynchronisation that follows (its pause, the board set-up, the new
    // start) and once the stream runs again.
    for (int delayMs : {50, 200, 400, 900, 1500}) {
        TempDir dir;
        WriteExperiment(dir.path);
        const fs::path console = dir.path / "console.txt";
        std::chrono::steady_clock::time_point seen{};
        RunOptions options;
        options.env = {{"RADAR_SIM_DAQ", "samples=50,ntx=2,rate=20,badmarker=3"}};
        options.deadlineSeconds = 60;
        options.interruptWhen = [&] {
            if (seen == std::chrono::steady_clock::time_point{}) {
                std::ifstream in(console);
                std::stringstream text;
                text << in.rdbuf();
                if (text.str().find("Error... restarting!!!") == std::string::npos) return false;
                seen = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - seen >= std::chrono::milliseconds(delayMs);
        };
        const RunResult r = e2e::RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp"}, options);
        ASSERT_EQ(r.code, 1) << delayMs << " ms\n" << r.out;
        const size_t stop = r.out.find("Terminating program...");
        ASSERT_NE(stop, std::string::npos) << delayMs << " ms\n" << r.out;
        const std::string after = r.out.substr(stop);
        EXPECT_EQ(CountLines(after, "Block number"), 0u) << delayMs << " ms\n" << r.out;
        EXPECT_EQ(CountLines(after, "Saving data in file"), 0u) << delayMs << " ms\n" << r.out;
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Stop Adquisition Error")))
            << delayMs;
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("DAQmx Error"))) << delayMs;
        // Every stored block was announced before the stop, and each is a whole transfer.
        const auto blocks = StoredBlocks(dir.path);
        EXPECT_EQ(blocks.size(), CountLines(r.out, "Block number")) << delayMs << " ms\n" << r.out;
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_GE(MatchTransfer(blocks[i]), 0) << delayMs << " ms, block " << i;
    }
}

TEST(ZedaRun, BlockLimitReachedAsTheStreamSlipsEndsCleanly) {
    // The limit falls on the block just before the out-of-step transfer: the end of the
    // run meets the resynchronisation on the driver's thread. The source stops either way,
    // and the stop the program asked for is not reported as an error.
    for (int k : {1, 2, 3}) {
        TempDir dir;
        WriteExperiment(dir.path);
        const RunResult r =
            RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--blocks", std::to_string(k)},
                       "samples=50,ntx=2,badmarker=" + std::to_string(k), 60);
        ASSERT_EQ(r.code, 0) << k << "\n" << r.out;
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Stop Adquisition Error"))) << k;
        EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("DAQmx Error"))) << k;
        const auto blocks = StoredBlocks(dir.path);
        ASSERT_EQ(blocks.size(), size_t(k)) << r.out;
        for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(MatchTransfer(blocks[i]), int(i)) << k;
    }
}

TEST(ZedaRun, InputsThatDisagreeWithTheChannelCountAreRefusedBeforeAnythingIsStored) {
    TempDir dir;
    WriteExperiment(dir.path);
    // Only input 1 for two channels.
    std::ifstream in(dir.path / "zeda.racp");
    std::stringstream text;
    text << in.rdbuf();
    std::string racp = text.str();
    racp.erase(racp.find("CHANNEL(1)=2\n"), std::string("CHANNEL(1)=2\n").size());
    std::ofstream(dir.path / "zeda.racp") << racp;
    const RunResult r = RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--blocks", "2"},
                                   "samples=50,ntx=2", 60);
    EXPECT_EQ(r.code, 255) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr(
                           "NUMBER OF CHANNELS=2 but 1 receiver input is enabled (CHANNEL(0)=1)"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Acquisition Initiation Error"));
    EXPECT_TRUE(StoredBlocks(dir.path).empty());
}

TEST(ZedaRun, DryRunNamesWhatTheReceiverSetUpWouldRefuse) {
    TempDir dir;
    WriteExperiment(dir.path);
    RunResult r =
        RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--check"}, "samples=50,ntx=2", 60);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Digital receiver: filter of 15 words"));

    // One input for two channels, and a filter of 2048 words (340 coefficients and two
    // four-word control registers).
    std::ifstream in(dir.path / "zeda.racp");
    std::stringstream text;
    text << in.rdbuf();
    std::string racp = text.str();
    racp.erase(racp.find("CHANNEL(1)=2\n"), std::string("CHANNEL(1)=2\n").size());
    std::ofstream(dir.path / "zeda.racp") << racp;
    {
        std::ofstream filter(dir.path / "Filter.txt");
        for (int i = 0; i < 340; ++i) filter << " -> 1\n";
        filter << "3 -> 256\n3 -> 256\n";
    }
    r = RunProgram(dir.path, {"--zeda", "-rf", "zeda.racp", "--check"}, "samples=50,ntx=2", 60);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr(
                           "NUMBER OF CHANNELS=2 but 1 receiver input is enabled (CHANNEL(0)=1)"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("2048 filter words, but the board's filter length "
                                            "command carries at most 2047"));
    EXPECT_TRUE(StoredBlocks(dir.path).empty());
}

}  // namespace

#endif  // RADAR_REAL_DAQ
