/*
 * Builds the simulated sky's raw blocks in two phases. Prepare checks the sizes, derives the
 * transform length and the code length, plans which samples can carry echo, then allocates the
 * plan, the work vectors, each layer's spectrum and Doppler shift, and the normalised codes; any
 * failure calls Release, so nothing stays half built. For each block, Generate draws one shaped
 * Gaussian series per layer height through MakeSeries and adds it into the shared echo matrix,
 * spread over the profile's code when coded. It then hands each channel to MakeNoise in parallel,
 * which adds that common echo to the channel's own noise and rounds to 16-bit samples.
 */
#include "acquisition/SimulatedSky.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"

namespace {

// One full turn in radians, which turns the Doppler phase, kept in turns, into the shift's cosine
// and sine.
constexpr double kTwoPi = 6.283185307179586476925286766559;

// The Doppler spectrum of a layer on the transform's bins: a Gaussian of the layer's width
// about 0 Hz, folded at the profile rate as sampling folds it, normalised to the layer's
// power. The square root of each bin's share is the amplitude that shapes white noise. A
// width of 0 puts the whole power in bin 0 (a pure tone once shifted).
void FillAmplitude(Float32* amplitude, uint32_t bins, double rate, double widthHz, double power) {
    std::vector<double> share(bins, 0.0);
    double total = 0.0;
    for (uint32_t k = 0; k < bins; ++k) {
        // Bin k holds frequency k x rate / bins in the lower half and (k - bins) x rate / bins
        // above it, the transform's usual order; with 8 bins and a rate of 20 Hz, bin 5 is (5 - 8)
        // x 20 / 8 = -7.5 Hz.
        const double f =
            (k < bins / 2 ? static_cast<double>(k) : static_cast<double>(k) - bins) * rate / bins;
        double s = 0.0;
        if (widthHz > 0.0) {
            // Summing the Gaussian at f + m x rate for m from -4 to 4 adds the aliases that fold
            // into this bin, so a width near the rate spreads power over the whole band.
            for (int m = -4; m <= 4; ++m) {
                const double d = (f + m * rate) / widthHz;
                s += std::exp(-0.5 * d * d);
            }
        }
        share[k] = s;
        total += s;
    }
    // The negated comparison sends both a total of 0 (width 0, or every term underflowing) and a
    // NaN to the whole power in bin 0.
    if (!(total > 0.0)) {
        std::fill(share.begin(), share.end(), 0.0);
        share[0] = total = 1.0;
    }
    // The shares sum to total, so the squared amplitudes sum to power; an unnormalised transform
    // of unit-power white noise weighted this way has exactly that power in each output.
    for (uint32_t k = 0; k < bins; ++k)
        amplitude[k] = static_cast<Float32>(std::sqrt(power * share[k] / total));
}

// Rounded to the nearest integer (ties to even) and saturated: adding 1.5 x 2^23 leaves
// the rounded value in the low mantissa bits, without a call to the maths library.
inline Int16 ToSample(Float32 v) {
    // Clamping first keeps the sum where the float spacing is 1, so the hardware's
    // round-to-nearest-even does the rounding: 3.5 becomes 12582915.5 and is stored as 12582916,
    // while 2.5 becomes 12582914.
    v = std::min(std::max(v, -32768.0f), 32767.0f) + 12582912.0f;
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Subtracting the bit pattern of 1.5 x 2^23 leaves the signed integer, so 12582916 gives 4 and
    // 12582914 gives 2; -32768 still works because the sum stays above 2^23.
    return static_cast<Int16>(bits - 0x4B400000);
}

}  // namespace

// Serves both the destructor and a failed or repeated Prepare; each list is cleared and each
// pointer set back to null after freeing, so a second call never frees the same buffer again.
void _SimulatedSky::Release() {
    for (Layer& l : m_Layers) {
        FreeAligned(l.amplitude);
        FreeAligned(l.shift);
    }
    m_Layers.clear();
    for (Float32* c : m_Codes) FreeAligned(c);
    m_Codes.clear();
    FreeAligned(m_pEcho);
    FreeAligned(m_pWhite);
    FreeAligned(m_pSeries);
    for (Channel& c : m_Channels) FreeAligned(c.profile);
    m_Channels.clear();
    m_pEcho = m_pWhite = m_pSeries = nullptr;
    if (m_pPlan != nullptr) FftPlanRelease(m_pPlan);
    m_pPlan = nullptr;
    m_bPrepared = false;
}

bool _SimulatedSky::Prepare(const std::vector<SkyLayer>& layers, const SkyGeometry& geometry,
                            const _ExpParam& exp, uint32_t profiles, uint32_t samplesPerBaud,
                            std::string* why) {
    // Starts from nothing, so a Prepare after an earlier one keeps none of its buffers.
    Release();
    m_nChannels = exp.MySysParam.m_nChannels;
    m_nSamples = exp.MySysParam.m_nSamples;
    m_nProfiles = profiles;
    // These caps keep 2 x m_nSamples and the transform size within the int32_t counts that the
    // allocators take.
    if (m_nChannels == 0 || m_nSamples == 0 || profiles == 0 || profiles > (1u << 18) ||
        m_nSamples > (1u << 24)) {
        *why = "the sky needs 1 to 2^18 profiles per block and 1 to 2^24 samples per profile";
        return false;
    }
    // The transform length is the smallest power of two not below profiles: 100 profiles give
    // order 7 and 128 bins, of which only the first 100 outputs are used.
    int order = 0;
    while ((1u << order) < profiles) ++order;
    m_nFftSize = 1u << order;

    const _GRCParam& grc = exp.MyGRCParam;
    const bool coded = grc.m_nBauds > 0;
    // A coded echo covers bauds x samples per baud samples, with 0 samples per baud taken as 1: 13
    // bauds at 2 samples give 26. Uncoded, it covers the one sample.
    m_nCodeLength = coded ? grc.m_nBauds * std::max(samplesPerBaud, 1u) : 1u;
    // Runs before any allocation, so a layer whose coded echo passes the profile's end fails with
    // its own reason rather than the memory one.
    if (!PlanEchoSpan(layers, why)) return false;

    // Stops at the first failing step; Release then frees whatever the earlier steps and the
    // partly filled lists hold.
    const bool ok = AllocateWork(order) && PrepareLayers(layers, geometry.profileRateHz) &&
                    (!coded || PrepareCodes(exp));
    if (!ok) {
        Release();
        *why = "out of memory for the simulated sky";
        return false;
    }
    m_bPrepared = true;
    return true;
}

bool _SimulatedSky::PlanEchoSpan(const std::vector<SkyLayer>& layers, std::string* why) {
    uint32_t first = m_nSamples, last = 0;
    for (const SkyLayer& l : layers) {
        first = std::min(first, l.firstSample);
        // A coded height h writes samples h to h + code length - 1 in Generate, so each layer's
        // echo ends that far past its last height.
        last = std::max(last, l.lastSample + m_nCodeLength - 1);
    }
    // With no layers the span is one sample at 0, so the echo matrix never has size 0.
    if (layers.empty()) first = last = 0;
    if (last >= m_nSamples) {
        *why = "a layer reaches beyond the profile's samples";
        return false;
    }
    m_nSpanFirst = first;
    m_nSpan = last - first + 1;
    m_EchoRuns.clear();
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const SkyLayer& l : layers)
        runs.emplace_back(l.firstSample, l.lastSample + m_nCodeLength - 1);
    std::sort(runs.begin(), runs.end());
    for (const auto& r : runs) {
        // Sorted runs that overlap or touch are merged, so (10, 20) and (21, 30) become (10, 30)
        // and MakeNoise draws each echo sample once.
        if (!m_EchoRuns.empty() && r.first <= m_EchoRuns.back().second + 1)
            m_EchoRuns.back().second = std::max(m_EchoRuns.back().second, r.second);
        else
            m_EchoRuns.push_back(r);
    }
    return true;
}

bool _SimulatedSky::AllocateWork(int order) {
    // An unnormalised forward transform of 2^order points, which MakeSeries relies on for the
    // output power.
    bool ok = FftPlanCreateComplex32(&m_pPlan, order, FftNormNone, 1) == PrimOk;
    const uint64_t echo = static_cast<uint64_t>(m_nProfiles) * m_nSpan;
    // The echo matrix must fit the int32_t count the allocator takes; otherwise it is not
    // allocated and the step fails.
    ok = ok && echo <= 0x7FFFFFFFu;
    m_pEcho = ok ? AllocComplex32(static_cast<int32_t>(echo)) : nullptr;
    m_pWhite = AllocComplex32(static_cast<int32_t>(m_nFftSize));
    m_pSeries = AllocComplex32(static_cast<int32_t>(m_nFftSize));
    ok = ok && m_pEcho && m_pWhite && m_pSeries;
    // Each channel gets its own scratch profile of 2 x m_nSamples floats, so the parallel channels
    // never share one.
    m_Channels.resize(m_nChannels);
    for (Channel& c : m_Channels) {
        c.profile = AllocFloat32(static_cast<int32_t>(2 * m_nSamples));
        ok = ok && c.profile != nullptr;
    }
    return ok;
}

bool _SimulatedSky::PrepareLayers(const std::vector<SkyLayer>& layers, double profileRateHz) {
    const double rate = profileRateHz;
    // The noise power per complex sample is 2 x 8^2 = 128, so a layer at 10 dB gets an echo power
    // of 1280.
    const double noisePower = 2.0 * kNoiseDeviation * kNoiseDeviation;
    for (const SkyLayer& in : layers) {
        Layer l;
        l.first = in.firstSample;
        l.last = in.lastSample;
        l.amplitude = AllocFloat32(static_cast<int32_t>(m_nFftSize));
        l.shift = AllocComplex32(static_cast<int32_t>(m_nProfiles));
        // Stored before the allocation check, so Release also frees a layer whose second
        // allocation failed.
        m_Layers.push_back(l);
        if (l.amplitude == nullptr || l.shift == nullptr) return false;
        FillAmplitude(l.amplitude, m_nFftSize, rate, in.widthHz,
                      noisePower * std::pow(10.0, in.snrDb / 10.0));
        for (uint32_t n = 0; n < m_nProfiles; ++n) {
            // The phase taken modulo one turn first keeps it exact over long blocks.
            const double turns = std::fmod(in.dopplerHz * n / rate, 1.0);
            // A Doppler of 5 Hz at 500 Hz gives 1.5 turns at profile 150; it is taken as 0.5, a
            // phase of pi, the same point on the circle.
            l.shift[n] = Complex32{static_cast<Float32>(std::cos(kTwoPi * turns)),
                                   static_cast<Float32>(std::sin(kTwoPi * turns))};
        }
    }
    return true;
}

bool _SimulatedSky::PrepareCodes(const _ExpParam& exp) {
    const _GRCParam& grc = exp.MyGRCParam;
    // Scaling by 1 / sqrt(code length): with 26 samples each element is multiplied by about 0.196.
    const float scale = 1.0f / std::sqrt(static_cast<float>(m_nCodeLength));
    // Sample k carries baud k / spb, so with 2 samples per baud, samples 0 and 1 carry baud 0 and
    // samples 2 and 3 carry baud 1.
    const uint32_t spb = m_nCodeLength / grc.m_nBauds;
    // Stops at the experiment's stated number of codes or the codes it holds, whichever is fewer.
    for (uint32_t c = 0; c < grc.m_nCodes && c < exp.m_ppCodes.size(); ++c) {
        Float32* code = AllocFloat32(static_cast<int32_t>(m_nCodeLength));
        m_Codes.push_back(code);
        if (code == nullptr) return false;
        for (uint32_t k = 0; k < m_nCodeLength; ++k) code[k] = scale * exp.m_ppCodes[c][k / spb];
    }
    // A coded experiment that yields no code fails Prepare, because Generate would otherwise treat
    // it as uncoded.
    return !m_Codes.empty();
}

void _SimulatedSky::MakeSeries(const Layer& layer) {
    // Unit-power white complex noise, shaped and transformed: each profile's value is a
    // sum of independent bins, so the series is Gaussian with the shaped spectrum.
    m_Random.Fill(reinterpret_cast<float*>(m_pWhite), static_cast<int32_t>(2 * m_nFftSize),
                  static_cast<float>(M_SQRT1_2));
    // Each bin is weighted by the square root of its spectral share. White noise drawn at
    // 1/sqrt(2) per part has unit power, so bin k carries its share of the layer's power.
    for (uint32_t k = 0; k < m_nFftSize; ++k) {
        m_pWhite[k].re *= layer.amplitude[k];
        m_pWhite[k].im *= layer.amplitude[k];
    }
    // The scratch input is redrawn at every call, so each height gets a fresh, independent series
    // in m_pSeries.
    FftForwardComplex32(m_pWhite, m_pSeries, m_pPlan, nullptr);
    // Only the first m_nProfiles outputs are shifted and used; the shift moves the zero-centred
    // spectrum to the layer's Doppler.
    MulInPlaceComplex32(layer.shift, m_pSeries, static_cast<int32_t>(m_nProfiles));
}

bool _SimulatedSky::Generate(Complex16* block) {
    // Writes nothing when Prepare has not succeeded or no block is given.
    if (!m_bPrepared || block == nullptr) return false;
    const auto span = static_cast<int32_t>(m_nSpan);
    // The echo is rebuilt for each block; AllocateWork already checked that this product fits the
    // count.
    ZeroComplex32(m_pEcho, static_cast<int32_t>(m_nProfiles * m_nSpan));
    for (const Layer& layer : m_Layers) {
        // Each height of each layer draws its own series, so a layer three samples thick costs
        // three transforms per block, and overlapping layers add up.
        for (uint32_t h = layer.first; h <= layer.last; ++h) {
            MakeSeries(layer);
            // The echo matrix is profile-major with m_nSpan samples per row; at starts at this
            // height's column and moves one row per profile.
            Complex32* at = m_pEcho + (h - m_nSpanFirst);
            for (uint32_t p = 0; p < m_nProfiles; ++p, at += span) {
                const Complex32 v = m_pSeries[p];
                if (m_Codes.empty()) {
                    at->re += v.re;
                    at->im += v.im;
                    continue;
                }
                // Sample h + k receives the height's echo times code element k.
                const Float32* code = m_Codes[p % m_Codes.size()];
                for (uint32_t k = 0; k < m_nCodeLength; ++k) {
                    at[k].re += code[k] * v.re;
                    at[k].im += code[k] * v.im;
                }
            }
        }
    }

    // Seeds are drawn in channel order on this thread before the parallel loop, so which worker
    // runs a channel never changes its noise.
    for (Channel& c : m_Channels) c.random.Seed(m_Random.Bits());
    tbb::parallel_for(0u, m_nChannels, [&](uint32_t c) {
        // The channels lie one after another in the block, each profiles x samples values long.
        MakeNoise(c, block + static_cast<size_t>(c) * m_nProfiles * m_nSamples);
    });
    return true;
}

void _SimulatedSky::MakeNoise(uint32_t channel, Complex16* out) {
    const auto span = static_cast<int32_t>(m_nSpan);
    Channel& work = m_Channels[channel];
    const Complex32* echo = m_pEcho;
    // Each profile is first filled with integer noise and then its echo runs are overwritten, so
    // samples outside the runs never pass through floating point.
    for (uint32_t p = 0; p < m_nProfiles; ++p, echo += span, out += m_nSamples) {
        auto* dst = reinterpret_cast<Int16*>(out);
        work.random.FillRounded(dst, static_cast<int32_t>(2 * m_nSamples), m_RoundedNoise);
        for (const auto& [first, last] : m_EchoRuns) {
            const auto parts = static_cast<int32_t>(2 * (last - first + 1));
            // The profile holds the two parts interleaved, so sample first starts at float 2 x
            // first, and parts counts both parts of each sample.
            Float32* v = work.profile + 2 * first;
            work.random.Fill(v, parts, kNoiseDeviation);
            // The offset first - m_nSpanFirst lines the run up with the echo row, whose column 0
            // is sample m_nSpanFirst.
            AddInPlaceFloat32(reinterpret_cast<const Float32*>(echo + (first - m_nSpanFirst)), v,
                              parts);
            // Rounded once, after the echo is added, with ToSample's saturation.
            for (int32_t i = 0; i < parts; ++i) dst[2 * first + i] = ToSample(v[i]);
        }
    }
}
