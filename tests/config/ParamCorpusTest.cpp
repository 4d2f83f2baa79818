/*
 * Checks the parameter reader against the fuzzer's seed files, and checks that the consistency
 * check names the rule a record breaks. Each regular file in the seed directory is read whole with
 * SysParamScanText into a fresh _ExpParam, then passed to ParamRecordConsistent, whose reason text
 * is printed when a check fails. The second test builds records by hand: first a default one that
 * passes, then ones that break a single rule.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/ExpParam.h"
#include "config/ParamConsistency.h"
#include "config/ParamFileReader.h"

namespace {

namespace fs = std::filesystem;

// Every seed of the parameter fuzzer, the inputs it once failed on among them, must read
// into a consistent record.
TEST(ParamCorpus, EverySeedReadsIntoAConsistentRecord) {
    // RADAR_SOURCE_DIR must be defined when compiling, so the test reads the seeds in the source
    // tree rather than in a build copy.
    const fs::path dir = fs::path(RADAR_SOURCE_DIR) / "fuzz" / "corpus" / "param";
    int files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        ++files;
        SCOPED_TRACE(e.path().filename().string());
        std::ifstream in(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        _ExpParam p;
        // The reader prints its complaints about malformed seeds; capturing and dropping them
        // keeps the log down to the failing checks.
        testing::internal::CaptureStdout();
        SysParamScanText(p, text);
        testing::internal::GetCapturedStdout();
        std::string why;
        EXPECT_TRUE(ParamRecordConsistent(p, &why)) << why;
    }
    // A wrong path or an empty directory would let the loop pass with nothing checked, so at least
    // one seed must have been read.
    EXPECT_GT(files, 0) << "no seeds in " << dir;
}

TEST(ParamCorpus, ConsistencyCheckNamesTheBrokenRule) {
    _ExpParam p;
    std::string why;
    // A fresh record with nothing read into it must pass, so each failure below comes only from
    // the change made before it.
    EXPECT_TRUE(ParamRecordConsistent(p, &why));
    p.m_ppCodes = {{1}, {-1}};  // more rows than the count
    p.MyGRCParam.m_nBauds = 1;
    p.MyGRCParam.m_nCodes = 1;
    EXPECT_FALSE(ParamRecordConsistent(p, &why));
    EXPECT_NE(why.find("m_ppCodes"), std::string::npos);

    _ExpParam q;
    // The float flag alone, on an otherwise default record, is enough to fail the check.
    q.MyGPParam.m_nProcessFlags |= PROCFLAG_DATATYPE_FLOAT;
    EXPECT_FALSE(ParamRecordConsistent(q, &why));
    EXPECT_NE(why.find("sample format"), std::string::npos);
}

}  // namespace
