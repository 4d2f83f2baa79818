// The stored bytes of whole runs, compared with files stored by an earlier build of the
// program. A faster chain must store exactly what the plain one stored: one flipped bit
// in a spectrum, a reordered sum or a shifted block fails here.
//
// Each case runs the real program with the simulated source seeded (RADAR_SIM_SEED), so
// the noise is the same in every run, and compares every data file it stored, in recorded
// order, with tests/e2e/stored/<case>.bin: the files one after the other, with the time
// fields of every block header (seconds, milliseconds, zone, daylight flag) zeroed, the
// only bytes that depend on when the run happened.
//
// When a change is meant to change the stored results, run this test with
// RADAR_UPDATE_STORED=1 to write the new files over the old ones, and say why in the
// commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using e2e::RunProgram;
using e2e::RunResult;
using e2e::TempDir;

// Offsets in a stored file (little-endian).
constexpr size_t kBasicHeader = 24;
constexpr size_t kTimeFieldsAt = 10;  // time (4), milliseconds (2), zone (2), daylight (2)
constexpr size_t kTimeFieldsLen = 10;
constexpr size_t kSystemHeader = 24;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Zeroes the time fields of every block header of one stored file. The block size comes
// from the processing header (after the system and radar-controller headers of the first
// block). Returns false when the file does not split into whole blocks.
bool MaskTimes(std::vector<uint8_t>& b, std::string* why) {
    const size_t rcAt = kBasicHeader + kSystemHeader;
    const size_t procAt = rcAt + U32(b, rcAt);
    const uint32_t blockBytes = U32(b, procAt + 8);
    size_t at = 0;
    while (at < b.size()) {
        const uint32_t headerSize = U32(b, at);
        if (headerSize < kBasicHeader || at + headerSize + blockBytes > b.size()) {
            *why = "a block at byte " + std::to_string(at) + " runs past the end of the file";
            return false;
        }
        std::memset(b.data() + at + kTimeFieldsAt, 0, kTimeFieldsLen);
        at += headerSize + blockBytes;
    }
    return true;
}

// Every data file under dir with the extension, in recorded order (day directory, then
// set number: both sort as text), masked and joined.
std::vector<uint8_t> StoredBytes(const fs::path& dir, const std::string& ext, size_t* files,
                                 std::string* why) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ext) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    *files = paths.size();
    std::vector<uint8_t> all;
    for (const fs::path& p : paths) {
        std::vector<uint8_t> b = ReadBytes(p);
        if (!MaskTimes(b, why)) {
            *why = p.filename().string() + ": " + *why;
            return {};
        }
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

struct StoredCase {
    const char* name;        // fixture tests/e2e/stored/<name>.bin
    const char* experiment;  // relative to the source directory
    const char* blocks;      // --blocks
    const char* ext;         // data file extension
    size_t files;            // data files the run stores
    const char* source = "--cbsim";
    const char* simDaq = nullptr;  // RADAR_SIM_DAQ for the digital receiver on the simulated device
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class StoredOutput : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredOutput, MatchesTheStoredFilesByteForByte) {
    const StoredCase& c = GetParam();
#ifdef RADAR_REAL_DAQ
    if (c.simDaq != nullptr) GTEST_SKIP() << "the simulated device is not in this build";
#endif
    TempDir dir;
    const fs::path experiment = fs::path(RADAR_SOURCE_DIR) / c.experiment;
    fs::copy_file(experiment, dir.path / experiment.filename());
    e2e::RunOptions options;
    options.env = {{"RADAR_SIM_SEED", "20261213"}};
    if (c.simDaq != nullptr) options.env.emplace_back("RADAR_SIM_DAQ", c.simDaq);
    const RunResult r = RunProgram(
        dir.path, {c.source, "-rf", experiment.filename().string(), "--blocks", c.blocks}, options);
    ASSERT_EQ(r.code, 0) << r.out;

    size_t files = 0;
    std::string why;
    const std::vector<uint8_t> got = StoredBytes(dir.path, c.ext, &files, &why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(files, c.files);

    const fs::path fixture =
        fs::path(RADAR_SOURCE_DIR) / "tests/e2e/stored" / (std::string(c.name) + ".bin");
    if (const char* update = std::getenv("RADAR_UPDATE_STORED"); update && *update == '1') {
        std::ofstream out(fixture, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << fixture;
        GTEST_SKIP() << "rewrote " << fixture;
    }
    const std::vector<uint8_t> want = ReadBytes(fixture);
    ASSERT_FALSE(want.empty()) << "no stored files at " << fixture;
    if (got == want) return;
    const size_t common = std::min(got.size(), want.size());
    size_t first = 0;
    while (first < common && got[first] == want[first]) ++first;
    size_t differing = 0;
    for (size_t i = first; i < common; ++i) differing += got[i] != want[i];
    ADD_FAILURE() << c.name << ": " << got.size() << " bytes stored, " << want.size()
                  << " expected; first difference at byte " << first << ", " << differing
                  << " bytes differ in all (RADAR_UPDATE_STORED=1 rewrites the fixture when "
                     "the change is meant)";
}

// The three bundled examples (raw 16-bit; coded float with coherent integration and
// decoding; spectra with DC and incoherent integration over two blocks), a smaller
// spectra experiment with three channels, cross pairs, four groups per block and two
// blocks per integration, over two files, and a spectra experiment from the digital
// receiver on the simulated device (blocks in receiver order, reordered before the format
// change; the board's samples are a fixed pattern).
INSTANTIATE_TEST_SUITE_P(
    Runs, StoredOutput,
    ::testing::Values(StoredCase{"raw", "examples/raw.racp", "1", ".r", 1},
                      StoredCase{"coded", "examples/coded.racp", "1", ".r", 1},
                      StoredCase{"spectra", "examples/spectra.racp", "2", ".pdata", 1},
                      StoredCase{"spectra-small", "tests/e2e/stored/spectra-small.racp", "4",
                                 ".pdata", 2},
                      StoredCase{"zeda-spectra", "tests/e2e/stored/zeda-spectra.racp", "3",
                                 ".pdata", 2, "--zeda", "samples=16,ntx=1"}),
    [](const ::testing::TestParamInfo<StoredCase>& param) {
        std::string n = param.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

}  // namespace
