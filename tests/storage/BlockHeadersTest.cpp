// The experiment headers as bytes: sizes, field offsets, packed code words and the
// variable parts, read back by offset.

#include <gtest/gtest.h>

#include "StorageFixture.h"
#include "processing/ZelToolsExcep.h"

namespace storage_test {
namespace {

using BlockHeadersTest = StorageFixture;

// With code type 0 and one acquisition window the sizes work out as 24 for the system header, 116
// fixed plus 12 for the window in the radar-controller header, and 40 fixed plus 12 for one data
// window in the processing header: 204 buffered bytes, and 228 once the 24-byte block header is
// counted.
TEST_F(BlockHeadersTest, SingleWindowWithoutCodesGivesTheWorkedSizes) {
    _SysParam& sys = m_param.MySysParam;
    sys.m_nSamples = 8;
    sys.m_nProfiles = 128;
    sys.m_nChannels = 2;
    _GRCParam& rc = m_param.MyGRCParam;
    rc.m_nExperiments = 3;
    rc.m_nNTX = 2;
    rc.m_fIPP = 300.0f;
    rc.m_fTXA = 1.5f;
    rc.m_fTXB = -2.25f;
    rc.m_nLine6Function = 3;
    rc.m_nLine5Function = 4;
    rc.m_fClock = 60.0f;
    // All 20 bytes are copied, including those after the embedded NUL, so the check at r + 56
    // shows the field is stored verbatim rather than as a C string.
    std::memcpy(rc.m_sPulseSelTR, "1,3,5\r\n\0tail-bytes!", 20);
    // Only five bytes are set here, so the stored field must carry zeros after "ALL\n".
    std::memcpy(rc.m_sPulseSelTXB, "ALL\n", 5);
    // Code type 0: the codes of the record must not reach the file.
    rc.m_nCodes = 1;
    rc.m_nBauds = 3;
    m_param.m_ppCodes = {{1, -1, 1}};
    _GPParam& gp = m_param.MyGPParam;
    gp.m_nExpType = 0;
    gp.m_nSizeOfDataBlock = 8192;
    gp.m_nOutProfiles = 128;
    gp.m_nDataBlocksPerFile = 7;
    // Expected back unchanged as 0x81 at processing field 6.
    gp.m_nProcessFlags = 0x80 | 0x1;
    gp.m_nCohInt = 4;
    gp.m_nIncohInt = 5;

    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    // The header size counts the 24-byte block header, which the buffer does not hold: 228 = 204 +
    // 24.
    ASSERT_EQ(w.m_nHeaderSize, 228u);
    EXPECT_EQ(sys.m_nSize, 24u);
    EXPECT_EQ(rc.m_nSize, 128u);
    EXPECT_EQ(gp.m_nSize, 52u);
    const std::vector<uint8_t>& h = w.m_pHeaderBuffer;
    ASSERT_EQ(h.size(), 204u);

    // System header.
    const uint32_t sysFields[] = {24, 8, 128, 2, 12, 32};
    // The first field of each header is its own size, so these reads also check where the next
    // header starts.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(U32(h, 4 * i), sysFields[i]) << "system field " << i;

    // Radar-controller header at 24.
    const size_t r = 24;
    EXPECT_EQ(U32(h, r + 0), 128u);
    EXPECT_EQ(U32(h, r + 4), 3u);
    EXPECT_EQ(U32(h, r + 8), 2u);
    EXPECT_EQ(F32(h, r + 12), 300.0f);
    EXPECT_EQ(F32(h, r + 16), 1.5f);
    EXPECT_EQ(F32(h, r + 20), -2.25f);
    EXPECT_EQ(U32(h, r + 24), 1u);  // windows
    EXPECT_EQ(U32(h, r + 28), 0u);  // taus
    EXPECT_EQ(U32(h, r + 32), 0u);  // code type
    EXPECT_EQ(U32(h, r + 36), 3u);
    EXPECT_EQ(U32(h, r + 40), 4u);
    EXPECT_EQ(F32(h, r + 44), 60.0f);
    EXPECT_EQ(U32(h, r + 48), 0u);
    EXPECT_EQ(U32(h, r + 52), 0u);
    EXPECT_EQ(0, std::memcmp(&h[r + 56], rc.m_sPulseSelTR, 20));
    // A 20-byte field this test never sets comes out all zero.
    EXPECT_EQ(0, std::memcmp(&h[r + 76], std::vector<uint8_t>(20, 0).data(), 20));
    EXPECT_EQ(0, std::memcmp(&h[r + 96], "ALL\n\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
    // The single window sits at 116 as first height, spacing and sample count, 12 bytes; the same
    // triple closes the processing header at q + 40.
    EXPECT_EQ(F32(h, r + 116), 90.0f);
    EXPECT_EQ(F32(h, r + 120), 0.15f);
    EXPECT_EQ(I32(h, r + 124), 8);

    // Processing header right after, at 24 + 128.
    const size_t q = 24 + 128;
    // Field 5 counts the data windows and field 9 counts the spectra pairs; no pairs are given
    // here, so it is 0.
    const uint32_t procFields[] = {52, 0, 8192, 128, 7, 1, 0x81, 4, 5, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(U32(h, q + 4 * i), procFields[i]) << "field " << i;
    EXPECT_EQ(F32(h, q + 40), 90.0f);
    EXPECT_EQ(F32(h, q + 44), 0.15f);
    EXPECT_EQ(I32(h, q + 48), 8);
}

struct CodeCase {
    const char* label;
    std::vector<std::vector<int8_t>> codes;
    std::vector<uint32_t> words;  // all codes, code by code
};

// A +1 baud is a set bit and -1 a clear one, with the last baud in bit 0 of the last word; the
// first word holds the leftover bauds, so 40 bauds give 8 in word 0 and 32 in word 1. Example: the
// 13-baud code reads 1 1111 0011 0101, which is 0x1F35.
TEST_F(BlockHeadersTest, CodesArePackedLastBaudInBitZeroOfLastWord) {
    const std::vector<int8_t> first8 = {1, -1, 1, 1, -1, -1, -1, 1};  // 0b10110001
    std::vector<int8_t> baud40 = first8;
    for (int i = 0; i < 32; ++i) baud40.push_back(i == 31 ? -1 : 1);
    std::vector<int8_t> baud32(32, -1);
    baud32[0] = 1;
    const CodeCase cases[] = {
        {"13-baud", {{1, 1, 1, 1, 1, -1, -1, 1, 1, -1, 1, -1, 1}}, {0x1F35}},
        {"40-baud in two words", {baud40}, {0xB1, 0xFFFFFFFE}},
        {"32 bauds fill one word", {baud32}, {0x80000000}},
        {"two codes, code by code", {{1, 1, -1}, {-1, 1, 1}}, {0x6, 0x3}},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        _GRCParam& rc = m_param.MyGRCParam;
        rc.m_nCodeType = 1;
        rc.m_nCodes = static_cast<uint32_t>(c.codes.size());
        rc.m_nBauds = static_cast<uint32_t>(c.codes[0].size());
        m_param.m_ppCodes = c.codes;
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        // 116 fixed bytes, one 12-byte window, the code count and baud count, then one 32-bit word
        // per entry of words.
        const uint32_t rSize = 116 + 12 + 8 + 4 * static_cast<uint32_t>(c.words.size());
        EXPECT_EQ(rc.m_nSize, rSize);
        // The block header and the system header, 24 bytes each, come before the radar-controller
        // header, and the 52-byte processing header comes after it.
        EXPECT_EQ(w.m_nHeaderSize, 24 + 24 + rSize + 52);
        const std::vector<uint8_t>& h = w.m_pHeaderBuffer;
        // The code part starts after the fixed part and the one window.
        const size_t at = 24 + 116 + 12;
        EXPECT_EQ(U32(h, at), rc.m_nCodes);
        EXPECT_EQ(U32(h, at + 4), rc.m_nBauds);
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(U32(h, at + 8 + 4 * i), c.words[i]) << "word " << i;
        // The processing header follows the last word.
        EXPECT_EQ(U32(h, 24 + rSize), 52u);
    }
}

TEST_F(BlockHeadersTest, VariablePartsFollowInOrder) {
    _GRCParam& rc = m_param.MyGRCParam;
    rc.m_nNumWindows = 2;
    rc.Dyn_sfAcqH0 = {90.0f, 300.0f};
    rc.Dyn_sfAcqDH = {0.15f, 1.5f};
    rc.Dyn_nAcqNSA = {100, 50};
    rc.m_nNumTaus = 3;
    rc.Dyn_sfTaus = {0.5f, 1.0f, 2.0f};
    _GPParam& gp = m_param.MyGPParam;
    m_fix.m_nData_Windows = 2;
    m_fix.Dyn_sfData_H0 = {90.0f, 300.0f};
    m_fix.Dyn_sfData_DH = {0.15f, 1.5f};
    m_fix.Dyn_nData_NSA = {88, 38};
    gp.m_nSpecCombinations = 3;
    gp.m_pSpecComb = {{0, 0}, {1, 1}, {0, 1}};
    gp.m_nProcessCodes = 2;
    gp.m_nProcessBauds = 3;
    m_param.m_ppfProcessCodes = {{1.0f, -1.0f, 1.0f}, {-1.0f, -1.0f, 0.5f}};

    {
        SCOPED_TRACE("processing codes flagged");
        gp.m_nProcessFlags = 0x80 | PROCFLAG_PROCESS_CODES;
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        const uint32_t rSize = 116 + 24 + 12;
        // 40 fixed bytes, two 12-byte data windows, three pairs of two bytes, the code and baud
        // counts, and six floats.
        const uint32_t qSize = 40 + 24 + 6 + 8 + 24;
        ASSERT_EQ(rc.m_nSize, rSize);
        ASSERT_EQ(gp.m_nSize, qSize);
        EXPECT_EQ(w.m_nHeaderSize, 48 + rSize + qSize);
        const std::vector<uint8_t>& h = w.m_pHeaderBuffer;
        ASSERT_EQ(h.size(), 24 + rSize + qSize);
        const size_t win = 24 + 116;
        // The second window follows the first at 12 bytes on, and the taus follow the windows at
        // win + 24.
        EXPECT_EQ(F32(h, win + 12), 300.0f);
        EXPECT_EQ(F32(h, win + 16), 1.5f);
        EXPECT_EQ(I32(h, win + 20), 50);
        EXPECT_EQ(F32(h, win + 24), 0.5f);
        EXPECT_EQ(F32(h, win + 32), 2.0f);
        const size_t q = 24 + rSize;
        EXPECT_EQ(U32(h, q + 20), 2u);
        EXPECT_EQ(U32(h, q + 36), 3u);
        // The processing header takes its window counts from m_fix (38), not from the radar record
        // (50).
        EXPECT_EQ(I32(h, q + 40 + 12 + 8), 38);
        const size_t pairs = q + 40 + 24;
        const uint8_t expectedPairs[] = {0, 0, 1, 1, 0, 1};
        EXPECT_EQ(0, std::memcmp(&h[pairs], expectedPairs, 6));
        EXPECT_EQ(U32(h, pairs + 6), 2u);
        // The pairs are 6 bytes long, so the counts that follow them sit at odd offsets: 6 and 10.
        EXPECT_EQ(U32(h, pairs + 10), 3u);
        const float values[] = {1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 0.5f};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(F32(h, pairs + 14 + 4 * i), values[i]) << i;
    }
    {
        SCOPED_TRACE("processing codes present but not flagged");
        gp.m_nProcessFlags = 0x80;
        _DataWriter w;
        w.BuildHeaders(&m_param, m_fix);
        // Without the flag the codes part (8 + 24 bytes) is left out, even though the record holds
        // codes.
        EXPECT_EQ(gp.m_nSize, 40u + 24 + 6);
        EXPECT_EQ(w.m_pHeaderBuffer.size(), 24u + rc.m_nSize + gp.m_nSize);
    }
}

TEST_F(BlockHeadersTest, CountsBeyondTheRecordAreWrittenAsZeros) {
    // Counts that promise more than the record holds keep the header parseable: the
    // layout follows the counts and the missing entries are zero.
    _GRCParam& rc = m_param.MyGRCParam;
    rc.m_nNumWindows = 2;  // one window in the vectors
    rc.m_nNumTaus = 1;     // no taus
    rc.m_nCodeType = 1;
    rc.m_nCodes = 2;  // one code row, shorter than the bauds
    rc.m_nBauds = 4;
    m_param.m_ppCodes = {{1, 1}};
    _GPParam& gp = m_param.MyGPParam;
    gp.m_nSpecCombinations = 2;  // one pair
    gp.m_pSpecComb = {{2, 3}};
    _DataWriter w;
    w.BuildHeaders(&m_param, m_fix);
    // Two windows (24 bytes), one tau (4), the counts (8), and two codes of one word each, since 4
    // bauds fit in one word.
    const uint32_t rSize = 116 + 24 + 4 + 8 + 8;
    ASSERT_EQ(rc.m_nSize, rSize);
    ASSERT_EQ(gp.m_nSize, 40u + 12 + 4);
    const std::vector<uint8_t>& h = w.m_pHeaderBuffer;
    ASSERT_EQ(h.size(), 24u + rSize + 56);
    const size_t win = 24 + 116;
    EXPECT_EQ(I32(h, win + 8), 8);
    // Bytes 12 to 27 after win are the second window and the tau, which the record does not hold,
    // so they must be zero.
    for (int i = 3; i < 7; ++i) EXPECT_EQ(U32(h, win + 4 * i), 0u) << "window 2 / tau " << i;
    // Two +1 bauds, then two missing bauds written as 0 bits: binary 1100.
    EXPECT_EQ(U32(h, win + 28 + 8), 0xCu);  // bauds +1 +1 then two missing
    EXPECT_EQ(U32(h, win + 28 + 12), 0u);   // missing code
    // The pairs follow the 40 fixed bytes and one 12-byte data window; the second pair, which is
    // missing, is written as 0, 0.
    const size_t pairs = 24 + rSize + 52;
    const uint8_t expectedPairs[] = {2, 3, 0, 0};
    EXPECT_EQ(0, std::memcmp(&h[pairs], expectedPairs, 4));
}

// 0xFFFFFFFF taus at 4 bytes each would need about 16 GiB, so BuildHeaders must throw, and its
// message must name the count.
TEST_F(BlockHeadersTest, AbsurdCountIsRefusedAtSetUp) {
    m_param.MyGRCParam.m_nNumTaus = 0xFFFFFFFFu;
    _DataWriter w;
    try {
        w.BuildHeaders(&m_param, m_fix);
        FAIL() << "a 16 GiB header was accepted";
    } catch (const ZelToolsExcep& e) {
        EXPECT_NE(std::string(e.what()).find("taus 4294967295"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace storage_test
