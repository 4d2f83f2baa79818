// The status and metrics texts and their atomic replacement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "control/StatusReport.h"
#include "tests/control/ScratchFiles.h"

namespace fs = std::filesystem;

namespace {

using control_test::ReadFile;
using control_test::TempDir;
using ::testing::HasSubstr;

// A writer thread replaces the file 400 times, switching between a small and a large text.
// Meanwhile the main thread reads it in a loop and counts any read that matches neither text.
TEST(StatusReport, AReaderInALoopNeverSeesAPartialFile) {
    TempDir dir("radar-status");
    const std::string path = (dir.path / "status.json").string();
    // Two complete texts of very different sizes: a partial read would match neither.
    const std::string small = "{\"a\": 1}\n";
    const std::string large = "{\"b\": \"" + std::string(200000, 'x') + "\"}\n";
    // The file exists before the reader starts, so the first read cannot find it missing and count
    // it as partial.
    ASSERT_TRUE(ReplaceFileAtomically(path, small, nullptr));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Odd i writes the small text and even i the large one, so consecutive replacements always
        // differ in size.
        for (int i = 0; i < 400; ++i)
            ASSERT_TRUE(ReplaceFileAtomically(path, i % 2 ? small : large, nullptr));
        done = true;
    });
    int reads = 0, partial = 0;
    // The reader runs only while the writer is busy. EXPECT_GT(reads, 10) checks that enough reads
    // overlapped the replacements for a zero partial count to mean something.
    while (!done) {
        const std::string seen = ReadFile(path);
        ++reads;
        if (seen != small && seen != large) ++partial;
    }
    // The final directory count of one shows that no temporary file stays beside status.json.
    writer.join();
    EXPECT_GT(reads, 10);
    EXPECT_EQ(partial, 0);
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A missing parent directory makes the write fail. The reason names the temporary path, which is
// the target plus ".tmp-" and an ending, and it gives the system's error text.
TEST(StatusReport, AFileThatCannotBeWrittenIsNamedWithTheReason) {
    TempDir dir("radar-status");
    std::string why;
    EXPECT_FALSE(ReplaceFileAtomically((dir.path / "gone" / "status.json").string(), "{}", &why));
    EXPECT_THAT(why, HasSubstr("gone/status.json.tmp-"));
    EXPECT_THAT(why, HasSubstr("No such file or directory"));
    // The target is a directory: refused before anything is written.
    fs::create_directory(dir.path / "status.json");
    // A directory at the target is refused before any temporary file is made, which is why only
    // that directory remains.
    EXPECT_FALSE(ReplaceFileAtomically((dir.path / "status.json").string(), "{}", &why));
    EXPECT_THAT(why, HasSubstr("it is a directory"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// Fields left unset come out as null in the JSON. In the metrics they are either left out or shown
// as NaN.
TEST(StatusReport, TextsEscapeWhatTheyQuoteAndShowNullForNone) {
    StatusSnapshot s;
    s.state = "restarting";
    s.source = "zeda";
    s.experiment = "EXP \"A\"";
    s.startedSeconds = 1797120000.0;  // 2026-12-13T00:00:00Z
    s.updatedSeconds = 1797120061.25;
    s.lastBlockSeconds = 1797120060.5;
    s.currentFile = "data\\d2026347/D2026347000.r";
    s.lastRestartSeconds = 1797120030.0;
    s.lastRestartCause = "bad marker \"0x1234\"\nin transfer 17";
    s.processingMeanMs = 2.0;
    s.blockAcquisitionMs = 80.0;
    s.processingLoad = 0.025;
    s.host = "station-a";
    s.watchdogSeconds = 100.0;
    s.acquiringSinceSeconds = 1797120010.0;
    const std::string j = StatusJson(s);
    // Quotes, backslashes and newlines inside quoted values are escaped. EXP "A" becomes EXP
    // \"A\", and the cause's line break becomes \n.
    EXPECT_THAT(j, HasSubstr("\"host\": \"station-a\""));
    EXPECT_THAT(j, HasSubstr("\"watchdog_s\": 100,"));
    EXPECT_THAT(j, HasSubstr("\"acquiring_since\": \"2026-12-13T00:00:10.000Z\""));
    EXPECT_THAT(j, HasSubstr("\"last_not_stored_time\": null"));
    EXPECT_THAT(j, HasSubstr("\"experiment\": \"EXP \\\"A\\\"\""));
    EXPECT_THAT(j, HasSubstr("\"current_file\": \"data\\\\d2026347/D2026347000.r\""));
    EXPECT_THAT(j, HasSubstr("\"started\": \"2026-12-13T00:00:00Z\""));
    EXPECT_THAT(j, HasSubstr("\"updated\": \"2026-12-13T00:01:01Z\""));
    // The half second of 1797120060.5 is kept as .500 in last_block_time.
    EXPECT_THAT(j, HasSubstr("\"last_block_time\": \"2026-12-13T00:01:00.500Z\""));
    EXPECT_THAT(j, HasSubstr("\"last_stored_time\": null"));
    EXPECT_THAT(j, HasSubstr("\"free_disk_bytes\": null"));
    EXPECT_THAT(j, HasSubstr("\"storage_fail_reason\": null"));
    EXPECT_THAT(j, HasSubstr("\"last_restart\": {\"time\": \"2026-12-13T00:00:30Z\", \"cause\": "
                             "\"bad marker \\\"0x1234\\\"\\nin transfer 17\"}"));
    EXPECT_THAT(j, HasSubstr("\"window\": null\n}"));

    // The info series carries experiment, source and version as labels. Version is empty here, and
    // the series has the value 1.
    const std::string m = StatusMetrics(s);
    EXPECT_THAT(
        m,
        HasSubstr("radar_acq_info{experiment=\"EXP \\\"A\\\"\",source=\"zeda\",version=\"\"} 1\n"));
    // There is one state series per state: 1 for the current state and 0 for the others.
    EXPECT_THAT(m, HasSubstr("radar_acq_state{state=\"restarting\"} 1\n"));
    EXPECT_THAT(m, HasSubstr("radar_acq_state{state=\"acquiring\"} 0\n"));
    // Timestamps are written as seconds with three decimals.
    EXPECT_THAT(m, HasSubstr("radar_acq_last_block_timestamp_seconds 1797120060.500\n"));
    // No stored block yet: the series is left out, not 1970; free space not yet measured
    // is NaN.
    EXPECT_THAT(m, ::testing::Not(HasSubstr("radar_acq_last_stored_timestamp_seconds")));
    // A stored time that is not set is left out as a series, while a free-space value that is not
    // measured is written as NaN.
    EXPECT_THAT(m, HasSubstr("radar_acq_free_disk_bytes NaN\n"));
    // What the alert rules judge by: the file's time, the watchdog period, the restart.
    EXPECT_THAT(m, HasSubstr("radar_acq_updated_timestamp_seconds 1797120061.250\n"));
    EXPECT_THAT(m, HasSubstr("radar_acq_watchdog_seconds 100\n"));
    EXPECT_THAT(m, HasSubstr("radar_acq_last_restart_timestamp_seconds 1797120030.000\n"));
    EXPECT_THAT(m, ::testing::Not(HasSubstr("radar_acq_last_not_stored_timestamp_seconds")));
    // processingMeanMs of 2.0 is reported in seconds, as 0.002.
    EXPECT_THAT(m, HasSubstr("radar_acq_processing_seconds{stat=\"mean\"} 0.002\n"));

    // Setting hasWindow turns "window" from null into an object. Times are zero-padded to two
    // digits, and the begin minute, left unset, shows as 00.
    s.hasWindow = true;
    s.beginHour = 22;
    s.endHour = 6;
    s.endMinute = 5;
    EXPECT_THAT(StatusJson(s),
                HasSubstr("\"window\": {\"start\": \"22:00\", \"end\": \"06:05\"}\n}"));
}

// Bytes that do not form valid UTF-8 are written as the literal text \x followed by two hex
// digits, and the JSON then escapes that backslash. A valid sequence is kept as it is. The file
// path gets the same treatment.
TEST(StatusReport, TextsInAnyEncodingBecomeValidUtf8) {
    StatusSnapshot s;
    s.state = "acquiring";
    // Latin-1 "CAMPAÑA", a valid UTF-8 "Ñ", a cut three-byte sequence and an overlong form.
    s.experiment = std::string(
        "CAMPA\xD1"
        "A \xC3\x91 \xE2\x82 \xC0\xAF");
    s.currentFile = std::string(
        "data/CAMPA\xD1"
        "A/D2026347000.r");
    const std::string j = StatusJson(s);
    EXPECT_THAT(
        j, HasSubstr("\"experiment\": \"CAMPA\\\\xD1A \xC3\x91 \\\\xE2\\\\x82 \\\\xC0\\\\xAF\""));
    EXPECT_THAT(j, HasSubstr("\"current_file\": \"data/CAMPA\\\\xD1A/D2026347000.r\""));
    const std::string m = StatusMetrics(s);
    EXPECT_THAT(m,
                HasSubstr("experiment=\"CAMPA\\\\xD1A \xC3\x91 \\\\xE2\\\\x82 \\\\xC0\\\\xAF\""));
    // No byte outside a valid sequence is left in either text.
    for (const std::string& text : {j, m}) {
        // The only valid sequence in the input is the two-byte one. So any byte of 0x80 or above
        // must be its first byte, directly followed by its second.
        for (size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) continue;
            ASSERT_EQ(c, 0xC3) << i;
            ASSERT_EQ(static_cast<unsigned char>(text[++i]), 0x91) << i;
        }
    }
}

}  // namespace
