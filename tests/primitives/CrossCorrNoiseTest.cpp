// Cross-correlation against a plain double-precision sum (direct and transform paths,
// every variant), and the Gaussian noise generator's statistics and state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "primitives/Primitives.h"

namespace {

using cd = std::complex<double>;

// Fills n complex samples with independent standard normal real and imaginary parts. The same seed
// gives the same signal, so a failing shape reproduces.
std::vector<Complex32> RandomSignal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<Complex32> v(n);
    for (auto& x : v) x = {normal(rng), normal(rng)};
    return v;
}

// dst[n] = sum_i conj(a[i]) b[i + n + lag], b zero outside its length.
std::vector<cd> Reference(const std::vector<Complex32>& a, const std::vector<Complex32>& b,
                          int dstLen, int lag) {
    // Sums in double precision, so the reference's own rounding stays far below CheckCase's
    // tolerance. j is checked against both ends of b, so a term whose index falls outside b is
    // skipped, as if b were zero there.
    std::vector<cd> d(dstLen);
    for (int n = 0; n < dstLen; ++n) {
        for (size_t i = 0; i < a.size(); ++i) {
            const int64_t j = static_cast<int64_t>(i) + n + lag;
            if (j >= 0 && j < static_cast<int64_t>(b.size()))
                d[n] += std::conj(cd(a[i].re, a[i].im)) * cd(b[j].re, b[j].im);
        }
    }
    return d;
}

// Each case fixes the src1 length, how much of src1 is non-zero, the src2 length, the number of
// outputs and the lag added to every output index.
struct CorrCase {
    int len1, codeLen, len2, dstLen, lag;  // codeLen < len1: a code zero-padded to len1
};

// Small and decoder-like shapes (direct path) and long ones (transform path).
const CorrCase kCases[] = {
    {1, 1, 1, 1, 0},
    {3, 3, 7, 7, 0},
    {13, 13, 13, 13, 0},
    {5, 5, 9, 20, 0},
    {7, 7, 31, 40, -10},
    {7, 7, 31, 12, 25},
    {4, 4, 8, 5, -100},
    {4, 4, 8, 5, 100},
    {1024, 13, 1024, 1012, 0},
    {1024, 13, 1024, 1024, 0},
    {256, 5, 300, 333, -3},
    {64, 64, 1023, 1023, -17},
    {2048, 2048, 4096, 3000, -500},
    {4096, 1500, 8192, 8192, -700},
};

// Seeds both inputs from the lengths and runs the primitive under whatever variant is current.
// Every output must match Reference, or be exactly zero where nothing overlaps, and the sentinels
// after dstLen must be untouched.
void CheckCase(const CorrCase& c) {
    std::vector<Complex32> a = RandomSignal(c.len1, 11u + c.len1),
                           b = RandomSignal(c.len2, 3u + c.len2);
    // Zeroes src1 past codeLen: {1024, 13, ...} keeps 13 random values followed by 1011 zeros.
    for (int i = c.codeLen; i < c.len1; ++i) a[i] = {0.0f, 0.0f};
    if (c.codeLen > 3) a[1] = {0.0f, 0.0f};  // an inner zero is summed like any other
    const auto want = Reference(a, b, c.dstLen, c.lag);
    const std::string what = std::to_string(c.len1) + "/" + std::to_string(c.codeLen) + "/" +
                             std::to_string(c.len2) + "/" + std::to_string(c.dstLen) + " lag " +
                             std::to_string(c.lag);
    // Nine extra elements hold a sentinel; only their real parts are checked afterwards for
    // overwrites.
    std::vector<Complex32> dst(c.dstLen + 9, Complex32{-7.0f, -7.0f});
    ASSERT_EQ(CrossCorrComplex32(a.data(), c.len1, b.data(), c.len2, dst.data(), c.dstLen, c.lag),
              PrimOk)
        << what;
    // Each output sums up to codeLen products of unit-variance values, in single precision
    // (directly or through transforms of ~2^13 points).
    const double tol =
        2e-5 * std::sqrt(double(c.codeLen)) * std::log2(double(c.len1 + c.len2) + 2.0);
    for (int n = 0; n < c.dstLen; ++n) {
        // Output n pairs a[i] with b[i + m], so some term exists only when -len1 < m < len2. With
        // {4, 4, 8, 5, -100}, m runs from -100 to -96, so all five outputs must be exactly zero,
        // not merely small.
        const int64_t m = static_cast<int64_t>(n) + c.lag;
        if (m <= -c.len1 || m >= c.len2) {  // no overlap: exact zero
            ASSERT_EQ(dst[n].re, 0.0f) << what << " n " << n;
            ASSERT_EQ(dst[n].im, 0.0f) << what << " n " << n;
            continue;
        }
        ASSERT_NEAR(dst[n].re, want[n].real(), tol) << what << " n " << n;
        ASSERT_NEAR(dst[n].im, want[n].imag(), tol) << what << " n " << n;
    }
    for (int n = c.dstLen; n < c.dstLen + 9; ++n)
        ASSERT_EQ(dst[n].re, -7.0f) << what << ": wrote past dstLen";
}

class VariantGuard {
public:
    // Resets to variant 0 on scope exit, including when an ASSERT returns early, so later tests
    // start on the generic variant.
    ~VariantGuard() { SetPrimitiveVariant(0); }
};

TEST(CrossCorr, MatchesTheDirectSumForEveryShapeAndVariant) {
    VariantGuard restore;
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        // A variant this processor cannot run makes SetPrimitiveVariant return false and is
        // skipped.
        if (!SetPrimitiveVariant(v)) continue;
        SCOPED_TRACE(PrimitiveVariantName(v));
        for (const CorrCase& c : kCases) CheckCase(c);
    }
}

// The direct form of every variant must give the generic bits, including where an
// output's sum is clipped by either end of src2 and at awkward output counts.
TEST(CrossCorr, DirectFormIsBitIdenticalAcrossVariants) {
    VariantGuard restore;
    for (int dstLen : {1, 3, 7, 13, 31, 33, 1023}) {
        for (int lag : {-20, -1, 0, 5}) {
            // The inputs are the same for every dstLen and lag, so only the shape changes.
            const auto a = RandomSignal(13, 1u), b = RandomSignal(500, 2u);
            // Misaligned src2 and dst (one element off the vector's start).
            std::vector<Complex32> b1(b.size() + 1);
            // b1 holds b one element later, so b1.data() + 1 hands the primitive a src2 one
            // Complex32 off the vector's start. want and got are offset the same way.
            std::memcpy(b1.data() + 1, b.data(), sizeof(Complex32) * b.size());
            std::vector<Complex32> want(dstLen + 1), got(dstLen + 1);
            // Variant 0 produces the expected bits once; every other variant must reproduce them
            // byte for byte.
            ASSERT_TRUE(SetPrimitiveVariant(0));
            CrossCorrComplex32(a.data(), 13, b1.data() + 1, 500, want.data() + 1, dstLen, lag);
            for (int v = 1; v < PrimitiveVariantCount(); ++v) {
                if (!SetPrimitiveVariant(v)) continue;
                // Outputs are prefilled with 3 so an unwritten output differs. Element 0 lies
                // before the written range and is copied from want, so the memcmp over dstLen + 1
                // elements judges only the outputs.
                std::fill(got.begin(), got.end(), Complex32{3.0f, 3.0f});
                got[0] = want[0];
                CrossCorrComplex32(a.data(), 13, b1.data() + 1, 500, got.data() + 1, dstLen, lag);
                ASSERT_EQ(0, std::memcmp(want.data(), got.data(), sizeof(Complex32) * (dstLen + 1)))
                    << PrimitiveVariantName(v) << " dstLen " << dstLen << " lag " << lag;
            }
        }
    }
}

TEST(CrossCorr, EqualLengthsGiveTheTruncatedSumsAndZerosPastTheData) {
    const int L = 6;
    // a[i] = (i+1) - i j and b[i] = 2i + j are small integers, so every product and sum is exact
    // in float.
    std::vector<Complex32> a(L), b(L);
    for (int i = 0; i < L; ++i) {
        a[i] = {float(i + 1), float(-i)};
        b[i] = {float(2 * i), 1.0f};
    }
    std::vector<Complex32> dst(L + 3);
    ASSERT_EQ(CrossCorrComplex32(a.data(), L, b.data(), L, dst.data(), L + 3, 0), PrimOk);
    for (int n = 0; n < L + 3; ++n) {
        cd want = 0;
        // Only terms with i + n < L count. For n = 4 the sum is conj(1)(8 + j) + conj(2 - j)(10 +
        // j) = 27 + 13j. For n >= 6 the sum is empty, so the output is 0.
        for (int i = 0; i + n < L; ++i)
            want += std::conj(cd(a[i].re, a[i].im)) * cd(b[i + n].re, b[i + n].im);
        EXPECT_EQ(dst[n].re, float(want.real())) << n;  // small integers: exact
        EXPECT_EQ(dst[n].im, float(want.imag())) << n;
    }
}

TEST(CrossCorr, AllZeroCodeAndBadArguments) {
    std::vector<Complex32> a(8, Complex32{0, 0}), b = RandomSignal(8, 1u), dst(8, Complex32{5, 5});
    // A code of zeros still overwrites dst, prefilled with 5, with exact zeros.
    ASSERT_EQ(CrossCorrComplex32(a.data(), 8, b.data(), 8, dst.data(), 8, 0), PrimOk);
    for (const auto& d : dst) EXPECT_TRUE(d.re == 0.0f && d.im == 0.0f);

    std::fill(dst.begin(), dst.end(), Complex32{5, 5});
    // Each call below fails and must leave dst at 5. Null src1, src2 or dst gives PrimErrNullPtr.
    // A zero src1 length, a negative src2 length or a zero output count gives PrimErrLength.
    EXPECT_EQ(CrossCorrComplex32(nullptr, 8, b.data(), 8, dst.data(), 8, 0), PrimErrNullPtr);
    EXPECT_EQ(CrossCorrComplex32(a.data(), 8, nullptr, 8, dst.data(), 8, 0), PrimErrNullPtr);
    EXPECT_EQ(CrossCorrComplex32(a.data(), 8, b.data(), 8, nullptr, 8, 0), PrimErrNullPtr);
    EXPECT_EQ(CrossCorrComplex32(a.data(), 0, b.data(), 8, dst.data(), 8, 0), PrimErrLength);
    EXPECT_EQ(CrossCorrComplex32(a.data(), 8, b.data(), -1, dst.data(), 8, 0), PrimErrLength);
    EXPECT_EQ(CrossCorrComplex32(a.data(), 8, b.data(), 8, dst.data(), 0, 0), PrimErrLength);
    for (const auto& d : dst) EXPECT_EQ(d.re, 5.0f);
}

TEST(GaussNoise, MeanDeviationAndRangeOverManySamples) {
    struct Row {
        Int16 mean, sd;
        double wantMean, wantSd;  // truncation toward zero shifts a positive mean by -0.5
    };
    // The 1/12 in the second row adds the variance of the fraction that truncation drops. It
    // matters at deviation 8 but is negligible at 50 or 1000.
    const Row rows[] = {{0, 1000, 0.0, 1000.0},
                        {500, 8, 499.5, std::sqrt(64.0 + 1.0 / 12)},
                        {-300, 50, -299.5, 50.0}};
    for (const Row& r : rows) {
        const int n = 400000;
        std::vector<Int16> v(n);
        // Every row starts from the same state, so the samples repeat from run to run.
        uint32_t state = 12345u;
        ASSERT_EQ(GaussNoiseInt16(v.data(), n, r.mean, r.sd, &state), PrimOk);
        double sum = 0, sum2 = 0;
        int beyond3 = 0;
        for (Int16 x : v) {
            sum += x;
            sum2 += double(x) * x;
            if (std::fabs(x - r.mean) > 3.0 * r.sd) ++beyond3;
        }
        // Population variance from the running sums, E[x^2] - mean^2.
        const double mean = sum / n, sd = std::sqrt(sum2 / n - mean * mean);
        // Standard errors: sd/sqrt(n) for the mean, sd/sqrt(2n) for the deviation.
        EXPECT_NEAR(mean, r.wantMean, 5 * r.wantSd / std::sqrt(double(n))) << r.mean << "/" << r.sd;
        EXPECT_NEAR(sd, r.wantSd, 5 * r.wantSd / std::sqrt(2.0 * n) + 0.05)
            << r.mean << "/" << r.sd;
        // About 0.27% of a normal distribution lies beyond three deviations.
        EXPECT_NEAR(double(beyond3) / n, 0.0027, 0.0006) << "tails of a normal distribution";
    }
}

TEST(GaussNoise, StateAdvancesEveryCallAndSequencesContinue) {
    uint32_t state = 0;  // a zero state must not stick
    std::vector<Int16> a(5), b(5);
    ASSERT_EQ(GaussNoiseInt16(a.data(), 5, 0, 100, &state), PrimOk);
    const uint32_t after1 = state;
    // The first call must move a zero state, and the second must move it again and give different
    // samples.
    EXPECT_NE(after1, 0u);
    ASSERT_EQ(GaussNoiseInt16(b.data(), 5, 0, 100, &state), PrimOk);
    EXPECT_NE(state, after1);
    EXPECT_NE(a, b);
    // Same state in, same samples out.
    uint32_t again = after1;
    std::vector<Int16> c(5);
    GaussNoiseInt16(c.data(), 5, 0, 100, &again);
    EXPECT_EQ(b, c);
    EXPECT_EQ(again, state);

    std::vector<Int16> flat(33, 1);
    uint32_t s2 = 77u;
    // A zero deviation gives exactly the mean in all 33 samples, yet the state still advances.
    ASSERT_EQ(GaussNoiseInt16(flat.data(), 33, 500, 0, &s2), PrimOk);
    for (Int16 x : flat) EXPECT_EQ(x, 500);
    EXPECT_NE(s2, 77u);

    std::vector<Int16> clipped(1000);
    // Mean 32000 with deviation 32767 puts about half the draws above 32767 (z ≈ 0.023). Far more
    // than 300 of the 1000 must therefore land exactly on the top value.
    ASSERT_EQ(GaussNoiseInt16(clipped.data(), 1000, 32000, 32767, &s2), PrimOk);
    for (Int16 x : clipped) EXPECT_LE(x, 32767);  // clamped, not wrapped: many sit at the top
    EXPECT_GT(std::count(clipped.begin(), clipped.end(), Int16(32767)), 300);

    // A null output, a null state and a zero count are all rejected.
    EXPECT_EQ(GaussNoiseInt16(nullptr, 5, 0, 1, &s2), PrimErrNullPtr);
    EXPECT_EQ(GaussNoiseInt16(a.data(), 5, 0, 1, nullptr), PrimErrNullPtr);
    EXPECT_EQ(GaussNoiseInt16(a.data(), 0, 0, 1, &s2), PrimErrLength);
}

}  // namespace
