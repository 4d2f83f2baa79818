#pragma once
// The digital I/O driver's C interface, as far as the digital-receiver source uses it.
//
// The default build links these functions from the simulated device (SimDigitalIO.cpp);
// with RADAR_REAL_DAQ the station's driver library provides them instead. Only what the
// receiver source relies on is stated here:
//  - every call returns a 32-bit status: 0 success, non-zero failure, negative = error
//    (positive = warning). The receiver source treats any non-zero status as failure;
//  - after a failing call, DAQmxGetExtendedErrorInfo gives a text for it;
//  - a task handle is pointer-sized and opaque; it is valid from DAQmxCreateTask until
//    DAQmxClearTask;
//  - once an input task with an every-N-samples event is started, the event function is
//    called on a thread of the driver each time N more samples have arrived in the
//    driver's input buffer, one call at a time per task; DAQmxReadDigitalU32 returns the
//    samples in arrival order. A task may be stopped and cleared from inside its own
//    event function.

#include <cstdint>

using TaskHandle = void*;

// Line grouping of a digital channel.
constexpr int32_t DAQmx_Val_ChanPerLine = 0;
constexpr int32_t DAQmx_Val_ChanForAllLines = 1;
// Data layout of reads and writes.
constexpr int32_t DAQmx_Val_GroupByChannel = 0;
constexpr int32_t DAQmx_Val_GroupByScanNumber = 1;
// Timing values.
constexpr int32_t DAQmx_Val_Rising = 10280;
constexpr int32_t DAQmx_Val_ContSamps = 10123;
constexpr int32_t DAQmx_Val_ActiveHigh = 10095;
constexpr int32_t DAQmx_Val_ActiveLow = 10096;
constexpr int32_t DAQmx_Val_Low = 10214;
// Event type of the every-N-samples event on an input task.
constexpr int32_t DAQmx_Val_Acquired_Into_Buffer = 1;

// Event function: task, event type, N, the callback data given at registration. Returns a
// status the driver ignores (0 by convention).
using DAQmxEveryNSamplesEventCallbackPtr = int32_t (*)(TaskHandle task, int32_t eventType,
                                                       uint32_t nSamples, void* callbackData);

extern "C" {

// ---- tasks ----
int32_t DAQmxCreateTask(const char* taskName, TaskHandle* task);
int32_t DAQmxStartTask(TaskHandle task);
int32_t DAQmxStopTask(TaskHandle task);
int32_t DAQmxClearTask(TaskHandle task);

// ---- channels ----
int32_t DAQmxCreateDOChan(TaskHandle task, const char* lines, const char* nameToAssignToLines,
                          int32_t lineGrouping);
int32_t DAQmxCreateDIChan(TaskHandle task, const char* lines, const char* nameToAssignToLines,
                          int32_t lineGrouping);

// ---- input timing and signals ----
int32_t DAQmxCfgSampClkTiming(TaskHandle task, const char* source, double rateHz,
                              int32_t activeEdge, int32_t sampleMode, uint64_t sampsPerChan);
int32_t DAQmxCfgBurstHandshakingTimingExportClock(TaskHandle task, int32_t sampleMode,
                                                  uint64_t sampsPerChan, double sampleClkRateHz,
                                                  const char* sampleClkOutpTerm,
                                                  int32_t sampleClkPulsePolarity, int32_t pauseWhen,
                                                  int32_t readyEventActiveLevel);
int32_t DAQmxSetExportedRdyForXferEventOutputTerm(TaskHandle task, const char* terminal);
int32_t DAQmxSetExportedRdyForXferEventLvlActiveLvl(TaskHandle task, int32_t level);
int32_t DAQmxSetDigLvlPauseTrigSrc(TaskHandle task, const char* source);
int32_t DAQmxRegisterEveryNSamplesEvent(TaskHandle task, int32_t eventType, uint32_t nSamples,
                                        uint32_t options,
                                        DAQmxEveryNSamplesEventCallbackPtr callbackFunction,
                                        void* callbackData);
// Size of the driver's input buffer, in samples per channel.
int32_t DAQmxSetBufInputBufSize(TaskHandle task, uint32_t samples);

// ---- data ----
// autoStart and dataLayout are 32-bit booleans; the written count and the reserved
// argument may be null.
int32_t DAQmxWriteDigitalLines(TaskHandle task, int32_t numSampsPerChan, uint32_t autoStart,
                               double timeoutSec, uint32_t dataLayout, const uint8_t writeArray[],
                               int32_t* sampsPerChanWritten, uint32_t* reserved);
int32_t DAQmxWriteDigitalU16(TaskHandle task, int32_t numSampsPerChan, uint32_t autoStart,
                             double timeoutSec, uint32_t dataLayout, const uint16_t writeArray[],
                             int32_t* sampsPerChanWritten, uint32_t* reserved);
// Reads numSampsPerChan samples into readArray (arraySizeInSamps long). With a time-out of
// 0 the samples must already be in the driver's buffer.
int32_t DAQmxReadDigitalU32(TaskHandle task, int32_t numSampsPerChan, double timeoutSec,
                            uint32_t fillMode, uint32_t readArray[], uint32_t arraySizeInSamps,
                            int32_t* sampsPerChanRead, uint32_t* reserved);

// ---- errors ----
// Copies the text of the last failing call on the calling thread, cut to bufferSize - 1
// characters and terminated. Returns 0.
int32_t DAQmxGetExtendedErrorInfo(char errorString[], uint32_t bufferSize);

}  // extern "C"
