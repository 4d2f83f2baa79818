#pragma once
// The start-up sequence of the program, run by main on the main thread: console line
// buffering, primitive variant, command line, priorities (receiver or paced simulator
// only), interrupt handler, processing set-up, storage headers, source configuration,
// readiness to the service manager, the wait for the daily start time, the start of the
// source and then the supervising loop for the rest of the run.
//
// Results (also in --help and the README):
//   0    ended as asked: --blocks N reached, every block replayed, --check without problems,
//        --help, --version
//   1    end of the daily window, an interrupt (SIGINT, SIGTERM), or --check found problems
//   2    processing set-up error (its text, then a 3-s pause; logged in ProcessErr.log)
//   3    a replay ended having skipped blocks, or replayed none
//   -1   (255) set-up failure: command line, experiment file, memory, source start

// The process result of a processing set-up error.
constexpr int kResultProcessingSetupError = 2;
// The process result of a replay that did not replay every block of the recording.
constexpr int kResultReplayIncomplete = 3;

// The whole program; main returns what this returns.
int RunRadarAcq(int argc, char* argv[]);

// "--check": prints the buffer plan, the bytes per stored block, the data directory and
// the data volume per hour, runs every check of the dry run and lists the problems. 0 when
// there is none, else 1. With setupError (the text of a processing set-up error) the plan
// is left out and the error is one more problem, among what every other check finds.
int PrintCheckReport(const char* setupError = nullptr);
