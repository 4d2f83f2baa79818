// The replay source: blocks of recorded raw files delivered in recording order, exactly
// once, across files and a restart; files that do not fit the experiment refused with
// their name and the value; a broken block skipping only the rest of its file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/ReplaySource.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace {

namespace fs = std::filesystem;

// Dimensions of a recorded raw file; the default fits the default experiment below.
struct Recording {
    uint32_t channels = 2, heights = 6, profiles = 4;
    uint32_t flags = PROCFLAG_DATATYPE_SHORT;
    uint32_t expType = 0;
    uint16_t version = 1103;
    uint32_t firstBlock = 0;  // sample values of block b are derived from firstBlock + b
    uint32_t blocks = 3;
    uint32_t cutBytes = 0;   // bytes of a further, incomplete block at the end
    int32_t misnumber = -1;  // block whose number is written wrong, -1 for none
};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void PutF(std::vector<uint8_t>& out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    Put32(out, v);
}

// Sample (profile p, height h, channel c) of recorded block b: a value that names it.
Complex16 Sample(uint32_t b, uint32_t p, uint32_t h, uint32_t c) {
    return {int16_t(1000 * b + 100 * p + 10 * h + c), int16_t(-int(b) - 1)};
}

// A raw file following the data-file layout: first header (system, radar-controller with
// one window and no taus or codes, processing with one data window), then the blocks in
// channel-fastest order.
void WriteRecording(const fs::path& path, const Recording& r) {
    const uint32_t elem = (r.flags & PROCFLAG_DATATYPE_FLOAT) ? 8 : 4;
    const uint32_t dataBytes = r.channels * r.heights * r.profiles * elem;
    std::vector<uint8_t> first;
    Put32(first, 24);
    Put32(first, r.heights);
    Put32(first, r.profiles);
    Put32(first, r.channels);
    Put32(first, 12);
    Put32(first, 32);
    // Radar-controller header: 116 fixed bytes + one window.
    Put32(first, 128);
    for (int i = 0; i < 2; ++i) Put32(first, 1);
    for (float f : {150.0f, 1.2f, 0.0f}) PutF(first, f);
    Put32(first, 1);                              // windows
    for (int i = 0; i < 4; ++i) Put32(first, 0);  // taus, code type, line 6, line 5
    PutF(first, 8.0f);
    Put32(first, 0);
    Put32(first, 0);
    first.resize(first.size() + 60, 0);  // pulse selections
    PutF(first, 0.0f);
    PutF(first, 0.15f);
    Put32(first, r.heights);
    // Processing header: 40 fixed bytes + one data window.
    for (uint32_t v : {52u, r.expType, dataBytes, r.profiles, 10u, 1u, r.flags, 1u, 1u, 0u})
        Put32(first, v);
    PutF(first, 0.0f);
    PutF(first, 0.15f);
    Put32(first, r.heights);

    std::vector<uint8_t> out;
    auto basic = [&](uint32_t size, uint32_t number) {
        Put32(out, size);
        Put16(out, r.version);
        Put32(out, number);
        Put32(out, 1714730400 + number);
        Put16(out, 0);
        Put16(out, 300);
        Put16(out, 0);
        Put32(out, 0);
    };
    for (uint32_t b = 0; b < r.blocks; ++b) {
        basic(b == 0 ? 24 + uint32_t(first.size()) : 24, int32_t(b) == r.misnumber ? b + 7 : b);
        if (b == 0) out.insert(out.end(), first.begin(), first.end());
        for (uint32_t p = 0; p < r.profiles; ++p)
            for (uint32_t h = 0; h < r.heights; ++h)
                for (uint32_t c = 0; c < r.channels; ++c) {
                    const Complex16 s = Sample(r.firstBlock + b, p, h, c);
                    Put16(out, uint16_t(s.re));
                    Put16(out, uint16_t(s.im));
                    if (elem == 8) out.resize(out.size() + 4, 0);
                }
    }
    out.resize(out.size() + r.cutBytes, 0x55);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

// The block-ready function records a copy of every block it is given.
std::mutex g_Mutex;
std::vector<std::vector<Complex16>> g_Delivered;
const Complex16* g_pBlock = nullptr;
uint32_t g_nBlockElements = 0;
_ReplaySource* g_pSource = nullptr;
uint32_t g_nStopAfter = 0;  // stop from the delivering thread after this many blocks

void RecordBlock(bool ok) {
    ASSERT_TRUE(ok);
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Delivered.emplace_back(g_pBlock, g_pBlock + g_nBlockElements);
    if (g_Delivered.size() == g_nStopAfter) g_pSource->StopAcquisition();
}

struct ReplayFixture : ::testing::Test {
    static constexpr uint32_t kGuard = 16;
    fs::path dir;
    _ExpParam param;
    _ProcessBuffers buffers;
    _ReplaySource source;

    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("replay_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        param.MySysParam.m_nChannels = 2;
        param.MySysParam.m_nSamples = 6;
        param.MySysParam.m_nProfiles = 4;
        param.m_nRawArrangement = 1;
        const uint32_t n = 2 * 6 * 4;
        Complex16* raw = AllocComplex16(int32_t(n + kGuard));
        for (uint32_t i = 0; i < n + kGuard; ++i) raw[i] = {-7777, -7777};
        buffers.m_ppBuf16 = {raw};
        buffers.m_pSizes16 = {n};
        buffers.m_bAllocated = true;
        g_Delivered.clear();
        g_pBlock = raw;
        g_nBlockElements = n;
        g_pSource = &source;
        g_nStopAfter = 0;
        source.SetParameters(&param);
        source.SetBuffers(&buffers, RecordBlock);
    }
    void TearDown() override {
        source.StopAcquisition();
        fs::remove_all(dir);
    }

    bool WaitFinished() {
        for (int i = 0; i < 5000 && !source.Finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return source.Finished();
    }
    void WaitDelivered(size_t n) {
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard<std::mutex> lock(g_Mutex);
                if (g_Delivered.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Expects the delivered blocks to be recorded blocks first, first + 1, ... in order.
    void ExpectBlocks(const std::vector<uint32_t>& recorded) {
        std::lock_guard<std::mutex> lock(g_Mutex);
        ASSERT_EQ(g_Delivered.size(), recorded.size());
        for (size_t k = 0; k < recorded.size(); ++k) {
            for (uint32_t p = 0; p < 4; ++p)
                for (uint32_t h = 0; h < 6; ++h)
                    for (uint32_t c = 0; c < 2; ++c) {
                        const Complex16 want = Sample(recorded[k], p, h, c);
                        const Complex16 got = g_Delivered[k][(p * 6 + h) * 2 + c];
                        ASSERT_TRUE(got.re == want.re && got.im == want.im)
                            << "delivery " << k << " p " << p << " h " << h << " c " << c;
                    }
        }
        const Complex16* guard = buffers.m_ppBuf16[0] + g_nBlockElements;
        for (uint32_t i = 0; i < kGuard; ++i) ASSERT_EQ(guard[i].re, -7777);
    }
};

TEST_F(ReplayFixture, DeliversEveryCompleteBlockOfATreeInRecordingOrder) {
    // Two days; names sort into recording order; the later file of day 124 ends cut off and
    // a spectra file and a text file in the tree are not replayed.
    Recording a, b, c;
    b.firstBlock = 3;
    b.blocks = 2;
    b.cutBytes = 100;
    c.firstBlock = 5;
    c.blocks = 1;
    WriteRecording(dir / "d2024125" / "D2024125000.r", c);
    WriteRecording(dir / "d2024124" / "D2024124001.r", b);
    WriteRecording(dir / "d2024124" / "D2024124000.r", a);
    std::ofstream(dir / "d2024124" / "Restarting Report.txt") << "text\n";
    std::ofstream(dir / "d2024124" / "P2024124000.pdata") << "spectra\n";

    source.SetPath(dir.string());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(source.StartAcquisition());
    ASSERT_TRUE(WaitFinished());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ExpectBlocks({0, 1, 2, 3, 4, 5});
    EXPECT_EQ(source.Delivered(), 6u);
    EXPECT_FALSE(source.Failed());
    EXPECT_NE(out.find("D2024124001.r\" ends in 100 bytes of an incomplete block"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Replay finished: 6 blocks from 3 files"), std::string::npos) << out;
    // Nothing is left: a restart delivers nothing more.
    source.StopAcquisition();
    EXPECT_FALSE(source.StartAcquisition());
    EXPECT_EQ(source.Delivered(), 6u);
}

TEST_F(ReplayFixture, RestartContinuesWithTheFirstBlockNotDelivered) {
    Recording a, b;
    b.firstBlock = 3;
    WriteRecording(dir / "D2024124000.r", a);
    WriteRecording(dir / "D2024124001.r", b);
    source.SetPath(dir.string());
    g_nStopAfter = 2;  // stopped from inside the block-ready function, as at a schedule end
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(source.StartAcquisition());
    WaitDelivered(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(source.Finished());
    EXPECT_EQ(source.Delivered(), 2u);
    // Watchdog-style restart from this thread, then a stop and start between files.
    g_nStopAfter = 3;
    ASSERT_TRUE(source.StartAcquisition());
    WaitDelivered(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(source.StartAcquisition());
    ASSERT_TRUE(WaitFinished());
    ::testing::internal::GetCapturedStdout();
    ExpectBlocks({0, 1, 2, 3, 4, 5});
}

TEST_F(ReplayFixture, BrokenBlockSkipsTheRestOfItsFileOnly) {
    Recording a, b;
    a.misnumber = 1;
    b.firstBlock = 3;
    WriteRecording(dir / "D2024124000.r", a);
    WriteRecording(dir / "D2024124001.r", b);
    source.SetPath(dir.string());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(source.StartAcquisition());
    ASSERT_TRUE(WaitFinished());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ExpectBlocks({0, 3, 4, 5});
    EXPECT_TRUE(source.Failed());
    EXPECT_NE(out.find("D2024124000.r\", block 1: its block number is out of sequence; the rest "
                       "of the file is skipped"),
              std::string::npos)
        << out;
}

TEST_F(ReplayFixture, RefusesWhatDoesNotFitBeforeDeliveringAnything) {
    struct Case {
        const char* name;
        Recording rec;
        const char* message;
    };
    std::vector<Case> cases(7);
    cases[0] = {"channels",
                {},
                "does not fit the experiment: it stores 3 channels, the "
                "experiment has 2"};
    cases[0].rec.channels = 3;
    cases[1] = {"heights",
                {},
                "does not fit the experiment: it stores 8 heights per profile, "
                "the experiment acquires 6 samples per profile"};
    cases[1].rec.heights = 8;
    cases[2] = {"profiles",
                {},
                "does not fit the experiment: it stores 5 profiles per block, "
                "the experiment acquires 4"};
    cases[2].rec.profiles = 5;
    cases[3] = {"float", {}, "its samples are not 16-bit complex (format bits 0x400"};
    cases[3].rec.flags = PROCFLAG_DATATYPE_FLOAT;
    cases[4] = {"spectra", {}, "it holds processed spectra (experiment type 1)"};
    cases[4].rec.expType = 1;
    cases[5] = {"version", {}, "has format version 1102 in its first block, not 1103"};
    cases[5].rec.version = 1102;
    cases[6] = {"empty", {}, "holds 24 bytes, fewer than the 204 of the smallest first header"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        // A good file beside the bad one: nothing at all is replayed.
        WriteRecording(dir / "D2024124000.r", Recording{});
        const fs::path bad = dir / "D2024124001.r";
        if (std::string(c.name) == "empty") {
            std::ofstream(bad, std::ios::binary) << std::string(24, '\0');
        } else {
            WriteRecording(bad, c.rec);
        }
        source.SetPath(dir.string());
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(source.StartAcquisition());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Replay file \"" + bad.string() + "\""), std::string::npos) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_NE(out.find("1 of 2 files refused; nothing is replayed"), std::string::npos) << out;
        EXPECT_EQ(source.Delivered(), 0u);
    }

    struct PathCase {
        std::string path;
        std::string message;
    };
    fs::remove_all(dir);
    fs::create_directories(dir / "empty");
    for (const PathCase& c :
         {PathCase{(dir / "missing").string(), "is neither a recorded raw file nor a directory"},
          PathCase{(dir / "empty").string(), "no recorded raw files"}}) {
        source.SetPath(c.path);
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(source.StartAcquisition());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace
