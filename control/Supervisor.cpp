/*
 * Runs an acquisition across two threads. The source's delivering thread calls OnBlock for each
 * block, through BlockReadyCallback. The main thread loops in Supervise, waking every millisecond
 * to check for an interrupt, an end request, a finished source or a silent stream, and restarts
 * the source when the idle count reaches the watchdog passes. The threads share counts, tick
 * stamps, processing sums, the end request and the run state through atomics; restart causes,
 * clock steps and the report path buffers are shared under m_ReportMutex. About once a second the
 * main thread drains the processing figures into a ring of per-second slots, builds a
 * StatusSnapshot, sends the status line to the service manager and rewrites the status and metrics
 * files. Every ending stops the source, closes the data writer and publishes the final figures.
 */
#include "control/Supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acquisition/AcquisitionManager.h"
#include "control/BlockPath.h"
#include "control/ProcessObjects.h"
#include "control/ServiceNotify.h"
#include "control/Startup.h"
#include "control/Version.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/HighResTimer.h"
#include "platform/System.h"

namespace {

// Between stopping a silent source and starting it again: the device gets time to act on
// the stop (a board takes its commands only after a settle time) before it is told to start.
constexpr uint32_t kRestartSettleMs = 50;
// After an interrupt's stop, before the file is closed and the process ends: a source that
// was just stopped has settled, and the operator sees "Terminating program..." before a
// console window closes with the process.
constexpr uint32_t kInterruptPauseMs = 1000;

// Set by the signal handlers (on whatever thread the signal lands) and by
// RequestInterrupt from any thread; a lock-free atomic is safe in a handler and between
// threads alike.
std::atomic<int> g_bInterrupt{0};
static_assert(std::atomic<int>::is_always_lock_free, "the interrupt flag must be lock-free");
static_assert(std::atomic<int>::is_always_lock_free, "end request must be lock-free");
// The tick stamps and processing sums are 64-bit atomics written on the delivering thread and read
// on the main thread; a target without lock-free ones fails to build.
static_assert(std::atomic<int64_t>::is_always_lock_free, "block figures must be lock-free");

// The handler only stores the flag; Supervise polls it between its 1 ms sleeps. Relaxed order is
// enough because the flag carries no other data.
extern "C" void OnInterruptSignal(int) { g_bInterrupt.store(1, std::memory_order_relaxed); }

double NowWallSeconds() {
    const platform::TimeB t = platform::NowTimeB();
    // Example: time 1000 and millitm 512 give 1000.512.
    return static_cast<double>(t.time) + t.millitm / 1000.0;
}

int64_t TicksPerSecond() {
    // Queried once; a function-local static is initialised once even when both threads reach it
    // first together.
    static const int64_t frequency = platform::QueryPerformanceFrequency();
    return frequency;
}

// Example: at 10,000,000 ticks per second, 25,000 ticks are 2.5 ms.
double TicksToMs(int64_t ticks) { return static_cast<double>(ticks) * 1000.0 / TicksPerSecond(); }

}  // namespace

const char* RunStateName(RunState state) {
    switch (state) {
        case RunState::kWaiting:
            return "waiting";
        case RunState::kAcquiring:
            return "acquiring";
        case RunState::kStorageFailing:
            return "storage_failing";
        case RunState::kRestarting:
            return "restarting";
        case RunState::kEnding:
            return "ending";
    }
    // Reached only by a value outside the enumeration.
    return "waiting";
}

_Supervisor::_Supervisor() = default;

void _Supervisor::Reset() {
    // Clears an interrupt left from a previous run so it cannot end this one at once.
    g_bInterrupt.store(0, std::memory_order_relaxed);
    m_nEndRequest.store(kEndNone, std::memory_order_release);
    m_nMaxBlocks = 0;
    m_nBlocksDone = 0;
    m_nBlocksAcquired.store(0);
    m_nLastBlockTicks.store(0);
    m_nLastStoredTicks.store(0);
    m_nProcLastTicks.store(0);
    m_nProcSumTicks.store(0);
    m_nProcCount.store(0);
    m_nProcMaxTicks.store(0);
    for (SecondFigures& s : m_Seconds) s = {};
    m_nSecondIndex = 0;
    m_nState.store(static_cast<int>(RunState::kWaiting));
    m_nBlocksAtRestart = 0;
    m_nStartTicks = platform::QueryPerformanceCounter();
    m_fStartedSeconds = NowWallSeconds();
    m_nLastPublishTicks = 0;
    m_nLastWatchdogTicks = 0;
    // -1: the service manager's watchdog period is not read yet; WatchdogDue reads it at the first
    // beat.
    m_nWatchdogIntervalTicks = -1;
    m_bStatusWriteFailing = false;
    m_bMetricsWriteFailing = false;
    m_sStatusPath.clear();
    m_sMetricsPath.clear();
    m_Window = _DailyWindow();
    // Each pass of Supervise sleeps 1 ms, so passes / 1000 approximates the watchdog period in
    // seconds.
    m_fWatchdogSeconds = kWatchdogPasses / 1000.0;
    m_fAcquiringSinceSeconds = -1.0;
    m_nNotStoredSeen = 0;
    m_fLastNotStoredSeconds = -1.0;
    m_bQuiet = false;
    m_nSummarySeconds = 60;
    m_nSummaryTicks = 0;
    {
        // The first summary counts from here, before the source starts.
        const StorageStatus storage = g_DataWriter.Status();
        m_nSummaryStored = storage.blocksStored;
        m_nSummaryNotStored = storage.blocksNotStored;
    }
    m_nRestarts.store(0);
    m_nResyncs.store(0);
    // Held until Reset returns, so the restart and clock-step fields that Snapshot reads under the
    // same lock are cleared together.
    std::lock_guard<std::mutex> lock(m_ReportMutex);
    m_fLastRestartSeconds = -1.0;
    m_sLastRestartCause.clear();
    m_ClockWatch.Reset();
    m_nClockSteps = 0;
    m_fLastStepFrom = -1.0;
    m_fLastStepTo = -1.0;
    g_nIdleCount.store(0, std::memory_order_relaxed);
}

void _Supervisor::SetRun(const std::string& source, const std::string& experiment,
                         double blockAcquisitionSeconds) {
    m_sSource = source;
    m_sExperiment = experiment;
    char host[256] = {};
    // The zeroed buffer and the size minus one keep a truncated name terminated; a failed call
    // leaves the host empty.
    m_sHost = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
    m_fBlockSeconds = blockAcquisitionSeconds;
    // A stream is "alive" while a block came within three block times, and never less
    // than 10 s, so a slow experiment is not taken for a stalled one.
    const double liveness = 3000.0 * blockAcquisitionSeconds;
    // Example: 2 s blocks give 6000 ms, raised to 10000; 5 s blocks give 15000 ms.
    m_nLivenessMs = liveness > 10000.0 ? static_cast<int64_t>(liveness) : 10000;
}

void _Supervisor::SetWindow(const _DailyWindow& window) { m_Window = window; }

void _Supervisor::SetOutputs(const std::string& statusPath, const std::string& metricsPath) {
    m_sStatusPath = statusPath;
    m_sMetricsPath = metricsPath;
}

void _Supervisor::SetBlockLimit(uint32_t blocks) {
    // A limit of 0 means no limit: OnBlock counts only when m_nMaxBlocks is not 0.
    m_nMaxBlocks = blocks;
    m_nBlocksDone = 0;
}

void _Supervisor::PostEnd(int request) {
    // The schedule end outranks the block limit when both come with the same block.
    int expected = m_nEndRequest.load(std::memory_order_acquire);
    // A request is stored only when its value is higher than the pending one, so a lower request
    // never replaces a higher one. A failed compare_exchange_weak reloads expected, and the loop
    // ends once the stored value is at least request.
    while (expected < request &&
           !m_nEndRequest.compare_exchange_weak(expected, request, std::memory_order_acq_rel)) {
    }
}

// ---- the delivering thread ---------------------------------------------------------

void _Supervisor::OnBlock(bool blockOk) {
    // Cleared for a failed block too: a lost stream that the source reports is not silence, so the
    // watchdog does not also restart it.
    g_nIdleCount.store(0, std::memory_order_relaxed);
    // The run is ending: the main thread is about to stop the source.
    if (m_nEndRequest.load(std::memory_order_acquire) != kEndNone) return;

    bool counted = false;
    if (blockOk) {
        // Stamped before processing, so the last-block time is the block's arrival, not the end of
        // its processing.
        RecordArrival(platform::QueryPerformanceCounter());
        const BlockOutcome block = ProcessTimeAndStoreBlock(g_pAcqManager);
        if (block.processed) RecordProcessing(block.processingTicks);
        if (block.stored) RecordStored(block.storedTicks);
        counted = block.counted;
    } else {
        std::string cause =
            g_pAcqManager != nullptr ? g_pAcqManager->LastFaultCause() : std::string();
        if (cause.empty()) cause = "the " + SourceLabel() + " source lost its stream";
        std::printf("Error... restarting!!!\n");
        std::printf("Restart cause: %s\n", cause.c_str());
        std::fflush(stdout);
        // Counted as a resync, not a watchdog restart, because the source restarts itself.
        RecordRestart(false, cause);
        AppendRestartReport("System Restarted at %s", cause);
    }

    // Short-circuit: the count rises only for counted blocks under a limit. With a limit of 100,
    // the 100th counted block posts the end.
    if (counted && m_nMaxBlocks != 0 && ++m_nBlocksDone >= m_nMaxBlocks) PostEnd(kEndBlockLimit);
    // The window ends on time whether or not blocks are stored.
    if (m_Window.EndReached(platform::NowSeconds())) PostEnd(kEndSchedule);
    // Every line of this block is out before the next block starts, a line left open
    // included (a no-op when nothing is pending).
    std::fflush(stdout);
}

void _Supervisor::RecordRestart(bool watchdog, const std::string& cause) {
    (watchdog ? m_nRestarts : m_nResyncs).fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_ReportMutex);
    m_fLastRestartSeconds = NowWallSeconds();
    m_sLastRestartCause = cause;
}

// ---- the main thread -----------------------------------------------------------------

void _Supervisor::RestartSource() {
    const int64_t now = platform::QueryPerformanceCounter();
    const int64_t last = m_nLastBlockTicks.load(std::memory_order_relaxed);
    char cause[200];
    // 0 means no block arrived since Reset, so the silence is measured from the start. Example:
    // 12,000,000 ticks at 10,000,000 per second print "no block for 1.2 s".
    if (last == 0) {
        std::snprintf(
            cause, sizeof cause, "no block for %.1f s since the start, from the %s source",
            static_cast<double>(now - m_nStartTicks) / TicksPerSecond(), SourceLabel().c_str());
    } else {
        std::snprintf(cause, sizeof cause, "no block for %.1f s from the %s source",
                      static_cast<double>(now - last) / TicksPerSecond(), SourceLabel().c_str());
    }
    // Supervise returns to acquiring once the count rises above this value, i.e. on the first
    // block after the restart.
    m_nBlocksAtRestart = m_nBlocksAcquired.load(std::memory_order_relaxed);
    RecordRestart(true, cause);
    SetState(RunState::kRestarting);

    if (g_pAcqManager != nullptr) g_pAcqManager->StopAcquisition();
    platform::SleepMs(kRestartSettleMs);
    // Cleared after the settle pause, so the restarted source gets a full watchdog period before
    // the next restart.
    g_nIdleCount.store(0, std::memory_order_relaxed);
    std::printf("Trying restart!\n");
    std::printf("Restart cause: %s\n", cause);
    std::fflush(stdout);
    AppendRestartReport("\nSYSTEM CRASHED AT   %s \n", cause);
    if (g_pAcqManager != nullptr) g_pAcqManager->StartAcquisition();
}

// Returns the run's result: 1 after an interrupt or the schedule's end, 0 at the block limit, and
// 0 or kResultReplayIncomplete when the source finishes.
int _Supervisor::Supervise(uint32_t watchdogPasses) {
    m_fWatchdogSeconds = watchdogPasses / 1000.0;
    // Set only at the first call, when blocks start to be expected; the health rule measures from
    // it.
    if (m_fAcquiringSinceSeconds < 0.0) m_fAcquiringSinceSeconds = NowWallSeconds();
    if (State() == RunState::kWaiting) SetState(RunState::kAcquiring);
    // The summary clock starts only when blocks become due; PrintSummary does nothing while it is
    // 0.
    if (m_bQuiet) m_nSummaryTicks = platform::QueryPerformanceCounter();
    for (;;) {
        platform::SleepMs(1);
        // An interrupt is checked first, then the schedule end, then the block limit, then a
        // finished source.
        if (InterruptRequested()) return EndOnInterrupt();
        switch (m_nEndRequest.load(std::memory_order_acquire)) {
            case kEndSchedule:
                return EndOnSchedule();
            case kEndBlockLimit:
                return EndOnBlockLimit();
            default:
                break;
        }
        if (g_pAcqManager != nullptr && g_pAcqManager->Finished()) return EndOnSourceFinished();
        // fetch_add returns the old count, so idle is the new one. When it reaches watchdogPasses,
        // RestartSource clears it, so a source still silent restarts again one period later.
        const uint32_t idle = g_nIdleCount.fetch_add(1, std::memory_order_relaxed) + 1;
        if (idle >= watchdogPasses) RestartSource();
        // Stays restarting until a block arrives after the restart.
        if (State() == RunState::kRestarting &&
            m_nBlocksAcquired.load(std::memory_order_relaxed) > m_nBlocksAtRestart)
            SetState(RunState::kAcquiring);
        Tick();
        if (m_bQuiet) PrintSummary(false);
    }
}

void _Supervisor::PrintSummary(bool last) {
    if (m_nSummaryTicks == 0) return;  // blocks were never due
    const int64_t now = platform::QueryPerformanceCounter();
    // Example: at 10,000,000 ticks per second, a 60 s summary waits for 600,000,000 ticks; a last
    // summary prints at once.
    if (!last && now - m_nSummaryTicks < m_nSummarySeconds * TicksPerSecond()) return;
    const StatusSnapshot s = Snapshot();
    std::printf(
        "Last %.0f s: %llu blocks stored, %llu not stored; processing load %.1f %% "
        "(mean %.3f ms per block of %.3f ms)\n",
        static_cast<double>(now - m_nSummaryTicks) / TicksPerSecond(),
        static_cast<unsigned long long>(s.blocksStored - m_nSummaryStored),
        static_cast<unsigned long long>(s.blocksNotStored - m_nSummaryNotStored),
        100.0 * s.processingLoad, s.processingMeanMs, s.blockAcquisitionMs);
    std::fflush(stdout);
    m_nSummaryTicks = now;
    m_nSummaryStored = s.blocksStored;
    m_nSummaryNotStored = s.blocksNotStored;
}

bool _Supervisor::WatchdogDue(int64_t nowTicks) {
    // The manager's period is read once per run, at the first beat that could be due.
    if (m_nWatchdogIntervalTicks < 0) {
        const uint64_t us = service::WatchdogIntervalUs();
        const int64_t ticks =
            static_cast<int64_t>(static_cast<double>(us) * 1e-6 * TicksPerSecond());
        // 0 means no watchdog was asked for. A nonzero period below one tick becomes 1, so it is
        // not mistaken for off.
        m_nWatchdogIntervalTicks = us == 0 ? 0 : std::max<int64_t>(ticks, 1);
    }
    // No beat while the run is unhealthy.
    if (m_nWatchdogIntervalTicks == 0 || !Healthy(nowTicks)) return false;
    // The first beat is due at once; later beats wait one period.
    if (m_nLastWatchdogTicks != 0 && nowTicks - m_nLastWatchdogTicks < m_nWatchdogIntervalTicks)
        return false;
    m_nLastWatchdogTicks = nowTicks;
    return true;
}

void _Supervisor::Tick() {
    const int64_t now = platform::QueryPerformanceCounter();
    // Publishes at most once a second; between publications only the watchdog beat is sent.
    if (m_nLastPublishTicks != 0 && now - m_nLastPublishTicks < TicksPerSecond()) {
        // A watchdog period under two seconds needs beats between two publications.
        if (WatchdogDue(now)) service::NotifyWatchdog("");
        return;
    }
    WatchClock();
    // Drained about once a second, so each slot covers about one second of processing.
    DrainProcessingSecond();
    const RunState state = State();
    if (state == RunState::kAcquiring || state == RunState::kStorageFailing) {
        const bool failing = g_DataWriter.Status().failing;
        const RunState next = failing ? RunState::kStorageFailing : RunState::kAcquiring;
        if (next != state) {
            SetState(next);  // publishes
            // SetState already published the new state; publishing again would be a second write
            // in the same pass.
            return;
        }
    }
    Publish();
}

void _Supervisor::WatchClock() {
    const platform::TimeB t = platform::NowTimeB();
    platform::ClockStep step;
    // Observe compares the wall clock with the monotonic clock and reports only a step.
    if (!m_ClockWatch.Observe(t.time * 1000 + t.millitm, platform::MonotonicMillis(), &step))
        return;
    const auto local = [](int64_t millis, char(&out)[32]) {
        const std::tm tm = platform::LocalTime(millis / 1000);
        // strftime returns 0 when the text does not fit; the time then prints empty.
        if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm) == 0) out[0] = '\0';
    };
    char from[32], to[32], size[48];
    local(step.fromMillis, from);
    local(step.toMillis, to);
    platform::StepSizeText(step.SizeMillis(), size, sizeof size);
    const bool back = step.SizeMillis() < 0;
    char text[200];
    std::snprintf(text, sizeof text, "clock stepped %s by %s, from %s to %s",
                  back ? "back" : "forward", size, from, to);
    std::printf("\nThe %s%s\n", text,
                back ? "; the data file open then ends before a block stamped earlier than "
                       "its last one"
                     : "");
    std::fflush(stdout);
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        ++m_nClockSteps;
        m_fLastStepFrom = static_cast<double>(step.fromMillis) / 1000.0;
        m_fLastStepTo = static_cast<double>(step.toMillis) / 1000.0;
    }
    AppendRestartReport("\nCLOCK STEPPED AT    %s", std::string("The ") + text);
}

void _Supervisor::SetState(RunState state) {
    // exchange returns the previous state, so only a change publishes.
    if (m_nState.exchange(static_cast<int>(state), std::memory_order_acq_rel) ==
        static_cast<int>(state))
        return;
    Publish();
}

void _Supervisor::DrainProcessingSecond() {
    SecondFigures& s = m_Seconds[m_nSecondIndex];
    // exchange(0) takes the sums and restarts them in one step, so a block recorded between the
    // three reads counts in the next second.
    s.sumTicks = m_nProcSumTicks.exchange(0, std::memory_order_relaxed);
    s.count = m_nProcCount.exchange(0, std::memory_order_relaxed);
    s.maxTicks = m_nProcMaxTicks.exchange(0, std::memory_order_relaxed);
    m_nSecondIndex = (m_nSecondIndex + 1) % kSecondsKept;
}

double _Supervisor::TicksToWallSeconds(int64_t ticks, int64_t nowTicks, double nowSeconds) const {
    // 0 means never, shown as none. Otherwise the stamp's age is subtracted from now. Example: now
    // 1000.0 s, 20,000,000 ticks ago at 10,000,000 per second, gives 998.0.
    if (ticks == 0) return -1.0;
    return nowSeconds - static_cast<double>(nowTicks - ticks) / TicksPerSecond();
}

bool _Supervisor::Healthy(int64_t nowTicks) const {
    const RunState state = State();
    // Waiting counts as healthy; restarting and ending never do.
    if (state == RunState::kWaiting) return true;
    if (state != RunState::kAcquiring && state != RunState::kStorageFailing) return false;
    const int64_t last = m_nLastBlockTicks.load(std::memory_order_relaxed);
    const int64_t since = last == 0 ? m_nStartTicks : last;
    // Example: a 10000 ms liveness and 12 s since the last block (or the start) give false.
    return (nowTicks - since) * 1000 / TicksPerSecond() <= m_nLivenessMs;
}

StatusSnapshot _Supervisor::Snapshot() {
    StatusSnapshot s;
    const int64_t nowTicks = platform::QueryPerformanceCounter();
    const double now = NowWallSeconds();
    s.state = RunStateName(State());
    s.source = m_sSource;
    s.experiment = m_sExperiment;
    s.version = RadarAcqVersion();
    s.pid = static_cast<int64_t>(::getpid());
    s.host = m_sHost;
    s.startedSeconds = m_fStartedSeconds;
    s.updatedSeconds = now;
    s.lastBlockSeconds =
        TicksToWallSeconds(m_nLastBlockTicks.load(std::memory_order_relaxed), nowTicks, now);
    s.lastStoredSeconds =
        TicksToWallSeconds(m_nLastStoredTicks.load(std::memory_order_relaxed), nowTicks, now);
    s.blocksAcquired = m_nBlocksAcquired.load(std::memory_order_relaxed);

    const StorageStatus storage = g_DataWriter.Status();
    s.blocksStored = storage.blocksStored;
    s.blocksNotStored = storage.blocksNotStored;
    s.blocksStoredToday = storage.blocksStoredToday;
    s.blocksNotStoredToday = storage.blocksNotStoredToday;
    s.currentFile = storage.currentFile;
    s.bytesWrittenToday = storage.bytesWrittenToday;
    s.freeDiskBytes = storage.freeBytes;
    s.storageFailReason = storage.failing ? storage.failReason : std::string();
    // Seen once a second, so within a second of the block that was not stored.
    if (storage.blocksNotStored > m_nNotStoredSeen) {
        m_nNotStoredSeen = storage.blocksNotStored;
        m_fLastNotStoredSeconds = now;
    }
    s.lastNotStoredSeconds = m_fLastNotStoredSeconds;
    s.watchdogSeconds = m_fWatchdogSeconds;
    s.acquiringSinceSeconds = m_fAcquiringSinceSeconds;

    // The last minute: the drained seconds and the one still being counted.
    int64_t sum = m_nProcSumTicks.load(std::memory_order_relaxed);
    uint64_t count = m_nProcCount.load(std::memory_order_relaxed);
    int64_t maxTicks = m_nProcMaxTicks.load(std::memory_order_relaxed);
    for (const SecondFigures& f : m_Seconds) {
        sum += f.sumTicks;
        count += f.count;
        if (f.maxTicks > maxTicks) maxTicks = f.maxTicks;
    }
    s.processingLastMs = TicksToMs(m_nProcLastTicks.load(std::memory_order_relaxed));
    // With no processed block the mean is 0, not a division by zero.
    s.processingMeanMs = count == 0 ? 0.0 : TicksToMs(sum) / static_cast<double>(count);
    s.processingMaxMs = TicksToMs(maxTicks);
    s.blockAcquisitionMs = m_fBlockSeconds * 1000.0;
    // Example: a 12 ms mean against a 40 ms block gives 0.3.
    s.processingLoad = s.blockAcquisitionMs > 0.0 ? s.processingMeanMs / s.blockAcquisitionMs : 0.0;

    s.restarts = m_nRestarts.load(std::memory_order_relaxed);
    s.resyncs = m_nResyncs.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_ReportMutex);
        s.lastRestartSeconds = m_fLastRestartSeconds;
        s.lastRestartCause = m_sLastRestartCause;
        s.clockSteps = m_nClockSteps;
        s.lastClockStepFrom = m_fLastStepFrom;
        s.lastClockStepTo = m_fLastStepTo;
    }
    s.hasWindow = m_Window.InForce();
    s.beginHour = m_Window.BeginHour();
    s.beginMinute = m_Window.BeginMinute();
    s.endHour = m_Window.EndHour();
    s.endMinute = m_Window.EndMinute();
    return s;
}

void _Supervisor::Publish() {
    const int64_t now = platform::QueryPerformanceCounter();
    // Stamped first, so Tick's one-second spacing counts from this publication.
    m_nLastPublishTicks = now;
    const StatusSnapshot s = Snapshot();
    const std::string line = StatusLine(s);
    // A due beat carries the status line; otherwise the line alone is sent.
    if (WatchdogDue(now)) {
        service::NotifyWatchdog(line);
    } else {
        service::NotifyStatus(line);
    }

    // Each file that cannot be written is reported, with its path and the reason, when it
    // starts failing and when it works again, not every second.
    PublishFile("status", m_sStatusPath, StatusJson(s), &m_bStatusWriteFailing);
    PublishFile("metrics", m_sMetricsPath, StatusMetrics(s), &m_bMetricsWriteFailing);
}

void _Supervisor::PublishFile(const char* what, const std::string& path, const std::string& text,
                              bool* failing) {
    // An empty path means the file was not asked for.
    if (path.empty()) return;
    std::string why;
    const bool ok = ReplaceFileAtomically(path, text, &why);
    // Printed only when failing starts or stops.
    if (!ok && !*failing) {
        std::printf("Cannot write the %s file \"%s\": %s (trying again every second)\n", what,
                    path.c_str(), why.c_str());
        std::fflush(stdout);
    } else if (ok && *failing) {
        std::printf("The %s file \"%s\" is written again\n", what, path.c_str());
        std::fflush(stdout);
    }
    *failing = !ok;
}

// ---- endings -------------------------------------------------------------------------

void _Supervisor::BeginEnding() {
    // The ending state makes Healthy false, so no more watchdog beats.
    SetState(RunState::kEnding);
    service::NotifyStopping(StatusLine(Snapshot()));
}

void _Supervisor::FinishEnding() {
    // The final counts, after the data file was closed.
    if (m_bQuiet) PrintSummary(true);
    // Zero makes any later PrintSummary a no-op.
    m_nSummaryTicks = 0;
    Publish();
}

int _Supervisor::EndOnInterrupt() {
    BeginEnding();
    if (g_pAcqManager != nullptr) g_pAcqManager->StopAcquisition();
    std::printf("Terminating program...\n");
    std::fflush(stdout);
    // The source is stopped first, so no block reaches the writer while it is closed.
    platform::SleepMs(kInterruptPauseMs);
    g_DataWriter.Close();
    FinishEnding();
    return 1;
}

int _Supervisor::EndOnSchedule() {
    BeginEnding();
    if (g_pAcqManager != nullptr && !g_pAcqManager->StopAcquisition())
        std::printf("Stop Adquisition Error\n");
    std::printf("Supero al tiempo\n");
    std::fflush(stdout);
    g_DataWriter.Close();
    FinishEnding();
    return 1;
}

int _Supervisor::EndOnBlockLimit() {
    BeginEnding();
    // A bounded run has no operator to read the stop messages: no pauses.
    if (g_pAcqManager != nullptr && !g_pAcqManager->StopWithoutPauses())
        std::printf("Stop Adquisition Error\n");
    g_DataWriter.Close();
    // The count of blocks done includes the block that reached the limit.
    std::printf("\nBlock limit reached: %u blocks, ending the run.\n", m_nBlocksDone);
    std::fflush(stdout);
    FinishEnding();
    return 0;
}

// A source with an end (a replay) has delivered its last block: the run ends in order, like
// a bounded run. The result is 0 only when every block was delivered, so a reprocessing
// script sees when its output is not the whole recording.
int _Supervisor::EndOnSourceFinished() {
    BeginEnding();
    // No null check: Supervise calls this only when the manager exists and reports Finished.
    if (!g_pAcqManager->StopAcquisition()) std::printf("Stop Adquisition Error\n");
    g_DataWriter.Close();
    std::printf("\n%s\n", g_pAcqManager->Summary().c_str());
    std::fflush(stdout);
    FinishEnding();
    return g_pAcqManager->Complete() ? 0 : kResultReplayIncomplete;
}

bool _Supervisor::AppendRestartReport(const char* format, const std::string& cause) {
    // The lock also guards the directory, path and time buffers, which both threads use.
    std::lock_guard<std::mutex> lock(m_ReportMutex);
    g_DataWriter.MakeDataDirectory();
    std::snprintf(m_szReportDir, sizeof m_szReportDir, "%s", MyExpParam.MyGPParam.m_szDataPath);
    const size_t dirLen = std::strlen(m_szReportDir);
    const bool endsWithSeparator =
        dirLen > 0 && (m_szReportDir[dirLen - 1] == '/' || m_szReportDir[dirLen - 1] == '\\');
    const int pathLen =
        std::snprintf(m_szReportPath, sizeof m_szReportPath, "%s%sRestarting Report.txt",
                      m_szReportDir, endsWithSeparator ? "" : "/");
    // snprintf returns the length the full path would need, so a length at or beyond the buffer
    // means it was cut short.
    if (pathLen < 0 || static_cast<size_t>(pathLen) >= sizeof m_szReportPath) {
        std::printf(
            "Cannot write the restart report in \"%s\": the path is longer than %zu "
            "characters\n",
            m_szReportDir, sizeof m_szReportPath - 1);
        return false;
    }
    std::FILE* report = platform::FsOpenAppendNoFollow(m_szReportPath);
    if (report == nullptr) {
        std::printf("Cannot open the restart report \"%s\": %s\n", m_szReportPath,
                    std::strerror(errno));
        return false;
    }
    platform::CTimeText(platform::NowSeconds(), m_szTimeline);
    // The format's only argument is the time text.
    std::fprintf(report, format, m_szTimeline);
    if (!cause.empty()) std::fprintf(report, "Cause: %s\n", cause.c_str());
    // fclose flushes the buffered text, so its result also reports a write that failed.
    const bool ok = std::fclose(report) == 0;
    if (!ok) std::printf("Cannot write the restart report \"%s\"\n", m_szReportPath);
    return ok;
}

// ---- the process-wide entry points -------------------------------------------------

void BlockReadyCallback(bool blockOk) { g_Supervisor.OnBlock(blockOk); }

// These free functions forward to the one g_Supervisor, so the signal handlers and other code need
// no object.
int SuperviseAcquisition(uint32_t watchdogPasses) { return g_Supervisor.Supervise(watchdogPasses); }

uint32_t WatchdogPassesForRun() {
    const char* text = std::getenv("RADAR_ACQ_TEST_WATCHDOG_PASSES");
    if (text == nullptr) return kWatchdogPasses;
    char* end = nullptr;
    const unsigned long passes = std::strtoul(text, &end, 10);
    // Only a whole, nonzero decimal no greater than the default is used. Example: "500" gives 500;
    // "500x", "0" or a larger value give the default.
    if (end == text || *end != '\0' || passes == 0 || passes > kWatchdogPasses)
        return kWatchdogPasses;
    std::printf("Test watchdog period: %lu passes\n", passes);
    return static_cast<uint32_t>(passes);
}

void InstallInterruptHandler() {
    // Both signals set the same flag, so each ends the run like an interrupt.
    std::signal(SIGINT, OnInterruptSignal);
    std::signal(SIGTERM, OnInterruptSignal);
    // A file that reaches the size limit must fail its write (which the writer reports and
    // survives), not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

// The same flag the signal handlers set, so Supervise ends the run in the same way.
void RequestInterrupt() { g_bInterrupt.store(1, std::memory_order_relaxed); }

bool InterruptRequested() { return g_bInterrupt.load(std::memory_order_relaxed) != 0; }

int EndOnInterrupt() { return g_Supervisor.EndOnInterrupt(); }

void SetBlockLimit(uint32_t blocks) { g_Supervisor.SetBlockLimit(blocks); }

bool AppendRestartReport(const char* format, const std::string& cause) {
    return g_Supervisor.AppendRestartReport(format, cause);
}

void ResetSupervisor() { g_Supervisor.Reset(); }
