// End-to-end runs of the real program with the simulated echo source. Each test copies an
// experiment of examples/ into a fresh directory, runs the program there (its data
// directory "data" is relative, so everything lands in that directory), and reads the
// stored files back byte by byte.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using e2e::RunOptions;
using e2e::RunProgram;
using e2e::RunResult;
using e2e::TempDir;

void CopyExample(const std::string& name, const fs::path& dir) {
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / name, dir / name);
}

std::vector<fs::path> FilesWithExtension(const fs::path& dir, const std::string& ext) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> ReadLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// ---- reading stored files -------------------------------------------------------------
// Layout: every block starts with a 24-byte basic header; the first block of a file also
// carries the system (24 bytes), radar-controller (R) and processing (Q) headers; then the
// data block of the processing header's block size.

template <typename T>
T Get(const std::vector<uint8_t>& b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

struct Block {
    uint32_t headerSize = 0;
    uint16_t version = 0;
    uint32_t number = 0;
    std::vector<uint8_t> data;
};

struct DataFile {
    // System header.
    uint32_t samples = 0, profiles = 0, channels = 0;
    // Radar-controller and processing header sizes and fields.
    uint32_t rcSize = 0, procSize = 0;
    uint32_t numWindows = 0, numTaus = 0, codeType = 0;
    uint32_t expType = 0, blockBytes = 0, outProfiles = 0, blocksPerFile = 0;
    uint32_t dataWindows = 0, flags = 0, cohInt = 0, incohInt = 0, specComb = 0;
    int32_t firstWindowHeights = 0;
    std::vector<Block> blocks;
    bool wellFormed = false;
};

DataFile ReadDataFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DataFile f;
    if (b.size() < 24 + 24 + 116 + 40) return f;
    f.samples = Get<uint32_t>(b, 24 + 4);
    f.profiles = Get<uint32_t>(b, 24 + 8);
    f.channels = Get<uint32_t>(b, 24 + 12);
    const size_t rc = 48;
    f.rcSize = Get<uint32_t>(b, rc);
    f.numWindows = Get<uint32_t>(b, rc + 24);
    f.numTaus = Get<uint32_t>(b, rc + 28);
    f.codeType = Get<uint32_t>(b, rc + 32);
    const size_t pr = rc + f.rcSize;
    if (pr + 52 > b.size()) return f;
    f.procSize = Get<uint32_t>(b, pr);
    f.expType = Get<uint32_t>(b, pr + 4);
    f.blockBytes = Get<uint32_t>(b, pr + 8);
    f.outProfiles = Get<uint32_t>(b, pr + 12);
    f.blocksPerFile = Get<uint32_t>(b, pr + 16);
    f.dataWindows = Get<uint32_t>(b, pr + 20);
    f.flags = Get<uint32_t>(b, pr + 24);
    f.cohInt = Get<uint32_t>(b, pr + 28);
    f.incohInt = Get<uint32_t>(b, pr + 32);
    f.specComb = Get<uint32_t>(b, pr + 36);
    f.firstWindowHeights = Get<int32_t>(b, pr + 40 + 8);

    size_t at = 0;
    while (at + 24 <= b.size()) {
        Block blk;
        blk.headerSize = Get<uint32_t>(b, at);
        blk.version = Get<uint16_t>(b, at + 4);
        blk.number = Get<uint32_t>(b, at + 6);
        if (blk.headerSize < 24 || at + blk.headerSize + f.blockBytes > b.size()) return f;
        at += blk.headerSize;
        blk.data.assign(b.begin() + static_cast<long>(at),
                        b.begin() + static_cast<long>(at + f.blockBytes));
        at += f.blockBytes;
        f.blocks.push_back(std::move(blk));
    }
    f.wellFormed = at == b.size();
    return f;
}

// Checks the block framing of one file: the full first header in block 0, 24 bytes in
// every later block, blocks numbered from 0.
void ExpectFraming(const DataFile& f, size_t expectedBlocks) {
    ASSERT_TRUE(f.wellFormed);
    ASSERT_EQ(f.blocks.size(), expectedBlocks);
    for (size_t i = 0; i < f.blocks.size(); ++i) {
        EXPECT_EQ(f.blocks[i].version, 1103) << "block " << i;
        EXPECT_EQ(f.blocks[i].number, i);
        EXPECT_EQ(f.blocks[i].headerSize, i == 0 ? 48 + f.rcSize + f.procSize : 24u);
    }
}

double MedianSeconds(const fs::path& bugFile) {
    std::vector<double> t;
    for (const std::string& l : ReadLines(bugFile)) t.push_back(std::stod(l));
    if (t.empty()) return -1.0;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// ---- raw data -------------------------------------------------------------------------

TEST(SimulatedRun, RawExperimentStoresCodedEchoesInNoise) {
    TempDir dir;
    CopyExample("raw.racp", dir.path);
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp", "--blocks", "4"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Zezada Didu Simulation"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Starting simulation..."));

    // 3 blocks per file: 4 blocks make two files, numbered sets 000 and 001 in a day
    // directory.
    const auto files = FilesWithExtension(dir.path, ".r");
    ASSERT_EQ(files.size(), 2u) << r.out;
    EXPECT_THAT(files[0].filename().string(), ::testing::MatchesRegex("D[0-9]{7}000\\.r"));
    EXPECT_THAT(files[1].filename().string(), ::testing::MatchesRegex("D[0-9]{7}001\\.r"));
    EXPECT_THAT(files[0].parent_path().filename().string(), ::testing::MatchesRegex("d[0-9]{7}"));
    EXPECT_EQ(ReadLines(dir.path / "bugfile.txt").size(), 4u);

    const uint32_t H = 200, C = 2, P = 100, start = 100, spb = 2;
    const int codes[2][4] = {{1, 1, 1, -1}, {1, 1, -1, 1}};
    double sum = 0.0, sumSq = 0.0;
    size_t noiseSamples = 0;
    size_t blocksSeen = 0;
    for (size_t fi = 0; fi < files.size(); ++fi) {
        SCOPED_TRACE(files[fi].string());
        const DataFile f = ReadDataFile(files[fi]);
        ExpectFraming(f, fi == 0 ? 3 : 1);
        EXPECT_EQ(f.samples, H);
        EXPECT_EQ(f.profiles, P);
        EXPECT_EQ(f.channels, C);
        EXPECT_EQ(f.rcSize, 116u + 12 + 4 + 8 + 2 * 4);  // window, tau, two 4-baud codes
        EXPECT_EQ(f.procSize, 40u + 12);
        EXPECT_EQ(f.codeType, 11u);
        EXPECT_EQ(f.expType, 0u);
        EXPECT_EQ(f.flags & 0xF80, 0x80u);
        EXPECT_EQ(f.blocksPerFile, 3u);
        ASSERT_EQ(f.blockBytes, H * C * P * 4);

        for (const Block& blk : f.blocks) {
            ++blocksSeen;
            // Stored raw data is ChHP: channel fastest, then height, then profile.
            auto at = [&](uint32_t p, uint32_t h, uint32_t c) {
                const size_t i = (static_cast<size_t>(p) * H + h) * C + c;
                return std::make_pair(Get<int16_t>(blk.data, 4 * i),
                                      Get<int16_t>(blk.data, 4 * i + 2));
            };
            for (uint32_t p = 0; p < P; ++p) {
                for (uint32_t c = 0; c < C; ++c) {
                    for (uint32_t h = 0; h < H; ++h) {
                        const auto [re, im] = at(p, h, c);
                        if (h >= start && h < start + 4 * spb) {
                            const int code = codes[p % 2][(h - start) / spb];
                            ASSERT_EQ(re, 4 * im) << "p " << p << " c " << c << " h " << h;
                            ASSERT_NEAR(im, 600 * code + 500, 60)
                                << "p " << p << " c " << c << " h " << h;
                        } else {
                            ASSERT_EQ(re, im) << "p " << p << " c " << c << " h " << h;
                            sum += re;
                            sumSq += static_cast<double>(re) * re;
                            ++noiseSamples;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(blocksSeen, 4u);
    const double mean = sum / static_cast<double>(noiseSamples);
    EXPECT_NEAR(mean, 500.0, 1.0);
    EXPECT_NEAR(std::sqrt(sumSq / static_cast<double>(noiseSamples) - mean * mean), 8.0, 0.4);
    std::printf(
        "[ figures  ] raw.racp: median processing %.6f s per block; block time at IPP "
        "150 km %.6f s\n",
        MedianSeconds(dir.path / "bugfile.txt"), 100 * 150 * 2 / 299792.458);
}

// ---- coherent integration and decoding ------------------------------------------------

TEST(SimulatedRun, CodedExperimentDecodesTheBarkerEchoToAPeakAtTheTau) {
    TempDir dir;
    CopyExample("coded.racp", dir.path);
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "coded.racp", "--blocks", "3"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Coherent Integration."));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Decodification."));

    const auto files = FilesWithExtension(dir.path, ".r");
    ASSERT_EQ(files.size(), 1u) << r.out;
    // Per-day and experiment-name directories.
    EXPECT_EQ(files[0].parent_path().filename().string(), "SIMCODED");
    const DataFile f = ReadDataFile(files[0]);
    ExpectFraming(f, 3);
    const uint32_t H = 108, C = 2, P = 50;  // 120 samples less 13 bauds plus 1
    EXPECT_EQ(f.flags & 0xF80, 0x400u);
    EXPECT_EQ(f.flags & 0x3u, 0x3u);
    EXPECT_EQ(f.cohInt, 4u);
    EXPECT_EQ(f.codeType, 8u);
    EXPECT_EQ(f.firstWindowHeights, static_cast<int32_t>(H));
    ASSERT_EQ(f.blockBytes, H * C * P * 8);

    // Echo at sample 40: each decoded profile peaks there. Per acquired profile the
    // decoder sums conj(v, v) x (4a, a) over the bauds, a = 600 v + noise, giving
    // (5 - 3j) x sum(v a); four profiles are integrated first. sum(v a) = 600 x 13 +
    // 500 x sum(v) = 10300 for the 13-baud code (sum(v) = 5).
    const std::complex<double> expected = 4.0 * std::complex<double>(5.0, -3.0) * 10300.0;
    for (const Block& blk : f.blocks) {
        for (uint32_t p = 0; p < P; ++p) {
            for (uint32_t c = 0; c < C; ++c) {
                uint32_t peak = 0;
                double peakPower = -1.0;
                std::complex<double> atPeak;
                for (uint32_t h = 0; h < H; ++h) {
                    const size_t i = (static_cast<size_t>(p) * H + h) * C + c;
                    const std::complex<double> v(Get<float>(blk.data, 8 * i),
                                                 Get<float>(blk.data, 8 * i + 4));
                    if (std::norm(v) > peakPower) {
                        peakPower = std::norm(v);
                        peak = h;
                        atPeak = v;
                    }
                }
                ASSERT_EQ(peak, 40u) << "p " << p << " c " << c;
                ASSERT_NEAR(std::abs(atPeak - expected) / std::abs(expected), 0.0, 0.02)
                    << "p " << p << " c " << c << " value " << atPeak;
            }
        }
    }
    std::printf(
        "[ figures  ] coded.racp: median processing %.6f s per block; block time at IPP "
        "60 km %.6f s\n",
        MedianSeconds(dir.path / "bugfile.txt"), 200 * 60 * 2 / 299792.458);
}

// ---- spectra with channel DC ------------------------------------------------------------

TEST(SimulatedRun, SpectraExperimentStoresIntegratedSpectraAndChannelDc) {
    TempDir dir;
    CopyExample("spectra.racp", dir.path);
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "spectra.racp", "--blocks", "2"});
    ASSERT_EQ(r.code, 0) << r.out;

    const auto files = FilesWithExtension(dir.path, ".pdata");
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_TRUE(FilesWithExtension(dir.path, ".r").empty());
    const DataFile f = ReadDataFile(files[0]);
    ExpectFraming(f, 2);
    const uint32_t H = 64, C = 2, F = 32, S = 2;
    EXPECT_EQ(f.expType, 1u);
    EXPECT_EQ(f.flags & 0xF80, 0x400u);
    EXPECT_EQ(f.flags & 0x800Cu, 0x800Cu);  // spectra, incoherent integration, DC
    EXPECT_EQ(f.outProfiles, F);
    EXPECT_EQ(f.specComb, 3u);
    EXPECT_EQ(f.procSize, 40u + 12 + 2 * 3);
    // Two self pairs of H x F floats, one cross pair of H x F complex values, then the DC.
    const uint32_t spectraBytes = (S * H * F) * 4 + (H * F) * 8;
    const uint32_t dcBytes = C * H * 8;
    ASSERT_EQ(f.blockBytes, spectraBytes + dcBytes);
    // Two blocks acquired per stored block: 128 / 32 = 4 groups, 8 incoherent integrations.
    EXPECT_EQ(ReadLines(dir.path / "bugfile.txt").size(), 2u);

    for (const Block& blk : f.blocks) {
        // Self spectra: pair, height, bin. The echo (samples 40..43) carries far more power
        // in the zero-frequency bin than the noise heights.
        for (uint32_t i = 0; i < S * H * F; ++i) ASSERT_GE(Get<float>(blk.data, 4 * i), 0.0f) << i;
        for (uint32_t pair = 0; pair < S; ++pair) {
            auto bin0 = [&](uint32_t h) { return Get<float>(blk.data, 4 * ((pair * H + h) * F)); };
            for (uint32_t h = 40; h < 44; ++h) EXPECT_GT(bin0(h), 10.0f * bin0(10)) << "h " << h;
        }
        // Channel DC, entry c x H + h: the zero bin summed over 8 groups of 32 profiles.
        // Inside the echo every sample is (4 a, a), so the sums keep real = 4 x imaginary
        // exactly; outside, real = imaginary about 256 x 500.
        for (uint32_t c = 0; c < C; ++c) {
            for (uint32_t h = 0; h < H; ++h) {
                const size_t at = spectraBytes + 8 * (c * H + h);
                const float re = Get<float>(blk.data, at), im = Get<float>(blk.data, at + 4);
                if (h >= 40 && h < 44) {
                    ASSERT_EQ(re, 4.0f * im) << "c " << c << " h " << h;
                    ASSERT_NEAR(im, 256.0 * 1100.0, 256.0 * 1100.0 * 0.01)
                        << "c " << c << " h " << h;
                } else {
                    ASSERT_EQ(re, im) << "c " << c << " h " << h;
                    ASSERT_NEAR(re, 256.0 * 500.0, 256.0 * 500.0 * 0.01) << "c " << c << " h " << h;
                }
            }
        }
    }
    std::printf(
        "[ figures  ] spectra.racp: median processing %.6f s per block; block time at "
        "IPP 90 km %.6f s\n",
        MedianSeconds(dir.path / "bugfile.txt"), 128 * 90 * 2 / 299792.458);
}

// ---- other endings --------------------------------------------------------------------

TEST(SimulatedRun, CheckReportsThePlanAndAcquiresNothing) {
    TempDir dir;
    CopyExample("spectra.racp", dir.path);
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "spectra.racp", "--check"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Processes:"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Buffer plan (elements):"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Bytes per stored block: 33792"));
    // 128 profiles at IPP 90 km: 0.0768 s per block, two blocks per stored block.
    EXPECT_THAT(r.out, ::testing::HasSubstr("23421.3 stored blocks"));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Starting simulation")));
    EXPECT_TRUE(FilesWithExtension(dir.path, ".pdata").empty());
}

TEST(SimulatedRun, InterruptStopsTheSourceAndClosesTheFileWithResultOne) {
    TempDir dir;
    CopyExample("raw.racp", dir.path);
    // Runs without a block limit until the first file is complete, then gets SIGINT.
    RunOptions options;
    options.interruptWhen = [&] { return FilesWithExtension(dir.path, ".r").size() >= 2; };
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "raw.racp"}, options);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nStopping simulation..."));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Terminating program...\n"));
    // The last status is written after the data file was closed: no file is shown open.
    std::ifstream in(dir.path / "data" / "status.json");
    const std::string status((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_THAT(status, ::testing::HasSubstr("\"current_file\": null")) << status;
    // Every file holds whole blocks: the last one was closed between two blocks.
    for (const fs::path& p : FilesWithExtension(dir.path, ".r")) {
        const DataFile f = ReadDataFile(p);
        EXPECT_TRUE(f.wellFormed) << p;
        EXPECT_GE(f.blocks.size(), 1u) << p;
    }
}

TEST(SimulatedRun, ProcessingSetUpErrorIsLoggedOnceAndEndsWithItsOwnResult) {
    // The raw example with a window resolution of 0, with its data directory (a first run
    // in a fresh directory: the log still lands there) and without one (the working
    // directory, as for the data).
    struct Case {
        bool dataDirectory;
        const char* log;
    };
    for (const Case& c : {Case{true, "data/ProcessErr.log"}, Case{false, "ProcessErr.log"}}) {
        SCOPED_TRACE(c.log);
        TempDir dir;
        std::ifstream in(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp");
        std::ofstream out(dir.path / "bad.racp");
        for (std::string l; std::getline(in, l);) {
            if (!c.dataDirectory && l.rfind("RAW DATA DIRECTORY=", 0) == 0) continue;
            out << (l.rfind("DH(0)=", 0) == 0 ? "DH(0)=0" : l) << "\n";
        }
        out.close();
        const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "bad.racp"});
        // Not 0: a service manager must not take it for a clean exit.
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_THAT(r.out, ::testing::HasSubstr(
                               "\n\nError:\n\tMyExpParam->MyGRCParam.Dyn_sfAcqDH[0] <= 0"));
        const std::vector<std::string> log = ReadLines(dir.path / c.log);
        EXPECT_EQ(1,
                  std::count(log.begin(), log.end(), "MyExpParam->MyGRCParam.Dyn_sfAcqDH[0] <= 0"))
            << r.out;
    }
}

TEST(SimulatedRun, ABufferLeftEmptyByAMisspelledKeyIsReportedByThatKey) {
    // "FFTPOINT=32" is no key: the transforms keep 0 points and the incoherent integration
    // would get a buffer of 0 elements. That is a set-up error naming the key, not a lack
    // of memory.
    TempDir dir;
    std::ifstream in(fs::path(RADAR_SOURCE_DIR) / "examples" / "spectra.racp");
    std::ofstream out(dir.path / "bad.racp");
    for (std::string l; std::getline(in, l);)
        out << (l == "FFTPOINTS=32" ? "FFTPOINT=32" : l) << "\n";
    out.close();
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "bad.racp"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("incoherent integration output"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("FFTPOINTS=0"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("would hold 0 elements"));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Error allocating memory")));
    EXPECT_THAT(ReadLines(dir.path / "data" / "ProcessErr.log"),
                ::testing::Contains(::testing::HasSubstr("FFTPOINTS=0")));
}

}  // namespace
