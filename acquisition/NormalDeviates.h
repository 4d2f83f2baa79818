#pragma once
// Standard normal deviates, fast enough to fill a block of the simulated sky's noise
// while the chain processes at full speed: the ziggurat method of Marsaglia and Tsang
// (128 layers) on a xoshiro256+ generator. The layer index and the value take different
// bits of each 64-bit draw, so they are not correlated.
//
// One generator per thread: the state is the object's own, and successive calls continue
// one sequence. Allocates nothing.

#include <cstdint>

class NormalDeviates {
public:
    // A state from any 64-bit seed (the same seed gives the same sequence).
    explicit NormalDeviates(uint64_t seed = 1) { Seed(seed); }
    void Seed(uint64_t seed);

    // len values of scale x a standard normal deviate.
    void Fill(float* dst, int32_t len, float scale);
    // One standard normal deviate.
    double Next();

private:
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
    // Uniform in (0, 1), never 0.
    double Uniform() { return (static_cast<double>(Bits() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
    double Tail(int32_t hz, uint32_t iz);

    uint64_t m_s[4];
};
