#pragma once
// The receiver filter file and its conversion into the 11-bit words the board latches.
//
// A filter word: bits 8..10 a tag, bits 0..7 a data byte. Tag 7 / 6: high / low byte of a
// register address; tags 3, 2, 1, 0: bytes 3 (bits 24..31) down to 0 of the value. One
// register write is the two address words then the value words, tag 0 last.
//
// File: text, one entry per line; only the first character and the number after the
// first "->" matter.
//   '3'          control register: next address of the series 0x300, 0x301, ...
//   ' '          coefficient: next address of the series 0, 1, ...
//   'R'          end of filter: the run sequence (register 0x300 written with 1, then 0)
//                is appended and reading stops
//   other        ignored, no counter moves (comments, empty lines, "\r\n" lines); a line
//                starting with a tab is ignored too but counted (tabLines), since it
//                looks like a coefficient line and is most likely meant as one
// The number: optional blanks (spaces or tabs), an optional sign, decimal digits up to
// the first non-digit, taken modulo 2^32 (so -1 is 0xFFFFFFFF). An arrow with no digit
// after it gives 0 and is counted (badValues). Coefficients get all four value
// bytes; control registers drop leading zero bytes but always keep byte 0; register
// 0x302 always gets 0x3FF 0x2FF 0x1FF 0x0FF whatever its number.
// A register line without "->" keeps its address (the series stays aligned) and is
// written with the value 0; it is counted in missingValues.
// A line is a whole line of any length: a long line never turns into extra entries.
//
// Capacity: a register write is appended whole or not at all. When one does not fit in
// the capacity, reading stops there and overflowed is set: the caller must not load a
// filter cut short.
//
// Threads: pure functions of their input; FilterReader is a plain value.

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMaxFilterWords = 2048;

struct FilterReadResult {
    uint32_t count = 0;             // words written to the output
    bool overflowed = false;        // a register write did not fit; reading stopped there
    bool ended = false;             // an "R" line ended the filter
    uint32_t missingValues = 0;     // register lines without "->"
    uint32_t firstMissingLine = 0;  // 1-based line number of the first of them
    uint32_t overflowLine = 0;      // 1-based line number of the write that did not fit
    uint32_t tabLines = 0;          // lines starting with a tab, ignored
    uint32_t firstTabLine = 0;
    uint32_t badValues = 0;  // register lines with no digit after "->", written as 0
    uint32_t firstBadValueLine = 0;
};

// Converts a whole filter text (size bytes, need not be terminated) into words.
FilterReadResult ParseFilterText(const char* text, size_t size, uint16_t* words, uint32_t capacity);

// Reads the file at path. False (nothing written, *result cleared) when it cannot be
// opened or read, or is not a regular file (a directory); *errorNumber (when given) then
// holds the reason as an errno value. Otherwise true with the outcome in *result.
bool ReadFilterPath(const char* path, uint16_t* words, uint32_t capacity, FilterReadResult* result,
                    int* errorNumber = nullptr);
