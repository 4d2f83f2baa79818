#pragma once
// The parameter-file reader over text already in memory. _ExpParam::SysParamScanFile
// loads the file and hands its text here; tests and the fuzzer call it directly.

#include <cstddef>
#include <string_view>

struct _ExpParam;

// Largest parameter file accepted. Real files are a few kilobytes; the limit keeps a
// wrong path (a device, a data file) from being loaded whole.
constexpr std::size_t kMaxParamFileBytes = 16u * 1024u * 1024u;

// Reads the keys of text into param (m_szParamFile is left alone). Never fails: a line
// whose key is not known is ignored with a warning that gives its line number and the
// closest known key; malformed numbers read as 0. name (the file's path) goes into the
// messages when given.
//
// Beyond the key table, these rules keep the record safe to use whatever the file holds:
// - No table is longer than its count: m_ppCodes has at most m_nCodes rows of m_nBauds,
//   m_ppfProcessCodes at most m_nProcessCodes rows of m_nProcessBauds, m_pSpecComb at
//   most m_nSpecCombinations pairs, each window or tau array at most its count, m_pCards
//   at most m_nCards entries, m_pConfFiles at most m_nConfFiles names.
// - A block whose lines stop before its announced count (at the end of the text, or at a
//   line that begins with a key of its own, which is then read as that key) is reported
//   with the line and keeps its announced count; only complete items are kept. The
//   set-up refuses such a record (ParamIncompleteBlock) rather than run a part of it.
// - A count that comes after the lines it sizes ("NUMBER OF CODES=" after the code lines,
//   and the like) is reported and ignored; a count whose lines never come is reported
//   and set to 0.
// - A code width above what a code line can hold is cut to that (with a message).
// - Lines after "SAVE DATA=" are not read; the first of them is reported.
void SysParamScanText(_ExpParam& param, std::string_view text, const char* name = nullptr);
