// Element-wise primitives: each against a plain reference written here, every variant
// against the generic one bit for bit, the status rules and the saturation table.
//
// Buffers are one element off 32-byte alignment and carry guard elements past the end
// (filled with a sentinel) so an over-read of poison or an over-write shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "primitives/Primitives.h"

namespace {

// Guard elements beyond each buffer's payload; their contents must survive every call.
constexpr int kGuard = 19;  // elements past the end of every buffer
// Byte written over every output buffer before a run. Any byte that differs afterwards was written
// by the call.
constexpr unsigned char kPoison = 0xA5;

// Inputs (random, fixed seed) and outputs (poisoned) for one run at one length.
// Every pointer handed out is one element past a 32-byte boundary.
struct Workspace {
    // The seed depends only on len, so two workspaces of one length (got and want, or generic and
    // wide) hold identical inputs.
    explicit Workspace(int32_t len) : len(len) {
        std::mt19937 rng(1234u + static_cast<unsigned>(len));
        std::normal_distribution<float> normal(0.0f, 100.0f);
        std::uniform_int_distribution<int> any16(-32768, 32767);
        // Values are placed relative to the offset pointers, so every workspace of one
        // length holds the same inputs whatever the heap's alignment.
        const size_t n = 2 * static_cast<size_t>(len) + kGuard;
        for (auto* v : {&f1, &f2}) {
            v->assign(Elements(2 * len), 0.0f);
            for (size_t i = 0; i < n; ++i) At<Float32>(*v)[i] = normal(rng);
        }
        for (auto* v : {&s1, &s2}) {
            v->assign(Elements(2 * len), 0);
            for (size_t i = 0; i < n; ++i) At<Int16>(*v)[i] = static_cast<Int16>(any16(rng));
        }
        // Some exact zero divisors for the complex division, and the Int16 extremes.
        for (int32_t i = 0; i < len; i += 5) c2()[i] = Complex32{0.0f, 0.0f};
        // Int16 indices 3 and 4 take the extremes. In the Complex16 view they are k1[1].im and
        // k1[2].re.
        if (len > 2) {
            At<Int16>(s1)[3] = 32767;
            At<Int16>(s1)[4] = -32768;
        }
        // Room for 8 bytes per element, the widest output (Complex32), over len plus kGuard
        // elements. The extra 64 bytes absorb the alignment shift, and both outputs start fully
        // poisoned.
        out1.assign(8 * static_cast<size_t>(len + kGuard) + 64, kPoison);
        out2 = out1;
    }
    // 2*kGuard + 16 elements of slack, so At's shift of up to one 32-byte block plus one element
    // still leaves the guard values inside the vector.
    static size_t Elements(int32_t n) { return static_cast<size_t>(n + 2 * kGuard) + 16; }
    template <class T, class V>
    static T* At(V& v) {  // one element past a 32-byte boundary inside v
        auto base = reinterpret_cast<uintptr_t>(v.data());
        auto aligned = (base + 31) & ~uintptr_t(31);
        return reinterpret_cast<T*>(aligned) + 1;
    }
    const Float32* r1() { return At<Float32>(f1); }
    const Float32* r2() { return At<Float32>(f2); }
    const Complex32* c1() { return At<Complex32>(f1); }
    Complex32* c2() { return At<Complex32>(f2); }
    const Int16* i1() { return At<Int16>(s1); }
    const Int16* i2() { return At<Int16>(s2); }
    const Complex16* k1() { return At<Complex16>(s1); }
    const Complex16* k2() { return At<Complex16>(s2); }
    // Outputs start 8 bytes past a 32-byte boundary whatever their element type.
    template <class T>
    T* o1() {
        // At<unsigned char> lands one byte past the boundary. Seven more put the output 8 bytes
        // past it, on the grid of every element type used here.
        return reinterpret_cast<T*>(At<unsigned char>(out1) + 7);
    }
    template <class T>
    T* o2() {
        return reinterpret_cast<T*>(At<unsigned char>(out2) + 7);
    }

    // The run length. BadArguments overwrites it after construction, so invalid lengths come with
    // valid buffers.
    int32_t len;
    std::vector<Float32> f1, f2;
    std::vector<Int16> s1, s2;
    std::vector<unsigned char> out1, out2;
};

enum class Elem { I16, F32 };

// One primitive under test. run and ref each write into out1 (and out2 when out2Bytes is non-zero)
// of their own workspace, and the tests compare the two workspaces.
struct Case {
    std::string name;
    Elem elem;         // element type of the outputs, for comparison
    size_t out1Bytes;  // bytes written to out1 per input element
    size_t out2Bytes;  // bytes written to out2 per input element (0: unused)
    std::function<PrimStatus(Workspace&)> run;  // calls the primitive
    std::function<void(Workspace&)> ref;        // writes the expected outputs
    // Size of the largest intermediate term, for results that can cancel (a*c - b*d of
    // operands near 100 in size): their rounding error scales with it, not the result.
    float termSize = 0.0f;
};

// Clamps an exact 64-bit result to Int16: 20000 + 20000 = 40000 becomes 32767, and -32768 * 3
// becomes -32768.
Int16 Sat(int64_t v) { return static_cast<Int16>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Builds a fresh list on each call. Where a primitive works in place, run first seeds the output
// with the starting values and returns the status of the primitive under test.
std::vector<Case> Cases() {
    using W = Workspace;
    std::vector<Case> c;
    c.push_back({"FillInt16", Elem::I16, 2, 0,
                 [](W& w) { return FillInt16(-7, w.o1<Int16>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Int16>()[i] = -7;
                 }});
    c.push_back({"FillComplex32", Elem::F32, 8, 0,
                 [](W& w) {
                     return FillComplex32({1.5f, -2.5f}, w.o1<Complex32>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Complex32>()[i] = {1.5f, -2.5f};
                 }});
    c.push_back({"ZeroInt16", Elem::I16, 2, 0, [](W& w) { return ZeroInt16(w.o1<Int16>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Int16>()[i] = 0;
                 }});
    c.push_back({"ZeroFloat32", Elem::F32, 4, 0,
                 [](W& w) { return ZeroFloat32(w.o1<Float32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Float32>()[i] = 0.0f;
                 }});
    c.push_back({"ZeroComplex32", Elem::F32, 8, 0,
                 [](W& w) { return ZeroComplex32(w.o1<Complex32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Complex32>()[i] = {0.0f, 0.0f};
                 }});
    c.push_back({"CopyInt16", Elem::I16, 2, 0,
                 [](W& w) { return CopyInt16(w.i1(), w.o1<Int16>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Int16>()[i] = w.i1()[i];
                 }});
    c.push_back({"CopyComplex16", Elem::I16, 4, 0,
                 [](W& w) { return CopyComplex16(w.k1(), w.o1<Complex16>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Complex16>()[i] = w.k1()[i];
                 }});
    c.push_back({"CopyComplex32", Elem::F32, 8, 0,
                 [](W& w) { return CopyComplex32(w.c1(), w.o1<Complex32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Complex32>()[i] = w.c1()[i];
                 }});
    c.push_back({"AddInPlaceInt16", Elem::I16, 2, 0,
                 [](W& w) {
                     // The output first receives i2, so the in-place add leaves the saturated sum
                     // i1 + i2. The status returned is the add's.
                     CopyInt16(w.i2(), w.o1<Int16>(), w.len);
                     return AddInPlaceInt16(w.i1(), w.o1<Int16>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i)
                         w.o1<Int16>()[i] = Sat(int64_t(w.i1()[i]) + w.i2()[i]);
                 }});
    // -32768 saturates its product with most random inputs, while 1 and 0 check the identity and
    // the zero product.
    for (Int16 value : {Int16(3), Int16(-2), Int16(-32768), Int16(1), Int16(0)}) {
        c.push_back({"MulConstInPlaceInt16_" + std::to_string(value), Elem::I16, 2, 0,
                     [value](W& w) {
                         CopyInt16(w.i1(), w.o1<Int16>(), w.len);
                         return MulConstInPlaceInt16(value, w.o1<Int16>(), w.len);
                     },
                     [value](W& w) {
                         for (int i = 0; i < w.len; ++i)
                             w.o1<Int16>()[i] = Sat(int64_t(w.i1()[i]) * value);
                     }});
    }
    for (int scale : {0, 1, 3}) {
        c.push_back({"AddComplex16Scaled_" + std::to_string(scale), Elem::I16, 4, 0,
                     [scale](W& w) {
                         return AddComplex16Scaled(w.k1(), w.k2(), w.o1<Complex16>(), w.len, scale);
                     },
                     [scale](W& w) {
                         // Walks re and im of every element as one array of 2*len Int16. Each sum
                         // is divided by 2^scale, rounded half up and then saturated. With scale
                         // 1, a sum of 3 gives floor(2.0) = 2 and -3 gives floor(-1.0) = -1.
                         for (int i = 0; i < 2 * w.len; ++i) {
                             const int64_t sum = int64_t((&w.k1()[0].re)[i]) + (&w.k2()[0].re)[i];
                             const double q = std::floor(double(sum) / (1 << scale) + 0.5);
                             w.o1<Int16>()[i] = Sat(int64_t(q));
                         }
                     }});
    }
    c.push_back({"AddFloat32", Elem::F32, 4, 0,
                 [](W& w) { return AddFloat32(w.r1(), w.r2(), w.o1<Float32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Float32>()[i] = w.r1()[i] + w.r2()[i];
                 }});
    c.push_back({"AddInPlaceFloat32", Elem::F32, 4, 0,
                 [](W& w) {
                     // memcpy seeds the output with r2. The len > 0 test keeps a negative length
                     // from becoming a huge byte count when BadArguments runs this case.
                     if (w.len > 0) std::memcpy(w.o1<Float32>(), w.r2(), 4 * size_t(w.len));
                     return AddInPlaceFloat32(w.r1(), w.o1<Float32>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Float32>()[i] = w.r1()[i] + w.r2()[i];
                 }});
    c.push_back(
        {"AddComplex32", Elem::F32, 8, 0,
         [](W& w) { return AddComplex32(w.c1(), w.c2(), w.o1<Complex32>(), w.len); },
         [](W& w) {
             for (int i = 0; i < w.len; ++i)
                 w.o1<Complex32>()[i] = {w.c1()[i].re + w.c2()[i].re, w.c1()[i].im + w.c2()[i].im};
         }});
    c.push_back(
        {"AddInPlaceComplex32", Elem::F32, 8, 0,
         [](W& w) {
             CopyComplex32(w.c2(), w.o1<Complex32>(), w.len);
             return AddInPlaceComplex32(w.c1(), w.o1<Complex32>(), w.len);
         },
         [](W& w) {
             for (int i = 0; i < w.len; ++i)
                 w.o1<Complex32>()[i] = {w.c1()[i].re + w.c2()[i].re, w.c1()[i].im + w.c2()[i].im};
         }});
    // Each component is computed in double and rounded to float only once.
    auto mulRef = [](W& w) {
        for (int i = 0; i < w.len; ++i) {
            const double a = w.c1()[i].re, b = w.c1()[i].im, cc = w.c2()[i].re, d = w.c2()[i].im;
            w.o1<Complex32>()[i] = {float(a * cc - b * d), float(a * d + b * cc)};
        }
    };
    c.push_back({"MulComplex32", Elem::F32, 8, 0,
                 [](W& w) { return MulComplex32(w.c1(), w.c2(), w.o1<Complex32>(), w.len); },
                 mulRef, 2e5f});
    c.push_back({"MulInPlaceComplex32", Elem::F32, 8, 0,
                 [](W& w) {
                     // The output starts as c1 and is multiplied by c2 in place, so the expected
                     // product is the same as for MulComplex32.
                     CopyComplex32(w.c1(), w.o1<Complex32>(), w.len);
                     return MulInPlaceComplex32(w.c2(), w.o1<Complex32>(), w.len);
                 },
                 mulRef, 2e5f});
    c.push_back({"ConjComplex32", Elem::F32, 8, 0,
                 [](W& w) { return ConjComplex32(w.c1(), w.o1<Complex32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i)
                         w.o1<Complex32>()[i] = {w.c1()[i].re, -w.c1()[i].im};
                 }});
    c.push_back({"ConjInPlaceComplex32", Elem::F32, 8, 0,
                 [](W& w) {
                     CopyComplex32(w.c1(), w.o1<Complex32>(), w.len);
                     return ConjInPlaceComplex32(w.o1<Complex32>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i)
                         w.o1<Complex32>()[i] = {w.c1()[i].re, -w.c1()[i].im};
                 }});
    // termSize 8 sets a floor of 4 * 6e-8 * 8 ≈ 1.9e-6 on the tolerance for quotients near zero.
    c.push_back({"DivInPlaceComplex32", Elem::F32, 8, 0,
                 [](W& w) {
                     CopyComplex32(w.c1(), w.o1<Complex32>(), w.len);
                     return DivInPlaceComplex32(w.c2(), w.o1<Complex32>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) {
                         const double a = w.c1()[i].re, b = w.c1()[i].im, cc = w.c2()[i].re,
                                      d = w.c2()[i].im;
                         const double den = cc * cc + d * d;
                         // Zero divisors expect a NaN with its sign bit set in both parts;
                         // ExpectFloatsClose checks that sign.
                         const float nan = -std::numeric_limits<float>::quiet_NaN();
                         w.o1<Complex32>()[i] = den == 0 ? Complex32{nan, nan}
                                                         : Complex32{float((a * cc + b * d) / den),
                                                                     float((b * cc - a * d) / den)};
                     }
                 },
                 8.0f});
    c.push_back({"PowerSpectrumComplex32", Elem::F32, 4, 0,
                 [](W& w) { return PowerSpectrumComplex32(w.c1(), w.o1<Float32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i)
                         w.o1<Float32>()[i] = float(double(w.c1()[i].re) * w.c1()[i].re +
                                                    double(w.c1()[i].im) * w.c1()[i].im);
                 }});
    // c1 times the conjugate of c2: (a + bj)(c - dj) = (ac + bd) + (bc - ad)j.
    auto mulConjRef = [](W& w) {
        for (int i = 0; i < w.len; ++i) {
            const double a = w.c1()[i].re, b = w.c1()[i].im, cc = w.c2()[i].re, d = w.c2()[i].im;
            w.o1<Complex32>()[i] = {float(a * cc + b * d), float(b * cc - a * d)};
        }
    };
    c.push_back({"MulConjComplex32", Elem::F32, 8, 0,
                 [](W& w) { return MulConjComplex32(w.c1(), w.c2(), w.o1<Complex32>(), w.len); },
                 mulConjRef, 2e5f});
    // The Add forms start from the first input, so the reference is the product plus it.
    c.push_back(
        {"AddMulConjComplex32", Elem::F32, 8, 0,
         [](W& w) {
             // The output starts as c1, so the accumulated result is c1 plus c1 times conj(c2).
             CopyComplex32(w.c1(), w.o1<Complex32>(), w.len);
             return AddMulConjComplex32(w.c1(), w.c2(), w.o1<Complex32>(), w.len);
         },
         [](W& w) {
             for (int i = 0; i < w.len; ++i) {
                 const double a = w.c1()[i].re, b = w.c1()[i].im, cc = w.c2()[i].re,
                              d = w.c2()[i].im;
                 w.o1<Complex32>()[i] = {float(a + (a * cc + b * d)), float(b + (b * cc - a * d))};
             }
         },
         2e5f});
    c.push_back({"AddPowerSpectrumComplex32", Elem::F32, 4, 0,
                 [](W& w) {
                     // The output starts as r2, which the reference adds to each element's squared
                     // magnitude.
                     if (w.len > 0) std::memcpy(w.o1<Float32>(), w.r2(), 4 * size_t(w.len));
                     return AddPowerSpectrumComplex32(w.c1(), w.o1<Float32>(), w.len);
                 },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i)
                         w.o1<Float32>()[i] =
                             float(double(w.r2()[i]) + double(w.c1()[i].re) * w.c1()[i].re +
                                   double(w.c1()[i].im) * w.c1()[i].im);
                 },
                 2e5f});
    c.push_back({"ConvertInt16ToFloat32", Elem::F32, 4, 0,
                 [](W& w) { return ConvertInt16ToFloat32(w.i1(), w.o1<Float32>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) w.o1<Float32>()[i] = float(w.i1()[i]);
                 }});
    // out1 receives the real parts and out2 the imaginary parts, 2 bytes each per element.
    c.push_back({"ComplexToReal16", Elem::I16, 2, 2,
                 [](W& w) { return ComplexToReal16(w.k1(), w.o1<Int16>(), w.o2<Int16>(), w.len); },
                 [](W& w) {
                     for (int i = 0; i < w.len; ++i) {
                         w.o1<Int16>()[i] = w.k1()[i].re;
                         w.o2<Int16>()[i] = w.k1()[i].im;
                     }
                 }});
    for (int parts : {3, 1, 2}) {  // bit 0: real given, bit 1: imaginary given
        // A missing part is passed as null and the reference expects zeros there. Both parts null
        // is an error, checked in BadArguments.
        const bool hasRe = parts & 1, hasIm = parts & 2;
        c.push_back({"RealToComplex16_" + std::to_string(parts), Elem::I16, 4, 0,
                     [=](W& w) {
                         return RealToComplex16(hasRe ? w.i1() : nullptr, hasIm ? w.i2() : nullptr,
                                                w.o1<Complex16>(), w.len);
                     },
                     [=](W& w) {
                         for (int i = 0; i < w.len; ++i)
                             w.o1<Complex16>()[i] = {Int16(hasRe ? w.i1()[i] : 0),
                                                     Int16(hasIm ? w.i2()[i] : 0)};
                     }});
        c.push_back(
            {"RealToComplex32_" + std::to_string(parts), Elem::F32, 8, 0,
             [=](W& w) {
                 return RealToComplex32(hasRe ? w.r1() : nullptr, hasIm ? w.r2() : nullptr,
                                        w.o1<Complex32>(), w.len);
             },
             [=](W& w) {
                 for (int i = 0; i < w.len; ++i)
                     w.o1<Complex32>()[i] = {hasRe ? w.r1()[i] : 0.0f, hasIm ? w.r2()[i] : 0.0f};
             }});
    }
    return c;
}

// Single-precision results against a double reference: one rounding of each product
// plus one of the sum, so a few ulps (2^-24 each) of the larger of the result and the
// terms. A NaN must match a NaN with the same sign bit.
void ExpectFloatsClose(const Float32* got, const Float32* want, size_t n, float termSize,
                       const std::string& what) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(got[i])) << what << " at " << i;
            ASSERT_EQ(std::signbit(got[i]), std::signbit(want[i])) << what << " NaN sign at " << i;
            continue;
        }
        // For want 50 and termSize 0 the tolerance is 4 * 6e-8 * 50 = 1.2e-5. Results smaller than
        // 1 get the floor of 2.4e-7.
        const float tol = 4 * 6e-8f * std::max({1.0f, std::fabs(want[i]), termSize});
        ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
    }
}

void CheckGuards(const std::vector<unsigned char>& buf, const unsigned char* start, size_t written,
                 const std::string& what) {
    // start's offset in buf. Every byte before it, and every byte from start + written to the end,
    // must still be poison.
    const size_t off = start - buf.data();
    for (size_t i = 0; i < off; ++i) ASSERT_EQ(buf[i], kPoison) << what << ": written before start";
    for (size_t i = off + written; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], kPoison) << what << ": written past end, byte " << i - off;
}

class VariantGuard {  // restores the generic variant whatever a test did
public:
    ~VariantGuard() { SetPrimitiveVariant(0); }
};

// The lengths straddle small powers of two (7 and 8, 31 and 33) and include large ones with odd
// remainders. Wide variants therefore run their main loop, their tail, or both.
const int32_t kLengths[] = {1, 2, 3, 7, 8, 13, 16, 31, 33, 1023, 4099};

TEST(Elementwise, EveryPrimitiveMatchesItsReferenceAndStaysInsideItsBuffers) {
    VariantGuard restore;
    ASSERT_TRUE(SetPrimitiveVariant(0));
    for (const Case& c : Cases()) {
        for (int32_t len : kLengths) {
            const std::string what = c.name + " len " + std::to_string(len);
            Workspace got(len), want(len);
            // Only a negative status counts as failure; any other status lets the outputs be
            // compared.
            ASSERT_EQ(c.run(got) < 0, false) << what;
            c.ref(want);
            const size_t n1 = c.out1Bytes * size_t(len), n2 = c.out2Bytes * size_t(len);
            // Int16 outputs must match the reference exactly, and float outputs within
            // ExpectFloatsClose's tolerance. For single-output cases n2 is 0, so the second
            // comparison covers nothing and CheckGuards requires all of out2 to still be poison.
            if (c.elem == Elem::I16) {
                ASSERT_EQ(0, std::memcmp(got.o1<char>(), want.o1<char>(), n1)) << what;
                ASSERT_EQ(0, std::memcmp(got.o2<char>(), want.o2<char>(), n2)) << what;
            } else {
                ExpectFloatsClose(got.o1<Float32>(), want.o1<Float32>(), n1 / 4, c.termSize, what);
                ExpectFloatsClose(got.o2<Float32>(), want.o2<Float32>(), n2 / 4, c.termSize, what);
            }
            CheckGuards(got.out1, got.o1<unsigned char>(), n1, what);
            CheckGuards(got.out2, got.o2<unsigned char>(), n2, what);
        }
    }
}

TEST(Elementwise, EveryAvailableVariantGivesBitIdenticalResults) {
    VariantGuard restore;
    int tried = 0;
    for (int v = 1; v < PrimitiveVariantCount(); ++v) {
        if (!IsPrimitiveVariantAvailable(v)) continue;
        ++tried;
        for (const Case& c : Cases()) {
            for (int32_t len : kLengths) {
                const std::string what =
                    c.name + " len " + std::to_string(len) + " " + PrimitiveVariantName(v);
                // Both workspaces hold the same inputs and start fully poisoned, so any difference
                // in output bytes or guard bytes shows.
                Workspace generic(len), wide(len);
                ASSERT_TRUE(SetPrimitiveVariant(0));
                const PrimStatus s0 = c.run(generic);
                ASSERT_TRUE(SetPrimitiveVariant(v));
                const PrimStatus s1 = c.run(wide);
                ASSERT_EQ(s0, s1) << what;
                // The written bytes and the guard bytes after them.
                const size_t span = (c.out1Bytes + c.out2Bytes) * size_t(len) + 8 * kGuard;
                ASSERT_EQ(0, std::memcmp(generic.o1<char>(), wide.o1<char>(), span)) << what;
                ASSERT_EQ(0, std::memcmp(generic.o2<char>(), wide.o2<char>(), span)) << what;
            }
        }
    }
    if (tried == 0) GTEST_SKIP() << "this processor offers only the generic variant";
}

// The wide complex products align their stores to the register width first, so the split
// between head, main loop and tail depends on where dst lies: every element offset of dst
// within 64 bytes, a dst off the element grid (4 bytes), and inputs at other offsets.
TEST(Elementwise, ComplexProductsMatchGenericWhereverTheArraysLie) {
    VariantGuard restore;
    // The arrays are 64-byte aligned, with 64 floats of slack beyond the longest run, so every
    // offset below stays in bounds.
    constexpr int kMaxLen = 70;
    alignas(64) static float in1[2 * kMaxLen + 64], in2[2 * kMaxLen + 64], want[2 * kMaxLen + 64],
        got[2 * kMaxLen + 64];
    std::mt19937 rng(99);
    std::normal_distribution<float> normal(0.0f, 10.0f);
    for (float& f : in1) f = normal(rng);
    for (float& f : in2) f = normal(rng);
    using Run = std::function<void(const Complex32*, const Complex32*, Complex32*, int32_t)>;
    const std::pair<const char*, Run> products[] = {
        {"MulComplex32", [](const Complex32* a, const Complex32* b, Complex32* d,
                            int32_t n) { MulComplex32(a, b, d, n); }},
        {"MulInPlaceComplex32", [](const Complex32* a, const Complex32*, Complex32* d,
                                   int32_t n) { MulInPlaceComplex32(a, d, n); }},
    };
    for (int v = 1; v < PrimitiveVariantCount(); ++v) {
        if (!IsPrimitiveVariantAvailable(v)) continue;
        for (const auto& [name, run] : products) {
            // Offsets are in floats. 0 to 16 cover each 8-byte step within 64 bytes, and the odd
            // ones put dst 4 bytes off the Complex32 grid.
            for (int dstOffset : {0, 1, 2, 3, 5, 7, 8, 9, 15,
                                  16}) {  // in floats: odd ones are off the element grid
                for (int inOffset : {0, 3, 6}) {
                    for (int32_t len : {1, 6, 8, 9, 17, 24, 31, 40, 64}) {
                        const auto* a = reinterpret_cast<const Complex32*>(in1 + inOffset);
                        // Offset 0 puts both inputs in dst's 64-byte phase (full-width loads),
                        // the others off it (loads in halves).
                        const auto* b =
                            reinterpret_cast<const Complex32*>(in2 + inOffset + (inOffset ? 2 : 0));
                        // An in-place product starts from in2, and comparing whole arrays also
                        // covers the bytes outside the written range.
                        std::memcpy(want, in2, sizeof want);  // in-place products start from in2
                        std::memcpy(got, in2, sizeof got);
                        ASSERT_TRUE(SetPrimitiveVariant(0));
                        run(a, b, reinterpret_cast<Complex32*>(want + dstOffset), len);
                        ASSERT_TRUE(SetPrimitiveVariant(v));
                        run(a, b, reinterpret_cast<Complex32*>(got + dstOffset), len);
                        ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
                            << name << " " << PrimitiveVariantName(v) << " dst +" << dstOffset * 4
                            << " bytes, inputs +" << inOffset * 4 << " bytes, len " << len;
                    }
                }
            }
        }
    }
}

TEST(Elementwise, VariantSelectionPicksTheWidestAvailableAndCanBeForcedBack) {
    VariantGuard restore;
    // Automatic selection must pick the highest-numbered available variant.
    SelectPrimitiveVariant();
    int widest = 0;
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        if (IsPrimitiveVariantAvailable(v)) widest = v;
    }
    EXPECT_EQ(GetPrimitiveVariant(), widest);
    EXPECT_TRUE(SetPrimitiveVariant(0));
    EXPECT_EQ(GetPrimitiveVariant(), 0);
    // Out-of-range indices are refused and leave variant 0 in place.
    EXPECT_FALSE(SetPrimitiveVariant(PrimitiveVariantCount()));
    EXPECT_FALSE(SetPrimitiveVariant(-1));
    EXPECT_EQ(GetPrimitiveVariant(), 0);
}

// Argument checks happen before anything is written: a bad call leaves the poison intact.
TEST(Elementwise, BadArgumentsReturnTheirStatusAndWriteNothing) {
    for (const Case& c : Cases()) {
        for (int32_t len : {0, -1, std::numeric_limits<int32_t>::min()}) {
            // The buffers are built for length 8 before len is replaced, so only the length is
            // invalid. The two-call cases must also end with PrimErrLength.
            Workspace w(8);
            w.len = len;
            EXPECT_EQ(c.run(w), PrimErrLength) << c.name << " len " << len;
            // Passing the buffer's end as start, with nothing written, subjects every byte of the
            // buffer to the poison check.
            CheckGuards(w.out1, w.out1.data() + w.out1.size(), 0, c.name);
            CheckGuards(w.out2, w.out2.data() + w.out2.size(), 0, c.name);
        }
    }
    Int16 s[4] = {1, 2, 3, 4};
    Complex16 k[4] = {};
    Complex32 z[4] = {};
    Float32 f[4] = {};
    EXPECT_EQ(ZeroInt16(nullptr, 4), PrimErrNullPtr);
    EXPECT_EQ(ZeroInt16(nullptr, 0), PrimErrNullPtr);  // null is reported before the length
    EXPECT_EQ(CopyInt16(nullptr, s, 4), PrimErrNullPtr);
    EXPECT_EQ(CopyInt16(s, nullptr, 4), PrimErrNullPtr);
    EXPECT_EQ(AddInPlaceInt16(nullptr, s, 4), PrimErrNullPtr);
    EXPECT_EQ(AddComplex16Scaled(k, nullptr, k, 4, 0), PrimErrNullPtr);
    EXPECT_EQ(MulComplex32(z, z, nullptr, 4), PrimErrNullPtr);
    EXPECT_EQ(DivInPlaceComplex32(nullptr, z, 4), PrimErrNullPtr);
    EXPECT_EQ(PowerSpectrumComplex32(z, nullptr, 4), PrimErrNullPtr);
    EXPECT_EQ(ComplexToReal16(k, s, nullptr, 4), PrimErrNullPtr);
    // Real and imaginary parts both null is a null-pointer error, and so is a null destination.
    EXPECT_EQ(RealToComplex16(nullptr, nullptr, k, 4), PrimErrNullPtr);
    EXPECT_EQ(RealToComplex32(nullptr, nullptr, z, 4), PrimErrNullPtr);
    EXPECT_EQ(RealToComplex32(f, f, nullptr, 4), PrimErrNullPtr);
    // The source array passed to the failing calls is unchanged.
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[3], 4);
}

TEST(Elementwise, SaturationTable) {
    struct Row {
        const char* op;
        Int16 a, b;  // add: a + b; mul: a x b (b is the constant)
        Int16 want;
    };
    // 32767 + -32768 = -1 stays exact. -32768 * -1 = 32768 saturates to 32767. -16384 * 2 = -32768
    // just fits.
    const Row rows[] = {
        {"add", 20000, 20000, 32767}, {"add", -20000, -20000, -32768}, {"add", 32767, 1, 32767},
        {"add", -32768, -1, -32768},  {"add", 32767, -32768, -1},      {"add", 100, -30, 70},
        {"mul", 20000, 2, 32767},     {"mul", 20000, -2, -32768},      {"mul", 20000, 1, 20000},
        {"mul", 20000, 0, 0},         {"mul", -32768, -1, 32767},      {"mul", -32768, 1, -32768},
        {"mul", 16383, 2, 32766},     {"mul", -16384, 2, -32768},      {"mul", -7, 3, -21},
        {"c16", 20000, 20000, 32767}, {"c16", -32768, -1, -32768},     {"c16", 5, -6, -1},
    };
    VariantGuard restore;
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        if (!SetPrimitiveVariant(v)) continue;
        for (const Row& r : rows) {
            // 21 elements so the wide variants take the row through both main loop and tail.
            std::vector<Int16> x(21, r.a), y(21, r.b);
            const std::string op = r.op;
            // x is both the second operand and the destination. In the c16 rows both parts of
            // every element hold the row's value, and scale 0 leaves only saturation.
            if (op == "add") {
                ASSERT_EQ(AddInPlaceInt16(y.data(), x.data(), 21), PrimOk);
            } else if (op == "mul") {
                ASSERT_EQ(MulConstInPlaceInt16(r.b, x.data(), 21), PrimOk);
            } else {
                std::vector<Complex16> p(21, Complex16{r.a, r.a}), q(21, Complex16{r.b, r.b}),
                    d(21);
                ASSERT_EQ(AddComplex16Scaled(p.data(), q.data(), d.data(), 21, 0), PrimOk);
                for (int i = 0; i < 21; ++i) {
                    ASSERT_EQ(d[i].re, r.want) << "c16 re variant " << v;
                    ASSERT_EQ(d[i].im, r.want) << "c16 im variant " << v;
                }
                continue;
            }
            for (int i = 0; i < 21; ++i)
                ASSERT_EQ(x[i], r.want)
                    << r.op << " " << r.a << "," << r.b << " variant " << v << " at " << i;
        }
    }
}

TEST(Elementwise, ZeroDivisorGivesNegativeQuietNanThereAndValidQuotientsElsewhere) {
    VariantGuard restore;
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        if (!SetPrimitiveVariant(v)) continue;
        std::vector<Complex32> num(11, Complex32{3.0f, 4.0f});
        std::vector<Complex32> den(11, Complex32{0.0f, 2.0f});
        // A divisor of 0 - 0j, with a negative zero, still counts as zero.
        den[6] = {0.0f, -0.0f};
        ASSERT_EQ(DivInPlaceComplex32(den.data(), num.data(), 11), PrimWarnDivByZero);
        for (int i = 0; i < 11; ++i) {
            if (i == 6) {
                uint32_t re, im;
                std::memcpy(&re, &num[i].re, 4);
                std::memcpy(&im, &num[i].im, 4);
                // The exact bits at the zero divisor are checked, not only NaN-ness and sign. The
                // call reports PrimWarnDivByZero yet still writes every other quotient.
                EXPECT_EQ(re, 0xFFC00000u);
                EXPECT_EQ(im, 0xFFC00000u);
            } else {  // (3 + 4j) / 2j = 2 - 1.5j
                EXPECT_EQ(num[i].re, 2.0f);
                EXPECT_EQ(num[i].im, -1.5f);
            }
        }
        std::vector<Complex32> ok(11, Complex32{1.0f, 1.0f});
        // Divisor and destination are the same array, so each element divides itself: (1 + j) / (1
        // + j) = 1 + 0j, and no warning is reported.
        EXPECT_EQ(DivInPlaceComplex32(ok.data(), ok.data(), 11), PrimOk);
        EXPECT_EQ(ok[10].re, 1.0f);
        EXPECT_EQ(ok[10].im, 0.0f);
    }
}

TEST(Memory, BlocksAreAlignedUsableAndNullForEmptyRequests) {
    // Zero or negative lengths yield null, and FreeAligned accepts null.
    EXPECT_EQ(AllocInt16(0), nullptr);
    EXPECT_EQ(AllocComplex16(-3), nullptr);
    EXPECT_EQ(AllocFloat32(0), nullptr);
    EXPECT_EQ(AllocComplex32(0), nullptr);
    FreeAligned(nullptr);
    for (int32_t len : {1, 3, 1000, 1 << 20}) {
        Int16* a = AllocInt16(len);
        Complex16* b = AllocComplex16(len);
        Float32* c = AllocFloat32(len);
        Complex32* d = AllocComplex32(len);
        for (void* p : {static_cast<void*>(a), static_cast<void*>(b), static_cast<void*>(c),
                        static_cast<void*>(d)}) {
            ASSERT_NE(p, nullptr);
            // Every block is 32-byte aligned, from 1 element up to 1 << 20.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        }
        // The whole payload is writable (the sanitizer build catches a short block).
        std::memset(a, 1, 2 * size_t(len));
        std::memset(b, 1, 4 * size_t(len));
        std::memset(c, 1, 4 * size_t(len));
        std::memset(d, 1, 8 * size_t(len));
        FreeAligned(a);
        FreeAligned(b);
        FreeAligned(c);
        FreeAligned(d);
    }
}

}  // namespace
