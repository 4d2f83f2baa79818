// The digital-receiver source against the simulated device and board: the board set-up
// as the board saw it, blocks equal to what the board sent, the resynchronisation on a
// wrong marker, a failing read, a restart after a stop, and set-up failures.

// The simulated device exists only in the default build (not with RADAR_REAL_DAQ).
#ifndef RADAR_REAL_DAQ

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/FilterFile.h"
#include "acquisition/SimDigitalIO.h"
#include "acquisition/ZEDAControl.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

namespace {

using simdaq::SimBoard;
using Cmd = SimBoard::Command;

// Every report of the source, with a copy of the raw block for true ones.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> results;
    std::vector<std::vector<Complex16>> blocks;
    uint32_t blockLen = 0;
    const Complex16* raw = nullptr;
    int concurrent = 0, maxConcurrent = 0;

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10000) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    size_t Falses() const {
        size_t n = 0;
        for (bool r : results) n += r ? 0 : 1;
        return n;
    }
};
Reports* g_reports = nullptr;

void OnBlock(bool ok) {
    Reports& r = *g_reports;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        r.maxConcurrent = std::max(r.maxConcurrent, ++r.concurrent);
    }
    std::vector<Complex16> copy;
    if (ok) copy.assign(r.raw, r.raw + r.blockLen);
    std::lock_guard<std::mutex> lock(r.mu);
    --r.concurrent;
    r.results.push_back(ok);
    if (ok) r.blocks.push_back(std::move(copy));
    r.cv.notify_all();
}

// The first block takes this long on the delivering thread, as a slow processing would.
int g_slowFirstBlockMs = 0;
void OnBlockSlowFirst(bool ok) {
    if (g_slowFirstBlockMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(g_slowFirstBlockMs));
        g_slowFirstBlockMs = 0;
    }
    OnBlock(ok);
}

uint32_t Word(const Complex16& s) {
    return static_cast<uint16_t>(s.re) | (static_cast<uint32_t>(static_cast<uint16_t>(s.im)) << 16);
}

class ZedaControl : public ::testing::Test {
protected:
    static constexpr uint32_t kGuard = 16;
    _ExpParam param;
    _ProcessBuffers buffers;
    Reports reports;
    std::string filterPath;
    _ZEDAControl& z = g_ZEDAControl;

    void SetUp() override {
        simdaq::ResetDevice();
        g_reports = &reports;
        z.m_bSetupFailed = false;
        z.m_bTasksReleased = false;
        z.m_hInputTask = z.m_hClockTask = z.m_hDataTask = z.m_hWordTask = nullptr;
        z.m_pBlockReady = nullptr;
        char path[] = "/tmp/zeda_ctl_filterXXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        filterPath = path;
    }
    void TearDown() override {
        simdaq::ResetDevice();
        z.m_hInputTask = z.m_hClockTask = z.m_hDataTask = z.m_hWordTask = nullptr;
        z.m_pBlockReady = nullptr;
        z.SetParameters(nullptr);
        g_reports = nullptr;
        std::remove(filterPath.c_str());
        FreeBuffers();
    }

    void FreeBuffers() {
        FreeAligned(buffers.m_pXfer);
        FreeAligned(buffers.m_pXfer2);
        for (Complex16* b : buffers.m_ppBuf16) FreeAligned(b);
        buffers.m_pXfer = buffers.m_pXfer2 = nullptr;
        buffers.m_ppBuf16.clear();
    }

    void WriteFilter(const std::string& text) {
        FILE* f = std::fopen(filterPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::snprintf(param.m_szFilterFile, sizeof param.m_szFilterFile, "%s", filterPath.c_str());
    }

    // The experiment and the buffer set as the buffer plan makes them for --zeda.
    void Configure(uint32_t samples, uint32_t ntx, uint32_t perBlock, uint32_t cohInt,
                   std::vector<int32_t> inputs, uint32_t profiles = 0) {
        param.m_bZEDA = 1;
        param.MySysParam.m_nSamples = samples;
        param.MySysParam.m_nChannels = static_cast<uint32_t>(inputs.size());
        param.MySysParam.m_nProfiles = profiles ? profiles : perBlock * cohInt;
        param.MyGPParam.m_nProfilesperBlock = perBlock;
        param.MyGPParam.m_nCohInt = cohInt;
        param.MyGRCParam.m_nNTX = ntx;
        for (size_t i = 0; i < inputs.size(); ++i) param.m_nChannelInput[i] = inputs[i];
        const uint32_t c = param.MySysParam.m_nChannels;
        buffers.m_nXferLen = (samples * c * ntx + 1) * perBlock * cohInt / ntx;
        buffers.m_nXfer2Len = 2 * buffers.m_nXferLen;
        buffers.m_pXfer = AllocComplex16(static_cast<int32_t>(buffers.m_nXferLen));
        buffers.m_pXfer2 = AllocComplex16(static_cast<int32_t>(buffers.m_nXfer2Len));
        const uint32_t blockLen = samples * c * param.MySysParam.m_nProfiles;
        buffers.m_pSizes16 = {blockLen};
        buffers.m_ppBuf16 = {AllocComplex16(static_cast<int32_t>(blockLen + kGuard))};
        for (uint32_t i = 0; i < blockLen + kGuard; ++i) buffers.m_ppBuf16[0][i] = {0x5A5A, 0x5A5A};
        reports.blockLen = blockLen;
        reports.raw = buffers.m_ppBuf16[0];
        simdaq::Board().SetShape(samples, ntx);
        z.SetParameters(&param);
    }

    // True when the block is exactly transfer k since the board's start, without headers.
    bool IsTransfer(const std::vector<Complex16>& block, int k) const {
        const uint32_t ns = param.MySysParam.m_nSamples, c = param.MySysParam.m_nChannels;
        const uint32_t pa = param.MySysParam.m_nProfiles;
        std::vector<uint32_t> inputs;
        for (int32_t in : param.m_nChannelInput)
            if (in) inputs.push_back(static_cast<uint32_t>(in));
        std::sort(inputs.begin(), inputs.end());
        for (uint32_t p = 0; p < pa; ++p)
            for (uint32_t h = 0; h < ns; ++h)
                for (uint32_t ch = 0; ch < c; ++ch)
                    if (Word(block[(p * ns + h) * c + ch]) !=
                        SimBoard::SampleAt(uint64_t(k) * pa + p, h, inputs[ch]))
                        return false;
        return true;
    }

    // Index k of the transfer a block came from (the k-th since the board's start), or -1
    // when the block is not exactly a transfer without its headers. Tried first: the
    // transfer after the previous block's, then a fresh stream.
    int MatchTransfer(const std::vector<Complex16>& block, int next) const {
        if (IsTransfer(block, next)) return next;
        for (int k = 0; k < 64; ++k)
            if (IsTransfer(block, k)) return k;
        return -1;
    }

    bool GuardIntact() const {
        for (uint32_t i = 0; i < kGuard; ++i) {
            const Complex16 g = buffers.m_ppBuf16[0][reports.blockLen + i];
            if (g.re != 0x5A5A || g.im != 0x5A5A) return false;
        }
        return true;
    }

    std::vector<int> Matches() {
        std::lock_guard<std::mutex> lock(reports.mu);
        std::vector<int> ks;
        for (const auto& b : reports.blocks)
            ks.push_back(MatchTransfer(b, ks.empty() ? 0 : ks.back() + 1));
        return ks;
    }
};

const std::string kFilter = "# made by hand\n3 0x300 -> 1\n c0 -> 258\n c1 -> -1\nR\n -> 5\n";
const std::vector<Cmd> kProgramming(uint16_t channelWord, uint32_t words) {
    return {{0, 5, 0, 0}, {2, 6, 0, channelWord}, {2, 9, 1, words}};
}

TEST_F(ZedaControl, BoardSetupAsTheBoardSawIt) {
    Configure(4, 1, 2, 1, {2, 1});
    WriteFilter(kFilter);
    std::vector<uint16_t> expected(kMaxFilterWords);
    const FilterReadResult r =
        ParseFilterText(kFilter.data(), kFilter.size(), expected.data(), kMaxFilterWords);
    expected.resize(r.count);
    ASSERT_EQ(r.count, 21u);

    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    EXPECT_FALSE(z.m_bSetupFailed);
    EXPECT_EQ(simdaq::Board().Commands(), kProgramming(0x7FC, 21));
    EXPECT_EQ(simdaq::Board().FilterWords(), expected);
    EXPECT_TRUE(simdaq::Board().Refusals().empty());
    EXPECT_EQ(simdaq::LiveTasks(), 3u);  // clock, data, input; the word port is cleared
    EXPECT_EQ(z.m_hWordTask, nullptr);

    // Again: the same channel word and words, no task left over from the first run.
    ASSERT_TRUE(z.SetupBoard());
    std::vector<Cmd> twice = kProgramming(0x7FC, 21);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(simdaq::Board().Commands(), twice);
    EXPECT_EQ(simdaq::Board().FilterWords(), expected);
    EXPECT_EQ(simdaq::LiveTasks(), 3u);

    // Start and stop: the board streams, then is stopped and reset; every task is gone.
    ASSERT_TRUE(z.StartAcquisition());
    EXPECT_TRUE(simdaq::Board().Streaming());
    ASSERT_TRUE(reports.WaitFor([&] { return !reports.results.empty(); }));
    ASSERT_TRUE(z.StopAcquisition());
    const auto cmds = simdaq::Board().Commands();
    ASSERT_EQ(cmds.size(), 9u);
    EXPECT_EQ(cmds[6], (Cmd{0, 10, 0, 0}));
    EXPECT_EQ(cmds[7], (Cmd{0, 11, 0, 0}));
    EXPECT_EQ(cmds[8], (Cmd{0, 5, 0, 0}));
    EXPECT_FALSE(simdaq::Board().Streaming());
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
    EXPECT_FALSE(simdaq::LineLevel("/Dev1/PFI3"));
    EXPECT_FALSE(simdaq::LineLevel("/Dev1/PFI4"));
}

TEST_F(ZedaControl, UnreadableFilterProgramsAnEmptyFilterAndSaysWhy) {
    const std::string dir = testing::TempDir();
    struct Case {
        const char* name;
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {"missing file", "/nonexistent/Filter.TXT",
         "Filter file \"/nonexistent/Filter.TXT\" (ZEDA_FILTER) cannot be read: No such file or "
         "directory\n"},
        {"a directory", dir,
         "Filter file \"" + dir + "\" (ZEDA_FILTER) cannot be read: Is a directory\n"},
        {"no key", "", "ZEDA_FILTER is not set\n"},
    };
    for (const Case& c : cases) {
        simdaq::ResetDevice();
        FreeBuffers();
        param = _ExpParam{};
        Configure(4, 1, 2, 1, {3});
        std::snprintf(param.m_szFilterFile, sizeof param.m_szFilterFile, "%s", c.path.c_str());
        testing::internal::CaptureStdout();
        ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock)) << c.name;
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.why + "No filtro ingresado, tomando filtro por defecto\n")
            << c.name;
        EXPECT_EQ(simdaq::Board().Commands(), kProgramming(0x7FB, 0)) << c.name;
    }
    ASSERT_TRUE(z.StartAcquisition());
    EXPECT_TRUE(simdaq::Board().Streaming());
    EXPECT_TRUE(z.StopAcquisition());
}

TEST_F(ZedaControl, FilterLinesTheReaderDoesNotTakeAreReportedWithTheirLine) {
    Configure(4, 1, 2, 1, {1});
    WriteFilter("3 -> 1\n\t-> 5\n ->\t258\n -> x\nR\n");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find(filterPath + ": 1 register line(s) with no number after \"->\" (first at line 4)"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(filterPath + ": 1 line(s) starting with a tab ignored (first at line 2)"),
              std::string::npos)
        << out;
    // The tab line took no address; the tab after the arrow is a blank like a space.
    const std::vector<uint16_t> want = {0x703, 0x600, 0x001, 0x700, 0x600, 0x300, 0x200,
                                        0x101, 0x002, 0x700, 0x601, 0x300, 0x200, 0x100,
                                        0x000, 0x703, 0x600, 0x001, 0x703, 0x600, 0x000};
    EXPECT_EQ(simdaq::Board().FilterWords(), want);
}

TEST_F(ZedaControl, EnabledInputsMustBeTheExperimentsChannels) {
    struct Case {
        const char* name;
        uint32_t channels;            // NUMBER OF CHANNELS
        std::vector<int32_t> inputs;  // CHANNEL(0)...
        const char* text;             // nullptr: accepted
    };
    const Case cases[] = {
        {"two channels, two inputs", 2, {3, 1}, nullptr},
        {"none enabled", 2, {}, "NUMBER OF CHANNELS=2 but no CHANNEL(n) line enables"},
        {"fewer", 2, {1}, "NUMBER OF CHANNELS=2 but 1 receiver input is enabled (CHANNEL(0)=1)"},
        {"more",
         1,
         {1, 2},
         "NUMBER OF CHANNELS=1 but 2 receiver inputs are enabled (CHANNEL(0)=1, CHANNEL(1)=2)"},
        {"input above 9", 1, {10}, "CHANNEL(0)=10 is not a receiver input"},
        {"negative input", 1, {0, -1}, "CHANNEL(1)=-1 is not a receiver input"},
        {"same input twice", 2, {4, 4}, "CHANNEL(1)=4 enables input 4 a second time"},
    };
    for (const Case& c : cases) {
        simdaq::ResetDevice();
        FreeBuffers();
        param = _ExpParam{};
        Configure(4, 1, 2, 1, std::vector<int32_t>(c.channels, 0));
        for (size_t i = 0; i < 9; ++i)
            param.m_nChannelInput[i] = i < c.inputs.size() ? c.inputs[i] : 0;
        testing::internal::CaptureStdout();
        const bool ok = z.SetBuffers(&buffers, OnBlock);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (!c.text) {
            EXPECT_TRUE(ok) << c.name << ": " << out;
            continue;
        }
        EXPECT_FALSE(ok) << c.name;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(z.m_bSetupFailed) << c.name;
        EXPECT_FALSE(z.StartAcquisition()) << c.name;
        EXPECT_TRUE(simdaq::Board().Commands().empty()) << c.name;
        EXPECT_EQ(simdaq::LiveTasks(), 0u) << c.name;
    }
}

TEST_F(ZedaControl, LongestFilterTheLengthCommandCanAnnounceStreamsOneMoreIsRefused) {
    // 340 coefficients (6 words each) and control registers of 3 or 4 words: 2047, 2048.
    std::string coefficients;
    for (int i = 0; i < 340; ++i) coefficients += " -> 1\n";
    struct Case {
        const char* name;
        std::string tail;
        uint32_t words;
        bool streams;
    };
    const Case cases[] = {
        {"2047 words", "3 -> 256\n3 -> 1\n", 2047, true},
        {"2048 words", "3 -> 256\n3 -> 256\n", 2048, false},
    };
    for (const Case& c : cases) {
        simdaq::ResetDevice();
        FreeBuffers();
        param = _ExpParam{};
        Configure(4, 1, 2, 1, {1});
        WriteFilter(coefficients + c.tail);
        testing::internal::CaptureStdout();
        const bool ok = z.SetBuffers(&buffers, OnBlock);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.streams) {
            ASSERT_TRUE(ok) << c.name << ": " << out;
            EXPECT_EQ(simdaq::Board().AnnouncedLength(), c.words) << c.name;
            EXPECT_EQ(simdaq::Board().FilterWords().size(), c.words) << c.name;
            ASSERT_TRUE(z.StartAcquisition()) << c.name;
            EXPECT_TRUE(simdaq::Board().Streaming()) << c.name;
            EXPECT_TRUE(z.StopAcquisition()) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_NE(out.find("2048 filter words, but the board's filter length command carries "
                               "at most 2047"),
                      std::string::npos)
                << c.name << ": " << out;
            EXPECT_TRUE(simdaq::Board().Commands().empty()) << c.name;
            EXPECT_EQ(simdaq::LiveTasks(), 0u) << c.name;
        }
        EXPECT_TRUE(simdaq::Board().Refusals().empty()) << c.name;
    }
}

TEST_F(ZedaControl, BoardThatSendsNothingFailsTheStartAndLeavesNoTask) {
    Configure(4, 1, 2, 1, {1});
    z.m_nStartTimeoutMs = 300;
    simdaq::FaultPlan plan;
    plan.stallAt = 0;  // started, but no transfer ever comes
    simdaq::SetFaults(plan);
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    z.m_nStartTimeoutMs = 300;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.StartAcquisition());
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the board sent no data within 300 ms of the start command (channel "
                       "word 0x7FE, filter of 0 words announced)"),
              std::string::npos)
        << out;
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
    EXPECT_EQ(z.CurrentPhase(), _ZEDAControl::Phase::Stopped);
    EXPECT_TRUE(z.StopAcquisition());  // nothing to stop: not an error
    // The next start programs the board again and runs. Its first transfer may take longer
    // than the short time-out above on a loaded machine or a sanitizer build.
    z.m_nStartTimeoutMs = 10000;
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(reports.WaitFor([&] { return !reports.blocks.empty(); }));
    EXPECT_TRUE(z.StopAcquisition());
    EXPECT_EQ(Matches()[0], 0);
}

TEST_F(ZedaControl, BlocksEqualWhatTheBoardSentWithoutHeaders) {
    // NTX 2, 100 samples, 2 channels: groups of 1 header + 400 data samples, two per block.
    Configure(100, 2, 4, 1, {1, 2});
    ASSERT_EQ(buffers.m_nXferLen, 802u);
    WriteFilter("3 -> 1\n");
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(reports.WaitFor([&] { return reports.blocks.size() >= 5; }));
    ASSERT_TRUE(z.StopAcquisition());
    EXPECT_EQ(reports.Falses(), 0u);
    const std::vector<int> ks = Matches();
    for (size_t i = 0; i < ks.size(); ++i) EXPECT_EQ(ks[i], static_cast<int>(i)) << "block " << i;
    EXPECT_TRUE(GuardIntact());
    EXPECT_EQ(reports.maxConcurrent, 1);
}

TEST_F(ZedaControl, CoherentIntegrationBlockSpansSeveralGroups) {
    // 2 profiles per block x 3 integrations, NTX 3: two groups of 1 + 5x1x3 samples.
    Configure(5, 3, 2, 3, {4});
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(reports.WaitFor([&] { return reports.blocks.size() >= 3; }));
    ASSERT_TRUE(z.StopAcquisition());
    const std::vector<int> ks = Matches();
    for (size_t i = 0; i < ks.size(); ++i) EXPECT_EQ(ks[i], static_cast<int>(i)) << "block " << i;
    EXPECT_TRUE(GuardIntact());
}

TEST_F(ZedaControl, WrongMarkerResynchronisesTheBoardAndReportsFalseOnce) {
    Configure(10, 1, 4, 1, {1, 2});
    WriteFilter(" -> 7\n");
    simdaq::FaultPlan plan;
    plan.badMarkerAt = 2;
    simdaq::SetFaults(plan);
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(
        reports.WaitFor([&] { return reports.Falses() == 1 && reports.blocks.size() >= 5; }));
    ASSERT_TRUE(z.StopAcquisition());

    EXPECT_EQ(reports.Falses(), 1u);
    // The third transfer since the start slipped: the cause names it and what it held.
    EXPECT_THAT(z.LastFaultCause(),
                ::testing::MatchesRegex("bad marker 0x[0-9A-F]{4} in transfer 3"));
    // Transfers 0 and 1, then the board programmed and started afresh: 0, 1, 2 ...
    const std::vector<int> ks = Matches();
    ASSERT_GE(ks.size(), 5u);
    EXPECT_EQ(ks[0], 0);
    EXPECT_EQ(ks[1], 1);
    for (size_t i = 2; i < ks.size(); ++i)
        EXPECT_EQ(ks[i], static_cast<int>(i) - 2) << "block " << i;
    EXPECT_EQ(simdaq::Board().Starts(), 2u);
    // Programming, start, then stop + reset (release), programming again, start, stop + reset.
    std::vector<Cmd> want = kProgramming(0x7FC, 6);
    want.push_back({0, 10, 0, 0});
    want.push_back({0, 11, 0, 0});
    want.push_back({0, 5, 0, 0});
    const std::vector<Cmd> once = want;
    want.insert(want.end(), once.begin(), once.end());
    EXPECT_EQ(simdaq::Board().Commands(), want);
    EXPECT_EQ(simdaq::Board().FilterWords().size(), 0u);  // forgotten at the final reset
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
    EXPECT_EQ(reports.maxConcurrent, 1);
}

TEST_F(ZedaControl, StopDuringAResynchronisationEndsItInOrder) {
    // A stop asked for at any point of the resynchronisation (its pause, the board
    // set-up, the new start, or once it runs again) succeeds, leaves nothing running, and
    // no report follows it.
    const int delaysMs[] = {0, 120, 450, 900, 1600};
    for (int delay : delaysMs) {
        simdaq::ResetDevice();
        FreeBuffers();
        param = _ExpParam{};
        {
            std::lock_guard<std::mutex> lock(reports.mu);
            reports.results.clear();
            reports.blocks.clear();
        }
        Configure(10, 1, 4, 1, {1, 2});
        WriteFilter(" -> 7\n");
        // Paced slowly enough (50 ms a transfer) that a loaded machine does not overflow
        // the driver's buffer before the slip is seen.
        simdaq::SetTransferRate(20.0);
        simdaq::FaultPlan plan;
        plan.badMarkerAt = 2;
        simdaq::SetFaults(plan);
        ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock)) << delay;
        ASSERT_TRUE(z.StartAcquisition()) << delay;
        ASSERT_TRUE(reports.WaitFor([&] { return reports.Falses() >= 1; }))
            << delay << " ms; overflows " << simdaq::Overflows();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        testing::internal::CaptureStdout();
        EXPECT_TRUE(z.StopAcquisition()) << delay;
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << delay;
        size_t reported = 0;
        {
            std::lock_guard<std::mutex> lock(reports.mu);
            reported = reports.results.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard<std::mutex> lock(reports.mu);
            EXPECT_EQ(reports.results.size(), reported) << delay << " ms: a report after the stop";
        }
        EXPECT_EQ(z.CurrentPhase(), _ZEDAControl::Phase::Stopped) << delay;
        EXPECT_EQ(simdaq::LiveTasks(), 0u) << delay;
        EXPECT_FALSE(simdaq::Board().Streaming()) << delay;
        for (const std::string& why : simdaq::Board().Refusals())
            ADD_FAILURE() << delay << ": " << why;
        // And the source starts again as after any stop.
        ASSERT_TRUE(z.StartAcquisition()) << delay;
        EXPECT_TRUE(z.StopAcquisition()) << delay;
    }
}

TEST_F(ZedaControl, PacedStreamRidesOutOneSlowBlock) {
    // 400 ms per transfer; the first block (transfer 0, at 400 ms) keeps the delivering
    // thread 1000 ms. The driver's buffer of two transfers holds transfers 1 and 2 meanwhile
    // (transfer 3 comes at 1600 ms, 200 ms after transfer 1 can be read); with one
    // transfer's room, transfer 2 (at 1200 ms) would overwrite transfer 1 and every later
    // read would fail. Both margins are half a transfer, wide enough for a loaded machine's
    // late wake-ups.
    Configure(10, 1, 4, 1, {1});
    simdaq::SetTransferRate(2.5);
    g_slowFirstBlockMs = 1000;
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlockSlowFirst));
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(reports.WaitFor([&] { return reports.blocks.size() >= 6; }, 20000))
        << reports.blocks.size() << " blocks, " << simdaq::Overflows() << " overflows";
    ASSERT_TRUE(z.StopAcquisition());
    EXPECT_EQ(simdaq::Overflows(), 0u);
    const std::vector<int> ks = Matches();
    for (size_t i = 0; i < ks.size(); ++i) EXPECT_EQ(ks[i], static_cast<int>(i)) << "block " << i;
}

TEST_F(ZedaControl, FailingReadDropsTheTransferWithoutReport) {
    Configure(10, 1, 4, 1, {1});
    simdaq::FaultPlan plan;
    plan.failReadAt = 1;
    simdaq::SetFaults(plan);
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    ASSERT_TRUE(z.StartAcquisition());
    ASSERT_TRUE(reports.WaitFor([&] { return reports.blocks.size() >= 3; }));
    ASSERT_TRUE(z.StopAcquisition());
    EXPECT_EQ(reports.Falses(), 0u);
    const std::vector<int> ks = Matches();
    ASSERT_GE(ks.size(), 3u);
    EXPECT_EQ(ks[0], 0);
    EXPECT_EQ(ks[1], 2);
    EXPECT_EQ(ks[2], 3);
    EXPECT_EQ(simdaq::Board().Starts(), 1u);
}

TEST_F(ZedaControl, StartAfterStopProgramsTheBoardAgain) {
    Configure(10, 1, 2, 1, {1, 5});
    WriteFilter("3 -> 2\n");
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    for (int run = 0; run < 2; ++run) {
        const size_t before = reports.blocks.size();
        ASSERT_TRUE(z.StartAcquisition()) << run;
        ASSERT_TRUE(reports.WaitFor([&] { return reports.blocks.size() >= before + 2; })) << run;
        ASSERT_TRUE(z.StopAcquisition()) << run;
        EXPECT_EQ(Matches()[before], 0) << "each start begins a fresh stream";
    }
    std::vector<Cmd> run = kProgramming(0x7EE, 3);
    run.push_back({0, 10, 0, 0});
    run.push_back({0, 11, 0, 0});
    run.push_back({0, 5, 0, 0});
    std::vector<Cmd> want = run;
    want.insert(want.end(), run.begin(), run.end());
    EXPECT_EQ(simdaq::Board().Commands(), want);
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
}

TEST_F(ZedaControl, ParametersThatDoNotFillTheBlockMakeTheSourceUnusable) {
    struct Case {
        const char* name;
        uint32_t samples, ntx, perBlock, cohInt, profiles;
        const char* text;
    };
    const Case cases[] = {
        {"profiles not blocks x integrations", 10, 1, 4, 2, 6, "acquired profiles 6"},
        {"profiles not a multiple of NTX", 10, 2, 3, 1, 3, "multiple of the 2 pulses"},
        {"no samples", 0, 1, 4, 1, 4, "do not fit"},
    };
    for (const Case& c : cases) {
        simdaq::ResetDevice();
        FreeBuffers();
        param = _ExpParam{};
        z.m_bSetupFailed = false;
        Configure(c.samples, c.ntx, c.perBlock, c.cohInt, {1}, c.profiles);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(z.SetBuffers(&buffers, OnBlock)) << c.name;
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.text), std::string::npos) << c.name << ": " << out;
        EXPECT_TRUE(z.m_bSetupFailed) << c.name;
        EXPECT_FALSE(z.StartAcquisition()) << c.name;
        EXPECT_TRUE(simdaq::Board().Commands().empty()) << c.name;
        EXPECT_EQ(simdaq::LiveTasks(), 0u) << c.name;
    }
}

TEST_F(ZedaControl, OversizedFilterIsNotLoaded) {
    Configure(4, 1, 2, 1, {1});
    std::string text;
    for (int i = 0; i < 342; ++i) text += " -> 1\n";
    WriteFilter(text);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.SetBuffers(&buffers, OnBlock));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("line 342 takes the filter past 2048 words"), std::string::npos) << out;
    EXPECT_TRUE(z.m_bSetupFailed);
    EXPECT_TRUE(simdaq::Board().Commands().empty());
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
}

TEST_F(ZedaControl, DriverFailures) {
    Configure(4, 1, 2, 1, {1});
    WriteFilter("3 -> 1\n");
    // A channel that cannot be made: set-up fails and leaves no task behind.
    simdaq::FaultPlan plan;
    plan.failCall = "DAQmxCreateDOChan";
    plan.failCallNth = 3;
    simdaq::SetFaults(plan);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.SetBuffers(&buffers, OnBlock));
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(z.m_bSetupFailed);
    EXPECT_EQ(simdaq::LiveTasks(), 0u);

    // The input task refusing to start is printed and fails the start; nothing is left.
    simdaq::SetFaults({});
    ASSERT_TRUE(z.SetBuffers(&buffers, OnBlock));
    plan.failCall = "DAQmxStartTask";
    // The first start after BoardStart's frame belongs to the input task: count the
    // starts the frame itself makes (4 per bit: data, clock, clock, data; 22 bits), and
    // the line writes of ConfigureInput (4) and before the start command (1).
    plan.failCallNth = 5 + 22 * 4 + 1;
    simdaq::SetFaults(plan);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.StartAcquisition());
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("DAQmx Error: DAQmxStartTask: injected failure"), std::string::npos) << out;
    EXPECT_NE(out.find("the input task did not start"), std::string::npos) << out;
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
    EXPECT_FALSE(simdaq::Board().Streaming());

    // A failing step of ConfigureInput: the start fails, naming the call and the driver's
    // own text.
    plan.failCall = "DAQmxSetDigLvlPauseTrigSrc";
    plan.failCallNth = 1;
    simdaq::SetFaults(plan);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(z.StartAcquisition());
    std::fflush(stdout);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                ::testing::MatchesRegex(
                    "Digital receiver: DAQmxSetDigLvlPauseTrigSrc failed \\(status -?[0-9]+\\): "
                    "DAQmxSetDigLvlPauseTrigSrc: injected failure.*\n"));
    EXPECT_EQ(simdaq::LiveTasks(), 0u);

    // A failing stop step ends the stop there.
    simdaq::SetFaults({});
    ASSERT_TRUE(z.StartAcquisition());
    plan.failCall = "DAQmxStopTask";
    simdaq::SetFaults(plan);
    EXPECT_FALSE(z.StopAcquisition());
}

}  // namespace

#endif  // RADAR_REAL_DAQ
