// Per-block primitives must not touch the heap once warmed up: the decoders correlate one
// profile after another and the spectra stage transforms one profile after another on
// every block. The heap entry points of this test program are wrapped to count the calls
// made while a check is armed (they forward to the C library's own allocator).
//
// The wrapped allocator also makes the transform-based correlation's per-thread scratch
// visible: results must not depend on what an earlier, larger call left in it, nor on the
// thread that computes them.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "primitives/Primitives.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_USE_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define HEAP_USE_COUNTED 0
#endif
#endif
#if !defined(HEAP_USE_COUNTED) && defined(__GLIBC__)
#define HEAP_USE_COUNTED 1
#endif
#if !defined(HEAP_USE_COUNTED)
#define HEAP_USE_COUNTED 0
#endif

namespace {
std::atomic<bool> g_armed{false};
std::atomic<long> g_heapCalls{0};

inline void Note() {
    if (g_armed.load(std::memory_order_relaxed))
        g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if HEAP_USE_COUNTED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
    Note();
    return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
    Note();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    Note();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
    Note();
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace {

// Counts heap calls between construction and Calls().
class HeapCallCounter {
public:
    HeapCallCounter() {
        g_heapCalls.store(0);
        g_armed.store(true);
    }
    ~HeapCallCounter() { g_armed.store(false); }
    long Calls() {
        g_armed.store(false);
        return g_heapCalls.load();
    }
};

std::vector<Complex32> RandomSignal(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<Complex32> v(n);
    for (auto& x : v) x = {normal(rng), normal(rng)};
    return v;
}

struct CorrShape {
    int len1, codeLen, len2, dstLen, lag;
};

// A 13-baud code zero-padded to the profile (direct sums), a dense 256-point code over a
// 4096-point profile and a 64-point one over 1023 points (both transform-based, 8192 and
// 2048 points), and a long code at a negative lag (transform-based, clipped at src2's start).
const CorrShape kShapes[] = {
    {1024, 13, 1024, 1012, 0},
    {256, 256, 4096, 4096, 0},
    {64, 64, 1023, 1023, -17},
    {512, 500, 2000, 1800, -300},
};

std::vector<Complex32> Correlate(const CorrShape& s, unsigned seed) {
    std::vector<Complex32> a = RandomSignal(s.len1, seed), b = RandomSignal(s.len2, seed + 1);
    for (int i = s.codeLen; i < s.len1; ++i) a[i] = {0.0f, 0.0f};
    std::vector<Complex32> dst(s.dstLen);
    EXPECT_EQ(CrossCorrComplex32(a.data(), s.len1, b.data(), s.len2, dst.data(), s.dstLen, s.lag),
              PrimOk);
    return dst;
}

bool SameBits(const std::vector<Complex32>& x, const std::vector<Complex32>& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), sizeof(Complex32) * x.size()) == 0;
}

TEST(HeapUse, CorrelationAndTransformsAllocateNothingOnceWarm) {
    if (!HEAP_USE_COUNTED) GTEST_SKIP() << "heap calls are not countable in this build";
    struct Prepared {
        CorrShape s;
        std::vector<Complex32> a, b, dst;
    };
    std::vector<Prepared> jobs;
    for (const CorrShape& s : kShapes) {
        Prepared p{s, RandomSignal(s.len1, 5), RandomSignal(s.len2, 6),
                   std::vector<Complex32>(s.dstLen)};
        for (int i = s.codeLen; i < s.len1; ++i) p.a[i] = {0.0f, 0.0f};
        jobs.push_back(std::move(p));
    }
    // Transforms the stages run per block: orders 6..12, forward out of place and in place,
    // inverse in place, every normalisation mode.
    std::vector<FftPlanComplex32*> plans;
    for (int order = 6; order <= 12; ++order) {
        for (int mode : {FftNormForward, FftNormInverse, FftNormSqrt, FftNormNone}) {
            FftPlanComplex32* plan = nullptr;
            ASSERT_EQ(FftPlanCreateComplex32(&plan, order, mode, 1), PrimOk);
            plans.push_back(plan);
        }
    }
    Complex32* in = AllocComplex32(4096);
    Complex32* out = AllocComplex32(4096);
    ASSERT_TRUE(in && out);
    const std::vector<Complex32> signal = RandomSignal(4096, 9);
    std::memcpy(in, signal.data(), sizeof(Complex32) * 4096);

    auto correlations = [&] {
        for (Prepared& p : jobs)
            CrossCorrComplex32(p.a.data(), p.s.len1, p.b.data(), p.s.len2, p.dst.data(), p.s.dstLen,
                               p.s.lag);
    };
    auto transforms = [&] {
        for (FftPlanComplex32* plan : plans) {
            FftForwardComplex32(in, out, plan, nullptr);
            FftForwardComplex32(out, out, plan, nullptr);
            FftInverseInPlaceComplex32(out, plan, nullptr);
        }
    };
    for (int v = 0; v < PrimitiveVariantCount(); ++v) {
        if (!SetPrimitiveVariant(v)) continue;
        // First block: engine plans and the correlation scratch are made here.
        correlations();
        transforms();
        {
            HeapCallCounter counter;
            for (int block = 0; block < 3; ++block) correlations();
            EXPECT_EQ(counter.Calls(), 0) << "correlations, variant " << PrimitiveVariantName(v);
        }
        {
            HeapCallCounter counter;
            for (int block = 0; block < 3; ++block) transforms();
            EXPECT_EQ(counter.Calls(), 0) << "transforms, variant " << PrimitiveVariantName(v);
        }
    }
    SetPrimitiveVariant(0);
    for (FftPlanComplex32* plan : plans) FftPlanRelease(plan);
    FreeAligned(in);
    FreeAligned(out);
}

// The scratch keeps the spectra of the previous call; a shorter transform after a longer
// one, or the same call on a thread with fresh scratch, must give the same bits.
TEST(HeapUse, CorrelationIgnoresWhatEarlierCallsLeftInTheScratch) {
    const CorrShape longest{4096, 4096, 8192, 8192, -700};
    std::vector<std::vector<Complex32>> onFreshThreads;
    for (const CorrShape& s : kShapes) {
        std::vector<Complex32> r;
        std::thread t([&] { r = Correlate(s, 21); });
        t.join();
        onFreshThreads.push_back(std::move(r));
    }
    for (int round = 0; round < 2; ++round) {
        Correlate(longest, 40 + round);  // fills the scratch with non-zero spectra
        for (size_t k = 0; k < std::size(kShapes); ++k)
            EXPECT_TRUE(SameBits(Correlate(kShapes[k], 21), onFreshThreads[k]))
                << "shape " << k << " round " << round;
    }
}

}  // namespace
