// The buffer plan: size lists, buffer lists, stored block size and allocation.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ProcTestSupport.h"
#include "config/ExpParam.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"

namespace {

using Sizes = std::vector<uint32_t>;

// Plans p through Setup and Allocate, as the start-up does.
struct Planned {
    _ExpParam p;
    _ProcessBuffers b;
    _ProcessChain chain;
    // Setup runs first and Allocate then reads chain.m_Plan.FixPP from it; a rejected experiment
    // throws out of this call, as the last test catches.
    bool Plan() {
        chain.Setup(&p, &b);
        return b.Allocate(&p, chain.m_Plan.FixPP);
    }
};

// Ns = 10, C = 2, Pa = 32, Pb = 16, one window that a 3-baud code shortens from 10 to 8
// heights, F = 8, pairs (0,0), (1,1), (0,1): 32-bit, ChHP delivery, every option.
void WorkedExample(_ExpParam& p, bool saveDC) {
    uint32_t flags = PROCFLAG_DATATYPE_FLOAT | PROCFLAG_COH_INT | PROCFLAG_DECODE |
                     PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT;
    // Saving the channels' DC adds 16 elements, which is 128 bytes of the stored block in the
    // first test.
    if (saveDC) flags |= PROCFLAG_SAVE_CHANNELS_DC;
    MakeExperiment(p, 10, 2, 32, 16, flags);
    p.MyGRCParam.Dyn_sfAcqDH = {1.0f};
    // 1 selects ChHP delivery and 2 selects HPCh, as the case names in the next test show.
    p.m_nRawArrangement = 1;
    p.MyGPParam.m_nCohInt = 2;
    p.MyGPParam.m_nCohIntStride = 1;
    p.MyGPParam.m_nExpType = 1;
    p.MyGPParam.m_nFFTPoints = 8;
    p.MyGPParam.m_nIncohInt = 2;
    p.MyGPParam.m_nSpecCombinations = 3;
    p.MyGPParam.m_pSpecComb = {{0, 0}, {1, 1}, {0, 1}};
    p.MyGRCParam.m_nCodes = 1;
    p.MyGRCParam.m_nBauds = 3;
    p.m_fBaudWidth = 1.0f;  // L = 3: 10 - 3 + 1 = 8 heights
    p.m_ppCodes = {{1, 1, -1}};
}

TEST(BufferPlan, WorkedExampleEntryByEntry) {
    for (bool saveDC : {false, true}) {
        Planned x;
        WorkedExample(x.p, saveDC);
        ASSERT_TRUE(x.Plan());
        EXPECT_EQ(8u, x.b.m_nHeights);
        // 640 = 10 samples × 2 channels × 32 profiles; coherent integration of 2 halves the
        // profiles to give 320; decoding's 8 heights give 8 × 2 × 16 = 256.
        EXPECT_EQ((Sizes{640, 640, 640, 320, 256, 256}), x.b.m_RawSizes);
        // The first entry is 8 × 2 × 16 = 256; the combination holds two self pairs of 16/2
        // profiles × 8 heights (128) plus the cross pair's 16 × 8 (128), 256 in all; the
        // incoherent output is 256 × F 8 / Pb 16 = 128.
        EXPECT_EQ((Sizes{256, 256, 128}), x.b.m_SpecSizes);
        EXPECT_EQ(6, x.b.m_nRawBuffers);
        EXPECT_EQ(3, x.b.m_nSpecBuffers);
        EXPECT_EQ((Sizes{640}), x.b.m_pSizes16);
        // Only the first raw entry is 16-bit; the 32-bit list is the other five raw entries
        // followed by the three spectra entries, eight in all like m_ppBuf32.
        EXPECT_EQ((Sizes{640, 640, 320, 256, 256, 256, 256, 128}), x.b.m_pSizes32);
        EXPECT_EQ(1u, x.b.m_ppBuf16.size());
        EXPECT_EQ(8u, x.b.m_ppBuf32.size());
        EXPECT_EQ(saveDC ? 16u : 0u, x.b.m_nDCLen);
        // The stored block is the last entry at 8 bytes per complex float: 128 × 8 = 1024, plus 16
        // DC elements × 8 = 128 when the DC is saved.
        EXPECT_EQ(saveDC ? 1024u + 128u : 1024u, x.p.MyGPParam.m_nSizeOfDataBlock);
    }
}

TEST(BufferPlan, ListsForSimplerExperiments) {
    // name labels the trace; raw and spec are the expected size lists, and blockBytes is the
    // stored block: element bytes times the last entry, 4 for 16-bit and 8 for 32-bit.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t rawArrangement;
        Sizes raw, spec, sizes16, sizes32;
        uint32_t blockBytes;
    };
    // Ns = 10, C = 2, Pa = 32, Pb = 16 (coherent integration of 2), F = 8.
    const Case cases[] = {
        {"16-bit HPCh, no option",
         PROCFLAG_DATATYPE_SHORT,
         2,
         {640, 640},
         {},
         {640, 640},
         {},
         4 * 640},
        {"32-bit ChHP, coherent integration",
         PROCFLAG_DATATYPE_FLOAT | PROCFLAG_COH_INT,
         1,
         {640, 640, 640, 320, 320},
         {},
         {640},
         {640, 640, 320, 320},
         8 * 320},
        {"16-bit ChHP, coherent integration",
         PROCFLAG_DATATYPE_SHORT | PROCFLAG_COH_INT,
         1,
         {640, 640, 320, 320},
         {},
         {640, 640, 320, 320},
         {},
         4 * 320},
        // Self pairs (0,0), (1,1) of Pb/2 profiles and the cross pair of Pb profiles,
        // then incoherent integration keeps F of Pb profiles.
        {"32-bit spectra with incoherent integration",
         PROCFLAG_DATATYPE_FLOAT | PROCFLAG_COH_INT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT,
         2,
         {640, 640, 320, 320},
         {320, 320, 160},
         {640},
         {640, 320, 320, 320, 320, 160},
         8 * 160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planned x;
        MakeExperiment(x.p, 10, 2, 32, 16, c.flags);
        x.p.m_nRawArrangement = c.rawArrangement;
        x.p.MyGPParam.m_nCohInt = 2;
        x.p.MyGPParam.m_nCohIntStride = 1;
        x.p.MyGPParam.m_nFFTPoints = 8;
        // Pairs are set in every case, yet the first three cases expect no spectra sizes, so
        // without the spectra option no spectra buffers are planned.
        x.p.MyGPParam.m_nSpecCombinations = 3;
        x.p.MyGPParam.m_pSpecComb = {{0, 0}, {1, 1}, {0, 1}};
        ASSERT_TRUE(x.Plan());
        EXPECT_EQ(c.raw, x.b.m_RawSizes);
        EXPECT_EQ(c.spec, x.b.m_SpecSizes);
        EXPECT_EQ(c.sizes16, x.b.m_pSizes16);
        EXPECT_EQ(c.sizes32, x.b.m_pSizes32);
        EXPECT_EQ(c.blockBytes, x.p.MyGPParam.m_nSizeOfDataBlock);
    }
}

TEST(BufferPlan, DecodingShortensEveryWindow) {
    // Two windows of 100 and 50 samples, a 13-baud code: 100 - 13 + 1 and 50 - 13 + 1.
    Planned x;
    MakeExperiment(x.p, 150, 2, 4, 4, PROCFLAG_DATATYPE_FLOAT | PROCFLAG_COH_INT | PROCFLAG_DECODE);
    x.p.MyGRCParam.m_nNumWindows = 2;
    // Start heights and steps per window; only the sample counts 100 and 50 enter the expected
    // heights.
    x.p.MyGRCParam.Dyn_sfAcqH0 = {0.0f, 200.0f};
    x.p.MyGRCParam.Dyn_sfAcqDH = {1.0f, 1.0f};
    x.p.MyGRCParam.Dyn_nAcqNSA = {100, 50};
    x.p.MyGPParam.m_nCohIntStride = 1;
    x.p.MyGRCParam.m_nCodes = 1;
    x.p.MyGRCParam.m_nBauds = 13;
    x.p.m_fBaudWidth = 1.0f;
    x.p.m_ppCodes = {std::vector<int8_t>(13, 1)};
    ASSERT_TRUE(x.Plan());
    // 126 = (100 − 13 + 1) + (50 − 13 + 1) = 88 + 38 heights over both windows.
    EXPECT_EQ(126u, x.b.m_nHeights);
    EXPECT_EQ(150u * 2 * 4, x.b.m_RawSizes[2]);  // coherent integration output
    // 1008 = 126 × 2 × 4 after decoding, against 1200 = 150 × 2 × 4 before.
    EXPECT_EQ(126u * 2 * 4, x.b.m_RawSizes[3]);  // decoded
}

TEST(BufferPlan, AllocatesAlignedBuffersAndAZeroedDCBuffer) {
    Planned x;
    WorkedExample(x.p, true);
    ASSERT_TRUE(x.Plan());
    EXPECT_TRUE(x.b.m_bAllocated);
    // 32-byte alignment is checked on the address, and a null pointer counts as a failure, so a
    // missing buffer fails too.
    auto aligned = [](const void* ptr) {
        return ptr != nullptr && reinterpret_cast<uintptr_t>(ptr) % 32 == 0;
    };
    for (const Complex32* buf : x.b.m_ppBuf32) EXPECT_TRUE(aligned(buf));
    EXPECT_TRUE(aligned(x.b.m_ppBuf16[0]));
    for (const void* s :
         {(const void*)x.b.m_pRe16, (const void*)x.b.m_pIm16, (const void*)x.b.m_pRe32,
          (const void*)x.b.m_pIm32, (const void*)x.b.m_pDC})
        EXPECT_TRUE(aligned(s));
    // With saveDC the DC buffer has 16 elements, all zero straight after allocation.
    for (uint32_t i = 0; i < x.b.m_nDCLen; ++i) {
        EXPECT_EQ(0.0f, x.b.m_pDC[i].re);
        EXPECT_EQ(0.0f, x.b.m_pDC[i].im);
    }
    x.b.Release();
    EXPECT_FALSE(x.b.m_bAllocated);
    EXPECT_EQ(nullptr, x.b.m_pDC);
    EXPECT_TRUE(x.b.m_ppBuf32.empty());
}

TEST(BufferPlan, ReceiverTransferBuffers) {
    // (Ns x C x NTX + m) x Pb x CohInt / NTX with m = 1, or 2 for the alternative receiver.
    for (bool rex : {false, true}) {
        Planned x;
        MakeExperiment(x.p, 100, 2, 8, 4, PROCFLAG_DATATYPE_SHORT);
        x.p.MyGPParam.m_nCohInt = 2;
        x.p.MyGRCParam.m_nNTX = 2;
        // Exactly one of the two receivers is selected; with m_bRex the extra term m becomes 2.
        x.p.m_bZEDA = rex ? 0 : 1;
        x.p.m_bRex = rex ? 1 : 0;
        x.p.MySysParam.m_nProfiles = 8;
        x.p.MyGPParam.m_nProfilesperBlock = 4;
        ASSERT_TRUE(x.Plan());
        // E.g. the first receiver: (100 × 2 × 2 + 1) × 4 × 2 / 2 = 401 × 4 = 1604; the alternative
        // gives 402 × 4 = 1608.
        const uint32_t want = (100 * 2 * 2 + (rex ? 2 : 1)) * 4 * 2 / 2;
        EXPECT_EQ(want, x.b.m_nXferLen);
        EXPECT_EQ(2 * want, x.b.m_nXfer2Len);
        EXPECT_NE(nullptr, x.b.m_pXfer);
        EXPECT_NE(nullptr, x.b.m_pXfer2);
    }
}

// A buffer of 0 elements (a key missing, misspelled or 0) or one too large is a parameter
// fault: refused before anything is allocated, naming the buffer and the keys that sized
// it, never reported as a lack of memory.
TEST(BufferPlan, UnusableSizesAreRefusedByTheirKeysBeforeAnyAllocation) {
    // spoil builds the faulty experiment into p; inMessage is a fragment that the error text must
    // contain.
    struct Case {
        const char* name;
        void (*spoil)(_ExpParam&);
        const char* inMessage;
    };
    const Case cases[] = {
        {"no acquired profiles",
         [](_ExpParam& p) { MakeExperiment(p, 10, 2, 0, 0, PROCFLAG_DATATYPE_FLOAT); },
         "The buffer for the acquired block, 10 samples per profile (the NSA(i)= values) x "
         "NUMBER OF CHANNELS=2 x ACQUIRED PROFILES=0, would hold 0 elements"},
        {"FFT points missing with incoherent integration",
         [](_ExpParam& p) {
             WorkedExample(p, false);
             // With F = 0 the incoherent output is 256 × 0 / 16 = 0 elements.
             p.MyGPParam.m_nFFTPoints = 0;
         },
         "The buffer for the incoherent integration output, the combination's 256 elements x "
         "FFTPOINTS=0 / PROFILES PER BLOCK=16, would hold 0 elements"},
        {"no channel pairs",
         [](_ExpParam& p) {
             WorkedExample(p, false);
             p.MyGPParam.m_nSpecCombinations = 0;
             p.MyGPParam.m_pSpecComb.clear();
         },
         "spectra combination output, TOTAL SPECTRAL COMBINATIONS=0 pairs"},
        {"self pairs of a one-profile block",
         [](_ExpParam& p) {
             // A self pair halves the single profile per block to 1 / 2 = 0 in integer arithmetic.
             MakeExperiment(p, 4, 1, 1, 1, PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA);
             p.MyGPParam.m_nExpType = 1;
             p.MyGPParam.m_nSpecCombinations = 1;
             p.MyGPParam.m_pSpecComb = {{0, 0}};
         },
         "PROFILES PER BLOCK=1 (halved for a self pair) x 4 heights, would hold 0 elements"},
        {"receiver without NTX",
         [](_ExpParam& p) {
             MakeExperiment(p, 10, 2, 4, 4, PROCFLAG_DATATYPE_SHORT);
             p.m_bRex = 1;
             // NTX = 0 with the alternative receiver must be refused, with NTX named in the
             // message.
             p.MyGRCParam.m_nNTX = 0;
         },
         "The receiver's transfer buffer would hold 0 elements (NTX=0"},
        {"an entry beyond a primitive's length",
         [](_ExpParam& p) { MakeExperiment(p, 65536, 64, 1024, 1024, PROCFLAG_DATATYPE_FLOAT); },
         "would hold 4294967296 elements, more than the 2147483647 a buffer can take"},
    };
    // The oversized case multiplies out to 65536 × 64 × 1024 = 2^32 = 4294967296 elements, beyond
    // 2^31 − 1 = 2147483647.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planned x;
        c.spoil(x.p);
        std::string message;
        // ThrownCode runs the call, returns the thrown code and fills message; Plan must throw
        // ZELERR_SETUP_REJECTED rather than return false.
        EXPECT_EQ(ZELERR_SETUP_REJECTED, ThrownCode([&] { x.Plan(); }, &message));
        EXPECT_NE(std::string::npos, message.find(c.inMessage)) << message;
        EXPECT_EQ(std::string::npos, message.find("allocating memory")) << message;
        // The refusal must come before any allocation, so every flag, list and pointer must still
        // be in its unallocated state.
        EXPECT_FALSE(x.b.m_bAllocated);
        EXPECT_TRUE(x.b.m_ppBuf16.empty());
        EXPECT_TRUE(x.b.m_ppBuf32.empty());
        EXPECT_EQ(nullptr, x.b.m_pRe16);
        EXPECT_EQ(nullptr, x.b.m_pDC);
        EXPECT_EQ(nullptr, x.b.m_pXfer);
    }
}

}  // namespace
