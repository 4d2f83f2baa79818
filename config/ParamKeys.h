#pragma once
// The keys the parameter-file reader knows, with what an operator needs to write them:
// the type of the value, the default, the unit, the processing flag bit the key sets and
// what it does. The reader takes from here what a key looks like (to warn about unknown
// and misspelled keys, and to end a block at a line that is a key of its own); the
// experiment-file documentation is checked against this table.

#include <cstddef>
#include <span>
#include <string>

struct ParamKeyInfo {
    const char* key;      // as the line begins, in capitals (most end in "=")
    const char* group;    // the reader's group that handles it
    const char* type;     // what the value is
    const char* deflt;    // the value before the file is read ("" when none)
    const char* unit;     // "" when none
    const char* flagBit;  // bit of the processing flags it sets or clears, "" when none
    const char* effect;   // what it does
    const char* block;    // the lines that follow the key, nullptr when none
};

std::span<const ParamKeyInfo> ParamKeys();

// The known key that the upper-cased line begins with, or nullptr.
const ParamKeyInfo* FindParamKey(const char* upperLine);

// The known key closest to the key part of an upper-cased line that matched none (the
// text up to its first "=", blanks around it ignored), or nullptr when nothing is close
// enough to be a likely misspelling.
const ParamKeyInfo* ClosestParamKey(const char* upperLine);

// The key table as the Markdown table of the experiment-file documentation.
std::string ParamKeyTableMarkdown();
