// Chain set-up (data windows, sampled codes, rejections), building (listing, stage order,
// buffer count) and running.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ProcTestSupport.h"
#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/FormatStages.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "processing/Reorder.h"
#include "stages/ChainStages.h"

namespace {

// Tests for _ProcessChain, covering how Setup turns an _ExpParam into a plan, how BuildChain links
// stages into a chain, and how Run passes one block through that chain. The Chain helper holds an
// experiment record, its buffer set and the chain, and runs them in the order the code needs.
// Setup comes first, because Allocate sizes the buffers from the plan's FixPP. BuildChain comes
// after Allocate, because it wires each step to a buffer in that set and prints the chain's
// listing to stdout. Each test sets up the record, most through MakeExperiment, and then changes
// the one setting it exercises.
struct Chain {
    _ExpParam p;
    _ProcessBuffers b;
    _ProcessChain chain;
    // The start-up sequence; returns the console listing of BuildChain.
    std::string Build() {
        chain.Setup(&p, &b);
        // EXPECT rather than ASSERT, so a failed allocation is reported but Build still goes on to
        // BuildChain.
        EXPECT_TRUE(b.Allocate(&p, chain.m_Plan.FixPP));
        // BuildChain prints its listing to stdout, so the capture is started before the call and
        // its text becomes the return value.
        testing::internal::CaptureStdout();
        try {
            chain.BuildChain(ChainStages());
        } catch (...) {
            // Ends the capture before the exception leaves, so stdout is restored and a later test
            // can start a new capture.
            testing::internal::GetCapturedStdout();
            throw;
        }
        return testing::internal::GetCapturedStdout();
    }
};

// ---- Setup ---------------------------------------------------------------------------------

TEST(ChainSetup, DecodingKeepsTheHeightsWhereAWholeCodeFits) {
    // 13 bauds of one resolution each: 100 samples leave 88 heights; without decoding 100.
    for (bool decoding : {true, false}) {
        // Each pass uses a fresh Chain, so state from the decoding pass cannot leak into the
        // non-decoding one.
        Chain x;
        MakeExperiment(x.p, 100, 1, 1, 1,
                       PROCFLAG_DATATYPE_FLOAT | (decoding ? uint32_t(PROCFLAG_DECODE) : 0u));
        x.p.MyGRCParam.Dyn_sfAcqDH = {1.5f};
        x.p.MyGRCParam.m_nCodes = 1;
        x.p.MyGRCParam.m_nBauds = 13;
        x.p.m_fBaudWidth = 1.5f;
        x.p.m_ppCodes = {std::vector<int8_t>(13, 1)};
        x.chain.Setup(&x.p, &x.b);
        const _FixPP& fix = x.chain.m_Plan.FixPP;
        EXPECT_EQ(1u, fix.m_nData_Windows);
        // At DH 1.5 a baud width of 1.5 gives one sample per baud, so the code spans 13 samples
        // and 100 - 13 + 1 = 88 heights remain when decoding; without decoding all 100 stay.
        EXPECT_EQ((std::vector<int32_t>{decoding ? 88 : 100}), fix.Dyn_nData_NSA);
        EXPECT_EQ(std::vector<float>{1.5f}, fix.Dyn_sfData_DH);
    }
}

// A code whose length is not exact in binary: the height count follows the sampled code
// (bauds x samples per baud), not L / DH cut in single precision (12.999999 heights of
// code for 13 bauds at 0.1 kept one height too many). Both decoders then agree at every
// kept height; at a height too many the time-domain decoder sums a cut code while the
// frequency-domain one wraps to the start of the profile.
TEST(ChainSetup, HeightsFollowTheSampledCodeForEveryResolution) {
    struct Case {
        uint32_t bauds;
        float dh;
        float txa;  // as the experiment file writes it: bauds x resolution
    };
    const Case cases[] = {{13, 0.1f, 1.3f}, {13, 0.2f, 2.6f}, {11, 0.15f, 1.65f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bauds << " bauds at DH " << c.dh);
        std::vector<Complex32> decoded[2];
        for (uint32_t type : {DECODING_TIME_DOMAIN, DECODING_FREQ_DOMAIN}) {
            Chain x;
            MakeExperiment(x.p, 64, 1, 1, 1, PROCFLAG_DATATYPE_FLOAT | PROCFLAG_DECODE);
            // Arrangement 2 is the layout whose listing has no ChHP to HPCh conversion, as the
            // first ChainBuild test shows.
            x.p.m_nRawArrangement = 2;
            x.p.MyGPParam.m_nDecodingType = type;
            x.p.MyGRCParam.Dyn_sfAcqDH = {c.dh};
            x.p.MyGRCParam.m_fTXA = c.txa;
            x.p.MyGRCParam.m_nCodes = 1;
            x.p.MyGRCParam.m_nBauds = c.bauds;
            // The width comes from a division in single precision, so it need not equal c.dh
            // exactly; the expected height count below still assumes one sample per baud.
            x.p.m_fBaudWidth = c.txa / float(c.bauds);  // as the reader derives it
            std::vector<int8_t> code(c.bauds);
            // Mixes signs deterministically, for example b = 0 gives 3 % 5 = 3, so +1, and b = 1
            // gives 10 % 5 = 0, so -1, so that a misplaced code sample changes the decoded values.
            for (uint32_t b = 0; b < c.bauds; ++b) code[b] = (b * 7 + 3) % 5 < 2 ? -1 : 1;
            x.p.m_ppCodes = {code};
            x.Build();
            // One sample per baud: for 13 bauds, 64 - 13 + 1 = 52 heights are kept.
            EXPECT_EQ((std::vector<int32_t>{int32_t(64 - c.bauds + 1)}),
                      x.chain.m_Plan.FixPP.Dyn_nData_NSA);
            EXPECT_EQ(c.bauds, x.chain.m_Plan.sampledCodes[0].size());

            // Fills the raw block with spread, non-constant samples: the real part ranges over
            // -100..100 and the imaginary part over -75..75.
            for (int i = 0; i < 64; ++i)
                x.b.m_ppBuf16[0][i] = {int16_t((i * 37) % 201 - 100), int16_t((i * 53) % 151 - 75)};
            EXPECT_TRUE(x.chain.Run());
            // The last 32-bit buffer receives the decoded profile, and its first m_nHeights
            // elements are compared.
            const Complex32* out = x.b.m_ppBuf32.back();
            // The bool index stores the time-domain result in slot 0 and the frequency-domain
            // result in slot 1.
            decoded[type == DECODING_FREQ_DOMAIN].assign(out, out + x.b.m_nHeights);
        }
        ASSERT_EQ(decoded[0].size(), decoded[1].size());
        float peak = 0;
        // The tolerance scales with the largest magnitude, so rounding differences between direct
        // sums and the FFT path do not fail the comparison.
        for (const Complex32& v : decoded[0]) peak = std::max(peak, std::hypot(v.re, v.im));
        for (size_t h = 0; h < decoded[0].size(); ++h) {
            EXPECT_NEAR(decoded[0][h].re, decoded[1][h].re, 1e-4f * peak) << "height " << h;
            EXPECT_NEAR(decoded[0][h].im, decoded[1][h].im, 1e-4f * peak) << "height " << h;
        }
    }
}

TEST(ChainSetup, SampledCodesRepeatEveryBaudPerSample) {
    struct Case {
        float baudWidth;  // in resolutions of 1.0
        std::vector<int8_t> row0;
    };
    // 1.5 + 0.5 = 2 samples per baud; 1.4 + 0.5 truncates to 1.
    const Case cases[] = {{1.5f, {1, 1, -1, -1, 1, 1}}, {1.4f, {1, -1, 1}}};
    // Both codes share one baud width, so row 0 is checked sample by sample, while row 1 only has
    // to match its length.
    for (const Case& c : cases) {
        Chain x;
        MakeExperiment(x.p, 100, 1, 1, 1, PROCFLAG_DATATYPE_FLOAT);
        x.p.MyGRCParam.Dyn_sfAcqDH = {1.0f};
        x.p.MyGRCParam.m_nCodes = 2;
        x.p.MyGRCParam.m_nBauds = 3;
        x.p.m_fBaudWidth = c.baudWidth;
        x.p.m_ppCodes = {{1, -1, 1}, {-1, -1, 1}};
        x.chain.Setup(&x.p, &x.b);
        ASSERT_EQ(2u, x.chain.m_Plan.sampledCodes.size());
        EXPECT_EQ(c.row0, x.chain.m_Plan.sampledCodes[0]);
        // Each code row is sampled with the same samples-per-baud factor, so both rows have equal
        // length.
        EXPECT_EQ(c.row0.size(), x.chain.m_Plan.sampledCodes[1].size());
    }
}

TEST(ChainSetup, CodeBlockCutShortIsRefusedByItsKeyEvenWithoutDecoding) {
    // PROCFLAG_DECODE is left unset, so Setup checks the code block's length even when no decoding
    // stage would use it.
    Chain x;
    MakeExperiment(x.p, 100, 1, 1, 1, PROCFLAG_DATATYPE_FLOAT);
    x.p.MyGRCParam.Dyn_sfAcqDH = {1.0f};
    x.p.MyGRCParam.m_nCodes = 3;
    x.p.MyGRCParam.m_nBauds = 2;
    x.p.m_fBaudWidth = 1.0f;
    x.p.m_ppCodes = {{1, -1}, {1, 1}};  // the file ended inside the code block
    try {
        x.chain.Setup(&x.p, &x.b);
        // Reached only if Setup returns normally.
        ADD_FAILURE() << "a code block cut short was accepted";
    } catch (const ZelToolsExcep& e) {
        // Only a substring of the message is required, so surrounding context in the text may
        // change.
        EXPECT_NE(std::string(e.what()).find(
                      "\"NUMBER OF CODES=3\" but the file gives only 2 code line(s)"),
                  std::string::npos)
            << e.what();
    }
}

TEST(ChainSetup, RejectsParameterSetsBeforeAnyBlock) {
    struct Case {
        const char* name;
        void (*spoil)(_ExpParam&);
        int code;
        const char* inMessage;
    };
    const Case cases[] = {
        {"no sampling windows", [](_ExpParam& p) { p.MyGRCParam.m_nNumWindows = 0; }, 0,
         "MyExpParam->MyGPParam.FixPP.m_nData_Windows <= 0"},
        {"first resolution 0", [](_ExpParam& p) { p.MyGRCParam.Dyn_sfAcqDH = {0.0f}; }, 1,
         "MyExpParam->MyGRCParam.Dyn_sfAcqDH[0] <= 0"},
        {"no sampling-window block",
         [](_ExpParam& p) {
             p.MyGRCParam.Dyn_sfAcqH0.clear();
             p.MyGRCParam.Dyn_sfAcqDH.clear();
             p.MyGRCParam.Dyn_nAcqNSA.clear();
         },
         11, "SAMPLING WINDOWS=1 but only 0 sampling window(s) were read"},
        {"second resolution negative",
         [](_ExpParam& p) {
             p.MyGRCParam.m_nNumWindows = 2;
             p.MyGRCParam.Dyn_sfAcqH0 = {0, 0};
             p.MyGRCParam.Dyn_sfAcqDH = {1, -1};
             p.MyGRCParam.Dyn_nAcqNSA = {4, 4};
         },
         11, "DH(1)=-1"},
        {"incoherent integration without spectra",
         [](_ExpParam& p) {
             p.MyGPParam.m_nProcessFlags |= PROCFLAG_INCOH_INT;
             p.MyGPParam.m_nIncohInt = 4;
         },
         11, "INCOHERENT INTEGRATIONS=4 needs \"EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\""},
        {"post coherent integration without stride",
         [](_ExpParam& p) { p.MyGPParam.m_nProcessFlags |= PROCFLAG_POST_COH_INT; }, 3,
         "m_nCohIntStride <= 0"},
        {"no sample format", [](_ExpParam& p) { p.MyGPParam.m_nProcessFlags = 0; }, 11,
         "\"DATATYPE=\" must give exactly one sample format"},
        {"simulator writes another block size",
         [](_ExpParam& p) {
             p.m_bCooperBall = 1;
             // The simulator writes 4 per-block profiles times 2 coherent integrations, which is
             // 8, against 4 acquired profiles.
             p.MyGPParam.m_nCohInt = 2;  // 2 x 4 profiles written, 4 acquired
         },
         11,
         "ACQUIRED PROFILES=4: the simulator writes PROFILES PER BLOCK=4 x COHERENT INTEGRATIONS=2 "
         "= 8"},
        {"receiver profiles not a multiple of NTX",
         [](_ExpParam& p) {
             p.m_bZEDA = 1;
             // 4 acquired profiles do not divide by NTX = 3.
             p.MyGRCParam.m_nNTX = 3;
         },
         11, "ACQUIRED PROFILES=4 with NTX=3"},
        {"decoding with missing code lines",
         [](_ExpParam& p) {
             p.MyGPParam.m_nProcessFlags |= PROCFLAG_DECODE;
             p.MyGRCParam.m_nCodes = 2;
             p.MyGRCParam.m_nBauds = 2;
             p.m_fBaudWidth = 1.5f;
             p.m_ppCodes = {{1, -1}};
         },
         11, "\"NUMBER OF CODES=2\" but the file gives only 1 code line(s)"},
        {"decoding with a code longer than the window",
         [](_ExpParam& p) {
             p.MyGPParam.m_nProcessFlags |= PROCFLAG_DECODE;
             p.MyGRCParam.m_nCodes = 1;
             p.MyGRCParam.m_nBauds = 5;
             // At DH 1.5 a baud width of 1.5 gives one sample per baud, so the 5-baud code needs 5
             // samples against NSA 4.
             p.m_fBaudWidth = 1.5f;
             p.m_ppCodes = {{1, 1, 1, -1, 1}};
         },
         11,
         "NSA(0)=4 leaves no height once the code is decoded: CODE WIDTH=5 bauds of 1 sample(s) at "
         "DH(0)=1.5 take 5 samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain x;
        // A valid baseline of 4 heights, 1 channel and 4 profiles both acquired and per block,
        // with 16-bit data, so each spoil breaks exactly one thing.
        MakeExperiment(x.p, 4, 1, 4, 4, PROCFLAG_DATATYPE_SHORT);
        c.spoil(x.p);
        std::string message;
        // ThrownCode returns -1 when Setup accepts the record, so an accepted case fails here; it
        // also checks code-11 texts for internal field names.
        EXPECT_EQ(c.code, ThrownCode([&] { x.chain.Setup(&x.p, &x.b); }, &message));
        EXPECT_NE(std::string::npos, message.find(c.inMessage)) << message;
    }
}

// ---- BuildChain and Run ---------------------------------------------------------------------

TEST(ChainBuild, SixteenBitHPChRawDataIsOneFormatChange) {
    Chain x;
    MakeExperiment(x.p, 3, 2, 2, 2, PROCFLAG_DATATYPE_SHORT);
    x.p.m_nRawArrangement = 2;
    EXPECT_EQ("\nProcesses:\n\t16 bits Serial raw data format change.\n", x.Build());
    ASSERT_EQ(1, x.chain.m_nProcess);
    // 16-bit data with the raw arrangement already in HPCh needs only the format change.
    EXPECT_EQ(HPCh_2_ChHP_16sc, x.chain.m_pfnProcess[0]);
    // A null next function marks the step as the last one in the chain.
    EXPECT_EQ(nullptr, x.chain.m_pSteps[0].m_pfnNext);

    // H = 3, P = 2, C = 2: HPCh element (c*P + p)*H + h lands at (p*H + h)*C + c.
    for (int i = 0; i < 12; ++i) x.b.m_ppBuf16[0][i] = {int16_t(i), int16_t(-i)};
    // The input stays unchanged between runs, so the second block must give the same reordering as
    // the first.
    for (int block = 0; block < 2; ++block) EXPECT_TRUE(x.chain.Run());
    // For example, output 1 has p = 0, h = 0, c = 1, which reads HPCh input (1*2 + 0)*3 + 0 = 6.
    const int order[] = {0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(order[i], x.b.m_ppBuf16[1][i].re) << i;
}

TEST(ChainBuild, ThirtyTwoBitReceiverBlockRoundTripsThroughHPCh) {
    // ChHP delivery: conversion, ChHP to HPCh, format change back to ChHP. The stored block
    // equals the acquired one, converted exactly to float.
    Chain x;
    // 5 heights, 3 channels and 4 profiles, acquired and per block, make one block of 60 elements.
    MakeExperiment(x.p, 5, 3, 4, 4, PROCFLAG_DATATYPE_FLOAT);
    x.p.m_nRawArrangement = 1;
    EXPECT_EQ(
        "\nProcesses:"
        "\n\t16 bits complex data to 32 bits complex data."
        "\n\t32 bits Serial ChHP to HPCh format conversion."
        "\n\t32 bits Serial format change.\n",
        x.Build());
    EXPECT_EQ(1u, x.p.m_nRawArrangement);  // the builder leaves the record as read
    ASSERT_EQ(3, x.chain.m_nProcess);
    EXPECT_EQ(
        (std::vector<ProcessFunction>{Convert_16sc_2_32fc, ChHP_2_HPCh_32fc, HPCh_2_ChHP_32fc}),
        x.chain.m_pfnProcess);
    // Each step points to the next step's function and to that step, which is how one call to the
    // first function runs the whole chain.
    for (int k = 0; k + 1 < 3; ++k) {
        EXPECT_EQ(x.chain.m_pfnProcess[k + 1], x.chain.m_pSteps[k].m_pfnNext);
        EXPECT_EQ(&x.chain.m_pSteps[k + 1], x.chain.m_pSteps[k].m_pNext);
    }
    // Buffers chain in order, so step 1's output buffer is step 2's input buffer.
    EXPECT_EQ(x.b.m_ppBuf32[0], x.chain.m_pSteps[1].m_pIn);
    EXPECT_EQ(x.b.m_ppBuf32[1], x.chain.m_pSteps[1].m_pOut);
    EXPECT_EQ(x.b.m_ppBuf32[1], x.chain.m_pSteps[2].m_pIn);
    EXPECT_EQ(x.b.m_ppBuf32[2], x.chain.m_pSteps[2].m_pOut);

    const uint32_t n = 5 * 3 * 4;
    // The int16 limits are exactly representable in float, so the conversion must reproduce them
    // exactly.
    const Complex16 extremes[] = {{3, -4}, {-32768, 32767}};
    for (uint32_t i = 0; i < n; ++i)
        x.b.m_ppBuf16[0][i] = i < 2 ? extremes[i] : Complex16{int16_t(i * 7), int16_t(-int(i))};
    EXPECT_TRUE(x.chain.Run());
    const Complex32* out = x.b.m_ppBuf32[2];
    EXPECT_EQ(3.0f, out[0].re);
    EXPECT_EQ(-4.0f, out[0].im);
    EXPECT_EQ(-32768.0f, out[1].re);
    EXPECT_EQ(32767.0f, out[1].im);
    for (uint32_t i = 2; i < n; ++i) {
        // Values up to 59 * 7 = 413 are exact in float, so exact equality holds for the rest of
        // the block.
        EXPECT_EQ(float(i * 7), out[i].re) << i;
        EXPECT_EQ(-float(i), out[i].im) << i;
    }
}

TEST(ChainBuild, VariantFollowsTheOutputSizeAroundTheThreshold) {
    struct Case {
        uint32_t ns, c, pa;
        uint32_t flags;
        uint32_t expType;
        const char* listing;
        ProcessFunction formatChange;
    };
    // The output size is heights x channels x profiles, and one case sits on each side of 16000
    // for each sample type.
    const Case cases[] = {
        // 3 x 3 x 1777 = 15999 elements: serial; 4 x 4 x 1000 = 16000: parallel.
        {1777, 3, 3, PROCFLAG_DATATYPE_SHORT, 0,
         "\nProcesses:\n\t16 bits Serial ChHP to HPCh format conversion."
         "\n\t16 bits Serial raw data format change.\n",
         HPCh_2_ChHP_16sc},
        {1000, 4, 4, PROCFLAG_DATATYPE_SHORT, 0,
         "\nProcesses:\n\t16 bits Parallel ChHP to HPCh format conversion."
         "\n\t16 bits Parallel raw data format change.\n",
         Par_HPCh_2_ChHP_16sc},
        {1000, 4, 4, PROCFLAG_DATATYPE_FLOAT, 0,
         "\nProcesses:\n\t16 bits complex data to 32 bits complex data."
         "\n\t32 bits Parallel ChHP to HPCh format conversion."
         "\n\t32 bits Parallel format change.\n",
         Par_HPCh_2_ChHP_32fc},
        {1777, 3, 3, PROCFLAG_DATATYPE_FLOAT, 0,
         "\nProcesses:\n\t16 bits complex data to 32 bits complex data."
         "\n\t32 bits Serial ChHP to HPCh format conversion."
         "\n\t32 bits Serial format change.\n",
         HPCh_2_ChHP_32fc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        Chain x;
        // c.pa serves as both the acquired profile count and the profiles per block.
        MakeExperiment(x.p, c.ns, c.c, c.pa, c.pa, c.flags);
        x.p.m_nRawArrangement = 1;
        x.p.MyGPParam.m_nExpType = c.expType;
        EXPECT_EQ(c.listing, x.Build());
        // The last function is the format change, in its serial or parallel variant.
        EXPECT_EQ(c.formatChange, x.chain.m_pfnProcess.back());
    }
}

TEST(ChainBuild, FormatChangeOfASpectraExperimentGoesToPHCh) {
    // Only the format change's own step is looked at: the spectra stages that follow it
    // in a real chain are selected by the same flag.
    Chain x;
    // 3 heights, 1 channel and 2 profiles.
    MakeExperiment(x.p, 3, 1, 2, 2, PROCFLAG_DATATYPE_FLOAT);
    x.p.m_nRawArrangement = 2;
    x.p.MyGPParam.m_nExpType = 1;
    EXPECT_EQ(
        "\nProcesses:\n\t16 bits complex data to 32 bits complex data."
        "\n\t32 bits Serial format change.\n",
        x.Build());
    // With experiment type 1 the format change writes PHCh instead of ChHP.
    EXPECT_EQ(HPCh_2_PHCh_32fc, x.chain.m_pfnProcess.back());
    // Only the real part carries the element's index, so the check below reads re alone.
    for (int i = 0; i < 6; ++i) x.b.m_ppBuf16[0][i] = {int16_t(i), 0};
    EXPECT_TRUE(x.chain.Run());
    // For example, output 1 has h = 0, p = 1, which reads HPCh input 1*3 + 0 = 3.
    const int order[] = {0, 3, 1, 4, 2, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(float(order[i]), x.b.m_ppBuf32[1][i].re) << i;
}

// The linked chain names the buffer its last step writes, once, for the writer: the last
// 16-bit buffer, or the last 32-bit one (a spectra experiment's last spectral buffer) with
// the channel DC when it is saved.
TEST(ChainBuild, OutputIsTheBufferTheLastStepWrites) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool spectra;
    };
    const Case cases[] = {
        {"16-bit raw data", PROCFLAG_DATATYPE_SHORT, false},
        {"32-bit raw data", PROCFLAG_DATATYPE_FLOAT, false},
        {"spectra with DC",
         PROCFLAG_DATATYPE_FLOAT | PROCFLAG_SPECTRA | PROCFLAG_INCOH_INT |
             PROCFLAG_SAVE_CHANNELS_DC,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain x;
        // 4 heights, 2 channels and 8 profiles; the spectra case adds 4 FFT points, an incoherent
        // integration of 2, and one self and one cross combination.
        MakeExperiment(x.p, 4, 2, 8, 8, c.flags);
        x.p.m_nRawArrangement = 2;
        if (c.spectra) {
            x.p.MyGPParam.m_nExpType = 1;
            x.p.MyGPParam.m_nFFTPoints = 4;
            x.p.MyGPParam.m_nIncohInt = 2;
            x.p.MyGPParam.m_pSpecComb = {{0, 0}, {0, 1}};
            x.p.MyGPParam.m_nSpecCombinations = 2;
        }
        x.Build();
        const ChainOutput& out = x.chain.m_Plan.output;
        // The writer's data pointer must be the last step's output buffer.
        EXPECT_EQ(x.chain.m_pSteps.back().m_pOut, out.data);
        if ((c.flags & PROCFLAG_DATATYPE_FLOAT) != 0) {
            EXPECT_EQ(x.b.m_ppBuf32.back(), out.data);
            // The byte count is the last buffer's element count times the element size.
            EXPECT_EQ(x.b.m_pSizes32.back() * sizeof(Complex32), out.dataBytes);
        } else {
            EXPECT_EQ(x.b.m_ppBuf16.back(), out.data);
            EXPECT_EQ(x.b.m_pSizes16.back() * sizeof(Complex16), out.dataBytes);
        }
        const bool dc = (c.flags & PROCFLAG_SAVE_CHANNELS_DC) != 0;
        // Without PROCFLAG_SAVE_CHANNELS_DC the output carries neither a DC pointer nor a DC
        // length.
        EXPECT_EQ(dc ? x.b.m_pDC : nullptr, out.dc);
        EXPECT_EQ(dc ? x.b.m_nDCLen : 0u, out.dcLen);
    }
}

TEST(ChainBuild, RejectsChainsThatDoNotFitTheirBuffers) {
    struct Case {
        const char* name;
        void (*spoil)(_ExpParam&, _ProcessBuffers&);  // after Allocate
        void (*before)(_ExpParam&);                   // before Setup
        int code;
        const char* inMessage;
    };
    const Case cases[] = {
        {"one buffer more than functions",
         [](_ExpParam&, _ProcessBuffers& b) { ++b.m_nRawBuffers; }, [](_ExpParam&) {}, 2,
         "Number of buffers not match the number of process functions."},
        {"one buffer fewer than functions",
         [](_ExpParam&, _ProcessBuffers& b) { --b.m_nRawBuffers; }, [](_ExpParam&) {}, 2,
         "Number of buffers not match the number of process functions."},
        {"buffer list shorter than the chain",
         [](_ExpParam&, _ProcessBuffers& b) {
             // The buffers dropped from the list are no longer the set's to release.
             for (size_t i = 1; i < b.m_ppBuf16.size(); ++i) FreeAligned(b.m_ppBuf16[i]);
             // After the resize the set no longer lists these buffers, which is why they are freed
             // first.
             b.m_ppBuf16.resize(1);
             b.m_pSizes16.resize(1);
         },
         [](_ExpParam&) {}, 2, "Number of buffers not match"},
        {"profiles per block differ from the acquired profiles",
         [](_ExpParam&, _ProcessBuffers&) {},
         [](_ExpParam& p) { p.MyGPParam.m_nProfilesperBlock = 2; }, 11,
         "format change reads 12 elements of 16-bit buffer 1, which holds 24: the stored block is "
         "PROFILES PER BLOCK=2 x NUMBER OF CHANNELS=2 x 3 heights"},
        {"two data windows", [](_ExpParam&, _ProcessBuffers&) {},
         [](_ExpParam& p) {
             p.MySysParam.m_nSamples = 6;
             p.MyGRCParam.m_nNumWindows = 2;
             p.MyGRCParam.Dyn_sfAcqH0 = {0, 10};
             p.MyGRCParam.Dyn_sfAcqDH = {1, 1};
             p.MyGRCParam.Dyn_nAcqNSA = {3, 3};
         },
         11, "SAMPLING WINDOWS=2: the format change handles exactly one sampling window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chain x;
        // 3 heights, 2 channels and 4 profiles in ChHP delivery, so a valid record builds a
        // conversion and a format change.
        MakeExperiment(x.p, 3, 2, 4, 4, PROCFLAG_DATATYPE_SHORT);
        x.p.m_nRawArrangement = 1;
        c.before(x.p);
        // Setup runs outside ThrownCode, so every case here must pass Setup and fail only in
        // BuildChain.
        x.chain.Setup(&x.p, &x.b);
        ASSERT_TRUE(x.b.Allocate(&x.p, x.chain.m_Plan.FixPP));
        c.spoil(x.p, x.b);
        std::string message;
        // The listing printed before the rejection is captured and discarded.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.code, ThrownCode([&] { x.chain.BuildChain(ChainStages()); }, &message));
        testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, message.find(c.inMessage)) << message;
    }
}

TEST(ChainBuild, ResourcesKeptByStagesAreReleasedWithTheChainNewestFirst) {
    // The release lambdas capture nothing, so the record of calls lives in a static vector,
    // cleared first in case the test runs again.
    static std::vector<int> released;
    released.clear();
    static int a = 1, b = 2;
    {
        _ProcessChain chain;
        chain.KeepResource(&a, [](void* v) { released.push_back(*static_cast<int*>(v)); });
        chain.KeepResource(&b, [](void* v) { released.push_back(*static_cast<int*>(v)); });
        EXPECT_TRUE(released.empty());
    }
    // b was kept last and is released first, so the calls record 2 and then 1.
    EXPECT_EQ((std::vector<int>{2, 1}), released);
}

}  // namespace
