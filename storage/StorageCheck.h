#pragma once
// The storage lines of the dry run ("--check"): free space of the data file system, the
// --min-free limit, and how many hours of recording the space above the limit holds.

#include <string>

struct _GPParam;
class _DataWriter;

// Prints the line. bytesPerHour is the experiment's stored volume per hour (<= 0 when not
// known, or saving is off). Returns a problem (naming the directory and the figures) when
// free space is already below the limit, else an empty text.
std::string PrintStorageCheck(const _DataWriter& writer, const _GPParam& gp, double bytesPerHour);
