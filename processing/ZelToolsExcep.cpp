#include "processing/ZelToolsExcep.h"

#include <cstdio>
#include <string>

#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace {

// Console and log texts of codes 0..10; the tabs and newlines are part of the texts.
const char* const kCodeMessages[] = {
    "MyExpParam->MyGPParam.FixPP.m_nData_Windows <= 0",
    "MyExpParam->MyGRCParam.Dyn_sfAcqDH[0] <= 0",
    "Number of buffers not match the number of process functions.",
    "MyExpParam->MyGPParam.m_nCohIntStride <= 0",
    "MyExpParam->MyGRCParam.m_nBauds <= 0",
    "16bit data decodification is not implemented.",
    "16bit spectra calculation is not implemented.",
    "m_nFFTPoints must be submultiple of \t\t\t\t\t\t\tm_nProfilesperBlock\n\tand higher than "
    "zero.",
    "16bit spectra combination is not implemented.",
    "Number of Incoherent Integrations must be multiple of\t\t\t\t\t\t\t"
    "m_nProfilesperBlock/m_nFFTPoints",
    "16bit Incoherent Integration is not implemented.",
};
constexpr int kCodeCount = int(sizeof(kCodeMessages) / sizeof(kCodeMessages[0]));

}  // namespace

const char* ZelToolsExcep::CodeMessage(int code) {
    if (code < 0 || code >= kCodeCount) return "Processing set-up rejected.";
    return kCodeMessages[code];
}

ZelToolsExcep::ZelToolsExcep(int code, const std::string& dataDir) : m_nCode(code) {
    Build(CodeMessage(code), dataDir);
}

ZelToolsExcep::ZelToolsExcep(int code, const std::string& dataDir, const std::string& message)
    : m_nCode(code) {
    Build(message, dataDir);
}

// Console message: "Error:\n\t" <text> "\n\nRead the ProcessErr.log for more information."
// Log entry:       <text> "\n\tDate: " <24-character time text> "\n" "\n"
void ZelToolsExcep::Build(const std::string& text, const std::string& dataDir) {
    // An empty data directory means the working directory, as it does for the data.
    m_sLogPath = dataDir.empty() ? std::string("ProcessErr.log") : dataDir + "/ProcessErr.log";

    char timeText[26] = {};
    platform::CTimeText(platform::NowSeconds(), timeText);

    m_sMessage = "Error:\n\t";
    m_sMessage += text;
    m_sMessage += "\n\nRead the ProcessErr.log for more information.";

    m_sLogEntry = text;
    m_sLogEntry += "\n\t";
    m_sLogEntry += "Date: ";
    m_sLogEntry += timeText;
    m_sLogEntry += "\n";
}

const char* ZelToolsExcep::what() const noexcept { return m_sMessage.c_str(); }

bool ZelToolsExcep::AppendToLog() const noexcept {
    // Never through a link at the log's name.
    std::FILE* log = platform::FsOpenAppendNoFollow(m_sLogPath.c_str());
    if (log == nullptr) return false;
    const bool written =
        std::fwrite(m_sLogEntry.data(), 1, m_sLogEntry.size(), log) == m_sLogEntry.size();
    return std::fclose(log) == 0 && written;
}

void ThrowSetupRejection(const std::string& dataDir, const std::string& message) {
    throw ZelToolsExcep(ZELERR_SETUP_REJECTED, dataDir, message);
}

std::string KeyText(const char* key, const std::string& value) {
    return std::string(key) + "=" + value;
}

std::string KeyText(const char* key, double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return KeyText(key, std::string(text));
}
