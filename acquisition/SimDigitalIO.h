#pragma once
// Control of the simulated digital I/O device, which implements the driver interface of
// DigitalIO.h in the default build (not built with RADAR_REAL_DAQ).
//
// The device "Dev1" has the output lines "/Dev1/PFI3" and "/Dev1/PFI4", the 11-line word
// port "Dev1/line0:10" (all wired to the simulated receiver board, SimBoard.h) and the
// 32-line input port "Dev1/port0:3" clocked by the board. It checks every argument the
// receiver source passes against the values it must pass (lines, terminals, rates,
// levels, layouts) and fails the call with a text otherwise. An output write without
// auto-start on a task that is not started fails, as does starting a running task.
//
// Input: once the input task is configured and started and the board streams, an
// acquisition thread moves one transfer (the N of the every-N-samples event) at a time
// from the board into the driver's input buffer (the size set with
// DAQmxSetBufInputBufSize), and an event thread calls the event function once per
// transfer. Paced at a set number of transfers per second, the buffer overflows when the
// consumer is too slow; from then on every read of that task fails (until it is cleared).
// Unpaced (rate 0), a transfer is acquired only when the buffer has room for it.
// The board sends only while the task's ready-for-transfer level (the last one set) is
// active low, as it reads that signal; a read that fails, whatever the cause, takes its
// transfer out of the buffer.
// Stopping or clearing a task from inside its own event function detaches the event
// thread instead of joining it; the thread ends as soon as the function returns.
//
// Fault injection counts transfers acquired since the last ResetDevice, across tasks and
// restarts, from 0.
//
// Test-only environment seam: at the first driver call, the variable RADAR_SIM_DAQ, when
// set, configures the device, e.g. "samples=100,ntx=2,rate=20,badmarker=3,failread=5,
// stall=8,failcall=DAQmxStartTask:2". The operator's program never needs it.

#include <cstdint>
#include <string>

#include "acquisition/SimBoard.h"

namespace simdaq {

struct FaultPlan {
    int64_t badMarkerAt = -1;  // the stream slips one sample before this transfer
    int64_t failReadAt = -1;   // the read of this transfer fails (it is discarded)
    int64_t stallAt = -1;      // the board stops producing from this transfer until restarted
    std::string failCall;      // a driver function name, e.g. "DAQmxStartTask"
    int32_t failCallNth = 0;   // its nth call (1-based) after SetFaults fails
};

// Clears every fault and counter, powers the board up, restores the pacing (unpaced)
// and the line levels (all 0). Tasks still alive are cleared.
void ResetDevice();
SimBoard& Board();
void SetFaults(const FaultPlan& plan);
// Transfers per second; 0 = as fast as the consumer takes them.
void SetTransferRate(double perSecond);
// Parses a configuration text of the form described above. False (nothing changed) with
// the reason in *error when a key or value is wrong.
bool Configure(const std::string& text, std::string* error);

// ---- observation ----
uint64_t TransfersAcquired();
uint32_t LiveTasks();
uint32_t Overflows();
bool LineLevel(const char* line);  // "/Dev1/PFI3" or "/Dev1/PFI4"
uint64_t CallCount(const std::string& function);

}  // namespace simdaq
