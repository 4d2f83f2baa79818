#pragma once
// Standard normal deviates, fast enough to fill a block of the simulated sky's noise
// while the chain processes at full speed: the ziggurat method of Marsaglia and Tsang
// (128 layers) on a xoshiro256+ generator. The layer index and the value take different
// bits of each 64-bit draw, so they are not correlated.
//
// One generator per thread: the state is the object's own, and successive calls continue
// one sequence. Allocates nothing.

#include <cstdint>

// The distribution of round(deviation x a standard normal deviate) as an alias table
// (Walker): 128 columns of equal probability, each holding a value, its share of the
// column in 25-bit units and the value that takes the rest. Exact to 2^-32 per value;
// values beyond +-63 (over 7 deviations of 8) are not drawn. Built once, read-only.
struct RoundedNormal {
    explicit RoundedNormal(double deviation);
    int16_t value[128];
    int16_t alias[128];
    uint32_t share[128];
};

class NormalDeviates {
public:
    // A state from any 64-bit seed (the same seed gives the same sequence).
    explicit NormalDeviates(uint64_t seed = 1) { Seed(seed); }
    void Seed(uint64_t seed);

    // len values of scale x a standard normal deviate.
    void Fill(float* dst, int32_t len, float scale);
    // One standard normal deviate.
    double Next();
    // len values of round(deviation x a standard normal deviate), two per 64-bit draw:
    // a faster way to integer noise than rounding Fill's values, with the same law.
    void FillRounded(int16_t* dst, int32_t len, const RoundedNormal& table) {
        int32_t i = 0;
        for (; i + 1 < len; i += 2) {
            const uint64_t bits = Bits();
            dst[i] = Draw(static_cast<uint32_t>(bits >> 32), table);
            dst[i + 1] = Draw(static_cast<uint32_t>(bits), table);
        }
        if (i < len) dst[i] = Draw(static_cast<uint32_t>(Bits() >> 32), table);
    }
    // 64 uniform random bits (to seed other generators from this one).
    uint64_t Bits() {
        const uint64_t result = m_s[0] + m_s[3];
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = (m_s[3] << 45) | (m_s[3] >> 19);
        return result;
    }

private:
    // Column from the top 7 bits, the place within it from the other 25. Chosen with a
    // mask, not a branch: the choice is random, a branch would be mispredicted half the time.
    static int16_t Draw(uint32_t u, const RoundedNormal& t) {
        const uint32_t column = u >> 25;
        const int32_t own = -static_cast<int32_t>((u & 0x1FFFFFFu) < t.share[column]);
        const int32_t v = t.value[column], a = t.alias[column];
        return static_cast<int16_t>(a ^ ((v ^ a) & own));
    }
    // Uniform in (0, 1), never 0.
    double Uniform() {
        return (static_cast<double>(Bits() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }
    double Tail(int32_t hz, uint32_t iz);

    uint64_t m_s[4];
};
