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
// StartAcquisition / StopAcquisition on the main thread (start-up, watchdog, every end of
// the run) or on the driver's event thread (from inside the block-ready function);
// EveryNSamplesCallback and the resynchronisation on the driver's event thread.
//
// Ordering: starting, stopping and resynchronising are steps of one small state machine
// (m_ePhase under m_PhaseLock), so only one of these sequences touches the tasks and the
// board at a time, whichever thread runs it:
//   Stopped -> Starting -> Running -> Stopping -> Stopped
//   Running -> Resyncing (wrong marker, on the event thread) -> Running or Stopped
// A start (or a resynchronisation's restart) becomes Running with the first transfer of
// the new stream, in the event function, so a wrong marker in that very transfer is
// handled like any later one.
// A stop asked for while a start or a resynchronisation is in progress waits for it; a
// resynchronisation sees the stop at its next step (its pauses wake at once), ends with
// everything released, and the stop then returns true: a stop the program asked for is
// never reported as failed because a resynchronisation was under way. From the moment a
// stop is asked for no block is handed on, so nothing reaches the block-ready function
// after StopAcquisition has returned.
// The receive buffer, the raw block and the block-ready call are serialised by a delivery
// lock, so the block-ready function is never entered twice at once, even while the
// resynchronisation's new task starts delivering. On a wrong marker the false report is
// made right after the stop, before the board is programmed and started again.
//
// Where it lives: the set-up, the input port and the delivery in ZEDAControl.cpp; the
// board's programming in ReceiverBoardProtocol.cpp (frame layout and the board's timing in
// ReceiverBoardProtocol.h); the state machine in ReceiverStateMachine.cpp; what the
// experiment must satisfy in ReceiverExperimentChecks.h.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "acquisition/AcquisitionManager.h"
#include "acquisition/DigitalIO.h"
#include "acquisition/FilterFile.h"
#include "acquisition/ReceiverBoardProtocol.h"
#include "primitives/PrimTypes.h"

class _ZEDAControl : public _AcquisitionManager {
public:
    _ZEDAControl() = default;
    _ZEDAControl(const _ZEDAControl&) = delete;
    _ZEDAControl& operator=(const _ZEDAControl&) = delete;

    bool SetParameters(_ExpParam* param) override;
    // Keeps the transfer length and buffers, checks that the acquired profiles fill the
    // raw block and stay inside the transfer and that the enabled receiver inputs are the
    // experiment's channels, then programs the board. Any failure prints its reason
    // (naming the experiment-file keys and values) and marks the source unusable
    // (m_bSetupFailed). Leaves the source stopped.
    bool SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) override;
    // Programs the board when a stop released it, configures the input, sends the start
    // command, starts the input task and waits for the first transfer. False, with the
    // reason printed and every task released, when any of that fails: a board that
    // refuses to start (it sends nothing) is a failed start. True at once when running.
    bool StartAcquisition() override;
    // Stops delivery: waits for a start in progress, ends a resynchronisation in progress
    // (true once it has released everything), otherwise stops and clears the input task
    // and returns the board to idle (false on the first failing step). True when already
    // stopped. From inside the block-ready call of a resynchronisation it only asks the
    // resynchronisation to end stopped, which it does right after that call returns.
    bool StopAcquisition() override;
    // The reason of the last resynchronisation, e.g. "bad marker 0x1234 in transfer 17".
    std::string LastFaultCause() const override;

    // The driver's event function (the process-wide g_ZEDAControl is its target). Always 0.
    static int32_t EveryNSamplesCallback(TaskHandle task, int32_t eventType, uint32_t nSamples,
                                         void* callbackData);

    // ---- board programming (ReceiverBoardProtocol.cpp) ----
    bool SetupBoard();
    bool SendCommand(uint32_t unit, uint32_t code, uint32_t flag, uint32_t value);
    bool BoardStart() { return Send(receiver_board::kStart, 0); }
    bool BoardStop() { return Send(receiver_board::kStop, 0); }
    bool BoardReset() { return Send(receiver_board::kReset, 0); }
    bool BoardSelectChannels() { return Send(receiver_board::kSelectChannels, m_wChannelWord); }
    bool BoardFilterLength() { return Send(receiver_board::kFilterLength, m_nFilterWords); }
    // Sets a single output line to a level (one of m_LineHigh / m_LineLow).
    bool WriteLine(TaskHandle task, const uint8_t* level);
    bool ReleaseOutputs();
    // Its steps, public for tests.
    bool CreateTasks();
    void ComputeChannelWord();
    // False when the filter would exceed kMaxFilterWords or more words than the length
    // command can announce (kMaxAnnouncedWords); nothing is then uploaded.
    bool ReadFilterFile();
    bool UploadFilter();
    bool WriteSerialBit(uint32_t bit);
    bool WriteSerialField(uint32_t value, uint32_t width);
    bool SendSync();

    // ---- set-up, input and delivery (ZEDAControl.cpp), public for tests ----
    // Checks the enabled inputs (CHANNEL(n)) against NUMBER OF CHANNELS; prints the
    // reason and returns false when the board would send another number of series.
    bool CheckChannelInputs() const;
    bool ConfigureInput();
    void AssembleBlock();
    // True when status is 0; otherwise prints "DAQmx Error: <driver text>".
    bool ReportDAQmxError(int32_t status);

    // ---- acquisition fields ----
    uint32_t m_nXferLen = 0;  // samples per transfer (one block)
    _ExpParam* m_pParam = nullptr;
    Complex16* m_pRawBlock = nullptr;  // m_ppBuf16[0] of the buffer set, not owned
    uint32_t m_nRawBlockLen = 0;       // its element count
    BlockReadyFunction m_pBlockReady = nullptr;
    bool m_bSetupFailed = false;
    TaskHandle m_hInputTask = nullptr;
    uint32_t* m_pRecvBuf = nullptr;    // m_pXfer of the buffer set (m_nXferLen samples)
    Complex16* m_pRecvBuf2 = nullptr;  // m_pXfer2, twice as long; kept, not used
    uint32_t m_nHeaderWords = 1;
    int32_t m_nSyncMarker1 = -21846;  // 0xAAAA as a signed 16-bit number
    int32_t m_nSyncMarker2 = -21846;
    char m_szErrorInfo[2048] = {};

    // ---- board programming fields ----
    TaskHandle m_hClockTask = nullptr;  // "/Dev1/PFI3": serial clock and word strobe
    TaskHandle m_hDataTask = nullptr;   // "/Dev1/PFI4": serial data
    TaskHandle m_hWordTask = nullptr;   // "Dev1/line0:10": 11-bit filter word
    const uint8_t m_LineHigh[1] = {1};
    const uint8_t m_LineLow[1] = {0};
    uint16_t m_wChannelWord = 0;
    uint32_t m_nFilterWords = 0;
    uint16_t m_wFilter[kMaxFilterWords] = {};
    // The tasks were released (stop, failed set-up): SetupBoard must run before a start.
    bool m_bTasksReleased = false;

    enum class Phase { Stopped, Starting, Running, Stopping, Resyncing };
    Phase CurrentPhase() const;
    // Transfers whose event was raised since the process started (every task).
    uint64_t TransfersSeen() const { return m_nTransfersSeen.load(std::memory_order_relaxed); }
    // How long a start waits for the first transfer before it counts as refused.
    uint32_t m_nStartTimeoutMs = 0;  // 0: computed from the experiment at SetBuffers

private:
    // A driver call's status: true when 0; otherwise prints the call and the driver's own
    // error text, so the operator sees which step of the board or input set-up failed.
    static bool DriverCallOk(const char* call, int32_t status);

    // ---- board programming (ReceiverBoardProtocol.cpp) ----
    bool Send(const receiver_board::Command& c, uint32_t value) {
        return SendCommand(c.unit, c.code, c.flag, value);
    }
    // Stops and clears every task that exists, ignoring statuses; handles become null.
    void ClearAllTasks();
    bool StopAndClear(TaskHandle* task);

    // ---- the state machine (ReceiverStateMachine.cpp) ----
    // The sequences; each runs with the phase owned by its caller.
    bool StartSequence();
    bool StopSequence();
    // After a failed or cancelled start: board back to idle as far as possible, every
    // task cleared, SetupBoard due before the next start.
    void ReleaseEverything();
    void Resynchronise();
    // Sleeps ms; during a resynchronisation returns false at once when a stop is asked.
    bool Pause(uint32_t ms);
    bool ResyncCancelled();
    // Waits for the first transfer after the input task started (the event function then
    // makes the source Running); false after the start time-out or when a stop ends the
    // resynchronisation. AbandonStart: no first transfer is awaited any more.
    bool WaitForFirstTransfer();
    void AbandonStart();

    // The event function's part in the state machine, under the delivery lock. A transfer
    // event ends a start that awaits its first transfer (the source becomes Running).
    void OnTransferEvent();
    // What becomes of a transfer that was read: nothing once a stop is asked for; handed on
    // when in step; otherwise a running stream is resynchronised (the phase becomes
    // Resyncing on this thread, the fault cause names the marker and the transfer).
    enum class TransferAction { Drop, Deliver, Resynchronise };
    TransferAction ActionForTransfer(bool inStep, uint32_t first, uint64_t transfer);

    std::mutex m_DeliveryLock;  // receive buffer, raw block and the block-ready call

    mutable std::mutex m_PhaseLock;  // m_ePhase, m_bStopAsked, m_ResyncThread, fault cause
    std::condition_variable m_PhaseChanged;
    Phase m_ePhase = Phase::Stopped;
    bool m_bStopAsked = false;      // no block is handed on; a resync ends stopped
    bool m_bStoppedCleanly = true;  // result of the sequence that last ended Stopped
    bool m_bAwaitingFirst = false;  // a start waits for its first transfer
    std::thread::id m_ResyncThread;
    char m_szFaultCause[128] = {};
    std::atomic<uint64_t> m_nTransfersSeen{0};
    uint64_t m_nTransfersThisStart = 0;  // event thread only (under the delivery lock)
};

extern _ZEDAControl g_ZEDAControl;
// The same object as program control chooses it (declared with external linkage here so
// the definition beside g_ZEDAControl is visible to the command line).
extern _AcquisitionManager* const g_pZEDASource;
