/*
 * These tests pin down how the parameter reader turns key=value text into an _ExpParam record:
 * which keys replace, clear or keep earlier values, how blocks of counted lines are read, and what
 * is printed. Most tests go through Scan, which feeds text to SysParamScanText and returns the
 * captured output, so messages can be compared exactly. ParamFileTest writes real files into a
 * private temporary directory to reach SysParamScanFile, with its path handling, size limit and CR
 * LF line ends. Each case starts from a fresh record unless it shows that a second read overwrites
 * the first, and flag words are compared against the default 0x80.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "config/ParamConsistency.h"
#include "config/ParamFileReader.h"

namespace {

namespace fs = std::filesystem;

// Reads text as a parameter file and returns what the reader printed.
std::string Scan(_ExpParam& p, const std::string& text) {
    // The capture starts before the read so that every message the reader prints lands in the
    // returned string; GetCapturedStdout also ends the capture, so calls can follow one another.
    testing::internal::CaptureStdout();
    SysParamScanText(p, text);
    return testing::internal::GetCapturedStdout();
}

// A parameter file on disk, for the tests that go through the path.
class ParamFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory of its own: other builds may run the same test at the same time.
        std::string pattern = (fs::temp_directory_path() / "racp-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so the buffer then holds the created
        // directory's name. A null result means no directory was made, and the test stops before
        // it writes anywhere.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Dir = pattern;
    }
    // Removes the directory together with every file Write put there, whether the test passed or
    // not.
    void TearDown() override { fs::remove_all(m_Dir); }

    // The default name serves tests that need one file; a test that needs two gives distinct
    // names, so the second file does not overwrite the first.
    std::string Write(const std::string& text, const std::string& name = "exp.racp") {
        const fs::path path = m_Dir / name;
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before its path is returned. Binary mode keeps CR LF text byte for byte.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    fs::path m_Dir;
};

TEST_F(ParamFileTest, AFileThatSetsNothingLeavesTheDefaults) {
    _ExpParam p;
    // An unknown key, an empty line and a line of blanks: none of them may change a field, and the
    // read still counts as a success.
    const std::string path = Write("unknown key=1\n\n   \n");
    ASSERT_TRUE(p.SysParamScanFile(path.c_str()));
    // A successful read records the path it came from.
    EXPECT_EQ(p.m_szParamFile, path);
    EXPECT_EQ(p.MySysParam.m_nChannels, 1u);
    EXPECT_EQ(p.MySysParam.m_nADCResolution, 12u);
    EXPECT_EQ(p.MySysParam.m_nPCIDIOBusWidth, 32u);
    EXPECT_EQ(p.MyGRCParam.m_nNumWindows, 1u);
    EXPECT_TRUE(p.MyGRCParam.Dyn_sfAcqDH.empty());
    EXPECT_FLOAT_EQ(p.MyGRCParam.m_fClock, 8.0f);
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 1u);
    // 0x80 is the flag word of a fresh record; the key tests below state their results as this
    // value plus the bits each key adds.
    EXPECT_EQ(p.MyGPParam.m_nProcessFlags, 0x80u);
    EXPECT_EQ(p.MyGPParam.m_nDataBlocksPerFile, 1u);
    EXPECT_EQ(p.MyGPParam.m_nCohInt, 1u);
    EXPECT_EQ(p.MyGPParam.m_nIncohInt, 1u);
    EXPECT_EQ(p.m_bSaveData, 0);
}

TEST_F(ParamFileTest, AFileThatCannotBeReadLeavesTheRecordUnchanged) {
    // A missing file and a directory both fail to read. They leave m_szParamFile empty and the
    // flags at their default.
    for (const std::string& path : {(m_Dir / "missing.racp").string(), m_Dir.string()}) {
        SCOPED_TRACE(path);
        _ExpParam p;
        EXPECT_FALSE(p.SysParamScanFile(path.c_str()));
        EXPECT_TRUE(p.m_szParamFile.empty());
        EXPECT_EQ(p.MyGPParam.m_nProcessFlags, 0x80u);
    }
    _ExpParam p;
    // A null path is refused as well.
    EXPECT_FALSE(p.SysParamScanFile(nullptr));
}

TEST_F(ParamFileTest, AnOversizedFileIsRefused) {
    _ExpParam p;
    // Six bytes of NTX=5 plus kMaxParamFileBytes newlines put the file over the limit.
    const std::string path = Write("NTX=5\n" + std::string(kMaxParamFileBytes, '\n'));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.SysParamScanFile(path.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("larger than"), std::string::npos);
    // NTX keeps its default of 1: nothing from a refused file reaches the record, not even its
    // first line.
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 1u);
}

// A named text and the checks to run on the record it produces. The name is shown through
// SCOPED_TRACE when a check fails, because all cases share one test.
struct KeyCase {
    const char* name;
    const char* text;
    std::function<void(const _ExpParam&)> check;
};

// Each case reads its text into a fresh record.
void RunKeyCases(const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        _ExpParam p;
        Scan(p, c.text);
        c.check(p);
    }
}

TEST(ParamKeys, FlagBitsAreSetAndClearedAsTheKeysSay) {
    auto flags = [](const _ExpParam& p) { return p.MyGPParam.m_nProcessFlags; };
    // Cases with two lines of the same key show whether the second replaces, clears or keeps what
    // the first set. An unknown experiment type changes nothing, while an unknown arrangement
    // clears all three arrangement bits. In the last case, NUMBER OF PROCESS CODES=0 is followed
    // by =1, one baud and one value line, and the result carries 0x20000.
    RunKeyCases({
        {"spectra experiment", "EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\n",
         [&](const _ExpParam& p) {
             // EXP_PROCESS_SPECTRA sets m_nExpType to 1 and adds 0x4 to the default 0x80.
             EXPECT_EQ(p.MyGPParam.m_nExpType, 1u);
             EXPECT_EQ(flags(p), 0x84u);
         }},
        {"raw experiment clears spectra",
         "EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\nEXPERIMENT TYPE=EXP_RAW_DATA\n",
         [&](const _ExpParam& p) {
             // A later raw-data line resets the type to 0 and removes the 0x4 again.
             EXPECT_EQ(p.MyGPParam.m_nExpType, 0u);
             EXPECT_EQ(flags(p), 0x80u);
         }},
        {"unknown experiment type changes nothing",
         "EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\nEXPERIMENT TYPE=OTHER\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x84u); }},
        {"float samples", "DATATYPE=FLOAT\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x400u); }},
        {"back to short samples", "DATATYPE=FLOAT\nDATATYPE=SHORT\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u); }},
        {"arrangement: the later one replaces",
         "DATA ARRANGE=CONTIGUOUS_CH\nDATA ARRANGE=CONTIGUOUS_P\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u | 0x4000u); }},
        {"arrangement H", "DATA ARRANGE=CONTIGUOUS_H\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u | 0x2000u); }},
        {"unknown arrangement clears all three", "DATA ARRANGE=CONTIGUOUS_CH\nDATA ARRANGE=X\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u); }},
        {"coherent integrations 1 sets no bit", "COHERENT INTEGRATIONS=1\n",
         [&](const _ExpParam& p) {
             // A count of 1 is stored but adds no flag.
             EXPECT_EQ(p.MyGPParam.m_nCohInt, 1u);
             EXPECT_EQ(flags(p), 0x80u);
         }},
        {"coherent bit is never cleared", "COHERENT INTEGRATIONS=4\nCOHERENT INTEGRATIONS=1\n",
         [&](const _ExpParam& p) {
             // The 4 sets 0x1, and the later 1 replaces the count but leaves the bit in place.
             EXPECT_EQ(p.MyGPParam.m_nCohInt, 1u);
             EXPECT_EQ(flags(p), 0x81u);
         }},
        {"incoherent integrations", "INCOHERENT INTEGRATIONS=3\nINCOHERENT INTEGRATIONS=1\n",
         [&](const _ExpParam& p) {
             // The same holds for incoherent integrations with bit 0x8: the count ends at 1 while
             // the bit set by 3 stays.
             EXPECT_EQ(p.MyGPParam.m_nIncohInt, 1u);
             EXPECT_EQ(flags(p), 0x88u);
         }},
        {"YES options, never cleared",
         "DECODE DATA=YES\nPOST COHERENT INTEGRATIONS=YES\nDEFLIP DATA=YES\n"
         "SAVE CHANNELS DC=YES\nDECODE DATA=NO\nDEFLIP DATA=NO\n",
         [&](const _ExpParam& p) {
             // Four YES keys add four bits, and the later NO lines for DECODE and DEFLIP remove
             // none of them.
             EXPECT_EQ(flags(p), 0x80u | 0x2u | 0x10u | 0x10000u | 0x8000u);
         }},
        {"YES options need YES", "DECODE DATA=NO\nSAVE CHANNELS DC=Y\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u); }},
        {"process code count sets its bit",
         "NUMBER OF PROCESS CODES=0\nNUMBER OF PROCESS CODES=1\n"
         "NUMBER OF PROCESS BAUDS=1\nX=1\n",
         [&](const _ExpParam& p) { EXPECT_EQ(flags(p), 0x80u | 0x20000u); }},
    });
}

TEST(ParamKeys, DecodingType) {
    struct Case {
        const char* value;
        uint32_t type;
        uint32_t flags;
        bool message;
    };
    // Every text first sets DECODING_TIME_DOMAIN (type 1), so each case shows what a second line
    // does. A known value replaces the type, INV_FREQ_DOMAIN also adds 0x40000, and an unknown
    // value resets the type to 0 and prints the error.
    const Case cases[] = {
        {"DECODING_TIME_DOMAIN", 1, 0x80, false},
        {"DECODING_FREQ_DOMAIN", 2, 0x80, false},
        {"DECODING_INV_FREQ_DOMAIN", 4, 0x80 | 0x40000, false},
        {"FREQ", 0, 0x80, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        _ExpParam p;
        const std::string out = Scan(
            p, std::string("DECODING TYPE=DECODING_TIME_DOMAIN\nDECODING TYPE=") + c.value + "\n");
        EXPECT_EQ(p.MyGPParam.m_nDecodingType, c.type);
        EXPECT_EQ(p.MyGPParam.m_nProcessFlags, c.flags);
        // Compared whole: the message begins with a newline and has none at the end.
        EXPECT_EQ(out, c.message ? "\nError Reading *.rasp file : DECODING TYPE" : "");
    }
}

TEST(ParamKeys, ValuesCountsAndTexts) {
    RunKeyCases({
        {"name is upper-cased, key in any case", "experiment name=abc\n",
         [](const _ExpParam& p) { EXPECT_STREQ(p.MyGPParam.m_szExpName, "ABC"); }},
        {"directories keep their case; last one wins",
         "raw data directory=/data/Raw\nProcess Data Directory=/data/Proc\n",
         [](const _ExpParam& p) { EXPECT_STREQ(p.MyGPParam.m_szDataDir, "/data/Proc"); }},
        {"filter file keeps its case", "zeda_filter=Filters/Fir 2.txt\n",
         [](const _ExpParam& p) { EXPECT_STREQ(p.m_szFilterFile, "Filters/Fir 2.txt"); }},
        {"filter line without an equals gives an empty name", "ZEDA_FILTER\n",
         [](const _ExpParam& p) { EXPECT_STREQ(p.m_szFilterFile, ""); }},
        {"blank before a key: not a key", " IPP=300\n",
         [](const _ExpParam& p) { EXPECT_FLOAT_EQ(p.MyGRCParam.m_fIPP, 0.0f); }},
        {"profiles then FFT points", "PROFILES PER BLOCK=128\nFFTPOINTS=64\n",
         [](const _ExpParam& p) {
             // Out profiles follow whichever of the two keys comes last, here FFT points, so 64.
             EXPECT_EQ(p.MyGPParam.m_nProfilesperBlock, 128u);
             EXPECT_EQ(p.MyGPParam.m_nFFTPoints, 64u);
             EXPECT_EQ(p.MyGPParam.m_nOutProfiles, 64u);
         }},
        {"FFT points then profiles", "FFTPOINTS=64\nPROFILES PER BLOCK=128\n",
         [](const _ExpParam& p) {
             // In the reverse order the profiles come last, so out profiles are 128.
             EXPECT_EQ(p.MyGPParam.m_nProfilesperBlock, 128u);
             EXPECT_EQ(p.MyGPParam.m_nFFTPoints, 64u);
             EXPECT_EQ(p.MyGPParam.m_nOutProfiles, 128u);
         }},
        {"blocks per file: last key wins", "RAW DATA BLOCKS=5\nPROCESS DATA BLOCKS=7\n",
         [](const _ExpParam& p) { EXPECT_EQ(p.MyGPParam.m_nDataBlocksPerFile, 7u); }},
        {"directory flags are set and cleared",
         "CREATE DIRECTORY PER DAY=YES\nINCLUDE EXPNAME IN DIRECTORY=YES\n"
         "CREATE DIRECTORY PER DAY=NO\n",
         [](const _ExpParam& p) {
             // DIR PER DAY is set and then cleared by NO, while EXPNAME, set once, stays 1.
             EXPECT_EQ(p.MyGPParam.m_bDirPerDay, 0);
             EXPECT_EQ(p.MyGPParam.m_bExpNameInDir, 1);
         }},
        {"status flags are never cleared",
         "SEND STATUS TO FTP=yes\nSAVE STATUS AND BLOCK=YES\nBEGIN ON START=YES\n"
         "SEND STATUS TO FTP=NO\nSAVE STATUS AND BLOCK=NO\nBEGIN ON START=NO\n",
         [](const _ExpParam& p) {
             // A lower-case yes still sets the FTP flag, and none of the three NO lines resets its
             // flag.
             EXPECT_EQ(p.m_bSendStatusFTP, 1);
             EXPECT_EQ(p.m_bSaveStatusAndBlock, 1);
             EXPECT_EQ(p.MyGPParam.m_bBeginOnStart, 1);
         }},
        {"numbers",
         "IPP=300.5 km\nNTX=2\nTXA=12\nTXB=4.5\nRELOJ=60\nNUMBER OF CHANNELS=4\n"
         "ADC RESOLUTION=14\nPCI DIO BUSWIDTH=16\nACQUIRED PROFILES=256\n"
         "NUMBER OF EXPERIMENTS=3\nCOHERENT INTEGRATION STRIDE=2\nFTP INTERVAL=-5\n",
         [](const _ExpParam& p) {
             // Numbers are read from the start of the value, and trailing text such as km is
             // ignored. FTP INTERVAL is signed and keeps -5.
             EXPECT_FLOAT_EQ(p.MyGRCParam.m_fIPP, 300.5f);
             EXPECT_EQ(p.MyGRCParam.m_nNTX, 2u);
             EXPECT_FLOAT_EQ(p.MyGRCParam.m_fTXA, 12.0f);
             EXPECT_FLOAT_EQ(p.MyGRCParam.m_fTXB, 4.5f);
             EXPECT_FLOAT_EQ(p.MyGRCParam.m_fClock, 60.0f);
             EXPECT_EQ(p.MySysParam.m_nChannels, 4u);
             EXPECT_EQ(p.MySysParam.m_nADCResolution, 14u);
             EXPECT_EQ(p.MySysParam.m_nPCIDIOBusWidth, 16u);
             EXPECT_EQ(p.MySysParam.m_nProfiles, 256u);
             EXPECT_EQ(p.MyGRCParam.m_nExperiments, 3u);
             EXPECT_EQ(p.MyGPParam.m_nCohIntStride, 2u);
             EXPECT_EQ(p.m_nFTPInterval, -5);
         }},
        {"malformed and negative numbers", "NTX=two\nIPP=x300\nNUMBER OF CHANNELS=-2\n",
         [](const _ExpParam& p) {
             // A value that does not start with a number reads as 0. A -2 for the unsigned channel
             // count also ends up as 0.
             EXPECT_EQ(p.MyGRCParam.m_nNTX, 0u);
             EXPECT_FLOAT_EQ(p.MyGRCParam.m_fIPP, 0.0f);
             EXPECT_EQ(p.MySysParam.m_nChannels, 0u);
         }},
        {"schedule times", "BEGIN_TIME=08:30\nEND_TIME=23:5\n",
         [](const _ExpParam& p) {
             // Hours and minutes split at the colon, and a one-digit minute is accepted. Fields
             // that are not set, such as tm_mday, stay 0.
             EXPECT_EQ(p.MyGPParam.m_tBeginTime.tm_hour, 8);
             EXPECT_EQ(p.MyGPParam.m_tBeginTime.tm_min, 30);
             EXPECT_EQ(p.MyGPParam.m_tEndTime.tm_hour, 23);
             EXPECT_EQ(p.MyGPParam.m_tEndTime.tm_min, 5);
             EXPECT_EQ(p.MyGPParam.m_tEndTime.tm_mday, 0);
         }},
        {"code type from the table", "code type=barker13\n",
         [](const _ExpParam& p) { EXPECT_EQ(p.MyGRCParam.m_nCodeType, 8u); }},
        {"longest complementary code", "CODE TYPE=COMPLEMENTARY_CODE_128\n",
         [](const _ExpParam& p) { EXPECT_EQ(p.MyGRCParam.m_nCodeType, 16u); }},
        {"unknown code type leaves the type", "CODE TYPE=BARKER13\nCODE TYPE=FRANK\n",
         [](const _ExpParam& p) { EXPECT_EQ(p.MyGRCParam.m_nCodeType, 8u); }},
        {"pulse selections keep the line end",
         "PULSE SELECTION_TXA=a,b\nPULSE SELECTION_TR=1\n"
         "PULSE SELECTION_TXB=0123456789012345678901234",
         [](const _ExpParam& p) {
             // Values are upper-cased and keep their newline: the reader stores the rest of the
             // line, not a trimmed value. The TXB line is the last one and has no line end.
             EXPECT_STREQ(p.MyGRCParam.m_sPulseSelTXA, "A,B\n");
             EXPECT_STREQ(p.MyGRCParam.m_sPulseSelTR, "1\n");
             // Cut to the 20-byte field, a terminator kept.
             EXPECT_EQ(std::string(p.MyGRCParam.m_sPulseSelTXB, kPulseSelLen),
                       std::string("0123456789012345678") + '\0');
         }},
        {"FTP texts",
         "FTP SERVER=ftp.example\nFTP USER=op\nFTP PASSWD=pw\nFTP DIR=/in\n"
         "FTP FILE=status.txt\n",
         [](const _ExpParam& p) {
             // Every FTP text is upper-cased, the password and the directory included.
             EXPECT_STREQ(p.m_szFTPServer, "FTP.EXAMPLE");
             EXPECT_STREQ(p.m_szFTPUser, "OP");
             EXPECT_STREQ(p.m_szFTPPasswd, "PW");
             EXPECT_STREQ(p.m_szFTPDir, "/IN");
             EXPECT_STREQ(p.m_szFTPFile, "STATUS.TXT");
         }},
        {"receiver device modes",
         "ECHOTEK COLLECTION MODE=COUNTED_BURST_MODE\nECHOTEK DATA MODE=16BIT_REAL_MODE\n"
         "ECDR FIFOSIZE=128KSAMPLES\nRESYNCHRO_METHOD=RESYNCHRO_WAIT_LASTSAMPLE\n"
         "EXTERNAL_GATE_STATE=EXTGATE_ENABLED\nEXTERNAL_GATE_POLARIZATION=ACTIVE_LOW\n",
         [](const _ExpParam& p) {
             // Each known mode name maps to its own number; the FIFO size 128KSAMPLES gives 128.
             EXPECT_EQ(p.m_nEchotekCollectionMode, 1u);
             EXPECT_EQ(p.m_nEchotekDataMode, 2u);
             EXPECT_EQ(p.m_nECDRFifoSize, 128u);
             EXPECT_EQ(p.m_nResynchroMethod, 2u);
             EXPECT_EQ(p.m_nExtGateState, 1u);
             EXPECT_EQ(p.m_nExtGatePolarization, 1u);
         }},
        {"unknown device modes: only the resynchro method resets",
         "ECDR FIFOSIZE=16KSAMPLES\nECDR FIFOSIZE=2K\nRESYNCHRO_METHOD=RESYNCHRO_RESET_RC\n"
         "RESYNCHRO_METHOD=NONE\nECHOTEK DATA MODE=20BIT_CMPLX_MODE\nECHOTEK DATA MODE=X\n",
         [](const _ExpParam& p) {
             // An unknown FIFO size or data mode keeps the earlier value (16 and 1), while an
             // unknown resynchro method resets to 0.
             EXPECT_EQ(p.m_nECDRFifoSize, 16u);
             EXPECT_EQ(p.m_nResynchroMethod, 0u);
             EXPECT_EQ(p.m_nEchotekDataMode, 1u);
         }},
        {"receiver inputs", "CHANNEL(0)=1\nCHANNEL(8)=9\nCHANNEL(3)=4\nCHANNEL(9)=7\n",
         [](const _ExpParam& p) {
             // Inputs are stored at the index given in parentheses. CHANNEL(9) falls outside the
             // nine slots checked here and appears in none of them, and slots that are not set
             // stay 0.
             const int32_t expected[9] = {1, 0, 0, 4, 0, 0, 0, 0, 9};
             for (int i = 0; i < 9; ++i) EXPECT_EQ(p.m_nChannelInput[i], expected[i]) << i;
         }},
    });
}

TEST(ParamReading, SaveDataEndsTheReading) {
    _ExpParam p;
    // Reading stops at the first SAVE DATA=YES, so the NTX=3 and SAVE DATA=NO after it never reach
    // the record.
    Scan(p, "NTX=2\nSAVE DATA=YES\nNTX=3\nSAVE DATA=NO\n");
    EXPECT_EQ(p.m_bSaveData, 1);
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 2u);
}

TEST(ParamReading, LongLinesAreReadInPiecesOf99) {
    // The name takes the rest of its piece whole; the second piece is a line of its own.
    const std::string name(99 - 16, 'n');
    _ExpParam p;
    Scan(p, "EXPERIMENT NAME=" + name + "NTX=7\n");
    EXPECT_EQ(std::string(p.MyGPParam.m_szExpName), std::string(name.size(), 'N'));
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 7u);
}

TEST(ParamReading, ALineOfExactly99CharactersAddsNoLine) {
    // With CR LF after a full piece a naive split yields an empty extra line, which here
    // would be taken as the second tau.
    const std::string tau1 = "TAU=1.5" + std::string(99 - 7, ' ');
    for (const char* eol : {"\n", "\r\n"}) {
        SCOPED_TRACE(eol == std::string("\n") ? "LF" : "CR LF");
        _ExpParam p;
        Scan(p, std::string("NUMBER OF TAUS=2") + eol + tau1 + eol + "TAU=2.5" + eol);
        // Both kinds of line end must give exactly these two taus, in this order.
        EXPECT_EQ(p.MyGRCParam.Dyn_sfTaus, (std::vector<float>{1.5f, 2.5f}));
    }
}

TEST(ParamReading, TheLastLineNeedsNoLineEnd) {
    _ExpParam p;
    // The windows block is complete, so the name on the unterminated last line is still read.
    Scan(p, "SAMPLING WINDOWS=1\nH0=0\nNSA=100\nDH=0.15\nEXPERIMENT NAME=abc");
    EXPECT_STREQ(p.MyGPParam.m_szExpName, "ABC");
    EXPECT_EQ(p.MySysParam.m_nSamples, 100u);

    _ExpParam q;
    // With no line end, the pulse selection carries no trailing newline, unlike the terminated
    // lines in the other tests.
    Scan(q, "PULSE SELECTION_TXA=1,2");
    EXPECT_STREQ(q.MyGRCParam.m_sPulseSelTXA, "1,2");
}

TEST_F(ParamFileTest, WindowsLineEndsLeaveNoCarriageReturn) {
    const std::string text =
        "EXPERIMENT NAME=Test\r\n"
        "RAW DATA DIRECTORY=D:\\Data\\Raw\r\n"
        "ZEDA_FILTER=Fir.txt\r\n"
        "PULSE SELECTION_TXA=1\r\n"
        "NUMBEROFCONFFILES=1\r\n"
        "ConfFile0=card.ini\r\n"
        "NUMBER OF CODES=1\r\n"
        "CODE WIDTH=3\r\n"
        "CODE=11\r\n"
        "L4_REFERENCE=TXA\r\n"
        "SAVE DATA=YES\r\n";
    _ExpParam p;
    // Going through a file delivers CR LF as written; each expectation below would hold a trailing
    // CR if the reader kept one.
    ASSERT_TRUE(p.SysParamScanFile(Write(text).c_str()));
    EXPECT_STREQ(p.MyGPParam.m_szExpName, "TEST");
    // Backslashes and letter case survive in the directory.
    EXPECT_STREQ(p.MyGPParam.m_szDataDir, "D:\\Data\\Raw");
    EXPECT_STREQ(p.m_szFilterFile, "Fir.txt");
    // The pulse selection loses its CR but keeps its LF, as it would in an LF-only file.
    EXPECT_STREQ(p.MyGRCParam.m_sPulseSelTXA, "1\n");
    // The configuration name ends with no CR.
    EXPECT_EQ(p.m_pConfFiles, std::vector<std::string>{"card.ini"});
    // A CR left on the code line would have counted as a third character.
    EXPECT_EQ(p.m_ppCodes, (std::vector<std::vector<int8_t>>{{1, 1, -1}}));
    EXPECT_EQ(p.m_bSaveData, 1);
}

TEST(ParamBlocks, SamplingWindows) {
    _ExpParam p;
    Scan(p,
         "SAMPLING WINDOWS=2\nH0=90\nNSA=100\nDH=0.15\nH0=300\nNSA=50\nDH=1.5\n"
         "SAMPLING WINDOWS (LINE 5)=1\nH=10\nN=20\nD=0.5\n"
         "SAMPLING WINDOWS (LINE 6)=1\nH=11\nN=21\nD=0.6\n");
    const _GRCParam& rc = p.MyGRCParam;
    EXPECT_EQ(rc.m_nNumWindows, 2u);
    EXPECT_EQ(rc.Dyn_sfAcqH0, (std::vector<float>{90.0f, 300.0f}));
    EXPECT_EQ(rc.Dyn_nAcqNSA, (std::vector<int32_t>{100, 50}));
    EXPECT_EQ(rc.Dyn_sfAcqDH, (std::vector<float>{0.15f, 1.5f}));
    // Samples per profile are the sum of the window NSA values: 100 + 50 = 150.
    EXPECT_EQ(p.MySysParam.m_nSamples, 150u);
    EXPECT_EQ(rc.m_nLine5Function, 3u);
    EXPECT_EQ(p.m_nL5Windows, 1u);
    EXPECT_EQ(p.Dyn_nL5NSA, std::vector<int32_t>{20});
    EXPECT_EQ(rc.m_nLine6Function, 3u);
    EXPECT_EQ(p.Dyn_sfL6DH, std::vector<float>{0.6f});
    EXPECT_EQ(p.MySysParam.m_nSamples, 150u);  // only the acquisition windows count

    // A second block (or a second file) replaces the windows, and the samples per profile
    // follow the windows that are kept.
    Scan(p, "SAMPLING WINDOWS=1\nH=0\nN=30\nD=0.3\n");
    // Reading into the same record again leaves one window of 30, and the samples drop to 30
    // instead of adding to the earlier 150.
    EXPECT_EQ(rc.Dyn_nAcqNSA, std::vector<int32_t>{30});
    EXPECT_EQ(p.MySysParam.m_nSamples, 30u);

    // Negative counts are taken as 0 so the sum cannot wrap.
    Scan(p, "SAMPLING WINDOWS=2\nH=0\nN=-30\nD=0.3\nH=0\nN=10\nD=0.3\n");
    // The -30 is stored as 0, so the samples are 0 + 10 = 10.
    EXPECT_EQ(rc.Dyn_nAcqNSA, (std::vector<int32_t>{0, 10}));
    EXPECT_EQ(p.MySysParam.m_nSamples, 10u);
}

TEST(ParamBlocks, LineFourWindowsAreSkipped) {
    _ExpParam p;
    Scan(p, "SAMPLING WINDOWS (LINE 4)=1\nNTX=5\nNTX=6\nNTX=7\nNTX=8\n");
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 8u);
}

TEST(ParamBlocks, CodesWithTheirReference) {
    _ExpParam p;
    Scan(p,
         "TXA=6\nTXB=3\nNUMBER OF CODES=2\nCODE WIDTH=3\nCODE0=110\nCODE1=001\n"
         "L4_REFERENCE=TXA\n");
    EXPECT_EQ(p.MyGRCParam.m_nCodes, 2u);
    // Bauds come from CODE WIDTH and the number of rows from NUMBER OF CODES.
    EXPECT_EQ(p.MyGRCParam.m_nBauds, 3u);
    // Only the text after = counts: each 1 becomes +1 and each 0 becomes -1.
    EXPECT_EQ(p.m_ppCodes, (std::vector<std::vector<int8_t>>{{1, 1, -1}, {-1, -1, 1}}));
    // The pair 110 and 001 gives 1, whereas 110 and 111, in the first case below, gives 0.
    EXPECT_EQ(p.m_bComplementary, 1);
    // L4_REFERENCE=TXA divides TXA by the code width: 6 / 3 = 2.0.
    EXPECT_FLOAT_EQ(p.m_fBaudWidth, 2.0f);

    struct Case {
        int count;
        const char* codes;
        const char* reference;
        uint8_t complementary;  // starting from 1
        float baudWidth;        // starting from 9
    };
    // Every case starts from a flag of 1 and a width of 9, so a case that sets nothing shows 1 and
    // 9. TXB gives 3 / 3 = 1.0. A reference line without = still counts, while l4_reference in
    // lower case and TXC set nothing.
    const Case cases[] = {
        {2, "C=110\nC=111\n", "L4_REFERENCE=TXB\n", 0, 1.0f},
        // An odd number of codes leaves the flag alone.
        {3, "C=110\nC=001\nC=111\n", "L4_REFERENCE TXA\n", 1, 2.0f},
        // The reference line is taken as written: lower case has no effect.
        {2, "C=110\nC=001\n", "l4_reference=TXA\n", 1, 9.0f},
        {2, "C=110\nC=001\n", "L4_REFERENCE=TXC\n", 1, 9.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codes);
        _ExpParam q;
        q.m_bComplementary = 1;
        q.m_fBaudWidth = 9.0f;
        Scan(q, "TXA=6\nTXB=3\nNUMBER OF CODES=" + std::to_string(c.count) + "\nCODE WIDTH=3\n" +
                    c.codes + c.reference);
        EXPECT_EQ(q.m_bComplementary, c.complementary);
        EXPECT_FLOAT_EQ(q.m_fBaudWidth, c.baudWidth);
    }
}

TEST(ParamBlocks, ShortCodeLinesAndTheLineAfterTheBlock) {
    _ExpParam p;
    // The code lines are not upper-cased; a short line's missing bauds are -1. The block's
    // last line (here not a reference) is offered to the later key groups.
    Scan(p, "NUMBER OF CODES=1\nCODE WIDTH=4\nx=1\nCHANNEL(0)=3\n");
    // CODE WIDTH=4 with the line x=1: the 1 after = gives +1, and the three missing bauds are -1.
    EXPECT_EQ(p.m_ppCodes, (std::vector<std::vector<int8_t>>{{1, -1, -1, -1}}));
    // CHANNEL(0)=3 stood where the reference was expected and is still read as its own key.
    EXPECT_EQ(p.m_nChannelInput[0], 3);
}

TEST(ParamBlocks, ProcessCodes) {
    _ExpParam p;
    Scan(p,
         "NUMBER OF PROCESS CODES=2\nNUMBER OF PROCESS BAUDS=2\n"
         "p=1\np=-1\np=0.5\np=-0.5\nNTX=4\n");
    EXPECT_EQ(p.MyGPParam.m_nProcessCodes, 2u);
    EXPECT_EQ(p.MyGPParam.m_nProcessBauds, 2u);
    // Four value lines fill two codes of two bauds row by row, and fractions are kept.
    EXPECT_EQ(p.m_ppfProcessCodes, (std::vector<std::vector<float>>{{1, -1}, {0.5f, -0.5f}}));
    // The line after the four values is read as a key again.
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 4u);
}

// A block whose count is too high used to take the next key line as one of its items
// (the data then went to "./" without a word). It ends at any line that begins with a
// known key, says so with the line, keeps its announced count for the set-up to refuse,
// and the line is read as the key it is.
TEST(ParamBlocks, ABlockEndsAtALineThatIsAKeyOfItsOwn) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const _ExpParam&)> check;
    };
    // Every case ends with this line where its block expects another item, so one field shows that
    // the line was read as a key.
    const std::string dir = "PROCESS DATA DIRECTORY=data\n";
    const Case cases[] = {
        {"pairs",
         "TOTAL SPECTRAL COMBINATIONS=4\nSPEC_COMB=0,0\nSPEC_COMB=1,1\nSPEC_COMB=0,1\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGPParam.m_nSpecCombinations, 4u);
             // Three pairs are read before the key line, and the count stays at the announced 4.
             EXPECT_EQ(p.MyGPParam.m_pSpecComb.size(), 3u);
         }},
        {"windows", "SAMPLING WINDOWS=2\nH=0\nN=100\nD=0.15\nH=300\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGRCParam.m_nNumWindows, 2u);
             // H=300 begins a second window that gets no N or D, so only the first window and its
             // 100 samples are kept.
             EXPECT_EQ(p.MyGRCParam.Dyn_nAcqNSA, std::vector<int32_t>{100});
             EXPECT_EQ(p.MySysParam.m_nSamples, 100u);
         }},
        {"taus", "NUMBER OF TAUS=2\nTAU(0)=1.5\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGRCParam.m_nNumTaus, 2u);
             // One tau is kept against an announced two.
             EXPECT_EQ(p.MyGRCParam.Dyn_sfTaus, std::vector<float>{1.5f});
         }},
        {"codes", "NUMBER OF CODES=2\nCODE WIDTH=2\nC=11\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGRCParam.m_nCodes, 2u);
             // One code row is kept, while the count stays 2.
             EXPECT_EQ(p.m_ppCodes.size(), 1u);
         }},
        {"cards", "NUMBER OF CARDS=3\nCARD=1\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.m_nCards, 3u);
             EXPECT_EQ(p.m_pCards, std::vector<uint8_t>{1});
         }},
        // Process-code lines are upper-cased: a key in lower case ends the block too.
        {"process codes",
         "NUMBER OF PROCESS CODES=2\nNUMBER OF PROCESS BAUDS=1\nP=1\n"
         "process data directory=data\n",
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGPParam.m_nProcessCodes, 2u);
             // The upper-casing of process-code lines turns the lower-case directory line into a
             // key, which ends the block after one code.
             EXPECT_EQ(p.m_ppfProcessCodes, (std::vector<std::vector<float>>{{1.0f}}));
         }},
        {"configuration files", "NUMBEROFCONFFILES=2\nConfFile0=a.ini\n" + dir,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.m_nConfFiles, 2u);
             EXPECT_EQ(p.m_pConfFiles, std::vector<std::string>{"a.ini"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _ExpParam p;
        const std::string out = Scan(p, c.text);
        c.check(p);
        EXPECT_STREQ(p.MyGPParam.m_szDataDir, "data") << "the key line is read as its key";
        // The line is quoted upper-cased, as the reader sees it, even though the text wrote data
        // in lower case.
        EXPECT_NE(out.find("\"PROCESS DATA DIRECTORY=DATA\" is a key of its own, not a line "
                           "of the \""),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("line "), std::string::npos) << out;
        std::string why;
        // The short tables still pass the consistency check; the shortfall is reported by
        // ParamIncompleteBlock instead.
        EXPECT_TRUE(ParamRecordConsistent(p, &why)) << why;
        EXPECT_FALSE(ParamIncompleteBlock(p).empty());
    }

    // The line after the codes must be the reference; a key there is read as the key.
    _ExpParam q;
    // The code block ends, and NTX=4 stands where L4_REFERENCE belongs.
    const std::string out = Scan(q, "TXA=6\nNUMBER OF CODES=1\nCODE WIDTH=2\nC=11\nNTX=4\n");
    EXPECT_EQ(q.MyGRCParam.m_nNTX, 4u);
    EXPECT_EQ(out,
              "SysParamScanFile: line 5: no \"L4_REFERENCE=\" line after the code lines: the "
              "baud width is not set\n");
}

TEST(ParamBlocks, SpectralPairs) {
    _ExpParam p;
    Scan(p, "TOTAL SPECTRAL COMBINATIONS=3\nSPEC_COMB=0,1\nSPEC_COMB=0,2\nSPEC_COMB=1,2\n");
    ASSERT_EQ(p.MyGPParam.m_pSpecComb.size(), 3u);
    EXPECT_EQ(p.MyGPParam.m_nSpecCombinations, 3u);
    const uint8_t expected[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.MyGPParam.m_pSpecComb[i].first, expected[i][0]);
        EXPECT_EQ(p.MyGPParam.m_pSpecComb[i].second, expected[i][1]);
    }

    // A malformed pair line is reported and its pair stays missing: the announced count is
    // kept, so the set-up refuses the experiment instead of losing a cross spectrum.
    // Numbers keep their low byte.
    _ExpParam q;
    // 257 keeps its low byte, 1. The 0;1 line has no comma and is left out. The channel count
    // after the block is read normally.
    const std::string out = Scan(q,
                                 "TOTAL SPECTRAL COMBINATIONS=3\nSPEC_COMB=257,3\n"
                                 "SPEC_COMB=0;1\nSPEC_COMB=1,2\nNUMBER OF CHANNELS=2\n");
    // Lines are counted from 1, and pairs from 0, so pair 1 is the second one.
    EXPECT_EQ(out,
              "SysParamScanFile: line 3: \"SPEC_COMB=0;1\" is not a channel pair "
              "\"first,second\": pair 1 is missing\n");
    ASSERT_EQ(q.MyGPParam.m_pSpecComb.size(), 2u);
    EXPECT_EQ(q.MyGPParam.m_nSpecCombinations, 3u);
    EXPECT_EQ(q.MyGPParam.m_pSpecComb[0].first, 1);
    EXPECT_EQ(q.MyGPParam.m_pSpecComb[0].second, 3);
    EXPECT_EQ(q.MyGPParam.m_pSpecComb[1].first, 1);
    EXPECT_EQ(q.MyGPParam.m_pSpecComb[1].second, 2);
    EXPECT_EQ(q.MySysParam.m_nChannels, 2u);
    // The shortfall is stated with both numbers: 3 announced, 2 kept.
    EXPECT_NE(ParamIncompleteBlock(q).find("\"TOTAL SPECTRAL COMBINATIONS=3\" but the file "
                                           "gives only 2 channel pair(s)"),
              std::string::npos);
}

TEST(ParamBlocks, Cards) {
    _ExpParam p;
    // 260 keeps its low byte, 4, and two cards print no message at all.
    EXPECT_EQ(Scan(p, "NUMBER OF CARDS=2\nCARD=3\nCARD=260\nNTX=3\n"), "");
    EXPECT_EQ(p.m_nCards, 2u);
    EXPECT_EQ(p.m_pCards, (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 3u);

    // Too many cards: the message, no card lines read, the next lines are ordinary.
    _ExpParam q;
    EXPECT_EQ(Scan(q, "NUMBER OF CARDS=12\nNTX=2\nNUMBER OF CHANNELS=4\n"),
              "SysParamScanFile: Error!\n");
    // The refused count is still stored, and the table stays empty.
    EXPECT_EQ(q.m_nCards, 12u);
    EXPECT_TRUE(q.m_pCards.empty());
    EXPECT_EQ(q.MyGRCParam.m_nNTX, 2u);
    EXPECT_EQ(q.MySysParam.m_nChannels, 4u);
}

TEST(ParamBlocks, ConfigurationFiles) {
    _ExpParam p;
    Scan(p,
         "NUMBEROFCONFFILES=4\n"
         "ConfFile0=C:\\Rx\\Card0.ini ; first\n"
         "conffile1=card1.ini\n"
         "ConfFile2=a.ini.bak.ini.old\n"
         "ConfFile3=NoExtension\n");
    EXPECT_EQ(p.m_nConfFiles, 4u);
    // Each name is cut after its last .ini, so the comment after the first name and the .old
    // ending are dropped, and a name without .ini is kept whole. The lower-case conffile1 line
    // gives an empty name.
    EXPECT_EQ(p.m_pConfFiles,
              (std::vector<std::string>{"C:\\Rx\\Card0.ini", "", "a.ini.bak.ini", "NoExtension"}));
}

TEST(ParamBlocks, BlocksCutShortByTheEndOfTheFile) {
    // Only complete items are kept; the count stays as announced and the end is reported.
    _ExpParam p;
    std::string out = Scan(p, "SAMPLING WINDOWS=3\nH=90\nN=100\nD=0.15\nH=300");
    EXPECT_EQ(p.MyGRCParam.m_nNumWindows, 3u);
    EXPECT_EQ(p.MyGRCParam.Dyn_sfAcqH0, std::vector<float>{90.0f});
    EXPECT_EQ(p.MySysParam.m_nSamples, 100u);
    EXPECT_EQ(out,
              "SysParamScanFile: line 5: the file ends inside the \"SAMPLING WINDOWS=\" "
              "block, after 1 of 3 complete windows\n");

    _ExpParam q;
    // Three codes are announced and one code line is given.
    Scan(q, "NUMBER OF CODES=3\nCODE WIDTH=2\nC=11\n");
    EXPECT_EQ(q.MyGRCParam.m_nCodes, 3u);
    EXPECT_EQ(q.m_ppCodes.size(), 1u);

    _ExpParam r;
    // Four values for two codes of three bauds: the first three make one code, and the fourth is
    // too few for a second.
    Scan(r, "NUMBER OF PROCESS CODES=2\nNUMBER OF PROCESS BAUDS=3\nP=1\nP=2\nP=3\nP=4\n");
    EXPECT_EQ(r.MyGPParam.m_nProcessCodes, 2u);
    EXPECT_EQ(r.m_ppfProcessCodes, (std::vector<std::vector<float>>{{1, 2, 3}}));

    _ExpParam s;
    Scan(s, "NUMBER OF TAUS=5\nT=1\nT=2");
    EXPECT_EQ(s.MyGRCParam.Dyn_sfTaus, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(s.MyGRCParam.m_nNumTaus, 5u);

    _ExpParam t;
    // Each of t and u ends after a single item line.
    Scan(t, "NUMBEROFCONFFILES=9\nConfFile=a.ini\n");
    EXPECT_EQ(t.m_nConfFiles, 9u);
    _ExpParam u;
    Scan(u, "NUMBER OF CARDS=4\nC=1\n");
    EXPECT_EQ(u.m_nCards, 4u);
    EXPECT_EQ(u.m_pCards, std::vector<uint8_t>{1});
    // Every short record passes the consistency check yet is still reported as incomplete.
    for (const _ExpParam* x : {&p, &q, &r, &s, &t, &u}) {
        std::string why;
        EXPECT_TRUE(ParamRecordConsistent(*x, &why)) << why;
        EXPECT_FALSE(ParamIncompleteBlock(*x).empty());
    }
}

TEST(ParamBlocks, HugeCountsAreBoundedByTheFile) {
    // Each count would ask for gigabytes; the tables stay as large as the file can fill,
    // the counts as announced (the set-up refuses them).
    const std::string tail = "X=1\nX=2\nX=3\n";
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const _ExpParam&)> check;
    };
    // The tail adds three lines with no known key, so each block can take them as items. The
    // tables grow only by the lines the text actually holds.
    const Case cases[] = {
        {"windows", "SAMPLING WINDOWS=4000000000\nH=0\nN=100\nD=0.15\n" + tail,
         [](const _ExpParam& p) {
             // Six lines make two windows of three: the second window takes X=1, X=2 and X=3 as H,
             // N and D, so the samples are 100 + 2 = 102.
             EXPECT_EQ(p.MyGRCParam.m_nNumWindows, 4000000000u);
             EXPECT_EQ(p.MyGRCParam.Dyn_sfAcqDH.size(), 2u);
             EXPECT_EQ(p.MySysParam.m_nSamples, 102u);
         }},
        {"codes", "NUMBER OF CODES=4000000000\nCODE WIDTH=4000000000\nC=1\n" + tail,
         [](const _ExpParam& p) {
             // The width is cut to 98, and each of the four lines C=1 and X=1..3 becomes a code of
             // 98 bauds.
             EXPECT_EQ(p.MyGRCParam.m_nBauds, 98u);
             EXPECT_EQ(p.MyGRCParam.m_nCodes, 4000000000u);
             ASSERT_EQ(p.m_ppCodes.size(), 4u);
             EXPECT_EQ(p.m_ppCodes[3].size(), 98u);
         }},
        {"process codes",
         "NUMBER OF PROCESS CODES=4000000000\nNUMBER OF PROCESS BAUDS=4000000000\nP=1\n" + tail,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGPParam.m_nProcessCodes, 4000000000u);
             EXPECT_TRUE(p.m_ppfProcessCodes.empty());  // not even one whole code
             // The baud count is cut below 100, yet four value lines still do not fill one code.
             EXPECT_LT(p.MyGPParam.m_nProcessBauds, 100u);
         }},
        {"process codes of no bauds",
         "NUMBER OF PROCESS CODES=4000000000\nNUMBER OF PROCESS BAUDS=0\n" + tail,
         [](const _ExpParam& p) {
             // With no bauds there is nothing to fill, so the code count drops to 0.
             EXPECT_EQ(p.MyGPParam.m_nProcessCodes, 0u);
             EXPECT_TRUE(p.m_ppfProcessCodes.empty());
         }},
        {"pairs", "TOTAL SPECTRAL COMBINATIONS=4000000000\nSPEC_COMB=0,0\nS=0,1\n" + tail,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.MyGPParam.m_nSpecCombinations, 4000000000u);
             // Only the two lines with a comma are kept; the X lines are not pairs.
             EXPECT_EQ(p.MyGPParam.m_pSpecComb.size(), 2u);
         }},
        {"taus", "NUMBER OF TAUS=99999999999\nT=1\n" + tail,
         [](const _ExpParam& p) { EXPECT_EQ(p.MyGRCParam.Dyn_sfTaus.size(), 4u); }},
        {"configuration files", "NUMBEROFCONFFILES=4000000000\nConfFile=x.ini\n" + tail,
         [](const _ExpParam& p) {
             EXPECT_EQ(p.m_pConfFiles.size(), 4u);
             // The tail lines are taken as names too, giving four in all.
             EXPECT_EQ(p.m_pConfFiles[0], "x.ini");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _ExpParam p;
        Scan(p, c.text);
        c.check(p);
    }
}

TEST(ParamBlocks, CountsAfterTheirLinesAreReportedAndTheTablesKept) {
    _ExpParam p;
    const std::string out = Scan(p,
                                 "CODE WIDTH=3\nC=110\nNUMBER OF CODES=2\n"
                                 "SPEC_COMB=0,1\nTOTAL SPECTRAL COMBINATIONS=1\n"
                                 "NUMBER OF PROCESS BAUDS=1\nNUMBER OF PROCESS CODES=1\n");
    // A count that comes after its lines leaves both count and table empty, and each case prints
    // its own message.
    EXPECT_EQ(p.MyGRCParam.m_nCodes, 0u);
    EXPECT_TRUE(p.m_ppCodes.empty());
    EXPECT_EQ(p.MyGPParam.m_nSpecCombinations, 0u);
    EXPECT_TRUE(p.MyGPParam.m_pSpecComb.empty());
    EXPECT_EQ(p.MyGPParam.m_nProcessCodes, 0u);
    EXPECT_TRUE(p.m_ppfProcessCodes.empty());
    EXPECT_NE(out.find("NUMBER OF CODES=2 comes after the code lines"), std::string::npos);
    EXPECT_NE(out.find("TOTAL SPECTRAL COMBINATIONS=1 comes after"), std::string::npos);
    EXPECT_NE(out.find("NUMBER OF PROCESS CODES=1 comes after"), std::string::npos);

    // A count whose lines never come keeps nothing.
    _ExpParam q;
    const std::string out2 = Scan(q, "NUMBER OF CODES=2\nTOTAL SPECTRAL COMBINATIONS=2\n");
    // A count with no item lines after it is dropped to 0.
    EXPECT_EQ(q.MyGRCParam.m_nCodes, 0u);
    EXPECT_EQ(q.MyGPParam.m_nSpecCombinations, 0u);
    EXPECT_NE(out2.find("NUMBER OF CODES=2 without code lines"), std::string::npos);

    // A second, complete definition replaces the first without a message.
    _ExpParam r;
    // The second full code block replaces the first, and the empty output shows that no message
    // was printed.
    EXPECT_EQ(Scan(r,
                   "NUMBER OF CODES=1\nCODE WIDTH=2\nC=11\nL4_REFERENCE=TXA\n"
                   "NUMBER OF CODES=2\nCODE WIDTH=1\nC=1\nC=0\nL4_REFERENCE=TXA\n"),
              "");
    EXPECT_EQ(r.m_ppCodes, (std::vector<std::vector<int8_t>>{{1}, {-1}}));
}

TEST_F(ParamFileTest, ARealisticCodedExperiment) {
    const std::string text =
        "Experiment type=EXP_RAW_DATA\n"
        "Experiment name=mst_isr\n"
        "Number of channels=2\n"
        "Raw data directory=/data/Station\n"
        "Create directory per day=YES\n"
        "IPP=300\nTXA=3\nTXB=0\nCode type=BARKER13\n"
        "Number of codes=1\nCode width=13\n"
        "CODE0=1111100110101\n"
        "L4_REFERENCE=TXA\n"
        "Sampling windows=1\nH0=90\nNSA=400\nDH=0.15\n"
        "Data type=SHORT\nCoherent integrations=2\nCoherent integration stride=1\n"
        "Profiles per block=100\nDecode data=YES\nDecoding type=DECODING_TIME_DOMAIN\n"
        "Raw data blocks=120\n"
        "Save data=YES\n"
        "NTX=99\n";
    _ExpParam p;
    ASSERT_TRUE(p.SysParamScanFile(Write(text).c_str()));
    EXPECT_STREQ(p.MyGPParam.m_szExpName, "MST_ISR");
    EXPECT_STREQ(p.MyGPParam.m_szDataDir, "/data/Station");
    // BARKER13 maps the same way whatever case it is written in.
    EXPECT_EQ(p.MyGRCParam.m_nCodeType, 8u);
    ASSERT_EQ(p.m_ppCodes.size(), 1u);
    EXPECT_EQ(p.m_ppCodes[0], (std::vector<int8_t>{1, 1, 1, 1, 1, -1, -1, 1, 1, -1, 1, -1, 1}));
    // TXA=3 spread over 13 bauds.
    EXPECT_FLOAT_EQ(p.m_fBaudWidth, 3.0f / 13.0f);
    EXPECT_EQ(p.MySysParam.m_nSamples, 400u);
    // Coherent integrations of 2 add 0x1 and Decode data=YES adds 0x2; SHORT and EXP_RAW_DATA add
    // nothing.
    EXPECT_EQ(p.MyGPParam.m_nProcessFlags, 0x80u | 0x1u | 0x2u);
    EXPECT_EQ(p.MyGPParam.m_nDecodingType, 1u);
    EXPECT_EQ(p.MyGPParam.m_nDataBlocksPerFile, 120u);
    EXPECT_EQ(p.m_bSaveData, 1);
    // NTX=99 follows SAVE DATA=YES and is never read, so NTX keeps its default of 1.
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 1u);
}

TEST_F(ParamFileTest, ReadingTwiceOverwritesInOrder) {
    _ExpParam p;
    ASSERT_TRUE(p.SysParamScanFile(Write("NTX=2\nIPP=100\n", "a.racp").c_str()));
    const std::string second = Write("NTX=3\n", "b.racp");
    ASSERT_TRUE(p.SysParamScanFile(second.c_str()));
    EXPECT_EQ(p.MyGRCParam.m_nNTX, 3u);
    // IPP, which the second file does not name, keeps its value from the first; NTX and the
    // recorded path follow the second file.
    EXPECT_FLOAT_EQ(p.MyGRCParam.m_fIPP, 100.0f);
    EXPECT_EQ(p.m_szParamFile, second);
}

}  // namespace
