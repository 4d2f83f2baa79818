// Fuzz target for the receiver filter file reader: any text must convert without reading
// outside the input, without writing past the word capacity, and with every word inside
// the 11 lines of the word port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "acquisition/FilterFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small capacity too, so the overflow path is reached by short inputs.
    for (uint32_t capacity : {kMaxFilterWords, 16u}) {
        uint16_t words[kMaxFilterWords + 4];
        for (uint16_t& w : words) w = 0xFFFF;
        const FilterReadResult r =
            ParseFilterText(reinterpret_cast<const char*>(data), size, words, capacity);
        if (r.count > capacity) std::abort();
        for (uint32_t i = 0; i < r.count; ++i)
            if (words[i] > 0x7FF) std::abort();
        for (uint32_t i = capacity; i < kMaxFilterWords + 4; ++i)
            if (words[i] != 0xFFFF) std::abort();
        if (r.overflowed && r.ended) std::abort();
    }
    return 0;
}
