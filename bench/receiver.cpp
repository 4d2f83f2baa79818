// Throughput of the digital-receiver source on the simulated device, unpaced: blocks per
// second that the source takes from the device, checks (marker), assembles (headers
// stripped, profiles into the raw block) and hands to the block-ready function, against
// the block rate the board's 20 MHz sample clock would give for the same experiment
// (20e6 / 32-bit words per transfer), measured in the same run:
//  - with an empty block-ready function (the source alone), and
//  - with the reference spectra chain run on every block (4 channels x 1000 heights x 128
//    profiles, F 128, all pairs, DC, incoherent integration; ChHP delivery).
// The block rate the experiment itself needs (IPP 200 km) is printed for scale.
//
// Runs under the program's scheduling (round-robin real time, when the process may have
// it), so the figures are taken as the program would see them on a busy machine.
//
// Usage: bench_receiver [seconds per measurement, default 2]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ChainHarness.h"
#include "acquisition/SimDigitalIO.h"
#include "acquisition/ZEDAControl.h"
#include "platform/System.h"
#include "primitives/Primitives.h"

namespace {

constexpr double kSampleClockHz = 20e6;
constexpr uint32_t kC = 4, kH = 1000, kP = 128, kF = 128;

std::atomic<uint64_t> g_blocks{0};
std::atomic<uint64_t> g_lost{0};
ChainHarness* g_chain = nullptr;

void OnBlock(bool ok) {
    if (!ok) {
        g_lost.fetch_add(1);
        return;
    }
    if (g_chain != nullptr) g_chain->RunBlock();
    g_blocks.fetch_add(1);
}

_ExpParam Experiment() {
    _ExpParam p;
    p.m_bZEDA = 1;
    p.m_nRawArrangement = 1;  // ChHP, as the receiver delivers
    p.MySysParam.m_nSamples = kH;
    p.MySysParam.m_nChannels = kC;
    p.MySysParam.m_nProfiles = kP;
    for (uint32_t c = 0; c < kC; ++c) p.m_nChannelInput[c] = int32_t(c + 1);
    p.MyGPParam.m_nProfilesperBlock = kP;
    p.MyGPParam.m_nCohInt = 1;
    p.MyGPParam.m_nFFTPoints = kF;
    p.MyGPParam.m_nIncohInt = 10;
    p.MyGPParam.m_nExpType = 1;
    for (uint8_t c = 0; c < kC; ++c) p.MyGPParam.m_pSpecComb.push_back({c, c});
    for (uint8_t a = 0; a < kC; ++a)
        for (uint8_t b = a + 1; b < kC; ++b) p.MyGPParam.m_pSpecComb.push_back({a, b});
    p.MyGPParam.m_nSpecCombinations = uint32_t(p.MyGPParam.m_pSpecComb.size());
    p.MyGPParam.m_nProcessFlags =
        PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT | PROCFLAG_SAVE_CHANNELS_DC;
    p.MyGRCParam.m_nNTX = 1;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {90.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {0.15f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(kH)};
    p.MyGRCParam.m_fIPP = 200.0f;
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "/tmp");
    return p;
}

// Blocks per second delivered over `seconds`, after a short warm-up.
double Measure(ChainHarness& h, bool runChain, double seconds) {
    _ZEDAControl& z = g_ZEDAControl;
    simdaq::ResetDevice();
    simdaq::Board().SetShape(kH, 1);
    z.SetParameters(&h.Param());
    if (!z.SetBuffers(&h.Buffers(), OnBlock) || !z.StartAcquisition()) {
        std::printf("receiver set-up failed\n");
        return 0;
    }
    g_chain = runChain ? &h : nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t b0 = g_blocks.load();
    _HighResTimer t;
    t.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t b1 = g_blocks.load();
    t.Stop();
    z.StopAcquisition();
    g_chain = nullptr;
    return double(b1 - b0) / t.Seconds();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const bool rr = platform::SetProcessRealtimePriority() == 0;
    SelectPrimitiveVariant();
    ChainHarness h(Experiment());
    h.Build();
    const double words = double(h.Buffers().m_nXferLen);
    const double clockRate = kSampleClockHz / words;
    const double needed = 1.0 / h.BlockAcquisitionSeconds();

    const double alone = Measure(h, false, seconds);
    const double withChain = Measure(h, true, seconds);
    std::printf(
        "receiver path, %u channels x %u heights x %u profiles, %.0f 32-bit words per "
        "transfer, unpaced simulated device, %s scheduling\n",
        kC, kH, kP, words, rr ? "round-robin real-time" : "normal");
    std::printf(
        "  20 MHz sample clock: %.1f blocks/s; the experiment at IPP 200 km needs %.2f "
        "blocks/s\n",
        clockRate, needed);
    std::printf("  source alone:        %.1f blocks/s = %.2fx the sample clock rate\n", alone,
                alone / clockRate);
    std::printf(
        "  source + chain:      %.1f blocks/s = %.2fx the sample clock rate (%.0fx the "
        "IPP rate)\n",
        withChain, withChain / clockRate, withChain / needed);
    std::printf("  reports of a lost stream: %llu\n",
                static_cast<unsigned long long>(g_lost.load()));
    return 0;
}
