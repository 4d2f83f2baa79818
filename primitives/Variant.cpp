// Choice of the kernel variant. The index is written by SelectPrimitiveVariant at
// start-up (main thread, before any worker exists) or by SetPrimitiveVariant from tests
// and benchmarks; every primitive reads it on entry. It is atomic so that a forced change
// while other threads run primitives is well defined, not only rare.

#include <atomic>

#include "primitives/Kernels.h"
#include "primitives/Primitives.h"

namespace prim {
namespace {

std::atomic<int> g_variant{VariantGeneric};

bool CpuHas(int variant) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    switch (variant) {
        case VariantGeneric:
            return true;
        case VariantAvx2:
            return __builtin_cpu_supports("avx2");
        case VariantAvx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
        default:
            return false;
    }
#else
    return variant == VariantGeneric;
#endif
}

// The table of a variant, or null. A wider table is only touched once the processor
// has been seen to support it (its initialiser runs code built for that level).
const KernelTable* TableOf(int variant) {
    if (variant < 0 || variant >= VariantSlots || !CpuHas(variant)) return nullptr;
    switch (variant) {
        case VariantGeneric:
            return &GenericKernels();
        case VariantAvx2:
            return Avx2Kernels();
        case VariantAvx512:
            return Avx512Kernels();
        default:
            return nullptr;
    }
}

std::atomic<const KernelTable*> g_table{nullptr};

}  // namespace

const KernelTable& Kernels() {
    const KernelTable* t = g_table.load(std::memory_order_acquire);
    return t ? *t : GenericKernels();
}

}  // namespace prim

using namespace prim;

void SelectPrimitiveVariant() {
    for (int v = VariantSlots - 1; v >= 0; --v) {
        if (SetPrimitiveVariant(v)) return;
    }
}

int GetPrimitiveVariant() { return g_variant.load(std::memory_order_acquire); }

bool SetPrimitiveVariant(int variant) {
    const KernelTable* t = TableOf(variant);
    if (!t) return false;
    g_table.store(t, std::memory_order_release);
    g_variant.store(variant, std::memory_order_release);
    return true;
}

bool IsPrimitiveVariantAvailable(int variant) { return TableOf(variant) != nullptr; }

int PrimitiveVariantCount() { return VariantSlots; }

const char* PrimitiveVariantName(int variant) {
    switch (variant) {
        case VariantGeneric:
            return "generic";
        case VariantAvx2:
            return "avx2";
        case VariantAvx512:
            return "avx512f";
        default:
            return "unknown";
    }
}
