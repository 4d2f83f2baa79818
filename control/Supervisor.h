#pragma once
// The acquisition supervisor: the block-ready function that every source calls once per
// block, and the supervising loop on the main thread that restarts a source that stopped
// delivering (watchdog) and carries out every end of the run.
//
// Ending: no thread ends the process. The block-ready function, the interrupt handler and
// the block limit only post a request; the supervising loop (1-ms passes) sees it, stops
// the source from the main thread, closes the open data file in order and returns the
// process result, which main returns.
//
// The restart report "Restarting Report.txt" in the current data directory is appended to
// by the block-ready function (a source that restarted itself) and by the watchdog, under
// one lock.

#include <cstdint>

// Passes of a 1-ms sleep without a block before the watchdog restarts the source.
constexpr uint32_t kWatchdogPasses = 100000;

// Called by the source on its delivering thread: true when a complete raw block stands in
// m_ppBuf16[0], false when the source lost its stream and restarted itself. Processes,
// times and stores the block; posts the end of the run when the schedule has ended or the
// block limit is reached. Blocks delivered after an end was posted are dropped.
void BlockReadyCallback(bool blockOk);

// The supervising loop. Returns the process result: 1 after an interrupt or at the end of
// the schedule, 0 when the block limit is reached or a replay has delivered its last
// block. watchdogPasses is the watchdog period; only tests pass anything but
// kWatchdogPasses.
int SuperviseAcquisition(uint32_t watchdogPasses = kWatchdogPasses);

// The watchdog period the program runs with: kWatchdogPasses, unless the test-only
// variable RADAR_ACQ_TEST_WATCHDOG_PASSES holds a positive number (end-to-end tests of the
// restart use it so they need not wait 100 s; stations never set it).
uint32_t WatchdogPassesForRun();

// Installs the SIGINT and SIGTERM handlers, which only post an interrupt request.
void InstallInterruptHandler();
// What the handlers do (async-signal-safe).
void RequestInterrupt();
bool InterruptRequested();
// The interrupt ending: stops the source, prints "Terminating program...", pauses 1 s,
// closes the data file. Returns 1.
int EndOnInterrupt();

// "--blocks N": end the run in order after N stored blocks (processed blocks when saving
// is off); 0 means no limit. Set before the source starts.
void SetBlockLimit(uint32_t blocks);

// Appends one entry to the restart report: refreshes the data directory, builds the report
// path and writes format with the current calendar text. A report that cannot be opened is
// reported on the console with its path and the reason. False when nothing was written.
bool AppendRestartReport(const char* format);

// Clears the posted requests and the block counter (tests that drive the loop in-process).
void ResetSupervisor();
