/*
 * Checks an experiment record after its parameter file was read, in two independent ways.
 * ParamRecordConsistent tests a fixed list of rules in order (tables no longer than their counts,
 * terminated text fields, exactly one sample format bit, samples per profile equal to the window
 * sum) and stops at the first broken one. ParamIncompleteBlock looks for the opposite case, a
 * table shorter than its announced count, and returns a message for the first such block. The
 * helpers compare sizes only and never change the record.
 */
#include "config/ParamConsistency.h"

#include <cstdint>
#include <cstring>

#include "config/ExpParam.h"

namespace {

// The whole array of N bytes is searched, so a field filled to its last byte with no NUL fails;
// for example, a 20-byte pulse selection with 20 non-zero bytes.
template <std::size_t N>
bool Terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr;
}

// Fewer rows than the count pass, but every present row must match the width exactly; with a count
// of 4 and a width of 13, three rows of 13 pass, while a row of 12 fails.
template <typename Table>
bool RowsOf(const Table& table, std::size_t rows, std::size_t width) {
    if (table.size() > rows) return false;
    for (const auto& row : table)
        if (row.size() != width) return false;
    return true;
}

// The three arrays of a window block have one entry per window read, never more than
// the count (fewer when the block was cut short).
template <typename A, typename B, typename C>
bool Windows(uint32_t count, const A& h0, const B& nsa, const C& dh) {
    if (h0.size() != nsa.size() || h0.size() != dh.size()) return false;
    // Empty arrays pass for any count, including a count of 0.
    return h0.size() <= count;
}

}  // namespace

bool ParamRecordConsistent(const _ExpParam& p, std::string* why) {
    const _GRCParam& rc = p.MyGRCParam;
    const _GPParam& gp = p.MyGPParam;
    // The rule text is written only when why is non-null, and the lambda always returns false, so
    // each check returns its result in one line; why is left untouched when every rule holds.
    auto fail = [why](const char* rule) {
        if (why != nullptr) *why = rule;
        return false;
    };
    if (!RowsOf(p.m_ppCodes, rc.m_nCodes, rc.m_nBauds))
        return fail("m_ppCodes is more than m_nCodes rows, or a row is not m_nBauds");
    if (!RowsOf(p.m_ppfProcessCodes, gp.m_nProcessCodes, gp.m_nProcessBauds))
        return fail(
            "m_ppfProcessCodes is more than m_nProcessCodes rows, or a row is not "
            "m_nProcessBauds");
    if (gp.m_pSpecComb.size() > gp.m_nSpecCombinations)
        return fail("m_pSpecComb holds more than m_nSpecCombinations pairs");
    if (rc.Dyn_sfTaus.size() > rc.m_nNumTaus) return fail("Dyn_sfTaus holds more than m_nNumTaus");
    if (p.m_pConfFiles.size() > p.m_nConfFiles)
        return fail("m_pConfFiles holds more than m_nConfFiles names");
    if (p.m_pCards.size() > p.m_nCards) return fail("m_pCards holds more than m_nCards entries");
    if (!Windows(rc.m_nNumWindows, rc.Dyn_sfAcqH0, rc.Dyn_nAcqNSA, rc.Dyn_sfAcqDH))
        return fail("sampling window arrays do not match m_nNumWindows");
    if (!Windows(p.m_nL5Windows, p.Dyn_sfL5H0, p.Dyn_nL5NSA, p.Dyn_sfL5DH))
        return fail("line 5 window arrays do not match m_nL5Windows");
    if (!Windows(p.m_nL6Windows, p.Dyn_sfL6H0, p.Dyn_nL6NSA, p.Dyn_sfL6DH))
        return fail("line 6 window arrays do not match m_nL6Windows");
    if (!(Terminated(gp.m_szExpName) && Terminated(gp.m_szDataDir) && Terminated(gp.m_szDataPath) &&
          Terminated(p.m_szFilterFile) && Terminated(p.m_szFTPServer) && Terminated(p.m_szFTPDir) &&
          Terminated(p.m_szFTPFile) && Terminated(p.m_szFTPUser) && Terminated(p.m_szFTPPasswd) &&
          Terminated(rc.m_sPulseSelTR) && Terminated(rc.m_sPulseSelTXA) &&
          Terminated(rc.m_sPulseSelTXB)))
        return fail("a text field has no terminator");
    // Only the two format bits are kept: 0x80 alone or 0x400 alone passes, while 0x480 (both) or 0
    // (neither) fails. Other bits of PROCFLAG_DATATYPE_MASK are not looked at.
    const uint32_t format =
        gp.m_nProcessFlags & (PROCFLAG_DATATYPE_SHORT | PROCFLAG_DATATYPE_FLOAT);
    if (format != PROCFLAG_DATATYPE_SHORT && format != PROCFLAG_DATATYPE_FLOAT)
        return fail("not exactly one sample format bit (0x80, 0x400) is set");
    // The samples per profile are the windows' sum, saturated at 32 bits.
    uint64_t sum = 0;
    // The sum is kept in 64 bits so it cannot wrap; for example, two windows of 2147483647 give
    // 4294967294, which is still below UINT32_MAX and must equal m_nSamples exactly. A negative
    // count fails before it is added.
    for (int32_t n : rc.Dyn_nAcqNSA) {
        if (n < 0) return fail("a sampling window has a negative sample count");
        sum += static_cast<uint64_t>(n);
    }
    const uint64_t expected = sum > UINT32_MAX ? UINT32_MAX : sum;
    if (p.MySysParam.m_nSamples != expected)
        return fail("m_nSamples is not the sum of Dyn_nAcqNSA");
    return true;
}

// Blocks are tested in this fixed order, and only the first short one is reported.
std::string ParamIncompleteBlock(const _ExpParam& p) {
    const _GRCParam& rc = p.MyGRCParam;
    const _GPParam& gp = p.MyGPParam;
    // The count is appended right after the key; for example, "NUMBER OF TAUS=", 5, 3 and "tau"
    // give "\"NUMBER OF TAUS=5\" but the file gives only 3 tau(s): ...".
    auto text = [](const char* key, uint64_t announced, uint64_t read, const char* items) {
        return std::string("\"") + key + std::to_string(announced) + "\" but the file gives only " +
               std::to_string(read) + " " + items +
               "(s): complete the block or correct the count (the reader's warning names the "
               "line where the block ended).";
    };
    // The acquisition windows keep a default count of 1 without arrays when the file has
    // no block: the chain's own check reports that case.
    if (!rc.Dyn_sfAcqH0.empty() && rc.Dyn_sfAcqH0.size() < rc.m_nNumWindows)
        return text("SAMPLING WINDOWS=", rc.m_nNumWindows, rc.Dyn_sfAcqH0.size(),
                    "complete window");
    if (p.Dyn_sfL5H0.size() < p.m_nL5Windows)
        return text("SAMPLING WINDOWS (LINE 5)=", p.m_nL5Windows, p.Dyn_sfL5H0.size(),
                    "complete window");
    if (p.Dyn_sfL6H0.size() < p.m_nL6Windows)
        return text("SAMPLING WINDOWS (LINE 6)=", p.m_nL6Windows, p.Dyn_sfL6H0.size(),
                    "complete window");
    if (rc.Dyn_sfTaus.size() < rc.m_nNumTaus)
        return text("NUMBER OF TAUS=", rc.m_nNumTaus, rc.Dyn_sfTaus.size(), "tau");
    if (p.m_ppCodes.size() < rc.m_nCodes)
        return text("NUMBER OF CODES=", rc.m_nCodes, p.m_ppCodes.size(), "code line");
    if (p.m_ppfProcessCodes.size() < gp.m_nProcessCodes)
        return text("NUMBER OF PROCESS CODES=", gp.m_nProcessCodes, p.m_ppfProcessCodes.size(),
                    "complete process code");
    if (gp.m_pSpecComb.size() < gp.m_nSpecCombinations)
        return text("TOTAL SPECTRAL COMBINATIONS=", gp.m_nSpecCombinations, gp.m_pSpecComb.size(),
                    "channel pair");
    // Ten or more cards are refused by the reader with its message and read no lines.
    if (p.m_nCards < 10 && p.m_pCards.size() < p.m_nCards)
        return text("NUMBER OF CARDS=", p.m_nCards, p.m_pCards.size(), "card line");
    if (p.m_pConfFiles.size() < p.m_nConfFiles)
        return text("NUMBEROFCONFFILES=", p.m_nConfFiles, p.m_pConfFiles.size(),
                    "configuration file line");
    // Every block tested above held at least its announced count.
    return {};
}
