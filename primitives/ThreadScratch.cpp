// Per-thread work block. Layout: one heap request of capacity + 8 points; the usable
// start is the first 64-byte boundary inside it (at most 7 points in).

#include "primitives/ThreadScratch.h"

#include <cstdlib>

namespace prim {
namespace {

constexpr std::uintptr_t kAlign = 64;
constexpr int64_t kSlack = kAlign / sizeof(Complex32);

class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(raw_); }

    Complex32* Reserve(int64_t points) {
        if (points > capacity_) {
            void* grown =
                std::malloc(static_cast<std::size_t>(points + kSlack) * sizeof(Complex32));
            if (!grown) return nullptr;
            std::free(raw_);
            raw_ = grown;
            capacity_ = points;
            const auto at = (reinterpret_cast<std::uintptr_t>(raw_) + kAlign - 1) & ~(kAlign - 1);
            start_ = reinterpret_cast<Complex32*>(at);
        }
        return start_;
    }

private:
    void* raw_ = nullptr;
    Complex32* start_ = nullptr;
    int64_t capacity_ = 0;  // usable points from start_
};

thread_local Scratch t_scratch;

}  // namespace

Complex32* ThreadScratch(int64_t points) { return t_scratch.Reserve(points); }

}  // namespace prim
