#include "acquisition/ZEDAControl.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "config/ExpParam.h"
#include "platform/System.h"
#include "primitives/Primitives.h"
#include "processing/ProcessBuffers.h"

_ZEDAControl g_ZEDAControl;
_AcquisitionManager* const g_pZEDASource = &g_ZEDAControl;

namespace {
constexpr double kSampleClockHz = 20000000.0;

// A driver call's status: true when 0; otherwise prints the call and the driver's own
// error text, so the operator sees which step of the board or input set-up failed.
bool DriverCallOk(const char* call, int32_t status) {
    if (status == 0) return true;
    char text[2048] = {};
    DAQmxGetExtendedErrorInfo(text, sizeof text);
    std::printf("Digital receiver: %s failed (status %d): %s\n", call, static_cast<int>(status), text);
    return false;
}
}  // namespace

// ---- source interface --------------------------------------------------------------

bool _ZEDAControl::SetParameters(_ExpParam* param) {
    m_pParam = param;
    return true;
}

bool _ZEDAControl::SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) {
    m_pBlockReady = fn;
    m_bSetupFailed = true;
    if (!buffers || !m_pParam) {
        std::printf("Digital receiver: no %s given before the board set-up\n",
                    buffers ? "experiment parameters" : "buffer set");
        return false;
    }
    m_nXferLen = buffers->m_nXferLen;
    m_pRecvBuf = reinterpret_cast<uint32_t*>(buffers->m_pXfer);
    m_pRecvBuf2 = buffers->m_pXfer2;
    m_pRawBlock = buffers->m_ppBuf16.empty() ? nullptr : buffers->m_ppBuf16[0];
    m_nRawBlockLen = buffers->m_pSizes16.empty() ? 0 : buffers->m_pSizes16[0];

    // AssembleBlock copies m_nProfiles / m_nNTX groups: they must fill the raw block
    // exactly and lie inside one transfer.
    const _SysParam& sys = m_pParam->MySysParam;
    const uint64_t profiles = sys.m_nProfiles;
    const uint64_t perBlock = m_pParam->MyGPParam.m_nProfilesperBlock;
    const uint64_t cohInt = m_pParam->MyGPParam.m_nCohInt;
    const uint64_t ntx = m_pParam->MyGRCParam.m_nNTX;
    const uint64_t chunk = uint64_t{sys.m_nSamples} * sys.m_nChannels * ntx;
    if (!m_pRecvBuf || !m_pRawBlock || m_nXferLen == 0) {
        std::printf("Digital receiver: the receiver transfer buffers or the raw block are "
                    "missing (transfer length %u)\n", m_nXferLen);
        return false;
    }
    if (ntx == 0 || profiles == 0 || profiles != perBlock * cohInt || profiles % ntx != 0) {
        std::printf("Digital receiver: acquired profiles %llu must equal profiles per block "
                    "%llu x coherent integrations %llu and be a multiple of the %llu pulses "
                    "per group\n",
                    static_cast<unsigned long long>(profiles),
                    static_cast<unsigned long long>(perBlock),
                    static_cast<unsigned long long>(cohInt), static_cast<unsigned long long>(ntx));
        return false;
    }
    const uint64_t groups = profiles / ntx;
    if (chunk == 0 || groups * (chunk + m_nHeaderWords) > m_nXferLen ||
        groups * chunk > m_nRawBlockLen) {
        std::printf("Digital receiver: %llu groups of %u header and %llu data samples do not "
                    "fit the transfer of %u samples or the raw block of %u samples\n",
                    static_cast<unsigned long long>(groups), m_nHeaderWords,
                    static_cast<unsigned long long>(chunk), m_nXferLen, m_nRawBlockLen);
        return false;
    }
    if (!SetupBoard()) {
        std::printf("Digital receiver: the receiver board could not be programmed\n");
        return false;
    }
    m_bSetupFailed = false;
    return true;
}

std::string _ZEDAControl::LastFaultCause() const {
    std::lock_guard<std::mutex> lock(m_CauseLock);
    return m_sLastFaultCause;
}

bool _ZEDAControl::StartAcquisition() {
    if (m_bSetupFailed) return false;
    m_nTransfers = 0;
    if (m_bTasksReleased && !SetupBoard()) return false;
    if (!ConfigureInput()) return false;
    platform::SleepMs(200);
    if (!BoardStart()) return false;
    ReportDAQmxError(DAQmxStartTask(m_hInputTask));
    platform::SleepMs(10);
    platform::SleepMs(50);
    return true;
}

bool _ZEDAControl::StopAcquisition() {
    // Whatever happens below, the tasks are no longer what the board set-up made.
    m_bTasksReleased = true;
    if (!StopAndClear(&m_hInputTask)) return false;
    platform::SleepMs(10);
    if (!BoardStop()) return false;
    platform::SleepMs(10);
    if (!WriteLine(m_hClockTask, m_LineLow)) return false;
    if (!WriteLine(m_hDataTask, m_LineLow)) return false;
    ReleaseOutputs();
    return true;
}

bool _ZEDAControl::StopAndClear(TaskHandle* task) {
    if (DAQmxStopTask(*task) != 0) return false;
    if (DAQmxClearTask(*task) != 0) return false;
    *task = nullptr;
    return true;
}

void _ZEDAControl::ClearAllTasks() {
    for (TaskHandle* t : {&m_hInputTask, &m_hWordTask, &m_hDataTask, &m_hClockTask}) {
        if (*t) {
            DAQmxStopTask(*t);
            DAQmxClearTask(*t);
            *t = nullptr;
        }
    }
}

bool _ZEDAControl::ReportDAQmxError(int32_t status) {
    if (status == 0) return true;
    DAQmxGetExtendedErrorInfo(m_szErrorInfo, sizeof m_szErrorInfo);
    std::printf("DAQmx Error: %s\n", m_szErrorInfo);
    return false;
}

// ---- input -------------------------------------------------------------------------

bool _ZEDAControl::ConfigureInput() {
    if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
    if (!DriverCallOk("DAQmxCreateDIChan", DAQmxCreateDIChan(m_hInputTask, "Dev1/port0:3", "", DAQmx_Val_ChanForAllLines)))
        return false;
    if (!DriverCallOk("DAQmxCfgSampClkTiming", DAQmxCfgSampClkTiming(m_hInputTask, "/Dev1/PFI5", kSampleClockHz, DAQmx_Val_Rising,
                              DAQmx_Val_ContSamps, m_nXferLen)))
        return false;
    if (!DriverCallOk("DAQmxCfgBurstHandshakingTimingExportClock", DAQmxCfgBurstHandshakingTimingExportClock(m_hInputTask, DAQmx_Val_ContSamps, m_nXferLen,
                                                  kSampleClockHz, "/Dev1/PFI5",
                                                  DAQmx_Val_ActiveHigh, DAQmx_Val_Low,
                                                  DAQmx_Val_ActiveHigh)))
        return false;
    if (!DriverCallOk("DAQmxSetExportedRdyForXferEventOutputTerm", DAQmxSetExportedRdyForXferEventOutputTerm(m_hInputTask, "/Dev1/PFI1"))) return false;
    if (!DriverCallOk("DAQmxSetExportedRdyForXferEventLvlActiveLvl", DAQmxSetExportedRdyForXferEventLvlActiveLvl(m_hInputTask, DAQmx_Val_ActiveLow)))
        return false;
    if (!DriverCallOk("DAQmxSetDigLvlPauseTrigSrc", DAQmxSetDigLvlPauseTrigSrc(m_hInputTask, "/Dev1/PFI0"))) return false;
    if (!DriverCallOk("DAQmxRegisterEveryNSamplesEvent", DAQmxRegisterEveryNSamplesEvent(m_hInputTask, DAQmx_Val_Acquired_Into_Buffer, m_nXferLen,
                                        0, &_ZEDAControl::EveryNSamplesCallback, nullptr)))
        return false;
    if (!DriverCallOk("DAQmxSetBufInputBufSize", DAQmxSetBufInputBufSize(m_hInputTask, 2 * m_nXferLen))) return false;
    if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
    if (!WriteLine(m_hDataTask, m_LineLow)) return false;
    platform::SleepMs(2);
    if (!WriteLine(m_hDataTask, m_LineHigh)) return false;
    return true;
}

int32_t _ZEDAControl::EveryNSamplesCallback(TaskHandle task, int32_t /*eventType*/,
                                            uint32_t /*nSamples*/, void* /*callbackData*/) {
    _ZEDAControl& self = g_ZEDAControl;
    {
        std::lock_guard<std::mutex> lock(self.m_DeliveryLock);
        int32_t read = 0;
        if (DAQmxReadDigitalU32(task, static_cast<int32_t>(self.m_nXferLen), 0.0,
                                DAQmx_Val_GroupByChannel, self.m_pRecvBuf, self.m_nXferLen, &read,
                                nullptr) != 0)
            return 0;  // dropped; the supervisor's watchdog notices a lasting silence
        uint32_t first = 0;
        std::memcpy(&first, self.m_pRecvBuf, sizeof first);
        const int32_t marker = static_cast<int16_t>(first & 0xFFFF);
        const uint64_t transfer = ++self.m_nTransfers;
        if (marker == self.m_nSyncMarker1 && marker == self.m_nSyncMarker2) {
            self.AssembleBlock();
            if (self.m_pBlockReady) self.m_pBlockReady(true);
            return 0;
        }
        char cause[96];
        std::snprintf(cause, sizeof cause, "bad marker 0x%04X in transfer %llu",
                      static_cast<unsigned>(first & 0xFFFF),
                      static_cast<unsigned long long>(transfer));
        std::lock_guard<std::mutex> causeLock(self.m_CauseLock);
        self.m_sLastFaultCause = cause;
    }
    // Out of step: stop, report, then build everything again. The false report comes
    // before the new stream starts, so it never follows blocks of that stream (which a
    // run ending on a block count would then drop unreported). The restart runs without
    // the delivery lock so the new task can deliver as soon as it starts.
    self.StopAcquisition();
    {
        std::lock_guard<std::mutex> lock(self.m_DeliveryLock);
        if (self.m_pBlockReady) self.m_pBlockReady(false);
    }
    platform::SleepMs(200);
    self.SetupBoard();
    self.StartAcquisition();
    return 0;
}

void _ZEDAControl::AssembleBlock() {
    const _SysParam& sys = m_pParam->MySysParam;
    const uint32_t ntx = m_pParam->MyGRCParam.m_nNTX;
    const uint32_t chunk = sys.m_nSamples * sys.m_nChannels * ntx;
    const uint32_t groups = sys.m_nProfiles / ntx;
    const Complex16* src = reinterpret_cast<const Complex16*>(m_pRecvBuf);
    for (uint32_t g = 0; g < groups; ++g) {
        CopyComplex16(src + static_cast<size_t>(chunk + m_nHeaderWords) * g + m_nHeaderWords,
                      m_pRawBlock + static_cast<size_t>(chunk) * g, static_cast<int32_t>(chunk));
    }
}

// ---- board programming ---------------------------------------------------------------

bool _ZEDAControl::SetupBoard() {
    // A failure anywhere leaves no task behind: the next set-up starts from nothing.
    m_bTasksReleased = true;
    if (!CreateTasks()) return ClearAllTasks(), false;
    ComputeChannelWord();
    platform::SleepMs(50);
    if (!ReadFilterFile()) return ClearAllTasks(), false;
    platform::SleepMs(50);
    if (!BoardReset()) return ClearAllTasks(), false;
    platform::SleepMs(50);
    if (!BoardSelectChannels() || !BoardFilterLength()) return ClearAllTasks(), false;
    platform::SleepMs(50);
    if (!UploadFilter()) return ClearAllTasks(), false;
    platform::SleepMs(50);
    m_bTasksReleased = false;
    return true;
}

bool _ZEDAControl::CreateTasks() {
    ClearAllTasks();  // never two tasks on the same lines
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hClockTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hClockTask, "/Dev1/PFI3", "", DAQmx_Val_ChanPerLine))) return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hDataTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hDataTask, "/Dev1/PFI4", "", DAQmx_Val_ChanPerLine))) return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hWordTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hWordTask, "Dev1/line0:10", "", DAQmx_Val_ChanForAllLines)))
        return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hInputTask))) return false;
    return true;
}

void _ZEDAControl::ComputeChannelWord() {
    uint32_t word = 0;
    if (m_pParam) {
        for (int i = 8; i >= 0; --i) {
            const int32_t n = m_pParam->m_nChannelInput[i];
            if (n >= 1 && n <= 9) word |= 1u << (n - 1);
        }
    }
    m_wChannelWord = static_cast<uint16_t>((word ^ 0x1FF) | 0x600);
}

bool _ZEDAControl::ReadFilterFile() {
    m_nFilterWords = 0;
    FilterReadResult r;
    const char* path = m_pParam ? m_pParam->m_szFilterFile : "";
    if (!ReadFilterPath(path, m_wFilter, kMaxFilterWords, &r)) {
        std::printf("No filtro ingresado, tomando filtro por defecto\n");
        return true;
    }
    if (r.missingValues > 0)
        std::printf("Filter file %s: %u register line(s) without \"->\" (first at line %u) "
                    "written with the value 0\n", path, r.missingValues, r.firstMissingLine);
    if (r.overflowed) {
        std::printf("Filter file %s: line %u takes the filter past %u words; the filter is "
                    "not loaded\n", path, r.overflowLine, kMaxFilterWords);
        return false;
    }
    m_nFilterWords = r.count;
    return true;
}

bool _ZEDAControl::UploadFilter() {
    if (!DriverCallOk("DAQmxStartTask", DAQmxStartTask(m_hWordTask))) return false;
    for (uint32_t i = 0; i < m_nFilterWords; ++i) {
        if (DAQmxWriteDigitalU16(m_hWordTask, 1, 0, 1.0, DAQmx_Val_GroupByChannel, &m_wFilter[i],
                                 nullptr, nullptr) != 0)
            return false;
        if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
        platform::SleepMs(1);
        if (!WriteLine(m_hClockTask, m_LineLow)) return false;
    }
    return StopAndClear(&m_hWordTask);
}

bool _ZEDAControl::WriteLine(TaskHandle task, const uint8_t* level) {
    if (!DriverCallOk("DAQmxStartTask", DAQmxStartTask(task))) return false;
    if (!DriverCallOk("DAQmxWriteDigitalLines", DAQmxWriteDigitalLines(task, 1, 0, 1.0, DAQmx_Val_GroupByScanNumber, level, nullptr,
                               nullptr)))
        return false;
    return DAQmxStopTask(task) == 0;
}

bool _ZEDAControl::WriteSerialBit(uint32_t bit) {
    // Each write is one sample with auto-start; each task is started before and stopped
    // after its writes.
    auto set = [](TaskHandle task, const uint8_t* level) {
        return DAQmxStartTask(task) == 0 &&
               DAQmxWriteDigitalLines(task, 1, 1, 10.0, DAQmx_Val_GroupByScanNumber, level,
                                      nullptr, nullptr) == 0 &&
               DAQmxStopTask(task) == 0;
    };
    if (!set(m_hDataTask, bit ? m_LineHigh : m_LineLow)) return false;
    platform::SleepMs(1);
    if (!set(m_hClockTask, m_LineHigh)) return false;
    platform::SleepMs(1);
    if (!set(m_hClockTask, m_LineLow)) return false;
    platform::SleepMs(1);
    return set(m_hDataTask, m_LineLow);
}

bool _ZEDAControl::WriteSerialField(uint32_t value, uint32_t width) {
    for (uint32_t b = width; b-- > 0;)
        if (!WriteSerialBit((value >> b) & 1u)) return false;
    return true;
}

bool _ZEDAControl::SendSync() {
    return WriteSerialBit(0) && WriteSerialBit(1) && WriteSerialBit(0) && WriteSerialBit(1);
}

bool _ZEDAControl::SendCommand(uint32_t unit, uint32_t code, uint32_t flag, uint32_t value) {
    return SendSync() && WriteSerialField(unit, 2) && WriteSerialField(code, 4) &&
           WriteSerialField(flag, 1) && WriteSerialField(value & 0x7FF, 11);
}

bool _ZEDAControl::ReleaseOutputs() {
    platform::SleepMs(50);
    if (!BoardReset()) return false;
    if (!StopAndClear(&m_hClockTask)) return false;
    return StopAndClear(&m_hDataTask);
}
