#pragma once
// The one exception of the processing set-up. Raised only while the chain is set up and
// built (main thread, before any block); per-block code never throws.
//
// Built with a code (0..10) and the data directory; what() returns the console message and
// AppendToLog() adds the dated entry to "ProcessErr.log" in that directory (in the working
// directory when the data directory is empty). The one place that handles the error logs
// it, once. Codes above 10 are this program's own set-up rejections: they carry their own
// message, which names the experiment-file key and the value read.

#include <exception>
#include <string>
#include <type_traits>

class ZelToolsExcep : public std::exception {
public:
    ZelToolsExcep(int code, const std::string& dataDir);
    // A set-up rejection of this program: a code of its own (above 10) and a message that
    // names the experiment-file key, the value and why it cannot work.
    ZelToolsExcep(int code, const std::string& dataDir, const std::string& message);
    ZelToolsExcep(const ZelToolsExcep&) = default;
    ~ZelToolsExcep() override = default;

    // The console message; no side effect, so it may be asked for any number of times.
    const char* what() const noexcept override;
    // Appends the log entry to m_sLogPath. A log that cannot be opened (missing or
    // read-only directory) is skipped; false then.
    bool AppendToLog() const noexcept;

    int Code() const { return m_nCode; }
    // The message of the code without the console frame (for tests and logs).
    static const char* CodeMessage(int code);

    std::string m_sMessage;
    std::string m_sLogEntry;
    std::string m_sLogPath;

private:
    void Build(const std::string& text, const std::string& dataDir);
    int m_nCode = 0;
};

// Codes of this program's own set-up rejections.
enum : int {
    ZELERR_SETUP_REJECTED = 11,
};

// Throws this program's own set-up rejection, logged (when handled) in dataDir. The chain's
// Reject and the buffer plan both go through here.
[[noreturn]] void ThrowSetupRejection(const std::string& dataDir, const std::string& message);

// "KEY=value", the way an experiment file writes it, for set-up messages.
std::string KeyText(const char* key, const std::string& value);
std::string KeyText(const char* key, double value);
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string KeyText(const char* key, T value) {
    return KeyText(key, std::to_string(value));
}
