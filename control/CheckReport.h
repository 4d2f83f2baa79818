#pragma once
// What a dry run ("--check") found: information lines, printed as they come, and problems,
// each naming the experiment-file key and the value read, printed together at the end.
// The dry run ends with 0 only when there is no problem.
//
// Other parts of the program add their own lines through a function of their own that
// takes the report (for instance the free space of the data file system, or the
// processing headroom); the dry run calls each once.

#include <string>
#include <vector>

class _CheckReport {
public:
    // One information line (printf-style), printed at once with a line end.
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A warning: printed at once, does not change the result.
    void Warning(const std::string& text);
    // A problem that would make the run fail: key as in the experiment file (without "="),
    // the value read, and why in the operator's words.
    void Problem(const std::string& key, const std::string& value, const std::string& why);
    // A problem found by a part that names its own keys in the text (a processing set-up
    // error).
    void Problem(const std::string& text) { m_Problems.push_back(text); }
    // Prints every problem (or that there is none) and returns the result: 0 or 1.
    int Finish();

    const std::vector<std::string>& Problems() const { return m_Problems; }

private:
    std::vector<std::string> m_Problems;
};
