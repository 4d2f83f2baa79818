// The daily window through the real program, with its test clock (RADAR_ACQ_TEST_CLOCK)
// set a few seconds before the moment that matters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ProgramRun.h"

namespace fs = std::filesystem;

namespace {

using e2e::RunOptions;
using e2e::RunProgram;
using e2e::RunResult;
using e2e::TempDir;

// 2026-12-13 00:00:00 UTC.
constexpr int64_t kMidnight = 1797120000;

// The raw example with a schedule and saving as given (the keys before "SAVE DATA=",
// which ends the reading).
void WriteScheduledExperiment(const fs::path& path, const char* begin, const char* end,
                              const char* save) {
    std::ifstream in(fs::path(RADAR_SOURCE_DIR) / "examples" / "raw.racp");
    std::ofstream out(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SAVE DATA=", 0) == 0) {
            out << "BEGIN ON START=YES\nBEGIN_TIME=" << begin << "\nEND_TIME=" << end
                << "\nSAVE DATA=" << save << "\n";
        } else {
            out << line << "\n";
        }
    }
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ScheduleRun, WindowEndsAtItsEndTimeEvenWithSavingOff) {
    TempDir dir;
    WriteScheduledExperiment(dir.path / "window.racp", "10:00", "10:01", "NO");
    RunOptions options;
    options.env = {{"TZ", "UTC0"},
                   {"RADAR_ACQ_TEST_CLOCK", std::to_string(kMidnight + 10 * 3600 + 57)}};
    options.deadlineSeconds = 60;
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "window.racp"}, options);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("Acquiring data right now!\n"));
    EXPECT_THAT(r.out, ::testing::HasSubstr("Supero al tiempo\n"));
    EXPECT_FALSE(fs::exists(dir.path / "data" / "d2026347")) << "saving was off";
}

TEST(ScheduleRun, StartAfterTheEndTimeOfTheEndHourWaitsForTheNextWindow) {
    TempDir dir;
    WriteScheduledExperiment(dir.path / "night.racp", "22:00", "06:00", "YES");
    RunOptions options;
    options.env = {{"TZ", "UTC0"},
                   {"RADAR_ACQ_TEST_CLOCK", std::to_string(kMidnight + 6 * 3600 + 30 * 60)}};
    options.interruptWhen = [&] {
        return ReadText(dir.path / "console.txt").find("currently it is") != std::string::npos;
    };
    options.deadlineSeconds = 60;
    const RunResult r = RunProgram(dir.path, {"--cbsim", "-rf", "night.racp"}, options);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_THAT(r.out,
                ::testing::HasSubstr("The system will start at 22: 0, currently it is  6:30\n"));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Acquiring data right now!")));
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("Starting simulation")));
}

// A restart later in the window (09:21 in 08:31 to 11:00) starts at once: the begin minute
// is held only in the begin hour. The dry run's "next start" says what the run does, at
// the same clock.
TEST(ScheduleRun, StartLaterInTheWindowBeginsAtOnceAndTheCheckAgrees) {
    struct Case {
        int hour, minute;
        const char* check;  // the dry run's schedule line
    };
    const Case cases[] = {
        {9, 21, "Schedule: acquisition would start now"},
        {8, 31, "Schedule: acquisition would start now"},
        {10, 59, "Schedule: acquisition would start now"},
        {8, 20, "Schedule: next start at 08:31, in 0 h 11 min"},
        {11, 30, "Schedule: next start at 08:31, in 21 h 01 min"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hour << ":" << c.minute);
        TempDir dir;
        WriteScheduledExperiment(dir.path / "day.racp", "08:31", "11:00", "YES");
        RunOptions options;
        options.env = {
            {"TZ", "UTC0"},
            {"RADAR_ACQ_TEST_CLOCK", std::to_string(kMidnight + c.hour * 3600 + c.minute * 60)}};
        const RunResult check =
            RunProgram(dir.path, {"--cbsim", "-rf", "day.racp", "--check"}, options);
        EXPECT_EQ(check.code, 0) << check.out;
        EXPECT_THAT(check.out, ::testing::HasSubstr(c.check));

        const bool startsNow = std::string(c.check).find("start now") != std::string::npos;
        fs::remove(dir.path / "console.txt");  // the dry run's, which says "currently it is"
        options.deadlineSeconds = 60;
        if (!startsNow) {
            options.interruptWhen = [&] {
                return ReadText(dir.path / "console.txt").find("currently it is") !=
                       std::string::npos;
            };
        }
        const RunResult run =
            RunProgram(dir.path, {"--cbsim", "-rf", "day.racp", "--blocks", "2"}, options);
        EXPECT_EQ(run.out.find("Acquiring data right now!\n") != std::string::npos, startsNow)
            << run.out;
        EXPECT_EQ(run.code, startsNow ? 0 : 1) << run.out;
    }
}

}  // namespace
