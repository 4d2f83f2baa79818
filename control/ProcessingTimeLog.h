#pragma once
// "bugfile.txt": one processing time per block ("0.00213 seconds"), kept bounded. When the
// file reaches its size limit it becomes "bugfile.txt.1" (replacing the one before) and a
// new file begins, so the two hold the latest one to two limits' worth of lines: about
// 60000 to 120000 blocks at the default 1 MB, an hour or more of a fast experiment.
//
// Opened by start-up on the main thread; written by the delivering thread only. Writing
// and turning the file over allocate nothing: the stream works in a buffer of its own.

#include <cstdint>
#include <string>

inline constexpr uint64_t kProcessingTimeLogBytes = 1u << 20;

// Begins path afresh (an earlier file of that name is replaced). False when it cannot be
// opened; the lines are then not recorded.
bool OpenProcessingTimeLog(const std::string& path, uint64_t limitBytes = kProcessingTimeLogBytes);
// Appends one line and flushes it; turns the file over at the limit.
void LogProcessingTime(double seconds);
void CloseProcessingTimeLog();
