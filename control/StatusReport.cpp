/*
 * Renders one StatusSnapshot as three texts: a JSON status document, a metrics page in the text
 * exposition format (HELP, TYPE and sample lines), and a one-line summary for the service manager.
 * Every string from outside passes through Utf8Escaped, which keeps valid UTF-8 and writes any
 * other byte as a visible \xNN, then lets each format escape its own ASCII characters. Times are
 * seconds since 1970 as doubles, a negative value meaning the event has not happened. In JSON that
 * becomes null; in the metrics page the series is left out. ReplaceFileAtomically writes a whole
 * text to a fresh file next to the target and renames it over, so a reader sees the old file or
 * the new one, never a part.
 */
#include "control/StatusReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when the byte there starts none
// (stray continuation bytes, overlong forms, surrogates, beyond U+10FFFF, cut sequences).
size_t Utf8Length(const std::string& text, size_t i) {
    // Bytes are read as unsigned so that the comparisons with 0x80 and above hold whatever the
    // signedness of char. b(k) for k ≥ 1 is only reached after the length test below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    // ASCII is one byte, left to the caller's escaper.
    if (c < 0x80) return 1;
    size_t n = 0;
    // Lead bytes 0x80–0xBF are continuations, 0xC0 and 0xC1 could only encode ASCII overlong, and
    // 0xF5–0xFF lie beyond U+10FFFF: all of these return 0.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4;
    else
        return 0;
    // A sequence cut by the end of the text, e.g. a lone 0xE2 as the last byte, counts as invalid.
    if (i + n > text.size()) return 0;
    // Every following byte must have the form 10xxxxxx.
    for (size_t k = 1; k < n; ++k)
        if ((b(k) & 0xC0) != 0x80) return 0;
    // The second-byte limits catch what the lead byte alone cannot. E0 9F BF would be U+07FF in
    // three bytes, ED A0 80 is U+D800, and F4 90 80 80 is U+110000.
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return n;
}

// A text from the experiment file or the disk may be in any encoding: valid UTF-8 passes
// as it is, every other byte is written as an escaped backslash and "xNN" (a reader sees
// the four characters \xNN), so both files stay valid UTF-8 and the byte can still be told.
template <typename Escape>
std::string Utf8Escaped(const std::string& text, Escape escape) {
    std::string out;
    // After an invalid byte only that byte is escaped, and the next one is tried as a fresh start.
    // A valid sequence is taken whole.
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        if (n == 0) {
            char hex[8];
            // The format yields two backslashes, x and two hex digits (0xFF gives \\xFF), which a
            // JSON or label reader turns into the four characters \xFF. Five characters and the
            // terminator fit in hex[8].
            std::snprintf(hex, sizeof hex, "\\\\x%02X", static_cast<unsigned char>(text[i]));
            out += hex;
            ++i;
        } else if (n == 1) {
            // Only bytes below 0x80 reach the escaper, so it deals with ASCII alone.
            escape(text[i], &out);
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Makes a JSON string literal, quotes included.
std::string Quoted(const std::string& text) {
    return "\"" +
           Utf8Escaped(text,
                       [](char c, std::string* out) {
                           // Quote, backslash and the three common control characters get their
                           // short escapes.
                           switch (c) {
                               case '"':
                                   *out += "\\\"";
                                   break;
                               case '\\':
                                   *out += "\\\\";
                                   break;
                               case '\n':
                                   *out += "\\n";
                                   break;
                               case '\r':
                                   *out += "\\r";
                                   break;
                               case '\t':
                                   *out += "\\t";
                                   break;
                               default:
                                   if (static_cast<unsigned char>(c) < 0x20) {
                                       char esc[8];
                                       std::snprintf(esc, sizeof esc, "\\u%04x",
                                                     static_cast<unsigned>(c));
                                       *out += esc;
                                   } else {
                                       *out += c;
                                   }
                           }
                       }) +
           "\"";
}

// An empty text stands for "none", so it is written as null and cannot be told apart from an
// absent value.
std::string TextOrNull(const std::string& text) { return text.empty() ? "null" : Quoted(text); }

// A negative time means the event has not happened yet.
std::string TimeOrNull(double seconds) {
    return seconds < 0.0 ? "null" : Quoted(UtcIsoText(seconds, true));
}

// NaN and infinity are not JSON numbers and are written as 0. Six significant digits are kept,
// e.g. 12.3456789 gives 12.3457.
std::string Number(double v) {
    if (!std::isfinite(v)) return "0";
    char text[40];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Seconds since 1970 to the millisecond.
std::string Timestamp(double seconds) {
    // Fixed notation, unlike Number: with %.6g, 123456789.25 would become 1.23457e+08 and lose its
    // seconds.
    char text[40];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Decimal digits, so large counters never turn into an exponent.
std::string Count(uint64_t v) { return std::to_string(v); }

// A label value of the exposition format: backslash, quote and line end escaped.
std::string Label(const std::string& text) {
    // Label values escape only backslash, quote and line end, as the exposition format asks. Other
    // control characters pass unchanged.
    return Utf8Escaped(text, [](char c, std::string* out) {
        if (c == '\\')
            *out += "\\\\";
        else if (c == '"')
            *out += "\\\"";
        else if (c == '\n')
            *out += "\\n";
        else
            *out += c;
    });
}

// The states the metrics page knows. Each gets its own series, so a state missing from this list
// gives a page with every series at 0.
const char* const kStates[] = {"waiting", "acquiring", "storage_failing", "restarting", "ending"};

}  // namespace

std::string UtcIsoText(double seconds, bool withMillis) {
    const double whole = std::floor(seconds);
    const auto t = static_cast<std::time_t>(whole);
    std::tm utc{};
    // gmtime_r fills the caller's tm instead of a shared static one.
    gmtime_r(&t, &utc);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (withMillis) {
        int millis = static_cast<int>(std::lround((seconds - whole) * 1000.0));
        if (millis > 999) millis = 999;
        std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    } else {
        std::snprintf(text + n, sizeof text - n, "Z");
    }
    return text;
}

// Fields come in a fixed order with a two-space indent. Only the last field, always "window",
// omits the trailing comma, so the object stays valid JSON.
std::string StatusJson(const StatusSnapshot& s) {
    std::string j = "{\n";
    auto field = [&](const char* name, const std::string& value, bool last = false) {
        j += "  \"";
        j += name;
        j += "\": ";
        j += value;
        j += last ? "\n" : ",\n";
    };
    field("version", "1");
    field("state", Quoted(s.state));
    field("source", Quoted(s.source));
    field("experiment", Quoted(s.experiment));
    field("pid", std::to_string(s.pid));
    field("host", Quoted(s.host));
    field("started", Quoted(UtcIsoText(s.startedSeconds, false)));
    field("updated", Quoted(UtcIsoText(s.updatedSeconds, false)));
    field("last_block_time", TimeOrNull(s.lastBlockSeconds));
    field("last_stored_time", TimeOrNull(s.lastStoredSeconds));
    field("blocks_acquired", Count(s.blocksAcquired));
    field("blocks_stored", Count(s.blocksStored));
    field("blocks_not_stored", Count(s.blocksNotStored));
    field("blocks_stored_today", Count(s.blocksStoredToday));
    field("blocks_not_stored_today", Count(s.blocksNotStoredToday));
    field("current_file", TextOrNull(s.currentFile));
    field("bytes_written_today", Count(s.bytesWrittenToday));
    // A negative free space means it has not been measured yet.
    field("free_disk_bytes", s.freeDiskBytes < 0 ? "null" : std::to_string(s.freeDiskBytes));
    field("storage_fail_reason", TextOrNull(s.storageFailReason));
    field("processing_ms", "{\"last\": " + Number(s.processingLastMs) +
                               ", \"mean\": " + Number(s.processingMeanMs) +
                               ", \"max\": " + Number(s.processingMaxMs) + "}");
    field("block_acquisition_ms", Number(s.blockAcquisitionMs));
    field("processing_load", Number(s.processingLoad));
    field("restarts", Count(s.restarts));
    field("resyncs", Count(s.resyncs));
    // The restart time and its cause appear together, or null before any restart.
    field("last_restart", s.lastRestartSeconds < 0.0
                              ? std::string("null")
                              : "{\"time\": " + Quoted(UtcIsoText(s.lastRestartSeconds, false)) +
                                    ", \"cause\": " + Quoted(s.lastRestartCause) + "}");
    field("watchdog_s", Number(s.watchdogSeconds));
    field("acquiring_since", TimeOrNull(s.acquiringSinceSeconds));
    field("last_not_stored_time", TimeOrNull(s.lastNotStoredSeconds));
    field("clock_steps", Count(s.clockSteps));
    // Null until the first clock step. The seconds are to minus from, negative when the clock
    // stepped back.
    field("last_clock_step",
          s.clockSteps == 0
              ? std::string("null")
              : "{\"from\": " + Quoted(UtcIsoText(s.lastClockStepFrom, false)) +
                    ", \"to\": " + Quoted(UtcIsoText(s.lastClockStepTo, false)) +
                    ", \"seconds\": " + Number(s.lastClockStepTo - s.lastClockStepFrom) + "}");
    // %02d pads hours and minutes, e.g. 7 and 5 give "07:05"; the longest text fits in 64 bytes.
    if (s.hasWindow) {
        char window[64];
        std::snprintf(window, sizeof window, "{\"start\": \"%02d:%02d\", \"end\": \"%02d:%02d\"}",
                      s.beginHour, s.beginMinute, s.endHour, s.endMinute);
        field("window", window, true);
    } else {
        field("window", "null", true);
    }
    return j + "}\n";
}

// Every metric name begins with radar_acq_. The helper writes a HELP line, a TYPE line and one
// sample line.
std::string StatusMetrics(const StatusSnapshot& s) {
    std::string m;
    auto metric = [&](const char* name, const char* type, const char* help,
                      const std::string& value) {
        m += std::string("# HELP radar_acq_") + name + " " + help + "\n";
        m += std::string("# TYPE radar_acq_") + name + " " + type + "\n";
        m += std::string("radar_acq_") + name + " " + value + "\n";
    };
    m += "# HELP radar_acq_info Experiment, source and program version of the run.\n";
    m += "# TYPE radar_acq_info gauge\n";
    // A constant 1 whose labels carry the run's identity.
    m += "radar_acq_info{experiment=\"" + Label(s.experiment) + "\",source=\"" + Label(s.source) +
         "\",version=\"" + Label(s.version) + "\"} 1\n";
    m += "# HELP radar_acq_state Current state of the run (1 for the state it is in).\n";
    m += "# TYPE radar_acq_state gauge\n";
    // One series per known state; only the current state's series is 1.
    for (const char* state : kStates)
        m += std::string("radar_acq_state{state=\"") + state + "\"} " +
             (s.state == state ? "1" : "0") + "\n";
    // Whole seconds, like the JSON "started" field, which shows no milliseconds.
    metric("start_time_seconds", "gauge", "Start of the run, seconds since 1970.",
           Timestamp(std::floor(s.startedSeconds)));
    // Events that have not happened are left out rather than given a value; only the free disk
    // space is given NaN instead.
    if (s.lastBlockSeconds >= 0.0)
        metric("last_block_timestamp_seconds", "gauge",
               "Arrival of the last block, seconds since 1970.", Timestamp(s.lastBlockSeconds));
    if (s.lastStoredSeconds >= 0.0)
        metric("last_stored_timestamp_seconds", "gauge", "Last block stored, seconds since 1970.",
               Timestamp(s.lastStoredSeconds));
    metric("updated_timestamp_seconds", "gauge", "When this file was written, seconds since 1970.",
           Timestamp(s.updatedSeconds));
    metric("watchdog_seconds", "gauge",
           "Watchdog period: no block for this long restarts the source.",
           Number(s.watchdogSeconds));
    if (s.acquiringSinceSeconds >= 0.0)
        metric("acquiring_since_timestamp_seconds", "gauge",
               "When blocks were first expected (the window opened), seconds since 1970.",
               Timestamp(s.acquiringSinceSeconds));
    if (s.lastNotStoredSeconds >= 0.0)
        metric("last_not_stored_timestamp_seconds", "gauge",
               "Last time a block could not be stored, seconds since 1970.",
               Timestamp(s.lastNotStoredSeconds));
    if (s.lastRestartSeconds >= 0.0)
        metric("last_restart_timestamp_seconds", "gauge",
               "Last restart of the source (watchdog or resynchronisation), seconds since 1970.",
               Timestamp(s.lastRestartSeconds));
    metric("blocks_acquired_total", "counter", "Blocks delivered by the source.",
           Count(s.blocksAcquired));
    metric("blocks_stored_total", "counter", "Blocks stored in data files.", Count(s.blocksStored));
    metric("blocks_not_stored_total", "counter", "Processed blocks that could not be stored.",
           Count(s.blocksNotStored));
    metric("bytes_written_today", "gauge", "Bytes written to data files since the day began.",
           Count(s.bytesWrittenToday));
    // Unknown until the writer first measured it: NaN, so the series always exists.
    metric("free_disk_bytes", "gauge", "Free space of the data file system.",
           s.freeDiskBytes >= 0 ? std::to_string(s.freeDiskBytes) : std::string("NaN"));
    // Milliseconds become seconds, with the stat label telling last, mean and max apart under one
    // name.
    m += "# HELP radar_acq_processing_seconds Processing time of one block over the last minute.\n";
    m += "# TYPE radar_acq_processing_seconds gauge\n";
    m +=
        "radar_acq_processing_seconds{stat=\"last\"} " + Number(s.processingLastMs / 1000.0) + "\n";
    m +=
        "radar_acq_processing_seconds{stat=\"mean\"} " + Number(s.processingMeanMs / 1000.0) + "\n";
    m += "radar_acq_processing_seconds{stat=\"max\"} " + Number(s.processingMaxMs / 1000.0) + "\n";
    metric("block_acquisition_seconds", "gauge", "Time one block takes to acquire.",
           Number(s.blockAcquisitionMs / 1000.0));
    metric("processing_load", "gauge", "Mean processing time over block acquisition time.",
           Number(s.processingLoad));
    metric("restarts_total", "counter", "Watchdog restarts of the source.", Count(s.restarts));
    metric("resyncs_total", "counter", "Restarts the source made itself after losing its stream.",
           Count(s.resyncs));
    metric("clock_steps_total", "counter", "Steps of the wall clock seen during the run.",
           Count(s.clockSteps));
    return m;
}

// A longer line, e.g. one with a long storage failure reason, is cut at 255 characters by
// snprintf. The load is shown as a whole percent: 0.734 gives "73%".
std::string StatusLine(const StatusSnapshot& s) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %llu blocks acquired, %llu stored, %llu not stored; load %.0f%%%s%s",
                  s.state.c_str(), static_cast<unsigned long long>(s.blocksAcquired),
                  static_cast<unsigned long long>(s.blocksStored),
                  static_cast<unsigned long long>(s.blocksNotStored), s.processingLoad * 100.0,
                  s.storageFailReason.empty() ? "" : "; storage: ", s.storageFailReason.c_str());
    return line;
}

// Returns false with the reason in why, when why is given. The target is untouched unless every
// step succeeds.
bool ReplaceFileAtomically(const std::string& path, const std::string& text, std::string* why) {
    auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    // Only a plain file is ever replaced: a link, a directory or a device at that name is
    // left alone and named.
    struct stat st {};
    // lstat does not follow a link, so a link is seen as a link. When nothing exists at the path,
    // lstat fails and the file is simply created.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(S_ISLNK(st.st_mode)   ? "it is a symbolic link, which is never replaced"
                    : S_ISDIR(st.st_mode) ? "it is a directory"
                                          : "it is not a regular file");
    }
    // A fresh name that nobody could have prepared (mkstemp creates it exclusively, so a
    // link planted at a guessed name is never written through).
    std::string temp = path + ".tmp-XXXXXX";
    // mkostemp replaces the six X's and creates the file exclusively. O_CLOEXEC keeps the
    // descriptor out of child processes. The temporary sits in the target's directory, so the
    // rename stays within one file system.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file \"" + temp + "\": " + std::strerror(errno));
    auto failAndRemove = [&](const char* step) {
        const std::string reason = std::string(step) + " \"" + temp + "\": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return fail(reason);
    };
    // mkostemp creates the file readable by its owner only; 0644 lets other users read the status.
    if (::fchmod(fd, 0644) != 0) {
        ::close(fd);
        return failAndRemove("cannot set the permissions of");
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from where it stopped. An
    // interrupted write is retried.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved across close, because failAndRemove puts strerror(errno) into the
            // reason.
            const int e = errno;
            ::close(fd);
            errno = e;
            return failAndRemove("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    // A close error can report a failed write that only showed up late, so it also removes the
    // temporary.
    if (::close(fd) != 0) return failAndRemove("cannot close");
    // The rename swaps the new file in atomically. errno is saved first, since unlink could change
    // it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail("cannot rename \"" + temp + "\" to \"" + path + "\": " + std::strerror(e));
    }
    return true;
}
