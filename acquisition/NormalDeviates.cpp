#include "acquisition/NormalDeviates.h"

#include <cmath>
#include <vector>

namespace {

// The ziggurat's tables for 128 layers of equal area under exp(-x^2 / 2): kn[i] the
// largest 31-bit magnitude that falls inside layer i's rectangle, wn[i] the scale from a
// 31-bit integer to x, fn[i] the density at the layer's edge.
struct Ziggurat {
    static constexpr double kR = 3.442619855899;  // start of the tail
    uint32_t kn[128];
    double wn[128];
    double fn[128];

    Ziggurat() {
        const double m1 = 2147483648.0;
        const double vn = 9.91256303526217e-3;  // area of each layer
        double dn = kR, tn = kR;
        const double q = vn / std::exp(-0.5 * dn * dn);
        kn[0] = static_cast<uint32_t>((dn / q) * m1);
        kn[1] = 0;
        wn[0] = q / m1;
        wn[127] = dn / m1;
        fn[0] = 1.0;
        fn[127] = std::exp(-0.5 * dn * dn);
        for (int i = 126; i >= 1; --i) {
            dn = std::sqrt(-2.0 * std::log(vn / dn + std::exp(-0.5 * dn * dn)));
            kn[i + 1] = static_cast<uint32_t>((dn / tn) * m1);
            tn = dn;
            fn[i] = std::exp(-0.5 * dn * dn);
            wn[i] = dn / m1;
        }
    }
};

const Ziggurat kZig;

uint64_t SplitMix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline uint32_t Magnitude(int32_t hz) {
    return hz < 0 ? 0u - static_cast<uint32_t>(hz) : static_cast<uint32_t>(hz);
}

}  // namespace

void NormalDeviates::Seed(uint64_t seed) {
    for (uint64_t& s : m_s) s = SplitMix(seed);
}

// The slow path: the wedge of layer iz (or the tail beyond kR for layer 0), then new draws
// until one is accepted.
double NormalDeviates::Tail(int32_t hz, uint32_t iz) {
    for (;;) {
        const double x = hz * kZig.wn[iz];
        if (iz == 0) {
            double t, y;
            do {
                t = -std::log(Uniform()) / Ziggurat::kR;
                y = -std::log(Uniform());
            } while (y + y < t * t);
            return hz > 0 ? Ziggurat::kR + t : -Ziggurat::kR - t;
        }
        if (kZig.fn[iz] + Uniform() * (kZig.fn[iz - 1] - kZig.fn[iz]) < std::exp(-0.5 * x * x))
            return x;
        const uint64_t bits = Bits();
        hz = static_cast<int32_t>(bits >> 32);
        iz = static_cast<uint32_t>(bits) & 127u;
        if (Magnitude(hz) < kZig.kn[iz]) return hz * kZig.wn[iz];
    }
}

double NormalDeviates::Next() {
    const uint64_t bits = Bits();
    const auto hz = static_cast<int32_t>(bits >> 32);
    const uint32_t iz = static_cast<uint32_t>(bits) & 127u;
    if (Magnitude(hz) < kZig.kn[iz]) return hz * kZig.wn[iz];
    return Tail(hz, iz);
}

void NormalDeviates::Fill(float* dst, int32_t len, float scale) {
    for (int32_t i = 0; i < len; ++i) dst[i] = scale * static_cast<float>(Next());
}

RoundedNormal::RoundedNormal(double deviation) {
    // Probability of each value -63..63 (the last two take their tails), column 127 none.
    constexpr int kValues = 127;
    constexpr double kColumn = 1.0 / 128.0;
    double p[128];
    auto below = [&](double x) { return 0.5 * std::erfc(-x / (deviation * std::sqrt(2.0))); };
    for (int k = 0; k < kValues; ++k) {
        const int v = k - 63;
        const double lo = k == 0 ? 0.0 : below(v - 0.5);
        const double hi = k == kValues - 1 ? 1.0 : below(v + 0.5);
        p[k] = hi - lo;
    }
    p[127] = 0.0;
    // Vose's construction: columns below their share take the rest from one above it.
    std::vector<int> small, large;
    double scaled[128];
    for (int k = 0; k < 128; ++k) {
        scaled[k] = p[k] / kColumn;
        value[k] = alias[k] = static_cast<int16_t>(k == 127 ? 0 : k - 63);
        (scaled[k] < 1.0 ? small : large).push_back(k);
    }
    while (!small.empty() && !large.empty()) {
        const int s = small.back(), l = large.back();
        small.pop_back();
        share[s] = static_cast<uint32_t>(std::lround(scaled[s] * 33554432.0));
        alias[s] = value[l];
        scaled[l] -= 1.0 - scaled[s];
        if (scaled[l] < 1.0) {
            large.pop_back();
            small.push_back(l);
        }
    }
    for (int k : large) share[k] = 33554432u;  // whole column (rounding left them at 1)
    for (int k : small) share[k] = 33554432u;
}
