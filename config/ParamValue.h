#pragma once
// Conversions of parameter-file values. They follow the runtime library's decimal
// conversions (leading blanks skipped, the leading number taken, text after it ignored,
// no number at all gives 0) but never overflow: out-of-range integers are clamped, and a
// float that is not finite ("inf", "nan", 1e999) counts as no number and gives 0.

#include <cstdint>

// Leading decimal integer of text, clamped to the 64-bit range; 0 without digits.
int64_t ParamToInt64(const char* text);
// The same, clamped to what the field holds. Negative counts make no sense in a
// parameter file, so unsigned fields clamp them to 0 instead of wrapping.
uint32_t ParamToU32(const char* text);
int32_t ParamToI32(const char* text);
// Leading decimal float of text; 0 without a number or when it is not finite.
float ParamToFloat(const char* text);

// Two unsigned numbers separated by a comma ("%u,%u": blanks allowed before each number,
// none before the comma). True and both numbers when both were read; false otherwise.
// Numbers wrap like the unsigned conversion ("-1" is 4294967295); too many digits clamp.
bool ParamToUIntPair(const char* text, uint32_t& first, uint32_t& second);

// "%2d:%2d": hour then minute, each at most two characters after optional blanks. Returns
// how many of the two were read (0, 1 or 2); only those are written.
int ParamToHourMinute(const char* text, int& hour, int& minute);

// Plain, case-sensitive tests on NUL-terminated texts.
bool ParamStartsWith(const char* text, const char* prefix);
bool ParamContains(const char* text, const char* word);
// The text after the first "=" of line, or an empty text when the line has none.
const char* ParamValueOf(const char* line);
