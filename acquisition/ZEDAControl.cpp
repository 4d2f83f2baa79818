// The digital-receiver source itself: taking the experiment and the buffers, configuring
// the input port, and handing each transfer on as a block. Programming the board is in
// ReceiverBoardProtocol.cpp, starting, stopping and resynchronising in
// ReceiverStateMachine.cpp, what the experiment must satisfy in ReceiverExperimentChecks.

#include "acquisition/ZEDAControl.h"

#include <cstdio>
#include <cstring>

#include "acquisition/ReceiverExperimentChecks.h"
#include "config/ExpParam.h"
#include "platform/System.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

// The only instance; the event function receives no callback data, so it reaches the source
// through this global.
_ZEDAControl g_ZEDAControl;
// The source interface through which the rest of the program uses the digital receiver.
_AcquisitionManager* const g_pZEDASource = &g_ZEDAControl;

namespace {
// Sample clock rate passed to both timing calls in ConfigureInput.
constexpr double kSampleClockHz = 20000000.0;
}  // namespace

// Status 0 passes; any other prints the call's name, the status and the driver's extended text.
// The bool result lets a chain of calls stop at the first failure.
bool _ZEDAControl::DriverCallOk(const char* call, int32_t status) {
    if (status == 0) return true;
    char text[2048] = {};
    DAQmxGetExtendedErrorInfo(text, sizeof text);
    std::printf("Digital receiver: %s failed (status %d): %s\n", call, static_cast<int>(status),
                text);
    return false;
}

// ---- source interface --------------------------------------------------------------

bool _ZEDAControl::SetParameters(_ExpParam* param) {
    // Only stores the pointer; SetBuffers refuses to run until it is set.
    m_pParam = param;
    return true;
}

bool _ZEDAControl::SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) {
    {
        // The phase fields are shared with the event thread, so they are reset to a clean stop
        // under its lock.
        std::lock_guard<std::mutex> lock(m_PhaseLock);
        m_ePhase = Phase::Stopped;
        m_bStopAsked = false;
        m_bStoppedCleanly = true;
        m_szFaultCause[0] = '\0';
    }
    m_pBlockReady = fn;
    // Stays marked failed until the very last step, so every early return leaves the set-up marked
    // failed.
    m_bSetupFailed = true;
    if (!buffers || !m_pParam) {
        std::printf("Digital receiver: no %s given before the board set-up\n",
                    buffers ? "experiment parameters" : "buffer set");
        return false;
    }
    m_nXferLen = buffers->m_nXferLen;
    // The transfer buffer is read as 32-bit words, the width of the input port.
    m_pRecvBuf = reinterpret_cast<uint32_t*>(buffers->m_pXfer);
    m_pRecvBuf2 = buffers->m_pXfer2;
    // Only the first 16-bit raw block buffer is used; an empty list leaves it null, which fails
    // the check below.
    m_pRawBlock = buffers->m_ppBuf16.empty() ? nullptr : buffers->m_ppBuf16[0];
    m_nRawBlockLen = buffers->m_pSizes16.empty() ? 0 : buffers->m_pSizes16[0];

    if (!m_pRecvBuf || !m_pRawBlock || m_nXferLen == 0) {
        std::printf(
            "Digital receiver: the receiver transfer buffers or the raw block are "
            "missing (transfer length %u)\n",
            m_nXferLen);
        return false;
    }
    std::string why;
    // Checks that the experiment's groups, each with m_nHeaderWords of header, fit the transfer
    // and the raw block before the board is touched.
    if (!ReceiverGroupsFitTransfer(*m_pParam, m_nXferLen, m_nRawBlockLen, m_nHeaderWords, &why)) {
        std::printf("Digital receiver: %s\n", why.c_str());
        return false;
    }
    if (!CheckChannelInputs()) return false;
    m_nStartTimeoutMs = ReceiverStartTimeoutMs(*m_pParam);
    if (!SetupBoard()) {
        std::printf("Digital receiver: the receiver board could not be programmed\n");
        return false;
    }
    m_bSetupFailed = false;
    return true;
}

bool _ZEDAControl::CheckChannelInputs() const {
    std::string why;
    if (ReceiverInputsFitChannels(*m_pParam, &why)) return true;
    std::printf("Digital receiver: %s\n", why.c_str());
    return false;
}

// Unlike DriverCallOk, it keeps the driver's extended text in m_szErrorInfo after printing it.
bool _ZEDAControl::ReportDAQmxError(int32_t status) {
    if (status == 0) return true;
    DAQmxGetExtendedErrorInfo(m_szErrorInfo, sizeof m_szErrorInfo);
    std::printf("DAQmx Error: %s\n", m_szErrorInfo);
    return false;
}

// ---- input -------------------------------------------------------------------------

bool _ZEDAControl::ConfigureInput() {
    // Drives the clock line high before the port is set up; every later step stops at the first
    // driver failure.
    if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
    if (!DriverCallOk("DAQmxCreateDIChan", DAQmxCreateDIChan(m_hInputTask, "Dev1/port0:3", "",
                                                             DAQmx_Val_ChanForAllLines)))
        return false;
    // The input is clocked from PFI5 at the sample rate, continuously, with one transfer's worth
    // of samples per buffer fill.
    if (!DriverCallOk("DAQmxCfgSampClkTiming",
                      DAQmxCfgSampClkTiming(m_hInputTask, "/Dev1/PFI5", kSampleClockHz,
                                            DAQmx_Val_Rising, DAQmx_Val_ContSamps, m_nXferLen)))
        return false;
    if (!DriverCallOk("DAQmxCfgBurstHandshakingTimingExportClock",
                      DAQmxCfgBurstHandshakingTimingExportClock(
                          m_hInputTask, DAQmx_Val_ContSamps, m_nXferLen, kSampleClockHz,
                          "/Dev1/PFI5", DAQmx_Val_ActiveHigh, DAQmx_Val_Low, DAQmx_Val_ActiveHigh)))
        return false;
    if (!DriverCallOk("DAQmxSetExportedRdyForXferEventOutputTerm",
                      DAQmxSetExportedRdyForXferEventOutputTerm(m_hInputTask, "/Dev1/PFI1")))
        return false;
    if (!DriverCallOk(
            "DAQmxSetExportedRdyForXferEventLvlActiveLvl",
            DAQmxSetExportedRdyForXferEventLvlActiveLvl(m_hInputTask, DAQmx_Val_ActiveLow)))
        return false;
    if (!DriverCallOk("DAQmxSetDigLvlPauseTrigSrc",
                      DAQmxSetDigLvlPauseTrigSrc(m_hInputTask, "/Dev1/PFI0")))
        return false;
    // One event per m_nXferLen samples, so each call of EveryNSamplesCallback handles exactly one
    // transfer; no callback data is registered.
    if (!DriverCallOk("DAQmxRegisterEveryNSamplesEvent",
                      DAQmxRegisterEveryNSamplesEvent(
                          m_hInputTask, DAQmx_Val_Acquired_Into_Buffer, m_nXferLen, 0,
                          &_ZEDAControl::EveryNSamplesCallback, nullptr)))
        return false;
    // Room for two transfers, so one can be read while the next is acquired.
    if (!DriverCallOk("DAQmxSetBufInputBufSize",
                      DAQmxSetBufInputBufSize(m_hInputTask, 2 * m_nXferLen)))
        return false;
    // The frame boundary (data rising under a high clock) drops the bit the clock edge
    // at the top of this set-up latched, so the start command's frame begins clean.
    if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
    // The data line is held low for the board's frame-boundary time and then raised, forming the
    // boundary described above.
    if (!WriteLine(m_hDataTask, m_LineLow)) return false;
    platform::SleepMs(receiver_board::kFrameBoundaryLowMs);
    if (!WriteLine(m_hDataTask, m_LineHigh)) return false;
    return true;
}

int32_t _ZEDAControl::EveryNSamplesCallback(TaskHandle task, int32_t /*eventType*/,
                                            uint32_t /*nSamples*/, void* /*callbackData*/) {
    // Reached through the global instance, because the registration passed no callback data.
    _ZEDAControl& self = g_ZEDAControl;
    {
        // Transfers are handled one at a time under the delivery lock; the resynchronisation path
        // runs only after the lock is released.
        std::lock_guard<std::mutex> delivery(self.m_DeliveryLock);
        // Counted before the read: a start waits for the board's first transfer, whatever
        // becomes of it.
        self.OnTransferEvent();
        // The transfer's number, together with the marker check, is passed to ActionForTransfer to
        // choose what becomes of this transfer.
        const uint64_t transfer = ++self.m_nTransfersThisStart;  // 1-based, since the start
        int32_t read = 0;
        // Time-out 0: the event is raised only once the whole transfer is there.
        if (DAQmxReadDigitalU32(task, static_cast<int32_t>(self.m_nXferLen), 0.0,
                                DAQmx_Val_GroupByChannel, self.m_pRecvBuf, self.m_nXferLen, &read,
                                nullptr) != 0)
            return 0;  // dropped; the supervisor's watchdog notices a lasting silence
        uint32_t first = 0;
        std::memcpy(&first, self.m_pRecvBuf, sizeof first);
        // The marker is the low 16 bits of the first word, sign-extended, so a first word
        // 0x1234FFFF gives -1; it must equal both expected markers.
        const int32_t marker = static_cast<int16_t>(first & 0xFFFF);
        const bool inStep = marker == self.m_nSyncMarker1 && marker == self.m_nSyncMarker2;
        switch (self.ActionForTransfer(inStep, first, transfer)) {
            case TransferAction::Drop:
                return 0;
            case TransferAction::Deliver:
                // Copied out of the receive buffer before the reader is told, since the next event
                // reuses that buffer.
                self.AssembleBlock();
                if (self.m_pBlockReady) self.m_pBlockReady(true);
                return 0;
            case TransferAction::Resynchronise:
                break;
        }
    }
    // Outside the delivery lock: the restart's new task delivers as soon as it starts.
    self.Resynchronise();
    return 0;
}

// Each group in the transfer is m_nHeaderWords values of header followed by one chunk of samples x
// channels x NTX values, both counted in Complex16 values, one per 32-bit word. The headers are
// skipped and the chunks are packed end to end. With 100 samples, 2 channels, NTX 2 and 4 header
// values, the chunk is 400, and group g is read from 404g + 4 and written at 400g.
void _ZEDAControl::AssembleBlock() {
    const _SysParam& sys = m_pParam->MySysParam;
    const uint32_t ntx = m_pParam->MyGRCParam.m_nNTX;
    const uint32_t chunk = sys.m_nSamples * sys.m_nChannels * ntx;
    // Integer division: 10 profiles with an NTX of 3 give 3 groups, so a last partial group is not
    // copied.
    const uint32_t groups = sys.m_nProfiles / ntx;
    const Complex16* src = reinterpret_cast<const Complex16*>(m_pRecvBuf);
    for (uint32_t g = 0; g < groups; ++g) {
        CopyComplex16(src + static_cast<size_t>(chunk + m_nHeaderWords) * g + m_nHeaderWords,
                      m_pRawBlock + static_cast<size_t>(chunk) * g, static_cast<int32_t>(chunk));
    }
}
