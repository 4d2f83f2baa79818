// Pulse-compression decoding of complex float HPCh blocks.
//
// Set-up (main thread, chain building) builds everything the decoders touch: one code
// vector per transmitted code, and for the frequency-domain decoders the two plans, the
// code spectra and one work vector. The process functions run once per block on the
// chain's thread; they allocate nothing, plan nothing and never throw.

#include "stages/Decoding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"

// Everything a decoder needs besides its buffers, made once at set-up and released with
// the chain. Only the chain's thread touches it during acquisition, one block at a time.
struct DecoderState {
    // K vectors of Hin elements: code sample j as (v, v) for j below the code's length,
    // then (0, 0). 32-byte aligned.
    std::vector<Complex32*> codeVectors;
    // Frequency-domain decoders only: per code, the unscaled N-point spectrum of its code
    // vector; conjugated for the correlating decoder, as is for the inverse filter.
    std::vector<Complex32*> codeSpectra;
    Complex32* work = nullptr;  // N elements: one profile's spectrum, then its decoded form
    FftPlanComplex32* dataPlan = nullptr;
    FftPlanComplex32* inversePlan = nullptr;

    DecoderState() = default;
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;
    ~DecoderState() {
        for (Complex32* v : codeVectors) FreeAligned(v);
        for (Complex32* v : codeSpectra) FreeAligned(v);
        FreeAligned(work);
        if (dataPlan) FftPlanRelease(dataPlan);
        if (inversePlan) FftPlanRelease(inversePlan);
    }
};

namespace {

// Runs body(input profile, output profile, code index) over channels (outer) and
// profiles (inner).
template <class Body>
void ForEachProfile(const ProcessStep& step, const DecodeParams& d, Body body) {
    const Complex32* in = step.In<Complex32>();
    Complex32* out = step.Out<Complex32>();
    for (uint32_t c = 0; c < d.channels; ++c) {
        for (uint32_t p = 0; p < d.profiles; ++p) {
            const size_t row = size_t(c) * d.profiles + p;
            body(in + row * d.samplesIn, out + row * d.heightsOut, p % d.codes);
        }
    }
}

// Transform, filter with the code's spectrum, transform back, keep the first Hout lags.
template <class Filter>
bool DecodeThroughSpectrum(ProcessStep* step, Filter filter) {
    const DecodeParams* d = step->m_Params.Get<DecodeParams>();
    if (d == nullptr || d->state == nullptr) return false;
    DecoderState* st = d->state;
    const auto n = static_cast<int32_t>(d->samplesIn);
    const auto hout = static_cast<int32_t>(d->heightsOut);
    ForEachProfile(*step, *d, [&](const Complex32* x, Complex32* y, uint32_t code) {
        FftForwardComplex32(x, st->work, st->dataPlan, nullptr);
        filter(st->codeSpectra[code], st->work, n);
        FftInverseInPlaceComplex32(st->work, st->inversePlan, nullptr);
        CopyComplex32(st->work, y, hout);
    });
    return ContinueChain(step);
}

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

bool DecodeTimeDomain_32fc(ProcessStep* step) {
    const DecodeParams* d = step->m_Params.Get<DecodeParams>();
    if (d == nullptr) return false;
    Complex32* const* codes = d->codeVectors;
    // The code vector is zero beyond codeSpan, so summing over the span gives the same
    // lags as summing over the whole vector.
    const auto span = static_cast<int32_t>(d->codeSpan);
    const auto hin = static_cast<int32_t>(d->samplesIn);
    const auto hout = static_cast<int32_t>(d->heightsOut);
    ForEachProfile(*step, *d, [&](const Complex32* x, Complex32* y, uint32_t code) {
        CrossCorrComplex32(codes[code], span, x, hin, y, hout, 0);
    });
    return ContinueChain(step);
}

bool DecodeFreqDomain_32fc(ProcessStep* step) {
    // Spectra hold conj(FFT(code)); the inverse plan scales by 1/N.
    return DecodeThroughSpectrum(step, [](const Complex32* spec, Complex32* work, int32_t n) {
        MulInPlaceComplex32(spec, work, n);
    });
}

bool DecodeInvFreqDomain_32fc(ProcessStep* step) {
    // The data plan scales by 1/N; a zero code bin yields NaN, which the inverse spreads.
    return DecodeThroughSpectrum(step, [](const Complex32* spec, Complex32* work, int32_t n) {
        DivInPlaceComplex32(spec, work, n);
    });
}

namespace {

// The first set bit wins: time domain, then frequency domain, then inverse filter.
ProcessFunction PickDecoder(const _ProcessChain& chain) {
    const uint32_t type = chain.m_pParam->MyGPParam.m_nDecodingType;
    if (type & DECODING_TIME_DOMAIN) return DecodeTimeDomain_32fc;
    if (type & DECODING_FREQ_DOMAIN) return DecodeFreqDomain_32fc;
    if (type & DECODING_INV_FREQ_DOMAIN) return DecodeInvFreqDomain_32fc;
    chain.Reject("\"DECODE DATA=YES\" but \"DECODING TYPE=\" names no decoder (type bits " +
                 std::to_string(type) +
                 " read): give DECODING_TIME_DOMAIN, DECODING_FREQ_DOMAIN or "
                 "DECODING_INV_FREQ_DOMAIN.");
}

// Every code has a sampled code that fits a profile. The fixed codes 1 and 4 are tested
// once per code, as the decoder always has. Returns the longest code in samples.
uint32_t CheckSampledCodes(const _ProcessChain& chain) {
    const _GRCParam& grc = chain.m_pParam->MyGRCParam;
    const uint32_t hin = chain.m_pParam->MySysParam.m_nSamples;
    if (grc.m_nCodes == 0)
        chain.Reject("\"DECODE DATA=YES\" with " + KeyText("NUMBER OF CODES", grc.m_nCodes) +
                     ": decoding needs at least one code.");
    uint32_t span = 0;
    for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
        if (grc.Dyn_sfAcqDH.empty() || !(grc.Dyn_sfAcqDH[0] > 0.0f)) chain.Fail(1);
        if (grc.m_nBauds == 0) chain.Fail(4);
        // The sampled code (bauds repeated to the sampling rate of the reference pulse) is
        // the whole matched filter; its length is what the data windows were shortened by.
        const std::string code = "CODE(" + std::to_string(k) + ")";
        const std::vector<std::vector<int8_t>>& sampled = chain.m_Plan.sampledCodes;
        if (k >= sampled.size() || sampled[k].empty())
            chain.Reject(code + "= of " + KeyText("NUMBER OF CODES", grc.m_nCodes) +
                         " has no sampled code: the file lists fewer codes, or a baud is "
                         "narrower than half a sample.");
        const size_t len = sampled[k].size();
        if (len > hin)
            chain.Reject(code + "= spans " + std::to_string(len) + " samples (" +
                         KeyText("CODE WIDTH", grc.m_nBauds) + "), more than the " +
                         std::to_string(hin) + " samples of a profile (the NSA(i)= values).");
        span = std::max(span, static_cast<uint32_t>(len));
    }
    return span;
}

// The decoded block: heights left, and for the transform decoders whole power-of-two
// profiles with no more lags than samples. Returns the profiles per channel.
uint32_t CheckDecodedBlock(const _ProcessChain& chain, bool spectral) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const _SysParam& sys = chain.m_pParam->MySysParam;
    const uint32_t hin = sys.m_nSamples;
    const uint32_t hout = chain.m_pBuffers->m_nHeights;
    if (hout == 0)
        chain.Reject("no height of the profile holds a whole code (0 heights after decoding).");
    if (spectral) {
        if (!IsPowerOfTwo(hin) || hin > (1u << 27))
            chain.Reject("the NSA(i)= values give " + std::to_string(hin) +
                         " samples per profile, not a power of two up to 2^27: the "
                         "frequency-domain decoders (\"DECODING TYPE=\") transform whole "
                         "profiles.");
        if (hout > hin)
            chain.Reject(std::to_string(hout) + " heights after decoding exceed the " +
                         std::to_string(hin) +
                         " samples of a profile: a circular correlation has only that many lags.");
    }
    const bool post = (gp.m_nProcessFlags & PROCFLAG_POST_COH_INT) != 0;
    const uint64_t profiles = uint64_t(gp.m_nProfilesperBlock) * (post ? gp.m_nCohIntStride : 1);
    if (profiles == 0 || profiles > UINT32_MAX || sys.m_nChannels == 0)
        chain.Reject(KeyText("PROFILES PER BLOCK", gp.m_nProfilesperBlock) + ", " +
                     KeyText("COHERENT INTEGRATION STRIDE", gp.m_nCohIntStride) + " and " +
                     KeyText("NUMBER OF CHANNELS", sys.m_nChannels) +
                     " leave no profile to decode.");
    return static_cast<uint32_t>(profiles);
}

[[noreturn]] void OutOfMemory(const _ProcessChain& chain, const char* what, uint32_t elements) {
    chain.Reject(std::string("decoding could not allocate ") + what + " of " +
                 std::to_string(elements) + " elements.");
}

// One code vector per code: Hin elements, sample j as (v, v), then zeros.
void BuildCodeVectors(const _ProcessChain& chain, DecoderState& state) {
    const _GRCParam& grc = chain.m_pParam->MyGRCParam;
    const uint32_t hin = chain.m_pParam->MySysParam.m_nSamples;
    for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
        Complex32* v = AllocComplex32(static_cast<int32_t>(hin));
        if (v == nullptr) OutOfMemory(chain, "a code vector", hin);
        state.codeVectors.push_back(v);
        ZeroComplex32(v, static_cast<int32_t>(hin));
        const std::vector<int8_t>& row = chain.m_Plan.sampledCodes[k];
        for (size_t j = 0; j < row.size(); ++j) v[j] = {float(row[j]), float(row[j])};
    }
}

// An exact zero gives NaN in every height of the profiles a code decodes; a near zero
// amplifies their noise without bound. Tells the operator, once per code.
void WarnOfSpectralNull(const Complex32* spec, uint32_t n, uint32_t code) {
    double meanPower = 0;
    for (uint32_t b = 0; b < n; ++b)
        meanPower += double(spec[b].re) * spec[b].re + double(spec[b].im) * spec[b].im;
    meanPower /= n;
    for (uint32_t b = 0; b < n; ++b) {
        const double power = double(spec[b].re) * spec[b].re + double(spec[b].im) * spec[b].im;
        if (power <= 1e-10 * meanPower) {
            std::fprintf(stderr,
                         "\nWarning: code %u has a null in its spectrum (bin %u): the inverse "
                         "filter cannot decode the profiles that use it.\n",
                         code, b);
            return;
        }
    }
}

// The transform decoders' plans, work vector and code spectra: conjugated for the
// correlating decoder, as they are for the inverse filter.
void BuildCodeSpectra(const _ProcessChain& chain, DecoderState& state, bool inverse,
                      uint32_t order) {
    const uint32_t hin = chain.m_pParam->MySysParam.m_nSamples;
    const auto n = static_cast<int32_t>(hin);
    auto plan = [&](int mode) {
        FftPlanComplex32* p = nullptr;
        const PrimStatus s = FftPlanCreateComplex32(&p, static_cast<int>(order), mode, 1);
        if (s != PrimOk)
            chain.Reject("decoding could not plan a transform of order " + std::to_string(order) +
                         " (status " + std::to_string(s) + ").");
        return p;
    };
    state.dataPlan = plan(inverse ? FftNormForward : FftNormNone);
    state.inversePlan = plan(inverse ? FftNormNone : FftNormInverse);
    std::unique_ptr<FftPlanComplex32, PrimStatus (*)(FftPlanComplex32*)> codePlan(plan(FftNormNone),
                                                                                  FftPlanRelease);
    state.work = AllocComplex32(n);
    if (state.work == nullptr) OutOfMemory(chain, "a work vector", hin);
    for (uint32_t k = 0; k < state.codeVectors.size(); ++k) {
        Complex32* spec = AllocComplex32(n);
        if (spec == nullptr) OutOfMemory(chain, "a code spectrum", hin);
        state.codeSpectra.push_back(spec);
        FftForwardComplex32(state.codeVectors[k], spec, codePlan.get(), nullptr);
        if (inverse)
            WarnOfSpectralNull(spec, hin, k);
        else
            ConjInPlaceComplex32(spec, n);
    }
}

}  // namespace

bool SetUpDecoding(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn) {
    const _GPParam& gp = chain.m_pParam->MyGPParam;
    const _SysParam& sys = chain.m_pParam->MySysParam;
    if ((gp.m_nProcessFlags & PROCFLAG_DECODE) == 0) return true;
    if ((gp.m_nProcessFlags & PROCFLAG_DATATYPE_FLOAT) == 0) {
        if (gp.m_nProcessFlags & PROCFLAG_DATATYPE_SHORT) chain.Fail(5);
        return false;
    }

    const ProcessFunction decoder = PickDecoder(chain);
    const bool spectral = decoder != DecodeTimeDomain_32fc;
    const uint32_t span = CheckSampledCodes(chain);
    const uint32_t profiles = CheckDecodedBlock(chain, spectral);
    const uint32_t hin = sys.m_nSamples;
    const uint32_t hout = chain.m_pBuffers->m_nHeights;
    const uint64_t rows = uint64_t(profiles) * sys.m_nChannels;
    const _ProcessChain::StageBuffers io = chain.StageIO("Decoding", rows * hin, rows * hout);

    // hin >= 1 here: every code has at least one sample and fits the profile.
    const auto order = static_cast<uint32_t>(std::log(double(hin)) / std::log(2.0) + 0.5);
    auto state = std::make_unique<DecoderState>();
    BuildCodeVectors(chain, *state);
    if (spectral) BuildCodeSpectra(chain, *state, decoder == DecodeInvFreqDomain_32fc, order);

    step->m_pIn = io.in;
    step->m_pOut = io.out;
    step->m_nElemBytes = sizeof(Complex32);
    step->m_Params.Set(DecodeParams{state->codeVectors.data(), state.get(), hout, hin, profiles,
                                    sys.m_nChannels, chain.m_pParam->MyGRCParam.m_nCodes, order,
                                    span});
    chain.KeepResource(state.release(), [](void* p) { delete static_cast<DecoderState*>(p); });
    *fn = decoder;

    ++chain.m_nProcess;
    std::printf("\n\t%s%s", "32 bits ", "Decodification.");
    return true;
}
