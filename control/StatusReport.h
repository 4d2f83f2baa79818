#pragma once
// The live status of a run, as the status file (JSON) and the metrics file (Prometheus
// text exposition format, for a node exporter's textfile collector) show it. Both files
// are replaced atomically: written beside the target under a temporary name, then renamed
// over it, so a reader never sees a partial file.
//
// Built and written by the supervising loop on the main thread, never on the block path.

#include <cstdint>
#include <string>

// Everything one status or metrics file shows. Times are seconds since 1970 UTC with a
// fraction; a negative time means "none yet" (written as null, or left out of the metrics).
struct StatusSnapshot {
    std::string state;       // "waiting", "acquiring", "storage_failing", "restarting", "ending"
    std::string source;      // "cbsim", "zeda", "replay"
    std::string experiment;  // EXPERIMENT NAME=
    std::string version;     // the program's version
    int64_t pid = 0;
    std::string host;  // with the pid, tells a reader on the same host whether the run lives
    double startedSeconds = -1.0;
    double updatedSeconds = -1.0;
    double lastBlockSeconds = -1.0;
    double lastStoredSeconds = -1.0;

    uint64_t blocksAcquired = 0;
    uint64_t blocksStored = 0;
    uint64_t blocksNotStored = 0;
    uint64_t blocksStoredToday = 0;
    uint64_t blocksNotStoredToday = 0;
    std::string currentFile;  // empty when no file is open
    uint64_t bytesWrittenToday = 0;
    int64_t freeDiskBytes = -1;     // -1 unknown
    std::string storageFailReason;  // empty when storage works

    // Processing time of one block over the last minute, against the time the block takes
    // to acquire; load = mean / acquisition time (a fraction, above 1 means falling behind).
    double processingLastMs = 0.0;
    double processingMeanMs = 0.0;
    double processingMaxMs = 0.0;
    double blockAcquisitionMs = 0.0;
    double processingLoad = 0.0;

    uint64_t restarts = 0;  // watchdog restarts
    uint64_t resyncs = 0;   // restarts the source made itself (lost stream)
    double lastRestartSeconds = -1.0;
    std::string lastRestartCause;

    // What the health rule needs beyond the figures above: the watchdog period, when
    // blocks were first expected (the end of the wait for the window), and the last time
    // the count of blocks not stored rose.
    double watchdogSeconds = 0.0;
    double acquiringSinceSeconds = -1.0;
    double lastNotStoredSeconds = -1.0;
    uint64_t clockSteps = 0;          // steps of the wall clock seen during the run
    double lastClockStepFrom = -1.0;  // the last one: where the clock would have been
    double lastClockStepTo = -1.0;    // and where it was set to

    bool hasWindow = false;  // BEGIN ON START=YES: the daily window below applies
    int beginHour = 0, beginMinute = 0, endHour = 0, endMinute = 0;
};

// The status file's text: one JSON object, version 1.
std::string StatusJson(const StatusSnapshot& s);
// The same figures as metrics named radar_acq_*.
std::string StatusMetrics(const StatusSnapshot& s);
// The one-line summary a service manager shows for the unit.
std::string StatusLine(const StatusSnapshot& s);

// "2026-12-13T02:05:00.512Z" (milliseconds only when withMillis).
std::string UtcIsoText(double seconds, bool withMillis);

// Writes text to a fresh temporary file beside path (path + ".tmp-" and six random
// characters, created exclusively) and renames it over path. A path that names anything
// but a plain file (a link, a directory) is never replaced. False with the reason in *why;
// the temporary file is removed then.
bool ReplaceFileAtomically(const std::string& path, const std::string& text, std::string* why);
