/*
 * Synthesises raw radar blocks in place of a receiver and hands each one to the block-ready
 * function from a thread of its own. SetParameters and SetBuffers only keep addresses, and LoadSky
 * may optionally replace the fixed echo with sky layers. StartAcquisition then validates the
 * experiment through CheckParameters, builds the templates and profile vectors in PrepareEcho,
 * seeds the noise and spawns SimulationThread. That thread loops GenerateBlock, an optional paced
 * wait and the callback. The main thread and the simulation thread share only the stop flag, the
 * running flag and the recorded thread id; Stop raises the flag and joins unless it runs on the
 * simulation thread itself.
 */
#include "acquisition/CooperBall.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "acquisition/BlockTiming.h"
#include "config/ExpParam.h"
#include "platform/HighResTimer.h"
#include "platform/System.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

// The one simulator object of the process; its thread, templates and sky live as long as the
// program.
_cooperball g_CooperBall;
// Exposes the same object through the source interface, so program control never names the
// simulator's own type.
_AcquisitionManager* const g_pCooperBallSource = &g_CooperBall;

namespace {

// Amplitude of one code element in the template, before the phase factors.
constexpr Int16 kEchoAmplitude = 600;

}  // namespace

// On the simulation thread itself (a destructor reached from inside the callback) a join would
// wait for itself, which std::thread reports as an error, so the thread is detached instead.
_cooperball::~_cooperball() {
    if (m_Thread.joinable()) {
        m_bStop.store(true, std::memory_order_release);
        if (m_Thread.get_id() == std::this_thread::get_id()) {
            m_Thread.detach();
        } else {
            m_Thread.join();
        }
    }
    // Runs after the thread is joined, so a running generator never reads a vector that is being
    // freed.
    ReleaseEcho();
}

bool _cooperball::SetParameters(_ExpParam* param) {
    m_pParam = param;
    return true;
}

// Clears the raw pointer and size first, so a call with no buffers, or with an empty set, leaves
// no stale buffer and returns false.
bool _cooperball::SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) {
    m_pBuffers = buffers;
    m_pfnBlockReady = fn;
    m_pRawBlock = nullptr;
    m_nRawBlockSize = 0;
    if (buffers != nullptr && !buffers->m_ppBuf16.empty() && !buffers->m_pSizes16.empty()) {
        m_pRawBlock = buffers->m_ppBuf16[0];
        m_nRawBlockSize = buffers->m_pSizes16[0];
    }
    return m_pRawBlock != nullptr;
}

// m_bSky is cleared before anything is read, so any failed load leaves the fixed echo in use. The
// sky members change only after the file, the geometry and the layer checks have all passed.
bool _cooperball::LoadSky(const std::string& path, const _ExpParam& exp, std::string* why) {
    m_bSky = false;
    std::vector<SkyLayer> layers;
    SkyGeometry geometry;
    if (!ReadSkyFile(path, &layers, why)) return false;
    std::string reason;
    if (!SkyGeometryOf(exp, &geometry, &reason)) {
        *why = path + ": " + reason;
        return false;
    }
    if (!CheckSkyLayers(path, geometry, &layers, why)) return false;
    m_SkyLayers = std::move(layers);
    m_SkyGeometry = geometry;
    m_szSkyPath = path;
    m_bSky = true;
    return true;
}

namespace {

// Gives the reason to *why (when one is asked for) and returns false.
bool Fail(std::string* why, const char* reason) {
    // why may be null, as for a caller that needs only the verdict.
    if (why != nullptr) *why = reason;
    return false;
}

// The experiment has what an echo is placed by: a first sampling window with a resolution
// above 0, a first tau, samples to hold the echo, channels and profiles.
bool HasEchoGeometry(const _ExpParam& exp, std::string* why) {
    char text[320];
    const _GRCParam& grc = exp.MyGRCParam;
    const _GPParam& gp = exp.MyGPParam;
    const uint32_t samples = exp.MySysParam.m_nSamples;
    if (grc.m_nNumWindows == 0 || grc.Dyn_sfAcqH0.empty() || grc.Dyn_sfAcqDH.empty())
        return Fail(why, "no sampling window: the echo is placed in the first window");
    const float dh = grc.Dyn_sfAcqDH[0];
    // Written as !(dh > 0) so that a NaN resolution is rejected too.
    if (!(dh > 0.0f)) {
        std::snprintf(text, sizeof text,
                      "resolution %g of the first sampling window is not above 0", dh);
        return Fail(why, text);
    }
    if (grc.m_nNumTaus == 0 || grc.Dyn_sfTaus.empty())
        return Fail(why, "no tau: the echo is placed at the first tau");
    // The upper bound matters because the sample count is later cast to int32_t for the vector
    // primitives and allocations.
    if (samples == 0 || samples > 0x7FFFFFFFu) {
        std::snprintf(text, sizeof text, "%u samples per profile cannot hold an echo", samples);
        return Fail(why, text);
    }
    if (exp.MySysParam.m_nChannels == 0)
        return Fail(why, "0 channels: a block needs at least one channel");
    if (gp.m_nProfilesperBlock == 0 || gp.m_nCohInt == 0) {
        std::snprintf(text, sizeof text,
                      "PROFILES PER BLOCK=%u and COHERENT INTEGRATIONS=%u give no profiles",
                      gp.m_nProfilesperBlock, gp.m_nCohInt);
        return Fail(why, text);
    }
    return true;
}

// Echo start: the first tau in samples of the first window, rounded, truncated toward 0.
// False when it lies before the window.
bool EchoStartOf(const _GRCParam& grc, double* start, std::string* why) {
    const float h0 = grc.Dyn_sfAcqH0[0];
    const float dh = grc.Dyn_sfAcqDH[0];
    *start = std::trunc(static_cast<double>((grc.Dyn_sfTaus[0] - h0) / dh) + 0.5);
    if (*start >= 0.0) return true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "tau %g lies before the first sampling window (first height %g): "
                  "echo start %.0f is negative",
                  grc.Dyn_sfTaus[0], h0, *start);
    return Fail(why, text);
}

// The echo template: in a coded experiment a run of samples per baud for each baud (every
// code row complete), otherwise the transmitted pulse in 0.15 km samples.
bool EchoTemplateOf(const _ExpParam& exp, uint32_t* samplesPerBaud, uint64_t* templateLength,
                    std::string* why) {
    const _GRCParam& grc = exp.MyGRCParam;
    *samplesPerBaud = 1;
    if (grc.m_nBauds == 0) {
        // Example: a transmitted pulse of 1.5 km gives 1.5 / 0.15 = 10 samples. A width of 0 or
        // below gives length 0, and the profiles then carry noise only.
        const double len = std::trunc(static_cast<double>(grc.m_fTXB) / 0.15 + 0.5);
        *templateLength = len > 0.0 ? static_cast<uint64_t>(len) : 0u;
        return true;
    }
    char text[320];
    // Each of the m_nCodes templates reads its own row, so the rows must exist before any baud is
    // read.
    if (grc.m_nCodes == 0 || exp.m_ppCodes.size() < grc.m_nCodes) {
        std::snprintf(text, sizeof text,
                      "coded experiment (CODE WIDTH=%u) with %zu code rows for "
                      "NUMBER OF CODES=%u: at least one code row is needed",
                      grc.m_nBauds, exp.m_ppCodes.size(), grc.m_nCodes);
        return Fail(why, text);
    }
    for (uint32_t c = 0; c < grc.m_nCodes; ++c) {
        if (exp.m_ppCodes[c].size() < grc.m_nBauds) {
            std::snprintf(text, sizeof text, "code row %u holds %zu of its %u bauds", c,
                          exp.m_ppCodes[c].size(), grc.m_nBauds);
            return Fail(why, text);
        }
    }
    const float dh = grc.Dyn_sfAcqDH[0];
    // Example: pulse 12 km, resolution 0.15, 16 bauds gives 12 / 0.15 / 16 = 5 samples per baud
    // and a template of 80 samples. A rounded value below 1 or above 65535 falls back to 1.
    const double spb =
        std::trunc(static_cast<double>(grc.m_fTXA / dh / static_cast<float>(grc.m_nBauds)) + 0.5);
    *samplesPerBaud = spb >= 1.0 && spb < 65536.0 ? static_cast<uint32_t>(spb) : 1u;
    *templateLength = static_cast<uint64_t>(grc.m_nBauds) * *samplesPerBaud;
    return true;
}

}  // namespace

// Runs the checks in the order geometry, echo start, template, fit, then raw buffer size. The
// members the generator reads are written only when every check passes, so a failure leaves the
// previous shape untouched.
bool _cooperball::CheckParameters(std::string* why) {
    if (m_pParam == nullptr)
        return Fail(why, "no experiment parameters were given to the simulator");
    const _ExpParam& exp = *m_pParam;
    const _GRCParam& grc = exp.MyGRCParam;
    const _GPParam& gp = exp.MyGPParam;
    const uint32_t samples = exp.MySysParam.m_nSamples;
    const uint32_t channels = exp.MySysParam.m_nChannels;
    double start = 0.0;
    uint64_t templateLength = 0;
    uint32_t samplesPerBaud = 1;
    if (!HasEchoGeometry(exp, why) || !EchoStartOf(grc, &start, why) ||
        !EchoTemplateOf(exp, &samplesPerBaud, &templateLength, why))
        return false;

    char text[320];
    // Compared in double so that a large template length plus the start cannot wrap around.
    if (start + static_cast<double>(templateLength) > static_cast<double>(samples)) {
        std::snprintf(text, sizeof text,
                      "echo of %llu samples from sample %.0f does not fit the profile of %u "
                      "samples (tau %g, first height %g, resolution %g)",
                      static_cast<unsigned long long>(templateLength), start, samples,
                      grc.Dyn_sfTaus[0], grc.Dyn_sfAcqH0[0], grc.Dyn_sfAcqDH[0]);
        return Fail(why, text);
    }

    const uint64_t profiles = static_cast<uint64_t>(gp.m_nProfilesperBlock) * gp.m_nCohInt;
    // The products are 64-bit because they can exceed 32 bits before the buffer comparison.
    // Example: 2 channels x 100 profiles x 1000 samples = 200000 elements.
    const uint64_t blockSamples = static_cast<uint64_t>(channels) * profiles * samples;
    if (m_pRawBlock == nullptr) return Fail(why, "no raw buffer was given to the simulator");
    if (blockSamples > m_nRawBlockSize) {
        std::snprintf(text, sizeof text,
                      "block of %llu samples (%u channels x %llu profiles x %u samples) "
                      "exceeds the raw buffer of %u samples; ACQUIRED PROFILES= should be "
                      "PROFILES PER BLOCK= x COHERENT INTEGRATIONS=",
                      static_cast<unsigned long long>(blockSamples), channels,
                      static_cast<unsigned long long>(profiles), samples, m_nRawBlockSize);
        return Fail(why, text);
    }

    m_nEchoStart = static_cast<uint32_t>(start);
    m_nSamplesPerBaud = samplesPerBaud;
    m_nTemplateLength = static_cast<uint32_t>(templateLength);
    // A coded experiment cycles through one template per code; an uncoded one has a single
    // template.
    m_nTemplateCount = grc.m_nBauds > 0 ? grc.m_nCodes : 1u;
    m_nProfilesPerBlock = static_cast<uint32_t>(profiles);
    return true;
}

bool _cooperball::StartAcquisition() {
    std::printf("\n\nStarting simulation...");
    if (m_pParam == nullptr || m_pRawBlock == nullptr || m_pfnBlockReady == nullptr) {
        std::printf(
            "\nSimulation: parameters, raw buffer and block-ready function must be "
            "set before the start\n");
        return false;
    }
    const _GPParam& gp = m_pParam->MyGPParam;
    // Example: 128 profiles per block with 32 FFT points gives 4 groups, so INCOHERENT
    // INTEGRATIONS must be at least 4. An FFT size of 0 skips this test.
    if (gp.m_nFFTPoints != 0) {
        const uint32_t groups = gp.m_nProfilesperBlock / gp.m_nFFTPoints;
        if (gp.m_nIncohInt < groups) {
            std::printf(
                "\nSimulation: INCOHERENT INTEGRATIONS=%u is below PROFILES PER BLOCK / "
                "FFTPOINTS = %u\n",
                gp.m_nIncohInt, groups);
            return false;
        }
    }
    // After a stop raised inside the callback the old thread ends on its own but stays joinable,
    // so it is joined here before a restart. Joining from that same thread would wait for itself,
    // which is why that case is refused.
    if (m_Thread.joinable()) {
        if (m_Thread.get_id() == std::this_thread::get_id()) {
            std::printf("\nSimulation: cannot restart from the simulation thread\n");
            return false;
        }
        // A thread stopped from inside the block-ready function ends on its own; collect it.
        m_bStop.store(true, std::memory_order_release);
        m_Thread.join();
    }

    // Runs only after any old thread has been joined, because it and PrepareEcho rewrite members
    // that the thread reads.
    std::string why;
    if (!CheckParameters(&why)) {
        std::printf("\nSimulation: %s\n", why.c_str());
        return false;
    }
    if (!PrepareEcho()) {
        std::printf("\nSimulation: out of memory for the echo templates (%u samples)\n",
                    m_pParam->MySysParam.m_nSamples);
        return false;
    }

    const char* seed = std::getenv("RADAR_SIM_SEED");
    m_bFixedSeed = seed != nullptr && *seed != '\0';
    // Any non-empty value switches to fixed seeding; a value strtoul cannot parse gives seed 0.
    // The profile counter restarts so that profile k of this run gets seed + k.
    m_nFixedSeed = m_bFixedSeed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 0;
    m_nProfilesMade = 0;
    // The sky's generator runs one sequence from the start: the fixed seed makes a run
    // repeatable, otherwise every start differs.
    if (m_bSky)
        m_Sky.Seed(m_bFixedSeed ? m_nFixedSeed
                                : static_cast<uint64_t>(platform::QueryPerformanceCounter()));

    // The stop flag is cleared and the running flag set before the thread exists, so the loop does
    // not exit at once and IsRunning is already true when this returns.
    m_bStop.store(false, std::memory_order_release);
    m_bRunning.store(true, std::memory_order_release);
    try {
        m_Thread = std::thread(&_cooperball::SimulationThread, this);
    } catch (const std::system_error& e) {
        // std::thread reports a failed creation by throwing std::system_error; the running flag is
        // cleared again because no thread will clear it.
        m_bRunning.store(false, std::memory_order_release);
        std::printf("\nSimulation: cannot create the simulation thread: %s\n", e.what());
        return false;
    }
    return true;
}

bool _cooperball::StopAcquisition() { return Stop(true); }

bool _cooperball::Stop(bool withPauses) {
    m_bStop.store(true, std::memory_order_release);
    // Compares with the id the thread itself stored, not with m_Thread, which may not be assigned
    // yet when the callback stops the source. In that case m_bRunning is cleared by the thread as
    // its loop ends.
    if (m_SimulationThreadId.load(std::memory_order_acquire) == std::this_thread::get_id()) {
        // Inside the block-ready function: the thread ends when that call returns.
        return true;
    }
    std::printf("\nStopping simulation...");
    std::fflush(stdout);
    // A source that was never started has nothing to join, but it still prints both messages.
    if (m_Thread.joinable()) m_Thread.join();
    m_bRunning.store(false, std::memory_order_release);
    // The pauses leave the console lines readable before whatever follows the stop (a
    // restart's messages, the end of the program); a bounded run does without them.
    if (withPauses) platform::SleepMs(1000);
    std::printf("\nSimulation finished.\n");
    std::fflush(stdout);
    if (withPauses) platform::SleepMs(2000);
    return true;
}

void _cooperball::ReleaseEcho() {
    for (Int16* t : m_ppTemplates) FreeAligned(t);
    m_ppTemplates.clear();
    FreeAligned(m_pReal);
    FreeAligned(m_pImag);
    FreeAligned(m_pNoise);
    // Nulling the pointers keeps a second release, from PrepareEcho and then the destructor, from
    // freeing them twice.
    m_pReal = m_pImag = m_pNoise = nullptr;
    m_Sky.Release();
}

bool _cooperball::PrepareEcho() {
    ReleaseEcho();
    const _ExpParam& exp = *m_pParam;
    // atan(1) x 4 is pi, so the phase is pi/8.
    m_fPhase = std::atan(1.0) * 4.0 * 0.125;
    m_nNoiseMean = 500;
    m_nNoiseDeviation = 8;
    // 5 cos(pi/8) is about 4.62 and 5 sin(pi/8) about 1.91, which truncate to the factors 4 and 1.
    m_nRealFactor = static_cast<Int16>(std::trunc(5.0 * std::cos(m_fPhase)));
    m_nImagFactor = static_cast<Int16>(std::trunc(5.0 * std::sin(m_fPhase)));

    const auto len = static_cast<int32_t>(m_nTemplateLength);
    bool ok = true;
    // Filled with nulls first, so that after an allocation stops part way ReleaseEcho finds every
    // entry that was made.
    m_ppTemplates.assign(m_nTemplateCount, nullptr);
    if (len > 0) {
        for (uint32_t c = 0; c < m_nTemplateCount; ++c) {
            Int16* t = AllocInt16(len);
            m_ppTemplates[c] = t;
            if (t == nullptr) {
                ok = false;
                break;
            }
            if (exp.MyGRCParam.m_nBauds > 0) {
                // Each code element becomes a run of samples-per-baud values of +-600.
                const std::vector<int8_t>& code = exp.m_ppCodes[c];
                for (uint32_t b = 0; b < exp.MyGRCParam.m_nBauds; ++b) {
                    // With codes of +1 and -1 each baud becomes +600 or -600, repeated for
                    // samples-per-baud samples.
                    const auto v = static_cast<Int16>(kEchoAmplitude * code[b]);
                    for (uint32_t s = 0; s < m_nSamplesPerBaud; ++s)
                        t[b * m_nSamplesPerBaud + s] = v;
                }
            } else {
                FillInt16(kEchoAmplitude, t, len);
            }
        }
    }

    const auto samples = static_cast<int32_t>(exp.MySysParam.m_nSamples);
    m_pReal = AllocInt16(samples);
    m_pImag = AllocInt16(samples);
    m_pNoise = AllocInt16(samples);
    if (!ok || m_pReal == nullptr || m_pImag == nullptr || m_pNoise == nullptr) {
        ReleaseEcho();
        return false;
    }
    // The work vectors must start at zero, because GenerateBlock copies the echo over only the
    // template's range and adds noise to all of it; it zeroes them again after each profile.
    ZeroInt16(m_pReal, samples);
    ZeroInt16(m_pImag, samples);
    if (m_bSky) {
        std::string why;
        if (!m_Sky.Prepare(m_SkyLayers, m_SkyGeometry, exp, m_nProfilesPerBlock, m_nSamplesPerBaud,
                           &why)) {
            ReleaseEcho();
            return false;
        }
    }
    return true;
}

// For each profile the echo template is copied into both parts at the echo start and the same
// noise is added to both. Only then is the echo range scaled, so its noise is scaled too. Example:
// a +1 baud with noise 503 gives (4 x 1103, 1103) = (4412, 1103), while outside the echo both
// parts are 503.
bool _cooperball::GenerateBlock() {
    if (m_bSky) return m_Sky.Generate(m_pRawBlock);
    const auto samples = static_cast<int32_t>(m_pParam->MySysParam.m_nSamples);
    const uint32_t channels = m_pParam->MySysParam.m_nChannels;
    const auto len = static_cast<int32_t>(m_nTemplateLength);
    Int16* const echoRe = m_pReal + m_nEchoStart;
    Int16* const echoIm = m_pImag + m_nEchoStart;

    m_pWritePos = m_pRawBlock;
    for (uint32_t c = 0; c < channels; ++c) {
        for (uint32_t p = 0; p < m_nProfilesPerBlock; ++p) {
            // A fresh noise seed per profile, from the performance counter.
            uint32_t seed = m_nFixedSeed + m_nProfilesMade++;
            if (!m_bFixedSeed) {
                std::srand(static_cast<unsigned>(platform::QueryPerformanceCounter() & 0xFFFFFFFF));
                seed = static_cast<uint32_t>(std::rand());
            }
            GaussNoiseInt16(m_pNoise, samples, m_nNoiseMean, m_nNoiseDeviation, &seed);
            if (len > 0) {
                // The template index restarts with each channel, because p counts from 0 there.
                // With 2 codes profile 0 uses code 0, profile 1 code 1, profile 2 code 0 again.
                const Int16* t = m_ppTemplates[p % m_nTemplateCount];
                CopyInt16(t, echoRe, len);
                CopyInt16(t, echoIm, len);
            }
            AddInPlaceInt16(m_pNoise, m_pReal, samples);
            AddInPlaceInt16(m_pNoise, m_pImag, samples);
            if (len > 0) {
                MulConstInPlaceInt16(m_nRealFactor, echoRe, len);
                MulConstInPlaceInt16(m_nImagFactor, echoIm, len);
            }
            // Interleaves the two parts into Complex16 at the write position; advancing by the
            // sample count gives the height, profile, channel order.
            RealToComplex16(m_pReal, m_pImag, m_pWritePos, samples);
            m_pWritePos += samples;
            ZeroInt16(m_pReal, samples);
            ZeroInt16(m_pImag, samples);
        }
    }
    return true;
}

void _cooperball::SimulationThread(_cooperball* self) {
    // Stored before anything else, so a stop from the very first callback is recognised as coming
    // from this thread.
    self->m_SimulationThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    using Clock = std::chrono::steady_clock;
    const bool paced = self->m_bPaced;
    // An experiment without a time gives a period of 0, and a paced run then waits for nothing.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(BlockAcquisitionSeconds(*self->m_pParam)));
    // Only a paced source sleeps between blocks, so only it may run at real-time priority.
    if (paced) platform::SetThreadTimeCriticalPriority();  // result ignored: needs real-time rights
    // Starting the schedule at now means block k is handed on (k + 1) periods after the start.
    auto due = Clock::now();
    while (!self->m_bStop.load(std::memory_order_acquire)) {
        if (!self->GenerateBlock()) {
            std::printf("\nSimulation: the block could not be generated; the simulation stops\n");
            std::fflush(stdout);
            break;
        }
        if (paced) {
            due += period;
            // Waits in short slices so a stop is seen between blocks.
            for (auto now = Clock::now();
                 now < due && !self->m_bStop.load(std::memory_order_acquire); now = Clock::now())
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(due - now, std::chrono::milliseconds(50)));
            // Behind time (processing slower than acquisition): the next block is not
            // hurried to catch up.
            const auto now = Clock::now();
            // Resetting due to now drops the lost time rather than delivering the next blocks back
            // to back.
            if (due < now) due = now;
        }
        // Checked again after the wait, so a stop raised during the wait delivers no further
        // block.
        if (self->m_bStop.load(std::memory_order_acquire)) break;
        // Always true: this source never loses a stream, so it never reports a restart through the
        // callback.
        self->m_pfnBlockReady(true);
    }
    // Cleared on every way out of the loop, whether a stop from either thread or a block that
    // could not be generated.
    self->m_bRunning.store(false, std::memory_order_release);
}
