#pragma once
// The simulated echo source (chosen with --cbsim). Instead of reading a receiver it
// synthesises raw blocks: every profile is Gaussian receiver noise (mean 500, deviation 8)
// with one coded or plain echo at the range of the first tau, rotated by pi/8. A thread of
// its own produces blocks back to back and announces each through the block-ready function.
//
// Block written into m_ppBuf16[0] of the buffer set: Complex16 samples in HPCh order
// (height fastest, then profile, then channel), m_nChannels x (m_nProfilesperBlock x
// m_nCohInt) x m_nSamples samples. Inside the echo a sample of a +1 baud is
// (4 x (600 + noise), 600 + noise) and one of a -1 baud (4 x (noise - 600), noise - 600);
// outside it real and imaginary parts are equal (the same noise goes into both).
//
// With a sky ("--sky FILE", LoadSky) the blocks hold the sky's echo layers in circular
// complex Gaussian noise instead (SimulatedSky.h); without one they are byte for byte the
// fixed echo above.
//
// Delivery runs flat out by default, or at the experiment's acquisition rate when paced
// (m_bPaced).
//
// Threads: SetParameters, SetBuffers and StartAcquisition run on the main thread (or on the
// thread of a watchdog restart); the simulation thread generates a block and calls the
// block-ready function, which processes and stores it, before it generates the next.
// StopAcquisition stops the thread between two blocks: from another thread it waits for
// the thread to end; from the simulation thread itself (inside the block-ready function)
// it only raises the stop flag and returns, and the thread ends once that call returns.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/AcquisitionManager.h"
#include "acquisition/SimulatedSky.h"
#include "acquisition/SkyFile.h"
#include "primitives/PrimTypes.h"

class _cooperball : public _AcquisitionManager {
public:
    _cooperball() = default;
    // Stops a thread still running and releases the vectors.
    ~_cooperball();
    _cooperball(const _cooperball&) = delete;
    _cooperball& operator=(const _cooperball&) = delete;

    // Keeps the record's address.
    bool SetParameters(_ExpParam* param) override;
    // Keeps the set's address, its first raw buffer with that buffer's element count, and
    // the block-ready function.
    bool SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) override;
    // Tests the integration counts and the echo geometry, prepares the echo and starts the
    // simulation thread. False (with a message, except for the integration-count test
    // described for this source) when the parameters cannot give a block.
    bool StartAcquisition() override;
    // Prints "\nStopping simulation...", stops the thread, pauses 1 s, prints
    // "\nSimulation finished.\n" and pauses 2 s. Always true.
    bool StopAcquisition() override;
    // StopAcquisition with or without the two pauses (a bounded run ends without them).
    bool Stop(bool withPauses);
    bool StopWithoutPauses() override { return Stop(false); }

    // The geometry checks of StartAcquisition on their own (used by --check): computes the
    // echo start, samples per baud and template shape. False with the reason in *why.
    bool CheckParameters(std::string* why);
    // Builds the templates and the three profile vectors (and the sky's vectors when there
    // is a sky); false when memory runs out.
    bool PrepareEcho();
    // Fills one raw block. Allocates nothing; never throws. False when the sky was not
    // prepared (PrepareEcho).
    bool GenerateBlock();

    // Reads the sky file and checks its layers against the experiment (set-up only). False
    // with "FILE:LINE: reason" in *why; the simulator then keeps its fixed echo.
    bool LoadSky(const std::string& path, const _ExpParam& exp, std::string* why);
    bool HasSky() const { return m_bSky; }
    const std::vector<SkyLayer>& SkyLayers() const { return m_SkyLayers; }
    const SkyGeometry& SkyGeometryUsed() const { return m_SkyGeometry; }
    const std::string& SkyPath() const { return m_szSkyPath; }
    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

    // Paced delivery ("--pace"): block k is handed on (k + 1) block acquisition times after
    // the start, as a receiver would deliver it, and the thread asks for real-time
    // scheduling. Unpaced (the default) the thread runs flat out at normal priority: it
    // never sleeps, and at real-time priority it could starve the machine. Set before the
    // start.
    bool m_bPaced = false;

    _ExpParam* m_pParam = nullptr;
    _ProcessBuffers* m_pBuffers = nullptr;
    Complex16* m_pRawBlock = nullptr;  // m_ppBuf16[0], owned by the buffer set
    uint32_t m_nRawBlockSize = 0;      // elements of m_pRawBlock (m_pSizes16[0])
    BlockReadyFunction m_pfnBlockReady = nullptr;
    uint32_t m_nEchoStart = 0;  // sample index of the first echo sample
    uint32_t m_nSamplesPerBaud = 1;
    uint32_t m_nProfilesPerBlock = 0;  // m_nProfilesperBlock x m_nCohInt
    double m_fPhase = 0.0;             // echo phase, rad
    Int16 m_nNoiseMean = 500;
    Int16 m_nNoiseDeviation = 8;
    Int16 m_nRealFactor = 4;   // trunc(5 cos(phase))
    Int16 m_nImagFactor = 1;   // trunc(5 sin(phase))
    Int16* m_pReal = nullptr;  // m_nSamples values: profile under construction
    Int16* m_pImag = nullptr;
    Int16* m_pNoise = nullptr;
    std::vector<Int16*> m_ppTemplates;  // one per transmitted code (one when uncoded)
    uint32_t m_nTemplateLength = 0;     // samples in each template
    uint32_t m_nTemplateCount = 0;
    Complex16* m_pWritePos = nullptr;  // next profile to fill within m_pRawBlock
    // Test seam (RADAR_SIM_SEED, read at every start): when set, the noise of profile k
    // since the start is seeded with seed + k instead of the performance counter, so a run
    // stores the same bytes every time. Never set on a station.
    bool m_bFixedSeed = false;
    uint32_t m_nFixedSeed = 0;
    uint32_t m_nProfilesMade = 0;

    bool m_bSky = false;
    std::string m_szSkyPath;
    std::vector<SkyLayer> m_SkyLayers;
    SkyGeometry m_SkyGeometry;
    _SimulatedSky m_Sky;

private:
    void ReleaseEcho();
    static void SimulationThread(_cooperball* self);

    std::thread m_Thread;  // the simulation thread (one per process)
    // Set by the simulation thread itself as it begins: a stop from inside the block-ready
    // function may come before the main thread has finished assigning m_Thread.
    std::atomic<std::thread::id> m_SimulationThreadId{};
    std::atomic<bool> m_bStop{false};  // checked between blocks
    std::atomic<bool> m_bRunning{false};
};

extern _cooperball g_CooperBall;
// The same object through the source interface, for the command line's choice.
extern _AcquisitionManager* const g_pCooperBallSource;
