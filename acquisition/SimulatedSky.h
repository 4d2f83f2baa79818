#pragma once
// The simulated sky's blocks: echo layers read from a sky file (SkyFile.h) in circular
// complex Gaussian noise, written as the simulated source's raw blocks (Complex16, HPCh)
// in place of its fixed echo. What the blocks hold, exactly, is in docs/simulated-sky.md.
//
// Per height of a layer and per block, the echo is a complex Gaussian series over the
// block's profiles with a Gaussian Doppler spectrum: white complex Gaussian values shaped
// by the square root of the spectrum and transformed, then shifted to the layer's Doppler.
// Heights are independent; every channel receives the same echo and its own noise. In a
// coded experiment each height's echo is spread over the transmitted code of its profile,
// scaled by 1 / sqrt(code length) so that decoding gives back the height's echo at the
// layer's SNR.
//
// Prepare allocates everything (vectors, transform plan); Generate allocates nothing and
// reports by its result. One thread calls Generate; it spreads the channels' noise over
// the task-parallel library's workers and waits for them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/NormalDeviates.h"
#include "acquisition/SkyFile.h"
#include "primitives/PrimTypes.h"

struct _ExpParam;
struct FftPlanComplex32;

class _SimulatedSky {
public:
    // Noise deviation of each of the in-phase and quadrature parts, in 16-bit units (the
    // simulator's noise scale); the noise power of a complex sample is twice its square.
    static constexpr float kNoiseDeviation = 8.0f;

    _SimulatedSky() = default;
    ~_SimulatedSky() { Release(); }
    _SimulatedSky(const _SimulatedSky&) = delete;
    _SimulatedSky& operator=(const _SimulatedSky&) = delete;

    // Set-up for blocks of `profiles` profiles (profiles per block x coherent integrations)
    // of the experiment's m_nSamples samples in m_nChannels channels. `layers` have been
    // through CheckSkyLayers; samplesPerBaud is the simulator's (coded experiments). False
    // with the reason when memory or a transform plan cannot be had.
    bool Prepare(const std::vector<SkyLayer>& layers, const SkyGeometry& geometry,
                 const _ExpParam& exp, uint32_t profiles, uint32_t samplesPerBaud,
                 std::string* why);
    void Seed(uint64_t seed) { m_Random.Seed(seed); }
    // Writes one block of channels x profiles x samples at `block`. False when not prepared.
    bool Generate(Complex16* block);
    void Release();
    bool IsPrepared() const { return m_bPrepared; }

private:
    struct Layer {
        uint32_t first = 0, last = 0;  // samples covered
        Float32* amplitude = nullptr;  // m_nFftSize: square root of the spectrum per bin
        Complex32* shift = nullptr;    // m_nProfiles: exp(j 2 pi Doppler n / profile rate)
    };

    void MakeSeries(const Layer& layer);  // one height's echo into m_pSeries

    // Prepare's steps; each allocating one returns false when memory or the plan runs out.
    // The samples that can carry echo (m_nSpanFirst, m_nSpan) and their runs; false with
    // the reason when a layer's echo reaches beyond the profile.
    bool PlanEchoSpan(const std::vector<SkyLayer>& layers, std::string* why);
    // The transform plan and the block's vectors.
    bool AllocateWork(int order);
    // Each layer's spectrum amplitude and Doppler shift.
    bool PrepareLayers(const std::vector<SkyLayer>& layers, double profileRateHz);
    // One normalised code per transmitted code (coded experiments).
    bool PrepareCodes(const _ExpParam& exp);

    bool m_bPrepared = false;
    uint32_t m_nChannels = 0, m_nSamples = 0, m_nProfiles = 0;
    uint32_t m_nFftSize = 0;  // power of two >= m_nProfiles
    FftPlanComplex32* m_pPlan = nullptr;
    std::vector<Layer> m_Layers;
    uint32_t m_nSpanFirst = 0, m_nSpan = 0;  // samples that can carry echo
    Complex32* m_pEcho = nullptr;            // m_nProfiles x m_nSpan: the block's echo
    Complex32* m_pWhite = nullptr;           // m_nFftSize
    Complex32* m_pSeries = nullptr;          // m_nFftSize
    // The channels' noise is drawn in parallel, each channel from a generator of its own
    // seeded from m_Random at every block, so a seed gives the same blocks on any thread.
    struct Channel {
        NormalDeviates random;
        Float32* profile = nullptr;  // 2 x m_nSamples: one profile, parts interleaved
    };
    void MakeNoise(uint32_t channel, Complex16* out);
    std::vector<Channel> m_Channels;
    // Noise alone is drawn as integers straight away; the samples that carry echo (these
    // runs of samples, first and last) are drawn in floating point, the echo added, and
    // rounded once, so that the noise dithers an echo weaker than one unit.
    RoundedNormal m_RoundedNoise{kNoiseDeviation};
    std::vector<std::pair<uint32_t, uint32_t>> m_EchoRuns;
    // Coded experiments: one normalised code per transmitted code, m_nCodeLength samples.
    std::vector<Float32*> m_Codes;
    uint32_t m_nCodeLength = 1;
    NormalDeviates m_Random;
};
