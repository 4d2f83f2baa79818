// Aligned blocks. Layout of one block:
//
//   raw (from malloc) ... [stored raw address][aligned start, 32-byte boundary ... payload]
//
// The heap request is payload + 32 + one address; the start is the first 32-byte boundary
// that leaves room for the address just before it, where FreeAligned finds it. Blocks are
// not zeroed. The allocators are set-up calls: they may be slow, they never throw.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "primitives/Primitives.h"

namespace {

constexpr std::uintptr_t kAlign = 32;

void* AllocAligned(int32_t len, std::size_t elemSize) {
    if (len < 1) return nullptr;
    const std::size_t payload = static_cast<std::size_t>(len) * elemSize;
    void* raw = std::malloc(payload + kAlign + sizeof(void*));
    if (!raw) return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    const std::uintptr_t start = (first + kAlign - 1) & ~(kAlign - 1);
    std::memcpy(reinterpret_cast<void*>(start - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(start);
}

}  // namespace

Int16* AllocInt16(int32_t len) { return static_cast<Int16*>(AllocAligned(len, sizeof(Int16))); }

Complex16* AllocComplex16(int32_t len) {
    return static_cast<Complex16*>(AllocAligned(len, sizeof(Complex16)));
}

Float32* AllocFloat32(int32_t len) {
    return static_cast<Float32*>(AllocAligned(len, sizeof(Float32)));
}

Complex32* AllocComplex32(int32_t len) {
    return static_cast<Complex32*>(AllocAligned(len, sizeof(Complex32)));
}

void FreeAligned(void* ptr) {
    if (!ptr) return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(ptr) - sizeof(void*), sizeof raw);
    std::free(raw);
}
