// Transforms against a double-precision DFT, the normalisation modes, plan reuse, the
// plan status rules and one plan shared by several threads.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "primitives/Primitives.h"

namespace {

using cd = std::complex<double>;

// Seeded normal samples in both parts, so every run and every order sees the same input.
std::vector<Complex32> RandomSignal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<Complex32> v(n);
    for (auto& x : v) x = {normal(rng), normal(rng)};
    return v;
}

// Reference transform straight from the definition in double precision, unscaled: y[k] = sum of
// x[j]·exp(sign·2πi·kj/n), with sign −1 for the forward transform and +1 for the inverse.
std::vector<cd> Dft(const std::vector<Complex32>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> y(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0;
        for (size_t j = 0; j < n; ++j) {
            // Reducing k·j modulo n keeps the phase within one turn; e.g. n = 8, k = 3, j = 5
            // gives 15 % 8 = 7.
            const double ph = sign * 2.0 * M_PI * double((k * j) % n) / double(n);
            acc += cd(x[j].re, x[j].im) * cd(std::cos(ph), std::sin(ph));
        }
        y[k] = acc;
    }
    return y;
}

// Single-precision FFT error grows like log2 N ulps of the signal's energy per bin;
// 2e-6 x sqrt(N) x log2(N + 1) on unit-variance inputs leaves room without hiding a
// wrong bin (which is off by O(sqrt N)).
double Tolerance(int n) { return 2e-6 * std::sqrt(double(n)) * std::log2(double(n) + 1.0) + 1e-6; }

struct Mode {
    int mode;
    double forward, inverse;  // scale as a power of N: s = N^-x
};
// Forward, inverse and sqrt scales multiply to 1/N; FftNormNone leaves both directions at 1.
const Mode kModes[] = {{FftNormForward, 1.0, 0.0},
                       {FftNormInverse, 0.0, 1.0},
                       {FftNormSqrt, 0.5, 0.5},
                       {FftNormNone, 0.0, 0.0}};

TEST(Fft, ForwardAndInverseMatchTheDftInEveryModeAndPlacement) {
    // Order 0 is the one-point transform, which only scales; stopping at 2048 points keeps the
    // quadratic reference quick.
    for (int order : {0, 1, 2, 3, 5, 6, 7, 10, 11}) {
        const int n = 1 << order;
        const auto x = RandomSignal(n, 7u + order);
        // Modes differ only by scale, so both references are computed once per order.
        const auto fwd = Dft(x, -1), inv = Dft(x, +1);
        for (const Mode& m : kModes) {
            FftPlanComplex32* plan = nullptr;
            ASSERT_EQ(FftPlanCreateComplex32(&plan, order, m.mode, 1), PrimOk);
            const double sf = std::pow(double(n), -m.forward), si = std::pow(double(n), -m.inverse);
            // Unscaled bins of a unit-variance input grow like sqrt(n), hence the extra factor;
            // e.g. n = 1024 unscaled: Tolerance ≈ 6.4e-4, times 32 gives about 0.02.
            const double tol = Tolerance(n) * std::max(sf, si) * std::sqrt(double(n));
            // Out of place, in place, and from a misaligned source (one element off).
            std::vector<Complex32> out(n + 1), buf(x), shifted(n + 1);
            std::memcpy(shifted.data() + 1, x.data(), sizeof(Complex32) * n);
            ASSERT_EQ(FftForwardComplex32(x.data(), out.data(), plan, nullptr), PrimOk);
            ASSERT_EQ(FftForwardComplex32(buf.data(), buf.data(), plan, nullptr), PrimOk);
            ASSERT_EQ(FftForwardComplex32(shifted.data() + 1, shifted.data() + 1, plan, nullptr),
                      PrimOk);
            for (int k = 0; k < n; ++k) {
                for (const Complex32* got : {&out[k], &buf[k], &shifted[k + 1]}) {
                    ASSERT_NEAR(got->re, sf * fwd[k].real(), tol)
                        << "order " << order << " mode " << m.mode << " bin " << k;
                    ASSERT_NEAR(got->im, sf * fwd[k].imag(), tol)
                        << "order " << order << " mode " << m.mode << " bin " << k;
                }
            }
            // back starts as x, so the inverse is checked on its own against the inverse DFT, not
            // as a round trip.
            std::vector<Complex32> back(x);
            ASSERT_EQ(FftInverseInPlaceComplex32(back.data(), plan, nullptr), PrimOk);
            for (int k = 0; k < n; ++k) {
                ASSERT_NEAR(back[k].re, si * inv[k].real(), tol)
                    << "inverse order " << order << " mode " << m.mode;
                ASSERT_NEAR(back[k].im, si * inv[k].imag(), tol)
                    << "inverse order " << order << " mode " << m.mode;
            }
            EXPECT_EQ(FftPlanRelease(plan), PrimOk);
        }
    }
}

// At 64 points: a unit impulse gives s in every bin, and the tone exp(2πij/64) sums to n·s in bin
// 1 and cancels in every other bin.
TEST(Fft, ImpulseIsFlatAndToneLandsInBinOne) {
    const int order = 6, n = 64;
    for (const Mode& m : kModes) {
        FftPlanComplex32* plan = nullptr;
        ASSERT_EQ(FftPlanCreateComplex32(&plan, order, m.mode, 1), PrimOk);
        // E.g. the sqrt mode: s = 64^-0.5 = 0.125, so impulse bins expect 0.125 and bin 1 of the
        // tone expects 8.
        const float s = float(std::pow(double(n), -m.forward));
        std::vector<Complex32> impulse(n, Complex32{0, 0}), tone(n), spec(n);
        impulse[0] = {1, 0};
        for (int j = 0; j < n; ++j)
            tone[j] = {float(std::cos(2 * M_PI * j / n)), float(std::sin(2 * M_PI * j / n))};
        ASSERT_EQ(FftForwardComplex32(impulse.data(), spec.data(), plan, nullptr), PrimOk);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(spec[k].re, s, 1e-6);
            EXPECT_NEAR(spec[k].im, 0.0f, 1e-6);
        }
        ASSERT_EQ(FftForwardComplex32(tone.data(), spec.data(), plan, nullptr), PrimOk);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(spec[k].re, k == 1 ? n * s : 0.0f, 2e-5 * n * s)
                << "mode " << m.mode << " bin " << k;
            EXPECT_NEAR(spec[k].im, 0.0f, 2e-5 * n * s) << "mode " << m.mode << " bin " << k;
        }
        FftPlanRelease(plan);
    }
}

TEST(Fft, ForwardThenInverseRestoresTheInputOrNTimesItWithoutScaling) {
    for (int order : {4, 12, 16}) {
        const int n = 1 << order;
        const auto x = RandomSignal(n, 99u);
        for (const Mode& m : kModes) {
            FftPlanComplex32* plan = nullptr;
            ASSERT_EQ(FftPlanCreateComplex32(&plan, order, m.mode, 1), PrimOk);
            std::vector<Complex32> y(n);
            ASSERT_EQ(FftForwardComplex32(x.data(), y.data(), plan, nullptr), PrimOk);
            ASSERT_EQ(FftInverseInPlaceComplex32(y.data(), plan, nullptr), PrimOk);
            // E.g. order 4 unscaled gives 16·x; in the other modes the scales multiply to 1/16 and
            // give back x.
            const double gain = m.mode == FftNormNone ? n : 1.0;
            // E.g. order 16 unscaled: 1e-6·16·65536 + 1e-6 ≈ 1.05, against values near 65536.
            const double tol = 1e-6 * order * gain + 1e-6;
            for (int k = 0; k < n; ++k) {
                ASSERT_NEAR(y[k].re, gain * x[k].re, tol)
                    << "order " << order << " mode " << m.mode;
                ASSERT_NEAR(y[k].im, gain * x[k].im, tol)
                    << "order " << order << " mode " << m.mode;
            }
            FftPlanRelease(plan);
        }
    }
}

TEST(Fft, PlanStatusRules) {
    FftPlanComplex32* plan = nullptr;
    struct Row {
        int order, mode;
        PrimStatus want;
    };
    // Each row breaks one argument only: orders −1, 28 and 31 with a valid mode, then modes 0, 3
    // and 16 at the valid order 5.
    const Row rows[] = {{-1, FftNormNone, PrimErrFftOrder},
                        {28, FftNormNone, PrimErrFftOrder},
                        {31, FftNormNone, PrimErrFftOrder},
                        {5, 0, PrimErrFftNorm},
                        {5, 3, PrimErrFftNorm},
                        {5, 16, PrimErrFftNorm}};
    for (const Row& r : rows) {
        EXPECT_EQ(FftPlanCreateComplex32(&plan, r.order, r.mode, 1), r.want)
            << r.order << "/" << r.mode;
        // plan is never reset between rows, so a write by any failing call would also show in
        // every later row.
        EXPECT_EQ(plan, nullptr) << "a failed creation must leave the output alone";
    }
    EXPECT_EQ(FftPlanCreateComplex32(nullptr, 5, FftNormNone, 1), PrimErrNullPtr);

    // v holds eight ones, so a transform into it would show: unscaled, bin 0 would become 8 and
    // bin 7 zero; the checks below expect both to stay 1.
    ASSERT_EQ(FftPlanCreateComplex32(&plan, 3, FftNormNone, 1), PrimOk);
    std::vector<Complex32> v(8, Complex32{1, 0});
    EXPECT_EQ(FftForwardComplex32(nullptr, v.data(), plan, nullptr), PrimErrNullPtr);
    EXPECT_EQ(FftForwardComplex32(v.data(), v.data(), nullptr, nullptr), PrimErrNullPtr);
    EXPECT_EQ(FftInverseInPlaceComplex32(nullptr, plan, nullptr), PrimErrNullPtr);
    EXPECT_EQ(FftPlanRelease(nullptr), PrimErrNullPtr);
    EXPECT_EQ(FftPlanRelease(plan), PrimOk);
    // A released plan is refused everywhere and its data left untouched.
    EXPECT_EQ(FftPlanRelease(plan), PrimErrFftPlan);
    EXPECT_EQ(FftForwardComplex32(v.data(), v.data(), plan, nullptr), PrimErrFftPlan);
    EXPECT_EQ(FftInverseInPlaceComplex32(v.data(), plan, nullptr), PrimErrFftPlan);
    EXPECT_EQ(v[0].re, 1.0f);
    EXPECT_EQ(v[7].re, 1.0f);
    // Any object that is not a plan: a release must not take it into the pool.
    alignas(64) unsigned char foreign[256] = {};
    EXPECT_EQ(FftPlanRelease(reinterpret_cast<FftPlanComplex32*>(foreign)), PrimErrFftPlan);
    EXPECT_EQ(FftForwardComplex32(v.data(), v.data(), reinterpret_cast<FftPlanComplex32*>(foreign),
                                  nullptr),
              PrimErrFftPlan);
}

// The stages create and release plans per block: a recycled plan object must carry its
// new order and mode, not the old one's.
TEST(Fft, RecycledPlansTakeTheirNewOrderAndMode) {
    // a is released before b is created, so b may reuse a's object with order 4 and forward
    // scaling still in it.
    FftPlanComplex32* a = nullptr;
    ASSERT_EQ(FftPlanCreateComplex32(&a, 4, FftNormForward, 1), PrimOk);
    ASSERT_EQ(FftPlanRelease(a), PrimOk);
    FftPlanComplex32* b = nullptr;
    ASSERT_EQ(FftPlanCreateComplex32(&b, 2, FftNormNone, 1), PrimOk);
    // b's 4-point unscaled transform puts 4 in v[0] and leaves v[4] alone; keeping a's 16 points
    // and 1/16 scale would give 1 in v[0] and 0 in v[4].
    std::vector<Complex32> v(16, Complex32{1, 0});
    ASSERT_EQ(FftForwardComplex32(v.data(), v.data(), b, nullptr), PrimOk);
    EXPECT_EQ(v[0].re, 4.0f);  // four points, unscaled
    EXPECT_EQ(v[4].re, 1.0f);  // nothing beyond N = 4 touched
    EXPECT_EQ(FftPlanRelease(b), PrimOk);
}

TEST(Fft, OnePlanServesSeveralThreadsAtOnceWithIdenticalResults) {
    const int order = 10, n = 1 << order, blocks = 64, threads = 4;
    FftPlanComplex32* plan = nullptr;
    ASSERT_EQ(FftPlanCreateComplex32(&plan, order, FftNormSqrt, 1), PrimOk);
    const auto input = RandomSignal(n * blocks, 5u);
    std::vector<Complex32> serial(input.size());
    // The serial pass is the reference that each thread must match bit for bit.
    for (int b = 0; b < blocks; ++b)
        ASSERT_EQ(FftForwardComplex32(&input[b * n], &serial[b * n], plan, nullptr), PrimOk);

    std::vector<std::vector<Complex32>> outs(threads, std::vector<Complex32>(input.size()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Each thread writes only its own outs[t] and only reads input, so any interference must
        // come through the shared plan.
        pool.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                for (int b = 0; b < blocks; ++b) {
                    // Alternate in-place and out-of-place so both engine plans are shared.
                    Complex32* dst = &outs[t][b * n];
                    // The parity of b + t alternates the placement block by block and differs
                    // between neighbouring threads at the same block.
                    if ((b + t) % 2) {
                        std::memcpy(dst, &input[b * n], sizeof(Complex32) * n);
                        FftForwardComplex32(dst, dst, plan, nullptr);
                    } else {
                        FftForwardComplex32(&input[b * n], dst, plan, nullptr);
                    }
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    // memcmp demands identical bits; the statuses inside the threads are unchecked, so this
    // comparison is the only check on those calls.
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(0, std::memcmp(outs[t].data(), serial.data(), sizeof(Complex32) * serial.size()))
            << "thread " << t;
    FftPlanRelease(plan);
}

TEST(Fft, PlansCreatedAndReleasedFromSeveralThreadsStayConsistent) {
    std::vector<std::thread> pool;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            std::vector<Complex32> v(256);
            for (int rep = 0; rep < 2000; ++rep) {
                // Orders 0 to 8, offset by thread, so plans of different sizes are made and
                // released at the same time; order 8 fills all 256 elements of v.
                const int order = (rep + t) % 9;
                FftPlanComplex32* p = nullptr;
                if (FftPlanCreateComplex32(&p, order, FftNormNone, 1) != PrimOk) {
                    // Each thread counts only in its own entry, and the entries are read after
                    // join.
                    ++failures[t];
                    continue;
                }
                std::fill(v.begin(), v.end(), Complex32{1, 0});
                if (FftForwardComplex32(v.data(), v.data(), p, nullptr) != PrimOk) ++failures[t];
                // An unscaled transform of ones puts 2^order in bin 0, e.g. 32 at order 5.
                if (v[0].re != float(1 << order)) ++failures[t];
                if (FftPlanRelease(p) != PrimOk) ++failures[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
