// Generic kernels: the plain loops at the baseline x86-64 instruction set. This is the
// reference every wider variant is tested against.

#include <cstdint>
#include <cstring>

#include "primitives/Kernels.h"

namespace prim {
namespace {
#include "primitives/KernelLoops.inc"
}  // namespace

const KernelTable& GenericKernels() {
    static const KernelTable table = LoopTable();
    return table;
}

}  // namespace prim
