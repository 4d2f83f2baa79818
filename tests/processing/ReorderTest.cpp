// Layout reorderings against the index formulas of the three layouts.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "processing/ProcessChain.h"
#include "processing/Reorder.h"

namespace {

enum class Dir { ChHP_HPCh, HPCh_ChHP, HPCh_PHCh };

size_t IdxChHP(size_t c, size_t h, size_t p, size_t C, size_t H, size_t) {
    return (p * H + h) * C + c;
}
size_t IdxHPCh(size_t c, size_t h, size_t p, size_t, size_t H, size_t P) {
    return (c * P + p) * H + h;
}
size_t IdxPHCh(size_t c, size_t h, size_t p, size_t, size_t H, size_t P) {
    return (c * H + h) * P + p;
}

// Plain reference: out[index in output layout] = in[index in input layout].
template <class E>
std::vector<E> Reference(Dir d, const std::vector<E>& in, uint32_t P, uint32_t C, uint32_t H) {
    std::vector<E> out(in.size());
    for (size_t c = 0; c < C; ++c)
        for (size_t h = 0; h < H; ++h)
            for (size_t p = 0; p < P; ++p) {
                size_t s = 0, o = 0;
                switch (d) {
                    case Dir::ChHP_HPCh:
                        s = IdxChHP(c, h, p, C, H, P);
                        o = IdxHPCh(c, h, p, C, H, P);
                        break;
                    case Dir::HPCh_ChHP:
                        s = IdxHPCh(c, h, p, C, H, P);
                        o = IdxChHP(c, h, p, C, H, P);
                        break;
                    case Dir::HPCh_PHCh:
                        s = IdxHPCh(c, h, p, C, H, P);
                        o = IdxPHCh(c, h, p, C, H, P);
                        break;
                }
                out[o] = in[s];
            }
    return out;
}

struct Fns {
    ProcessFunction serial32, parallel32, serial16, parallel16;
};
Fns FunctionsOf(Dir d) {
    switch (d) {
        case Dir::ChHP_HPCh:
            return {ChHP_2_HPCh_32fc, Par_ChHP_2_HPCh_32fc, ChHP_2_HPCh_16sc, Par_ChHP_2_HPCh_16sc};
        case Dir::HPCh_ChHP:
            return {HPCh_2_ChHP_32fc, Par_HPCh_2_ChHP_32fc, HPCh_2_ChHP_16sc, Par_HPCh_2_ChHP_16sc};
        case Dir::HPCh_PHCh:
            return {HPCh_2_PHCh_32fc, Par_HPCh_2_PHCh_32fc, HPCh_2_PHCh_16sc, Par_HPCh_2_PHCh_16sc};
    }
    return {};
}

// Element i carries i in a form that survives the copy bit for bit.
Complex32 Tag32(size_t i) { return {float(i), -float(i) - 0.5f}; }
Complex16 Tag16(size_t i) { return {int16_t(i & 0x7FFF), int16_t(i >> 15)}; }

template <class E>
bool SameBytes(const std::vector<E>& a, const std::vector<E>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(E)) == 0;
}

// Runs fn as the last step of a chain over in; the output buffer has a guard element past
// the block, which must stay untouched.
template <class E>
std::vector<E> RunStep(ProcessFunction fn, const std::vector<E>& in, uint32_t P, uint32_t C,
                       uint32_t H) {
    std::vector<E> out(in.size() + 1);
    std::memset(out.data(), 0x5A, out.size() * sizeof(E));
    ProcessStep step;
    step.m_pIn = const_cast<E*>(in.data());
    step.m_pOut = out.data();
    step.m_nElemBytes = sizeof(E);
    step.m_Params.Set(ReorderParams{P, C, H});
    EXPECT_TRUE(fn(&step));
    E guard;
    std::memset(&guard, 0x5A, sizeof(E));
    EXPECT_EQ(0, std::memcmp(&out.back(), &guard, sizeof(E))) << "wrote past the block";
    out.pop_back();
    return out;
}

// Hand-computed cases: output element i is input element order[i].
struct HandCase {
    Dir dir;
    uint32_t P, C, H;
    std::vector<size_t> order;
};

TEST(Reorder, HandComputedOrdersForEveryVariant) {
    const HandCase cases[] = {
        {Dir::ChHP_HPCh, 2, 2, 3, {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}},
        {Dir::HPCh_ChHP, 2, 2, 2, {0, 4, 1, 5, 2, 6, 3, 7}},
        {Dir::HPCh_PHCh, 2, 1, 3, {0, 3, 1, 4, 2, 5}},
        // One channel: both channel reorderings are plain copies.
        {Dir::ChHP_HPCh, 3, 1, 2, {0, 1, 2, 3, 4, 5}},
        {Dir::HPCh_ChHP, 3, 1, 2, {0, 1, 2, 3, 4, 5}},
    };
    for (const HandCase& hc : cases) {
        const size_t n = hc.order.size();
        std::vector<Complex32> in32(n);
        std::vector<Complex16> in16(n);
        for (size_t i = 0; i < n; ++i) in32[i] = Tag32(i), in16[i] = Tag16(i);
        std::vector<Complex32> want32(n);
        std::vector<Complex16> want16(n);
        for (size_t i = 0; i < n; ++i) want32[i] = in32[hc.order[i]], want16[i] = in16[hc.order[i]];

        const Fns f = FunctionsOf(hc.dir);
        SCOPED_TRACE(testing::Message()
                     << "dir " << int(hc.dir) << " P" << hc.P << " C" << hc.C << " H" << hc.H);
        EXPECT_TRUE(SameBytes(want32, RunStep(f.serial32, in32, hc.P, hc.C, hc.H)));
        EXPECT_TRUE(SameBytes(want32, RunStep(f.parallel32, in32, hc.P, hc.C, hc.H)));
        EXPECT_TRUE(SameBytes(want16, RunStep(f.serial16, in16, hc.P, hc.C, hc.H)));
        EXPECT_TRUE(SameBytes(want16, RunStep(f.parallel16, in16, hc.P, hc.C, hc.H)));
    }
}

// Dimensions that hit the tile edges (not multiples of 2, 4 or 32), one-sized dimensions,
// and blocks on both sides of the parallel threshold.
TEST(Reorder, SerialAndParallelEqualTheIndexFormulaOnAwkwardSizes) {
    struct Dims {
        uint32_t P, C, H;
    };
    const Dims dims[] = {
        {1, 1, 1},     {1, 3, 7},     {5, 1, 13},   {7, 3, 1},    {33, 5, 31},
        {2, 2, 97},    {128, 4, 33},  {3, 8, 65},   {1, 4, 1000}, {64, 7, 3},
        {15999, 1, 1}, {16000, 1, 1}, {3, 3, 1777}, {4, 4, 1000}, {100, 16, 10},
    };
    for (Dir d : {Dir::ChHP_HPCh, Dir::HPCh_ChHP, Dir::HPCh_PHCh}) {
        const Fns f = FunctionsOf(d);
        for (const Dims& dm : dims) {
            const size_t n = size_t(dm.P) * dm.C * dm.H;
            std::vector<Complex32> in32(n);
            std::vector<Complex16> in16(n);
            for (size_t i = 0; i < n; ++i) in32[i] = Tag32(i), in16[i] = Tag16(i);
            const auto want32 = Reference(d, in32, dm.P, dm.C, dm.H);
            const auto want16 = Reference(d, in16, dm.P, dm.C, dm.H);
            SCOPED_TRACE(testing::Message()
                         << "dir " << int(d) << " P" << dm.P << " C" << dm.C << " H" << dm.H);
            EXPECT_TRUE(SameBytes(want32, RunStep(f.serial32, in32, dm.P, dm.C, dm.H)));
            EXPECT_TRUE(SameBytes(want32, RunStep(f.parallel32, in32, dm.P, dm.C, dm.H)));
            EXPECT_TRUE(SameBytes(want16, RunStep(f.serial16, in16, dm.P, dm.C, dm.H)));
            EXPECT_TRUE(SameBytes(want16, RunStep(f.parallel16, in16, dm.P, dm.C, dm.H)));
        }
    }
}

// A reordering that is not the last step hands the block on and returns what the rest of
// the chain returns.
bool g_nextRan = false;
bool AbsorbingNext(ProcessStep*) {
    g_nextRan = true;
    return false;
}

TEST(Reorder, ContinuesTheChainAndReturnsItsResult) {
    std::vector<Complex32> in(12), out(12);
    ProcessStep next;
    for (ProcessFunction fn : {ChHP_2_HPCh_32fc, Par_HPCh_2_PHCh_32fc}) {
        g_nextRan = false;
        ProcessStep step;
        step.m_pIn = in.data();
        step.m_pOut = out.data();
        step.m_Params.Set(ReorderParams{2, 2, 3});
        step.m_pfnNext = AbsorbingNext;
        step.m_pNext = &next;
        EXPECT_FALSE(fn(&step));
        EXPECT_TRUE(g_nextRan);
    }
}

}  // namespace

// The conversion fused with the float format change that follows it writes exactly what
// converting and then reordering write, on sizes that hit tile edges and both sides of
// the parallel threshold, with the extreme 16-bit values among the samples; other
// functions are left to run on their own.
TEST(Reorder, ConversionWhileReorderingEqualsConvertingThenReordering) {
    struct Dims {
        uint32_t P, C, H;
    };
    const Dims dims[] = {{1, 1, 1},    {5, 1, 13},   {33, 5, 31},
                         {128, 4, 33}, {3, 3, 1777}, {64, 7, 3}};
    for (Dir d : {Dir::ChHP_HPCh, Dir::HPCh_ChHP, Dir::HPCh_PHCh}) {
        const Fns f = FunctionsOf(d);
        for (const Dims& dm : dims) {
            const size_t n = size_t(dm.P) * dm.C * dm.H;
            std::vector<Complex16> in16(n);
            std::vector<Complex32> in32(n);
            for (size_t i = 0; i < n; ++i) {
                in16[i] = Tag16(i * 2654435761u);
                if (i % 7 == 0) in16[i] = {int16_t(-32768), int16_t(32767)};
                in32[i] = {float(in16[i].re), float(in16[i].im)};
            }
            const auto want = Reference(d, in32, dm.P, dm.C, dm.H);
            SCOPED_TRACE(testing::Message()
                         << "dir " << int(d) << " P" << dm.P << " C" << dm.C << " H" << dm.H);
            for (ProcessFunction fn : {f.serial32, f.parallel32}) {
                std::vector<Complex32> out(n);
                ProcessStep step;
                step.m_pOut = out.data();
                step.m_Params.Set(ReorderParams{dm.P, dm.C, dm.H});
                ASSERT_TRUE(ConvertWhileReordering(fn, in16.data(), &step));
                EXPECT_TRUE(SameBytes(want, out));
            }
        }
    }
    ProcessStep step;
    EXPECT_FALSE(ConvertWhileReordering(ChHP_2_HPCh_16sc, nullptr, &step));
    EXPECT_FALSE(ConvertWhileReordering(HPCh_2_PHCh_16sc, nullptr, &step));
}
