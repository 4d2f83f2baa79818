#pragma once
// The one exception of the processing set-up. Raised only while the chain is set up and
// built (main thread, before any block); per-block code never throws.
//
// Built with a code (0..10) and the data directory; what() appends the log entry to
// "ProcessErr.log" in that directory and returns the console message. Codes above 10 are
// this port's own set-up rejections: they carry their own message text.

#include <exception>
#include <string>

class ZelToolsExcep : public std::exception {
public:
    ZelToolsExcep(int code, const std::string& dataDir);
    // A set-up rejection of this port: a code of its own (above 10) and a message that
    // names the value and why it is wrong.
    ZelToolsExcep(int code, const std::string& dataDir, const std::string& message);
    ZelToolsExcep(const ZelToolsExcep&) = default;
    ~ZelToolsExcep() override = default;

    const char* what() const noexcept override;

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

// Codes this port adds for set-ups the original left open.
enum : int {
    ZELERR_SETUP_REJECTED = 11,
};
