// The reader's key table: unknown and misspelled keys are reported with their line and
// the closest known key, every key of the table is one the reader handles, and the
// experiment-file documentation holds the table as the reader knows it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/ExpParam.h"
#include "config/ParamFileReader.h"
#include "config/ParamKeys.h"

namespace {

namespace fs = std::filesystem;

std::string Scan(_ExpParam& p, const std::string& text, const char* name = nullptr) {
    testing::internal::CaptureStdout();
    SysParamScanText(p, text, name);
    return testing::internal::GetCapturedStdout();
}

TEST(ParamKeyWarnings, UnknownKeysAreReportedWithTheLineAndTheClosestKey) {
    struct Case {
        const char* line;
        const char* expected;  // the warning after "SysParamScanFile: line 2: "
    };
    const Case cases[] = {
        {"FFTPOINT=32",
         "unknown key in \"FFTPOINT=32\", line ignored; did you mean \"FFTPOINTS=\"?"},
        {"FFTPOINTS = 32",
         "unknown key in \"FFTPOINTS = 32\", line ignored; did you mean \"FFTPOINTS=\"?"},
        {"  ipp=300", "unknown key in \"  IPP=300\", line ignored; did you mean \"IPP=\"?"},
        {"NUMBER OF CHANELS=2",
         "unknown key in \"NUMBER OF CHANELS=2\", line ignored; did you mean \"NUMBER OF "
         "CHANNELS=\"?"},
        {"PROFILE PER BLOCK=64",
         "unknown key in \"PROFILE PER BLOCK=64\", line ignored; did you mean \"PROFILES PER "
         "BLOCK=\"?"},
        {"SPEC COMB=0,1",
         "unknown key in \"SPEC COMB=0,1\", line ignored; did you mean \"SPEC_COMB\"?"},
        {"WEATHER=SUNNY", "unknown key in \"WEATHER=SUNNY\", line ignored"},
        {"just some words", "unknown key in \"JUST SOME WORDS\", line ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        _ExpParam p;
        const std::string out = Scan(p, std::string("NTX=2\r\n") + c.line + "\r\n\r\n   \nNTX=3\n");
        EXPECT_EQ(out, std::string("SysParamScanFile: line 2: ") + c.expected + "\n");
        EXPECT_EQ(p.MyGPParam.m_nFFTPoints, 0u) << "a misspelled key sets nothing";
        EXPECT_EQ(p.MyGRCParam.m_nNTX, 3u);
    }
}

TEST(ParamKeyWarnings, LineNumbersCountFileLinesAndNameTheFile) {
    _ExpParam p;
    // A line longer than a piece is still one line of the file.
    const std::string longLine = "EXPERIMENT NAME=" + std::string(150, 'X');
    const std::string out = Scan(p, longLine + "\nNTX=1\nFFTPOINT=8\n", "/exp/a.racp");
    EXPECT_NE(out.find("SysParamScanFile: /exp/a.racp line 3: unknown key in \"FFTPOINT=8\""),
              std::string::npos)
        << out;
}

TEST(ParamKeyWarnings, LinesAfterSaveDataAreReportedOnce) {
    _ExpParam p;
    const std::string out =
        Scan(p, "NTX=2\nSAVE DATA=YES\n\nPROCESS DATA DIRECTORY=data\nFFTPOINTS=8\n");
    EXPECT_EQ(out,
              "SysParamScanFile: line 4: not read: reading ends at \"SAVE DATA=\" on line 2, so "
              "this line and the ones after it are ignored\n");
    EXPECT_STREQ(p.MyGPParam.m_szDataDir, "");
    EXPECT_EQ(p.m_bSaveData, 1);
    EXPECT_EQ(Scan(p, "NTX=2\nSAVE DATA=YES\n\n  \n"), "");
}

// Every key of the table is one the reader handles: a line of it draws no warning.
TEST(ParamKeyTable, EveryKeyIsHandledByTheReader) {
    for (const ParamKeyInfo& k : ParamKeys()) {
        SCOPED_TRACE(k.key);
        _ExpParam p;
        std::string line = k.key;
        if (line.back() != '=') line += "=";
        // A count of 0 opens no block lines.
        const std::string out = Scan(p, line + "0\n");
        EXPECT_EQ(out.find("unknown key"), std::string::npos) << out;
        EXPECT_EQ(FindParamKey(k.key), &k) << "an earlier key hides this one";
    }
}

TEST(ParamKeyTable, TheDocumentationHoldsTheReadersKeyTable) {
    const fs::path doc = fs::path(RADAR_SOURCE_DIR) / "docs" / "experiment-file.md";
    std::ifstream in(doc);
    ASSERT_TRUE(in) << doc;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string table = ParamKeyTableMarkdown();
    if (text.find(table) == std::string::npos) {
        // Written next to the test binary, to be pasted into the documentation.
        std::ofstream("experiment-file-keys.md") << table;
        ADD_FAILURE() << doc << " does not hold the reader's key table; the current table is "
                      << "in experiment-file-keys.md in the test's working directory";
    }
    for (const ParamKeyInfo& k : ParamKeys())
        EXPECT_NE(text.find(std::string("`") + k.key + "`"), std::string::npos) << k.key;
}

}  // namespace
