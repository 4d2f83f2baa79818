/*
 * Prints information lines and warnings at once, but keeps each problem as a "key=value: why" line
 * until Finish prints them all and turns their count into the result.
 */
#include "control/CheckReport.h"

#include <cstdarg>
#include <cstdio>

void _CheckReport::Info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
}

void _CheckReport::Warning(const std::string& text) { std::printf("Warning: %s\n", text.c_str()); }

void _CheckReport::Problem(const std::string& key, const std::string& value,
                           const std::string& why) {
    m_Problems.push_back(key + "=" + value + ": " + why);
}

int _CheckReport::Finish() {
    if (m_Problems.empty()) {
        std::printf("Check: no problem found.\n");
        // Flushed so the whole report has reached standard output before the caller goes on.
        std::fflush(stdout);
        return 0;
    }
    std::printf("Check: %zu problem(s):\n", m_Problems.size());
    for (const std::string& p : m_Problems) std::printf("Problem: %s\n", p.c_str());
    std::fflush(stdout);
    return 1;
}
