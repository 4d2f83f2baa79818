#pragma once
// The process-wide objects of program control. Each is one statically constructed
// instance, built before main in the order below (they are defined in one file, so the
// order holds) and destroyed in reverse order after main returns. The two sources,
// g_CooperBall and g_ZEDAControl, live with their classes in acquisition/.
//
// Threads: set up on the main thread before any source runs; while blocks flow the chain,
// the buffers, the writer, the timer and the bug file are used by the delivering thread
// only. g_nIdleCount is shared with the supervising loop (atomic); g_pAcqManager is
// written once at start-up.

#include <atomic>
#include <cstdint>
#include <fstream>

#include "config/ExpParam.h"
#include "control/Supervisor.h"
#include "platform/HighResTimer.h"
#include "processing/ProcessBuffers.h"
#include "processing/ProcessChain.h"
#include "storage/DataWriter.h"

class _AcquisitionManager;

extern _ExpParam MyExpParam;
extern _ProcessBuffers g_ProcessBuffers;
extern _DataWriter g_DataWriter;
extern _ProcessChain g_ProcessChain;
extern _HighResTimer g_ProcessTimer;  // times the processing of one block
extern std::ofstream g_BugFile;       // "bugfile.txt": one processing time per block
extern _Supervisor g_Supervisor;      // the state of the run: ends, counters, status

// The chosen source; null until the command line chooses one.
extern _AcquisitionManager* g_pAcqManager;
// Supervisor sleeps since the last call of the block-ready function.
extern std::atomic<uint32_t> g_nIdleCount;
