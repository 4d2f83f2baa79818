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

#include "processing/ProcessStep.h"

class _ProcessChain;

// Set-up (chain stage table): picks the decoder and builds its code vectors and spectra.
bool SetUpDecoding(_ProcessChain& chain, ProcessStep* step, ProcessFunction* fn);

// out[n] = sum_i conj(code[i]) * x[i + n], x zero beyond Hin; n < Hout.
bool DecodeTimeDomain_32fc(ProcessStep* step);
// Circular correlation through the FFT (N = Hin, a power of two): equal to the time
// domain for heights n with n + code length <= Hin.
bool DecodeFreqDomain_32fc(ProcessStep* step);
// Inverse filter: IFFT(FFT(x) / FFT(code)). A code spectrum bin of exactly 0 turns the
// whole profile into NaN.
bool DecodeInvFreqDomain_32fc(ProcessStep* step);
