/*
 * Converts parameter-file value texts into numbers with hand-written digit scanners rather than
 * the library's integer conversions, so digit strings of any length saturate instead of
 * overflowing. A shared sign-and-magnitude reader feeds both the 64-bit conversion, which the
 * 32-bit ones clamp from, and the scanf-like unsigned reader behind the comma pair. Only the float
 * conversion calls the library, and only after its first characters are checked.
 */
#include "config/ParamValue.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* SkipBlanks(const char* p) {
    while (IsBlank(*p)) ++p;
    return p;
}

// Optional sign then digits; magnitude saturates at UINT64_MAX. False without digits.
bool ReadSignedMagnitude(const char*& p, bool& negative, uint64_t& magnitude) {
    negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The sign is consumed even when no digit follows, so p has already moved on a false result;
    // every caller gives up at once then.
    if (!IsDigit(*p)) return false;
    magnitude = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (; IsDigit(*p); ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // magnitude * 10 + d fits exactly when magnitude is at most (kMax - d) / 10 rounded down;
        // once saturated it stays at kMax, while the loop still eats every remaining digit so p
        // ends after the whole number.
        magnitude = magnitude > (kMax - d) / 10 ? kMax : magnitude * 10 + d;
    }
    return true;
}

bool ReadUnsignedLikeScanf(const char*& p, uint32_t& value) {
    p = SkipBlanks(p);
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ReadSignedMagnitude(p, negative, magnitude)) return false;
    const uint32_t clamped = magnitude > std::numeric_limits<uint32_t>::max()
                                 ? std::numeric_limits<uint32_t>::max()
                                 : static_cast<uint32_t>(magnitude);
    // Negatives wrap modulo 2^32 as the unsigned scanf conversion does: "-5" gives 0u - 5 =
    // 4294967291.
    value = negative ? 0u - clamped : clamped;
    return true;
}

}  // namespace

int64_t ParamToInt64(const char* text) {
    const char* p = SkipBlanks(text);
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ReadSignedMagnitude(p, negative, magnitude)) return 0;
    constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative)
        return magnitude > kMaxPos ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(magnitude);
    // "-9223372036854775808" has magnitude 2^63, one above kMaxPos, so INT64_MIN is returned here
    // instead of negating a value that would not fit.
    if (magnitude > kMaxPos) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
}

uint32_t ParamToU32(const char* text) {
    const int64_t v = ParamToInt64(text);
    if (v < 0) return 0;
    if (v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

int32_t ParamToI32(const char* text) {
    const int64_t v = ParamToInt64(text);
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

float ParamToFloat(const char* text) {
    const char* p = SkipBlanks(text);
    // Only decimal numbers: a sign, then a digit or a point. Keeps "inf", "nan" and the
    // like out, which the library would otherwise accept.
    const char* q = p;
    if (*q == '+' || *q == '-') ++q;
    // A lone point or sign passes this check; strtof then converts nothing and gives 0.
    if (!IsDigit(*q) && *q != '.') return 0.0f;
    // strtof sets errno to ERANGE for input such as 1e999; restoring it leaves errno as the caller
    // had it.
    const int savedErrno = errno;
    const float v = std::strtof(p, nullptr);
    errno = savedErrno;
    return std::isfinite(v) ? v : 0.0f;
}

bool ParamToUIntPair(const char* text, uint32_t& first, uint32_t& second) {
    const char* p = text;
    uint32_t a = 0;
    uint32_t b = 0;
    if (!ReadUnsignedLikeScanf(p, a)) return false;
    // No blank is skipped before the comma: " 3, 4" reads 3 and 4, "3 ,4" fails, and first and
    // second stay untouched on any failure.
    if (*p != ',') return false;
    ++p;
    if (!ReadUnsignedLikeScanf(p, b)) return false;
    first = a;
    second = b;
    return true;
}

int ParamToHourMinute(const char* text, int& hour, int& minute) {
    // Reads one "%2d": optional blanks, then at most two characters of sign and digits.
    auto readTwo = [](const char*& p, int& out) {
        p = SkipBlanks(p);
        // The sign uses up one of the two characters: "-12" reads -1 and leaves p on the 2, so the
        // ':' test fails and the result is 1; "123:45" likewise stops at hour 12.
        int width = 2;
        bool negative = false;
        if (*p == '+' || *p == '-') {
            negative = *p == '-';
            ++p;
            --width;
        }
        if (!IsDigit(*p)) return false;
        int v = 0;
        for (; width > 0 && IsDigit(*p); --width, ++p) v = v * 10 + (*p - '0');
        out = negative ? -v : v;
        return true;
    };
    const char* p = text;
    if (!readTwo(p, hour)) return 0;
    if (*p != ':') return 1;
    ++p;
    if (!readTwo(p, minute)) return 1;
    return 2;
}

bool ParamStartsWith(const char* text, const char* prefix) {
    // An empty prefix compares no characters and so matches any text.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ParamContains(const char* text, const char* word) {
    return std::strstr(text, word) != nullptr;
}

const char* ParamValueOf(const char* line) {
    const char* eq = std::strchr(line, '=');
    // Without '=' the result points at line's own terminating NUL, so it is empty and valid only
    // as long as line is.
    return eq != nullptr ? eq + 1 : line + std::strlen(line);
}
