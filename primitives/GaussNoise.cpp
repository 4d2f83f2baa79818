// Gaussian noise by the polar method on a 32-bit xorshift state.
//
// The state is the caller's: read at entry, advanced state written back, so successive
// calls continue one sequence. Xorshift never leaves 0 once away from it and never
// reaches 0 from elsewhere; a state of 0 is replaced by a fixed non-zero value first.

#include <cmath>
#include <cstdint>

#include "primitives/Primitives.h"

namespace {

constexpr uint32_t kZeroStateReplacement = 0x9E3779B9u;

inline uint32_t NextState(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Uniform in [-1, 1) with 2^-31 spacing.
inline double Uniform(uint32_t& state) {
    state = NextState(state);
    return static_cast<double>(static_cast<int32_t>(state)) * (1.0 / 2147483648.0);
}

inline Int16 ToSample(double mean, double stdDev, double g) {
    double v = mean + stdDev * g;
    v = v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v);
    return static_cast<Int16>(v);  // truncation toward zero
}

}  // namespace

PrimStatus GaussNoiseInt16(Int16* dst, int32_t len, Int16 mean, Int16 stdDev, uint32_t* seed) {
    if (!dst || !seed) return PrimErrNullPtr;
    if (len < 1) return PrimErrLength;
    uint32_t state = *seed != 0 ? *seed : kZeroStateReplacement;
    const double m = mean, sd = stdDev;
    int32_t i = 0;
    while (i < len) {
        double u, v, s;
        do {  // accept pairs inside the unit circle, not at its centre
            u = Uniform(state);
            v = Uniform(state);
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        dst[i++] = ToSample(m, sd, u * f);
        if (i < len) dst[i++] = ToSample(m, sd, v * f);
    }
    *seed = state;
    return PrimOk;
}
