#pragma once
// Self-consistency of the experiment record after the parameter file was read: every
// table agrees with its count, every fixed text field holds a terminator, the samples per
// profile match the sampling windows, and exactly one sample format is set. Set-up code
// may rely on these; the fuzzer and the tests check them on every input.

#include <string>

struct _ExpParam;

// True when consistent; otherwise false and why names the first broken rule.
bool ParamRecordConsistent(const _ExpParam& param, std::string* why = nullptr);
