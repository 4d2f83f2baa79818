#pragma once
// Self-consistency of the experiment record after the parameter file was read: no table
// is longer than its count, every fixed text field holds a terminator, the samples per
// profile match the sampling windows, and exactly one sample format is set. Set-up code
// may rely on these; the fuzzer and the tests check them on every input.

#include <string>

struct _ExpParam;

// True when consistent; otherwise false and why names the first broken rule.
bool ParamRecordConsistent(const _ExpParam& param, std::string* why = nullptr);

// A block of the parameter file that gave fewer items than its count announced (cut short
// by the end of the file or by a key line): a message naming the key, the count and what
// was read; empty when every block is complete. The set-up refuses such a record.
std::string ParamIncompleteBlock(const _ExpParam& param);
