#pragma once
// The acquisition supervisor: the block-ready function that every source calls once per
// block, and the supervising loop on the main thread that restarts a source that stopped
// delivering (watchdog), publishes the live status and carries out every end of the run.
//
// One object, _Supervisor, holds the whole process-wide state of the run: the posted end
// requests, the block counters, the restart-report path and time buffers, the run's
// identity (source, experiment) and the status outputs. Start-up owns it (g_Supervisor,
// with the other process-wide objects); status, notification and every end path read it.
//
// Ending: no thread ends the process. The block-ready function, the interrupt handler and
// the block limit only post a request; the supervising loop (1-ms passes) sees it, stops
// the source from the main thread, closes the open data file in order and returns the
// process result, which main returns.
//
// The block path does a few relaxed atomic stores and additions per block and nothing
// else of the status; the status file, the metrics file and the service manager's
// notifications are written by the supervising loop (and by the schedule wait) at most
// once a second and at every state change.
//
// The restart report "Restarting Report.txt" in the current data directory is appended to
// by the block-ready function (a source that restarted itself) and by the watchdog, under
// one lock. Each entry is followed by a "Cause: ..." line saying why.
//
// The supervising loop also compares the wall clock with the monotonic clock once a
// second: a step of the wall clock (more than a few seconds) is reported once on the
// console, in the restart report and in the status (from, to, size). The data writer
// itself keeps every file's block times in order, whatever the clock does.

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>

#include "control/DailyWindow.h"
#include "control/StatusReport.h"
#include "platform/ClockStep.h"

// Passes of a 1-ms sleep without a block before the watchdog restarts the source.
constexpr uint32_t kWatchdogPasses = 100000;

enum class RunState : int { kWaiting = 0, kAcquiring, kStorageFailing, kRestarting, kEnding };
const char* RunStateName(RunState state);

class _Supervisor {
public:
    _Supervisor();
    _Supervisor(const _Supervisor&) = delete;
    _Supervisor& operator=(const _Supervisor&) = delete;

    // ---- set up by start-up, on the main thread, before the source starts ----
    // The run's identity for the status: source name ("cbsim", "zeda", "replay"),
    // experiment name, and the time one block takes to acquire (0 when unknown).
    void SetRun(const std::string& source, const std::string& experiment,
                double blockAcquisitionSeconds);
    // The run's daily window (its end already fixed): its end is asked after every block,
    // and the status shows it when the schedule is in force.
    void SetWindow(const _DailyWindow& window);
    const _DailyWindow& Window() const { return m_Window; }
    // Where the status and metrics go; an empty path writes no such file.
    void SetOutputs(const std::string& statusPath, const std::string& metricsPath);
    // "--blocks N": end the run in order after N stored blocks (processed blocks when
    // saving is off); 0 means no limit.
    void SetBlockLimit(uint32_t blocks);

    // ---- the delivering thread ----
    void OnBlock(bool blockOk);
    // The per-block bookkeeping of the status, on its own so its cost can be measured:
    // arrival of a block (counter value), the processing time of a finished block (ticks)
    // and the moment a block was stored.
    void RecordArrival(int64_t ticks) {
        m_nBlocksAcquired.fetch_add(1, std::memory_order_relaxed);
        m_nLastBlockTicks.store(ticks, std::memory_order_relaxed);
    }
    void RecordProcessing(int64_t ticks) {
        m_nProcLastTicks.store(ticks, std::memory_order_relaxed);
        m_nProcSumTicks.fetch_add(ticks, std::memory_order_relaxed);
        m_nProcCount.fetch_add(1, std::memory_order_relaxed);
        int64_t seen = m_nProcMaxTicks.load(std::memory_order_relaxed);
        while (ticks > seen &&
               !m_nProcMaxTicks.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
        }
    }
    void RecordStored(int64_t ticks) { m_nLastStoredTicks.store(ticks, std::memory_order_relaxed); }

    // ---- the main thread ----
    // The supervising loop; returns the process result (see SuperviseAcquisition).
    int Supervise(uint32_t watchdogPasses);
    // Called every few milliseconds while the loop or the schedule wait runs: publishes the
    // status when a second has passed since the last time, and feeds the service manager's
    // watchdog when it is due in between. Only these loops feed it: a main thread that
    // hangs stops the beats.
    void Tick();
    // One comparison of the wall clock with the monotonic clock (from Tick, once a
    // second): a step is reported on the console, in the restart report and the status.
    void WatchClock();
    // Changes the state and, when it changed, publishes at once.
    void SetState(RunState state);
    RunState State() const {
        return static_cast<RunState>(m_nState.load(std::memory_order_acquire));
    }
    // Everything the status file shows, as of now.
    StatusSnapshot Snapshot();
    // Writes the status and metrics files and tells the service manager (WATCHDOG only
    // while the run is healthy: waiting for its window, or blocks arriving; and only when
    // due, at half the manager's watchdog period).
    void Publish();
    // True when WATCHDOG is to be sent now (healthy, and half the manager's period has
    // passed since the last); notes the time of the beat.
    bool WatchdogDue(int64_t nowTicks);
    // One of the two files: written, or its failure reported once when it starts and once
    // when it ends (*failing holds the state between calls).
    void PublishFile(const char* what, const std::string& path, const std::string& text,
                     bool* failing);

    // The endings (each stops the source, closes the data file, prints its message, tells
    // the service manager STOPPING and publishes the state "ending").
    int EndOnInterrupt();
    int EndOnSchedule();
    int EndOnBlockLimit();
    int EndOnSourceFinished();

    // Appends one entry to the restart report: refreshes the data directory, builds the
    // report path, writes format with the current calendar text, then "Cause: <cause>"
    // when a cause is given. A report that cannot be opened is reported on the console
    // with its path and the reason. False when nothing was written.
    bool AppendRestartReport(const char* format, const std::string& cause = {});

    // Clears the posted requests, the counters and the outputs (tests that drive the loop
    // in-process).
    void Reset();

    // A block within this long keeps the run "healthy" for the service manager's watchdog.
    // Start-up sets it from the block time; tests make it short.
    int64_t m_nLivenessMs = 10000;

    // "--quiet": instead of the writer's line per block, one summary line every
    // m_nSummarySeconds while acquiring, and one for the part of a minute left at the end.
    bool m_bQuiet = false;
    int64_t m_nSummarySeconds = 60;

private:
    enum EndRequest : int { kEndNone = 0, kEndBlockLimit = 1, kEndSchedule = 2 };
    void PostEnd(int request);
    void RestartSource();
    void BeginEnding();
    void FinishEnding();
    void RecordRestart(bool watchdog, const std::string& cause);
    void DrainProcessingSecond();
    void PrintSummary(bool last);
    double TicksToWallSeconds(int64_t ticks, int64_t nowTicks, double nowSeconds) const;
    bool Healthy(int64_t nowTicks) const;
    std::string SourceLabel() const { return m_sSource.empty() ? "acquisition" : m_sSource; }

    // Posted end of the run (delivering thread posts, main thread acts).
    std::atomic<int> m_nEndRequest{kEndNone};
    // Block limit and the blocks counted towards it (delivering thread only).
    uint32_t m_nMaxBlocks = 0;
    uint32_t m_nBlocksDone = 0;

    // Per-block figures (delivering thread writes, main thread reads). Ticks are values of
    // the high-resolution counter; 0 means none yet.
    std::atomic<uint64_t> m_nBlocksAcquired{0};
    std::atomic<int64_t> m_nLastBlockTicks{0};
    std::atomic<int64_t> m_nLastStoredTicks{0};
    std::atomic<int64_t> m_nProcLastTicks{0};
    std::atomic<int64_t> m_nProcSumTicks{0};  // since the last second was drained
    std::atomic<uint64_t> m_nProcCount{0};
    std::atomic<int64_t> m_nProcMaxTicks{0};

    // The last minute of processing times, one slot per published second (main thread).
    struct SecondFigures {
        int64_t sumTicks = 0;
        uint64_t count = 0;
        int64_t maxTicks = 0;
    };
    static constexpr int kSecondsKept = 60;
    SecondFigures m_Seconds[kSecondsKept];
    int m_nSecondIndex = 0;

    std::atomic<int> m_nState{static_cast<int>(RunState::kWaiting)};
    uint64_t m_nBlocksAtRestart = 0;  // blocks acquired when the last watchdog restart began
    int64_t m_nStartTicks = 0;
    double m_fStartedSeconds = 0.0;
    int64_t m_nLastPublishTicks = 0;
    int64_t m_nLastWatchdogTicks = 0;
    int64_t m_nWatchdogIntervalTicks = -1;  // half the manager's period; -1 not read yet, 0 none
    bool m_bStatusWriteFailing = false;
    bool m_bMetricsWriteFailing = false;

    // Identity and outputs.
    std::string m_sSource;
    std::string m_sExperiment;
    std::string m_sHost;
    double m_fWatchdogSeconds = kWatchdogPasses / 1000.0;
    double m_fAcquiringSinceSeconds = -1.0;  // when the wait for the window ended
    int64_t m_nSummaryTicks = 0;             // the last summary line (--quiet)
    uint64_t m_nSummaryStored = 0;           // and the counts it gave
    uint64_t m_nSummaryNotStored = 0;
    uint64_t m_nNotStoredSeen = 0;          // blocks not stored at the last snapshot...
    double m_fLastNotStoredSeconds = -1.0;  // ...and when that count last rose
    double m_fBlockSeconds = 0.0;
    // Set on the main thread before the source starts; its end is then asked on the
    // delivering thread only.
    _DailyWindow m_Window;
    std::string m_sStatusPath;
    std::string m_sMetricsPath;

    // Restarts: counts, and the last one's time and cause (under m_ReportMutex).
    std::atomic<uint64_t> m_nRestarts{0};
    std::atomic<uint64_t> m_nResyncs{0};
    double m_fLastRestartSeconds = -1.0;
    std::string m_sLastRestartCause;

    // The restart-report texts and the report file, shared by the delivering thread (a
    // source that restarted itself) and the watchdog on the main thread.
    std::mutex m_ReportMutex;
    char m_szReportDir[260] = {};
    char m_szReportPath[260] = {};
    char m_szTimeline[26] = {};

    // Steps of the wall clock: the watch (main thread) and the figures for the status
    // (under m_ReportMutex).
    platform::ClockStepWatch m_ClockWatch;
    uint64_t m_nClockSteps = 0;
    double m_fLastStepFrom = -1.0;
    double m_fLastStepTo = -1.0;
};

// Called by the source on its delivering thread: true when a complete raw block stands in
// m_ppBuf16[0], false when the source lost its stream and restarted itself. Sends the
// block along its path (control/BlockPath.h); posts the end of the run when the window has
// ended or the block limit is reached. Blocks delivered after an end was posted are
// dropped.
void BlockReadyCallback(bool blockOk);

// The supervising loop. Returns the process result: 1 after an interrupt or at the end of
// the window, 0 when the block limit is reached or a source with an end (a replay) has
// delivered its last block (3 when that was not the whole recording). watchdogPasses is
// the watchdog period; only tests pass anything but kWatchdogPasses.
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

void SetBlockLimit(uint32_t blocks);
bool AppendRestartReport(const char* format, const std::string& cause = {});
void ResetSupervisor();
