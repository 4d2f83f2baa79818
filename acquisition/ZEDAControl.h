#pragma once
// The digital-receiver source (--zeda). The receiver board clocks complex samples into the
// 32-line input port "Dev1/port0:3" of the digital I/O device with burst handshaking; the
// driver raises the every-N-samples event once per transfer (one block), and the event
// function checks the transfer's marker, strips the group headers and hands the block on.
// The board is programmed over output lines of the same device: a two-wire serial link
// (data PFI4, clock PFI3) for 22-bit command frames and the 11-line word port for the
// filter words, each strobed by a PFI3 pulse.
//
// Transfer layout (m_pRecvBuf, m_nXferLen 32-bit samples): groups of m_nNTX profiles,
// each m_nHeaderWords header samples then m_nSamples x m_nChannels x m_nNTX data samples
// in ChHP order; a data sample is one Complex16 (real in the low half-word). The low
// half-word of the first sample is the marker 0xAAAA.
//
// Threads: SetParameters and SetBuffers on the main thread before acquisition;
// StartAcquisition / StopAcquisition on the main thread, the interrupt handler's thread
// or the driver's event thread (resynchronisation, end of schedule).
// EveryNSamplesCallback on the driver's event thread. Task handles are shared between
// these without a lock, as the supervisor never runs two of these sequences at once; the
// receive buffer, the raw block and the block-ready call are serialised by a delivery
// lock, so the block-ready function is never entered twice at once, even while the
// resynchronisation's new task starts delivering. On a wrong marker the false report is
// made right after the stop, before the board is programmed and started again.

#include <cstdint>
#include <mutex>
#include <string>

#include "acquisition/AcquisitionManager.h"
#include "acquisition/DigitalIO.h"
#include "acquisition/FilterFile.h"
#include "primitives/PrimTypes.h"

class _ZEDAControl : public _AcquisitionManager {
public:
    _ZEDAControl() = default;
    _ZEDAControl(const _ZEDAControl&) = delete;
    _ZEDAControl& operator=(const _ZEDAControl&) = delete;

    bool SetParameters(_ExpParam* param) override;
    // Keeps the transfer length and buffers, checks that the acquired profiles fill the
    // raw block and stay inside the transfer, then programs the board. Any failure prints
    // its reason and marks the source unusable (m_bSetupFailed).
    bool SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) override;
    bool StartAcquisition() override;
    bool StopAcquisition() override;
    // Why the stream was last lost, e.g. "bad marker 0x1234 in transfer 17".
    std::string LastFaultCause() const override;

    // The driver's event function (the process-wide g_ZEDAControl is its target). Always 0.
    static int32_t EveryNSamplesCallback(TaskHandle task, int32_t eventType, uint32_t nSamples,
                                         void* callbackData);

    // ---- board programming ----
    bool SetupBoard();
    bool SendCommand(uint32_t unit, uint32_t code, uint32_t flag, uint32_t value);
    bool BoardStart() { return SendCommand(0, 10, 0, 0); }
    bool BoardStop() { return SendCommand(0, 11, 0, 0); }
    bool BoardReset() { return SendCommand(0, 5, 0, 0); }
    bool BoardSelectChannels() { return SendCommand(2, 6, 0, m_wChannelWord); }
    bool BoardFilterLength() { return SendCommand(2, 9, 1, m_nFilterWords); }
    // Sets a single output line to a level (one of m_LineHigh / m_LineLow).
    bool WriteLine(TaskHandle task, const uint8_t* level);
    bool ReleaseOutputs();

    // Internal steps, public for tests.
    bool CreateTasks();
    void ComputeChannelWord();
    // False only when the filter would exceed kMaxFilterWords (nothing is then uploaded).
    bool ReadFilterFile();
    bool UploadFilter();
    bool WriteSerialBit(uint32_t bit);
    bool WriteSerialField(uint32_t value, uint32_t width);
    bool SendSync();
    bool ConfigureInput();
    void AssembleBlock();
    // True when status is 0; otherwise prints "DAQmx Error: <driver text>".
    bool ReportDAQmxError(int32_t status);

    // ---- acquisition fields ----
    uint32_t m_nXferLen = 0;               // samples per transfer (one block)
    _ExpParam* m_pParam = nullptr;
    Complex16* m_pRawBlock = nullptr;      // m_ppBuf16[0] of the buffer set, not owned
    uint32_t m_nRawBlockLen = 0;           // its element count
    BlockReadyFunction m_pBlockReady = nullptr;
    bool m_bSetupFailed = false;
    TaskHandle m_hInputTask = nullptr;
    uint32_t* m_pRecvBuf = nullptr;        // m_pXfer of the buffer set (m_nXferLen samples)
    Complex16* m_pRecvBuf2 = nullptr;      // m_pXfer2, twice as long; kept, not used
    uint32_t m_nHeaderWords = 1;
    int32_t m_nSyncMarker1 = -21846;       // 0xAAAA as a signed 16-bit number
    int32_t m_nSyncMarker2 = -21846;
    char m_szErrorInfo[2048] = {};

    // ---- board programming fields ----
    TaskHandle m_hClockTask = nullptr;     // "/Dev1/PFI3": serial clock and word strobe
    TaskHandle m_hDataTask = nullptr;      // "/Dev1/PFI4": serial data
    TaskHandle m_hWordTask = nullptr;      // "Dev1/line0:10": 11-bit filter word
    const uint8_t m_LineHigh[1] = {1};
    const uint8_t m_LineLow[1] = {0};
    uint16_t m_wChannelWord = 0;
    uint32_t m_nFilterWords = 0;
    uint16_t m_wFilter[kMaxFilterWords] = {};
    // The tasks were released (stop, failed set-up): SetupBoard must run before a start.
    bool m_bTasksReleased = false;

private:
    // Stops and clears every task that exists, ignoring statuses; handles become null.
    void ClearAllTasks();
    bool StopAndClear(TaskHandle* task);

    std::mutex m_DeliveryLock;  // receive buffer, raw block and the block-ready call
    // Transfers read since the last start (event thread only), and the cause of the last
    // resynchronisation, written on the event thread before the false block-ready call.
    uint64_t m_nTransfers = 0;
    mutable std::mutex m_CauseLock;
    std::string m_sLastFaultCause;
};

extern _ZEDAControl g_ZEDAControl;
// The same object as program control chooses it (declared with external linkage here so
// the definition beside g_ZEDAControl is visible to the command line).
extern _AcquisitionManager* const g_pZEDASource;
