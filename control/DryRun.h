#pragma once
// The checks of the dry run ("--check"), each adding what it finds to the report. They
// run after the chain and the buffers were set up, and leave nothing behind.

class _CheckReport;
struct _ExpParam;

// The data directory can be created (one level, as the run does) and written: a file is
// created in it and removed, and a directory made for the test is removed again.
void CheckDataDirectory(const _ExpParam& e, _CheckReport& report);
// A filter file named by the experiment exists and reads.
void CheckFilterFile(const _ExpParam& e, _CheckReport& report);
// The inter-pulse period is set and every sampling window ends within it.
void CheckSamplingWindows(const _ExpParam& e, _CheckReport& report);
// The simulated echo fits the profile and the integration counts fit the block (only
// when the simulator is the chosen source).
void CheckSimulatedEcho(const _ExpParam& e, _CheckReport& report);
// The daily window and the time until the next start.
void ReportSchedule(const _ExpParam& e, _CheckReport& report);
