#pragma once
// Data-file names, taken apart in one place: the writer's scan for the next set number,
// the removal of old days, the start-up repair, the check of the output paths and the
// replay's recording order all read a name through ParseDataFileName, and each then says
// which of the parsed names it accepts.
//
// The writer names a file by its kind letter, the four-digit year, the three-digit day of
// the year (from 1) and the three-digit set number, then the kind's extension:
// "D2024123007.r", "P2024123007.pdata". A file set aside at start-up keeps that name and
// gains a suffix ("D2024123007.r.damaged").
//
// Header-only, like FileFormat.h: the replay source reads names without linking the
// writer.

#include <cstddef>
#include <string_view>

#include "storage/FileFormat.h"

namespace storage {

struct DataFileName {
    char letter = 0;  // format::kRawPrefix or format::kProcessedPrefix
    int year = 0;
    int day = 0;  // of the year, as written (not checked against the calendar)
    int set = 0;
    std::size_t setDigits = 0;   // three in every name the writer gives
    std::string_view extension;  // the rest of the name after the digits (a view into it)

    bool Processed() const { return letter == format::kProcessedPrefix; }
    // The letter and ten digits as the writer writes them, whatever follows.
    bool HasWriterDigits() const { return setDigits == format::kSetDigits; }
    // Exactly the name the writer gives a file of this kind, nothing added.
    bool IsWrittenName(bool processed) const {
        return HasWriterDigits() && Processed() == processed &&
               extension == (processed ? format::kProcessedExtension : format::kRawExtension);
    }
};

// Reads a name of the form letter, four year digits, three day digits, the set number,
// then anything (the extension). The set number is the whole run of digits after the day,
// at least three, read to its first nine digits: the writer writes three, but the replay
// orders a longer one by its value too. False for a name of any other form; *out is then
// unspecified.
inline bool ParseDataFileName(std::string_view name, DataFileName* out) {
    constexpr std::size_t kYearAt = 1, kDayAt = 5, kSetAt = 8;
    constexpr std::size_t kMaxSetDigitsRead = 9;  // the value stays within an int
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto number = [&](std::size_t from, std::size_t count) {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (name[i] - '0');
        return v;
    };
    if (name.empty() || (name[0] != format::kRawPrefix && name[0] != format::kProcessedPrefix))
        return false;
    std::size_t end = kYearAt;
    while (end < name.size() && isDigit(name[end])) ++end;
    if (end < kSetAt + format::kSetDigits) return false;
    out->letter = name[0];
    out->year = number(kYearAt, kDayAt - kYearAt);
    out->day = number(kDayAt, kSetAt - kDayAt);
    out->setDigits = end - kSetAt;
    out->set =
        number(kSetAt, out->setDigits < kMaxSetDigitsRead ? out->setDigits : kMaxSetDigitsRead);
    out->extension = name.substr(end);
    return true;
}

}  // namespace storage
