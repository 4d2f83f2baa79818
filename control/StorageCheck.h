#pragma once
// The storage line of the dry run ("--check"): free space of the data file system, the
// --min-free limit, and how many hours of recording the space above the limit holds at
// this experiment's volume.

class _CheckReport;
class _DataWriter;
struct _ExpParam;

// bytesPerHour: the stored volume per hour (<= 0 when not known). Free space already
// below the limit is a problem: the run would store nothing.
void CheckFreeSpace(const _DataWriter& writer, const _ExpParam& e, double bytesPerHour,
                    _CheckReport& report);
