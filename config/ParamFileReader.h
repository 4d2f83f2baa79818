#pragma once
// The parameter-file reader over text already in memory. _ExpParam::SysParamScanFile
// loads the file and hands its text here; tests and the fuzzer call it directly.

#include <cstddef>
#include <string_view>

struct _ExpParam;

// Largest parameter file accepted. Real files are a few kilobytes; the limit keeps a
// wrong path (a device, a data file) from being loaded whole.
constexpr std::size_t kMaxParamFileBytes = 16u * 1024u * 1024u;

// Reads the keys of text into param (m_szParamFile is left alone). Never fails: unknown
// lines are ignored and malformed numbers read as 0.
//
// Beyond the key table, these rules keep the record self-consistent whatever the file
// holds:
// - Every table agrees with its count when reading ends: m_ppCodes has m_nCodes rows of
//   m_nBauds, m_ppfProcessCodes m_nProcessCodes rows of m_nProcessBauds, m_pSpecComb
//   m_nSpecCombinations pairs, each window or tau array its count, m_pCards m_nCards
//   entries (except after the too-many-cards message), m_pConfFiles m_nConfFiles names.
// - A block cut short by the end of the text keeps the items it began; an item's missing
//   numbers are 0 and a code line's missing characters are -1; the count drops to the
//   items kept.
// - A count that comes after the lines it sizes ("NUMBER OF CODES=" after the code lines,
//   and the like) is reported and ignored; a count whose lines never come is reported
//   and set to 0.
// - A code width above what a code line can hold is cut to that (with a message).
void SysParamScanText(_ExpParam& param, std::string_view text);
