// The replay source: blocks of recorded raw files delivered in recording order, exactly
// once, across files and a restart; files that do not fit the experiment refused with
// their name and the value; a broken block skipping only the rest of its file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Processing codes announced in the processing header (count, values per code); no
    // values follow, so only a size computation that wraps can accept the header.
    uint32_t procCodes = 0, procBauds = 0;
};

// Recorded time of block b of a recording: seconds and milliseconds that name it.
uint32_t BlockSeconds(uint32_t b) { return 1714730400 + 60 * b; }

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
    const bool codes = r.procCodes != 0;
    const uint32_t flags = r.flags | (codes ? PROCFLAG_PROCESS_CODES : 0u);
    for (uint32_t v :
         {codes ? 60u : 52u, r.expType, dataBytes, r.profiles, 10u, 1u, flags, 1u, 1u, 0u})
        Put32(first, v);
    PutF(first, 0.0f);
    PutF(first, 0.15f);
    Put32(first, r.heights);
    if (codes) {
        Put32(first, r.procCodes);
        Put32(first, r.procBauds);
    }

    std::vector<uint8_t> out;
    auto basic = [&](uint32_t size, uint32_t number) {
        Put32(out, size);
        Put16(out, r.version);
        Put32(out, number);
        Put32(out, BlockSeconds(r.firstBlock + number));
        Put16(out, uint16_t(r.firstBlock + number));
        Put16(out, uint16_t(-600));
        Put16(out, 1);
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

// The block-ready function records a copy of every block it is given, and its time.
std::mutex g_Mutex;
std::vector<std::vector<Complex16>> g_Delivered;
std::vector<platform::TimeB> g_Times;
const Complex16* g_pBlock = nullptr;
uint32_t g_nBlockElements = 0;
_ReplaySource* g_pSource = nullptr;
uint32_t g_nStopAfter = 0;  // stop from the delivering thread after this many blocks

void RecordBlock(bool ok) {
    ASSERT_TRUE(ok);
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Delivered.emplace_back(g_pBlock, g_pBlock + g_nBlockElements);
    g_Times.push_back(*g_pSource->BlockTime());
    if (g_Delivered.size() == g_nStopAfter) g_pSource->StopAcquisition();
}

struct ReplayFixture : ::testing::Test {
    static constexpr uint32_t kGuard = 16;
    fs::path dir;
    _ExpParam param;
    _ProcessBuffers buffers;
    _ReplaySource source;

    void SetUp() override {
        // A directory of its own: the same test may run in other builds at the same time.
        std::string pattern = (fs::temp_directory_path() / "replay_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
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
        g_Times.clear();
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
        for (int i = 0; i < 20000 && !source.Finished(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return source.Finished();
    }
    // The delivering thread counts a block once its block-ready call has returned.
    bool WaitCounted(uint64_t n) {
        for (int i = 0; i < 20000 && source.Delivered() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return source.Delivered() >= n;
    }
    void WaitDelivered(size_t n) {
        for (int i = 0; i < 20000; ++i) {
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
    // Every block comes with the time it was recorded at, zone and flag included.
    ASSERT_EQ(g_Times.size(), 6u);
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(g_Times[k].time, BlockSeconds(k));
        EXPECT_EQ(g_Times[k].millitm, k);
        EXPECT_EQ(g_Times[k].timezone, -600);
        EXPECT_EQ(g_Times[k].dstflag, 1);
    }
    // The cut-off block was not replayed: the replay is not complete.
    EXPECT_EQ(source.Skipped(), 1u);
    EXPECT_FALSE(source.Complete());
    EXPECT_EQ(source.Summary(), "Replay: 6 blocks replayed, 1 skipped, 0 files refused");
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
    ASSERT_TRUE(WaitCounted(2));
    // Time for a wrongly delivered third block to show.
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

TEST_F(ReplayFixture, StopsFromAnotherThreadDuringStartsLoseAndRepeatNothing) {
    // A supervising thread stops the source over and over while the main thread restarts
    // it, as an interrupt arriving during a watchdog restart would: every stop returns with
    // the thread ended, and the blocks still arrive once each, in order.
    Recording a, b;
    a.blocks = 40;
    b.firstBlock = 40;
    b.blocks = 40;
    WriteRecording(dir / "D2024124000.r", a);
    WriteRecording(dir / "D2024124001.r", b);
    source.SetPath(dir.string());
    ::testing::internal::CaptureStdout();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done.load()) {
            EXPECT_TRUE(source.StopAcquisition());
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20000 && !source.Finished(); ++i) {
        source.StartAcquisition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true);
    stopper.join();
    source.StopAcquisition();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(source.Finished());
    std::vector<uint32_t> all(80);
    for (uint32_t k = 0; k < 80; ++k) all[k] = k;
    ExpectBlocks(all);
    EXPECT_EQ(source.Delivered(), 80u);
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
    EXPECT_EQ(source.Summary(), "Replay: 4 blocks replayed, 2 skipped, 0 files refused");
    EXPECT_FALSE(source.Complete());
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
    std::vector<Case> cases(8);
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
    // 4 x 2^31 x 2^31 bytes of processing codes wrap to 0 in 64 bits.
    cases[7] = {"process code size that wraps",
                {},
                "has a processing header of 60 bytes where its data windows, pairs and codes "
                "take 18446744073709551615"};
    cases[7].rec.procCodes = 1u << 31;
    cases[7].rec.procBauds = 1u << 31;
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

// Set numbers and day directories sort as text only up to suffix 99: "_100" comes
// before "_11" byte-wise. Replay follows the recording.
TEST_F(ReplayFixture, DeliversInRecordingOrderWhenTheDirectorySuffixPasses99) {
    const char* const dirs[] = {"d2024124", "d2024124_11", "d2024124_99", "d2024124_100"};
    for (uint32_t k = 0; k < 4; ++k) {
        Recording r;
        r.firstBlock = k;
        r.blocks = 1;
        WriteRecording(dir / dirs[k] / "D2024124000.r", r);
    }
    Recording next;  // the next day, in a directory without a suffix
    next.firstBlock = 4;
    next.blocks = 1;
    WriteRecording(dir / "d2024125" / "D2024125000.r", next);
    source.SetPath(dir.string());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(source.StartAcquisition());
    ASSERT_TRUE(WaitFinished());
    ::testing::internal::GetCapturedStdout();
    ExpectBlocks({0, 1, 2, 3, 4});
    EXPECT_TRUE(source.Complete());

    // The same order for names with an experiment directory, and the set number.
    EXPECT_TRUE(
        RecordedBefore("x/d2024124/EXP_99/D2024124999.r", "x/d2024124/EXP_100/D2024124000.r"));
    EXPECT_TRUE(RecordedBefore("d2024124/D2024124009.r", "d2024124/D2024124010.r"));
    EXPECT_TRUE(RecordedBefore("d2024124_100/D2024124000.r", "d2024125/D2024125000.r"));
    EXPECT_TRUE(RecordedBefore("D2024124000.r", "renamed.r"));
}

// Paths that would block the reading for ever or hide data are refused by name, and the
// summary counts them; nothing is replayed.
TEST_F(ReplayFixture, RefusesPipesAndBrokenLinksByName) {
    WriteRecording(dir / "D2024124000.r", Recording{});
    ASSERT_EQ(mkfifo((dir / "D2024124001.r").c_str(), 0600), 0);
    fs::create_symlink(dir / "gone.r", dir / "D2024124002.r");  // dangling
    fs::create_directories(dir / "d");
    fs::create_directory_symlink(dir, dir / "d" / "back");  // a loop back up the tree
    source.SetPath(dir.string());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(source.StartAcquisition());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\"" + (dir / "D2024124001.r").string() + "\" is a named pipe"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"" + (dir / "D2024124002.r").string() +
                       "\" is a symbolic link that leads nowhere"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"" + (dir / "d" / "back").string() + "\" is a symbolic link loop"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Replay: 0 blocks replayed, 0 skipped, 3 files refused"), std::string::npos)
        << out;
    EXPECT_EQ(source.Delivered(), 0u);

    // The path itself: a named pipe is refused without being opened (which would wait for
    // a writer for ever), and so is a link that leads nowhere.
    const fs::path pipe = dir / "D2024124001.r";
    const fs::path dangling = dir / "D2024124002.r";
    // A writer end held open, so that even a reader that opens the pipe cannot hang here.
    const int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    for (const auto& [path, message] :
         {std::pair<fs::path, std::string>{pipe, "is a named pipe, not a recorded raw file"},
          std::pair<fs::path, std::string>{dangling, "is a symbolic link that leads nowhere"}}) {
        source.SetPath(path.string());
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(source.StartAcquisition());
        const std::string text = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(text.find(message), std::string::npos) << text;
    }
    close(writer);
}

}  // namespace
