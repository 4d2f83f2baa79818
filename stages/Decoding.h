#pragma once
// Pulse-compression decoding: the process functions, for tests and benchmarks. The chain
// registers one of them through SetUpDecoding, which also builds the code
// vectors and, for the frequency-domain decoders, their plans and code spectra.
//
// Input profile (channel c, profile p) is Hin samples at (c * P + p) * Hin; output profile
// is Hout heights at (c * P + p) * Hout. Profile p of every channel is decoded with code
// p mod K. The code vectors carry each code value v as (v, v), so the correlating
// decoders deliver the compressed voltage times (1 - j) and the inverse filter delivers
// it divided by (1 + j).

#include <cstdint>

#include "primitives/PrimTypes.h"
#include "processing/ProcessStep.h"

class _ProcessChain;
// The code vectors, plans, code spectra and work vector a decoder uses; made by
// SetUpDecoding and owned by the chain.
struct DecoderState;

struct DecodeParams {
    Complex32* const* codeVectors = nullptr;  // K vectors of Hin elements
    DecoderState* state = nullptr;
    uint32_t heightsOut = 0;  // Hout: heights per decoded profile
    uint32_t samplesIn = 0;   // Hin: samples per input profile
    uint32_t profiles = 0;    // P: profiles per channel
    uint32_t channels = 0;    // C
    uint32_t codes = 0;       // K: code vectors; profile p uses p mod K
    uint32_t order = 0;       // log2 of Hin, rounded half up (the FFT order)
    uint32_t codeSpan = 0;    // samples from the start of a code vector that can be non-zero
};

// Set-up (chain stage table): picks the decoder and builds its code vectors and spectra.
bool SetUpDecoding(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// Each returns false, writing nothing, for a step without DecodeParams.

// out[n] = sum_i conj(code[i]) * x[i + n], x zero beyond Hin; n < Hout.
bool DecodeTimeDomain_32fc(ProcessStep* step);
// Circular correlation through the FFT (N = Hin, a power of two): equal to the time
// domain for heights n with n + code length <= Hin.
bool DecodeFreqDomain_32fc(ProcessStep* step);
// Inverse filter: IFFT(FFT(x) / FFT(code)). A code spectrum bin of exactly 0 turns the
// whole profile into NaN.
bool DecodeInvFreqDomain_32fc(ProcessStep* step);
