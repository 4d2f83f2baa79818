#include "acquisition/ZEDAControl.h"

#include <algorithm>
#include <chrono>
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
constexpr double kSpeedOfLightKmPerS = 299792.458;

// A driver call's status: true when 0; otherwise prints the call and the driver's own
// error text, so the operator sees which step of the board or input set-up failed.
bool DriverCallOk(const char* call, int32_t status) {
    if (status == 0) return true;
    char text[2048] = {};
    DAQmxGetExtendedErrorInfo(text, sizeof text);
    std::printf("Digital receiver: %s failed (status %d): %s\n", call, static_cast<int>(status),
                text);
    return false;
}
}  // namespace

// ---- source interface --------------------------------------------------------------

bool _ZEDAControl::SetParameters(_ExpParam* param) {
    m_pParam = param;
    return true;
}

bool _ZEDAControl::SetBuffers(_ProcessBuffers* buffers, BlockReadyFunction fn) {
    {
        std::lock_guard<std::mutex> lock(m_PhaseLock);
        m_ePhase = Phase::Stopped;
        m_bStopAsked = false;
        m_bStoppedCleanly = true;
        m_szFaultCause[0] = '\0';
    }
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
        std::printf(
            "Digital receiver: the receiver transfer buffers or the raw block are "
            "missing (transfer length %u)\n",
            m_nXferLen);
        return false;
    }
    if (ntx == 0 || profiles == 0 || profiles != perBlock * cohInt || profiles % ntx != 0) {
        std::printf(
            "Digital receiver: acquired profiles %llu must equal profiles per block "
            "%llu x coherent integrations %llu and be a multiple of the %llu pulses "
            "per group\n",
            static_cast<unsigned long long>(profiles), static_cast<unsigned long long>(perBlock),
            static_cast<unsigned long long>(cohInt), static_cast<unsigned long long>(ntx));
        return false;
    }
    const uint64_t groups = profiles / ntx;
    if (chunk == 0 || groups * (chunk + m_nHeaderWords) > m_nXferLen ||
        groups * chunk > m_nRawBlockLen) {
        std::printf(
            "Digital receiver: %llu groups of %u header and %llu data samples do not "
            "fit the transfer of %u samples or the raw block of %u samples\n",
            static_cast<unsigned long long>(groups), m_nHeaderWords,
            static_cast<unsigned long long>(chunk), m_nXferLen, m_nRawBlockLen);
        return false;
    }
    if (!CheckChannelInputs()) return false;
    // A start waits for the first transfer: a second plus three transfer times.
    const double transferMs = static_cast<double>(profiles) * m_pParam->MyGRCParam.m_fIPP * 2.0 /
                              kSpeedOfLightKmPerS * 1000.0;
    m_nStartTimeoutMs =
        1000 + static_cast<uint32_t>(transferMs > 0.0 && transferMs < 1e6 ? 3.0 * transferMs : 0.0);
    if (!SetupBoard()) {
        std::printf("Digital receiver: the receiver board could not be programmed\n");
        return false;
    }
    m_bSetupFailed = false;
    return true;
}

bool ReceiverInputsFitChannels(const _ExpParam& e, std::string* why) {
    // The board sends one series per enabled input (channel word bits 0..8, inputs 1..9),
    // in ascending input order; the block layout expects NUMBER OF CHANNELS of them.
    char text[256];
    uint32_t enabled = 0;  // bit n-1 for input n
    char list[128] = "";
    size_t used = 0;
    for (int i = 0; i < 9; ++i) {
        const int32_t n = e.m_nChannelInput[i];
        if (n == 0) continue;
        if (n < 1 || n > 9) {
            std::snprintf(text, sizeof text,
                          "CHANNEL(%d)=%d is not a receiver input: the "
                          "board's channel word selects inputs 1 to 9",
                          i, n);
            *why = text;
            return false;
        }
        if (enabled & (1u << (n - 1))) {
            std::snprintf(text, sizeof text,
                          "CHANNEL(%d)=%d enables input %d a second time; "
                          "each channel needs an input of its own",
                          i, n, n);
            *why = text;
            return false;
        }
        enabled |= 1u << (n - 1);
        const int w = std::snprintf(list + used, sizeof list - used, "%sCHANNEL(%d)=%d",
                                    used ? ", " : "", i, n);
        if (w > 0) used = std::min(sizeof list - 1, used + static_cast<size_t>(w));
    }
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(enabled));
    const uint32_t channels = e.MySysParam.m_nChannels;
    if (count == channels) return true;
    if (count == 0) {
        std::snprintf(text, sizeof text,
                      "NUMBER OF CHANNELS=%u but no CHANNEL(n) line enables "
                      "a receiver input; add CHANNEL(0)=1 and so on, one line per channel",
                      channels);
    } else {
        std::snprintf(text, sizeof text,
                      "NUMBER OF CHANNELS=%u but %u receiver input%s "
                      "enabled (%s); the board sends one series per enabled input",
                      channels, count, count == 1 ? " is" : "s are", list);
    }
    *why = text;
    return false;
}

bool _ZEDAControl::CheckChannelInputs() const {
    std::string why;
    if (ReceiverInputsFitChannels(*m_pParam, &why)) return true;
    std::printf("Digital receiver: %s\n", why.c_str());
    return false;
}

_ZEDAControl::Phase _ZEDAControl::CurrentPhase() const {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    return m_ePhase;
}

std::string _ZEDAControl::LastFaultCause() const {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    return m_szFaultCause;
}

bool _ZEDAControl::StartAcquisition() {
    std::unique_lock<std::mutex> lock(m_PhaseLock);
    m_PhaseChanged.wait(lock,
                        [&] { return m_ePhase == Phase::Stopped || m_ePhase == Phase::Running; });
    if (m_ePhase == Phase::Running) return true;
    if (m_bSetupFailed) return false;
    m_ePhase = Phase::Starting;
    m_bStopAsked = false;
    lock.unlock();
    const bool ok = StartSequence();
    lock.lock();
    // On success the first transfer has made the source Running (and a stop from the
    // delivering thread may even have followed): the phase is no longer ours to set.
    if (!ok) {
        m_ePhase = Phase::Stopped;
        m_bStoppedCleanly = true;  // everything was released
        m_PhaseChanged.notify_all();
    }
    lock.unlock();
    if (ok) {
        platform::SleepMs(10);
        platform::SleepMs(50);
    }
    return ok;
}

bool _ZEDAControl::StartSequence() {
    if (m_bTasksReleased && !SetupBoard()) return false;  // SetupBoard leaves no task
    if (!ConfigureInput() || !Pause(200)) {
        ReleaseEverything();
        return false;
    }
    // The input set-up leaves the clock line high; the start frame's first bit needs a
    // rising edge of its own.
    if (!WriteLine(m_hClockTask, m_LineLow) || !BoardStart()) {
        ReleaseEverything();
        return false;
    }
    {
        std::lock_guard<std::mutex> delivery(m_DeliveryLock);
        m_nTransfersThisStart = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_PhaseLock);
        m_bAwaitingFirst = true;
    }
    if (!ReportDAQmxError(DAQmxStartTask(m_hInputTask))) {
        std::printf("Digital receiver: the input task did not start\n");
        AbandonStart();
        ReleaseEverything();
        return false;
    }
    if (!WaitForFirstTransfer()) {
        if (!ResyncCancelled()) {
            std::printf(
                "Digital receiver: the board sent no data within %u ms of the start "
                "command (channel word 0x%03X, filter of %u words announced)\n",
                m_nStartTimeoutMs, m_wChannelWord, m_nFilterWords);
        }
        ReleaseEverything();
        return false;
    }
    return true;
}

void _ZEDAControl::AbandonStart() {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    m_bAwaitingFirst = false;
}

bool _ZEDAControl::WaitForFirstTransfer() {
    std::unique_lock<std::mutex> lock(m_PhaseLock);
    const uint32_t timeout = m_nStartTimeoutMs ? m_nStartTimeoutMs : 1000;
    m_PhaseChanged.wait_for(lock, std::chrono::milliseconds(timeout), [&] {
        return !m_bAwaitingFirst || (m_ePhase == Phase::Resyncing && m_bStopAsked);
    });
    if (!m_bAwaitingFirst) return true;  // the event function made the source Running
    m_bAwaitingFirst = false;            // abandoned: a late transfer changes nothing
    return false;
}

bool _ZEDAControl::StopAcquisition() {
    std::unique_lock<std::mutex> lock(m_PhaseLock);
    m_bStopAsked = true;
    m_PhaseChanged.notify_all();
    // Asked from the block-ready call of the resynchronisation itself: it ends stopped
    // as soon as that call returns.
    if (m_ePhase == Phase::Resyncing && m_ResyncThread == std::this_thread::get_id()) return true;
    m_PhaseChanged.wait(lock,
                        [&] { return m_ePhase == Phase::Stopped || m_ePhase == Phase::Running; });
    if (m_ePhase == Phase::Stopped) return m_bStoppedCleanly;
    m_ePhase = Phase::Stopping;
    lock.unlock();
    const bool ok = StopSequence();
    lock.lock();
    m_ePhase = Phase::Stopped;
    m_bStoppedCleanly = ok;
    m_PhaseChanged.notify_all();
    return ok;
}

bool _ZEDAControl::StopSequence() {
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

void _ZEDAControl::ReleaseEverything() {
    m_bTasksReleased = true;
    if (m_hInputTask) {
        DAQmxStopTask(m_hInputTask);
        DAQmxClearTask(m_hInputTask);
        m_hInputTask = nullptr;
    }
    if (m_hClockTask && m_hDataTask) {
        // A start can fail half-way through the input set-up, with a clock edge latched
        // and the clock line left high. The frame-boundary condition (the data line
        // rising while the clock line is high, as the input set-up ends) drops that bit;
        // the clock line then goes low so the next command's first bit makes an edge.
        WriteLine(m_hClockTask, m_LineHigh);
        WriteLine(m_hDataTask, m_LineLow);
        WriteLine(m_hDataTask, m_LineHigh);
        WriteLine(m_hClockTask, m_LineLow);
        BoardStop();
        ReleaseOutputs();
    }
    ClearAllTasks();
}

bool _ZEDAControl::Pause(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_PhaseLock);
    if (m_ePhase != Phase::Resyncing) {
        lock.unlock();
        platform::SleepMs(ms);
        return true;
    }
    return !m_PhaseChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return m_bStopAsked; });
}

bool _ZEDAControl::ResyncCancelled() {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    return m_ePhase == Phase::Resyncing && m_bStopAsked;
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
    if (!DriverCallOk("DAQmxCreateDIChan", DAQmxCreateDIChan(m_hInputTask, "Dev1/port0:3", "",
                                                             DAQmx_Val_ChanForAllLines)))
        return false;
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
    if (!DriverCallOk("DAQmxRegisterEveryNSamplesEvent",
                      DAQmxRegisterEveryNSamplesEvent(
                          m_hInputTask, DAQmx_Val_Acquired_Into_Buffer, m_nXferLen, 0,
                          &_ZEDAControl::EveryNSamplesCallback, nullptr)))
        return false;
    if (!DriverCallOk("DAQmxSetBufInputBufSize",
                      DAQmxSetBufInputBufSize(m_hInputTask, 2 * m_nXferLen)))
        return false;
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
        std::lock_guard<std::mutex> delivery(self.m_DeliveryLock);
        {
            // Counted before the read: a start waits for the board's first transfer,
            // whatever becomes of it.
            std::lock_guard<std::mutex> lock(self.m_PhaseLock);
            self.m_nTransfersSeen.fetch_add(1, std::memory_order_relaxed);
            if (self.m_bAwaitingFirst) {
                // The start (or the resynchronisation's restart) is complete: from here
                // a wrong marker is handled like any other.
                self.m_bAwaitingFirst = false;
                self.m_ePhase = Phase::Running;
                self.m_ResyncThread = std::thread::id();
                self.m_PhaseChanged.notify_all();
            }
        }
        const uint64_t transfer = ++self.m_nTransfersThisStart;  // 1-based, since the start
        int32_t read = 0;
        if (DAQmxReadDigitalU32(task, static_cast<int32_t>(self.m_nXferLen), 0.0,
                                DAQmx_Val_GroupByChannel, self.m_pRecvBuf, self.m_nXferLen, &read,
                                nullptr) != 0)
            return 0;  // dropped; the supervisor's watchdog notices a lasting silence
        uint32_t first = 0;
        std::memcpy(&first, self.m_pRecvBuf, sizeof first);
        const int32_t marker = static_cast<int16_t>(first & 0xFFFF);
        const bool inStep = marker == self.m_nSyncMarker1 && marker == self.m_nSyncMarker2;
        {
            std::lock_guard<std::mutex> lock(self.m_PhaseLock);
            // Once a stop is asked for, nothing more is handed on.
            if (self.m_bStopAsked || self.m_ePhase == Phase::Stopping ||
                self.m_ePhase == Phase::Stopped)
                return 0;
            if (!inStep) {
                // Only a running stream is resynchronised: during a start, the start
                // owns the task (a stream still out of step is caught once it runs).
                if (self.m_ePhase != Phase::Running) return 0;
                self.m_ePhase = Phase::Resyncing;
                self.m_ResyncThread = std::this_thread::get_id();
                std::snprintf(self.m_szFaultCause, sizeof self.m_szFaultCause,
                              "bad marker 0x%04X in transfer %llu", first & 0xFFFFu,
                              static_cast<unsigned long long>(transfer));
            }
        }
        if (inStep) {
            self.AssembleBlock();
            if (self.m_pBlockReady) self.m_pBlockReady(true);
            return 0;
        }
    }
    self.Resynchronise();
    return 0;
}

void _ZEDAControl::Resynchronise() {
    // Out of step: stop, report, then build everything again. The false report comes
    // before the new stream starts, so it never follows blocks of that stream (which a
    // run ending on a block count would then drop unreported). The restart runs without
    // the delivery lock so the new task can deliver as soon as it starts.
    StopSequence();  // result not used: the set-up below starts from no tasks anyway
    {
        std::lock_guard<std::mutex> delivery(m_DeliveryLock);
        if (m_pBlockReady) m_pBlockReady(false);
    }
    bool ok = Pause(200) && SetupBoard();
    if (ok && ResyncCancelled()) {
        ReleaseEverything();
        ok = false;
    }
    if (ok) ok = StartSequence();

    if (ok) return;  // the new stream's first transfer made the source Running
    // A failed or cancelled step: nothing may stay behind.
    ReleaseEverything();
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    m_bStoppedCleanly = true;
    m_ePhase = Phase::Stopped;
    m_ResyncThread = std::thread::id();
    m_PhaseChanged.notify_all();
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
    // A failure anywhere leaves no task behind: the next set-up starts from nothing. The
    // pauses end early only when a stop ends a resynchronisation.
    m_bTasksReleased = true;
    if (!CreateTasks()) return ClearAllTasks(), false;
    ComputeChannelWord();
    if (!Pause(50)) return ClearAllTasks(), false;
    if (!ReadFilterFile()) return ClearAllTasks(), false;
    if (!Pause(50)) return ClearAllTasks(), false;
    if (!BoardReset()) return ClearAllTasks(), false;
    if (!Pause(50)) return ClearAllTasks(), false;
    if (!BoardSelectChannels() || !BoardFilterLength()) return ClearAllTasks(), false;
    if (!Pause(50)) return ClearAllTasks(), false;
    if (!UploadFilter()) return ClearAllTasks(), false;
    if (!Pause(50)) return ClearAllTasks(), false;
    m_bTasksReleased = false;
    return true;
}

bool _ZEDAControl::CreateTasks() {
    ClearAllTasks();  // never two tasks on the same lines
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hClockTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan",
                      DAQmxCreateDOChan(m_hClockTask, "/Dev1/PFI3", "", DAQmx_Val_ChanPerLine)))
        return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hDataTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan",
                      DAQmxCreateDOChan(m_hDataTask, "/Dev1/PFI4", "", DAQmx_Val_ChanPerLine)))
        return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hWordTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hWordTask, "Dev1/line0:10", "",
                                                             DAQmx_Val_ChanForAllLines)))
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
    int why = 0;
    if (!ReadFilterPath(path, m_wFilter, kMaxFilterWords, &r, &why)) {
        if (path[0] == '\0')
            std::printf("ZEDA_FILTER is not set\n");
        else
            std::printf("Filter file \"%s\" (ZEDA_FILTER) cannot be read: %s\n", path,
                        std::strerror(why));
        std::printf("No filtro ingresado, tomando filtro por defecto\n");
        return true;
    }
    if (r.missingValues > 0)
        std::printf(
            "Filter file %s: %u register line(s) without \"->\" (first at line %u) "
            "written with the value 0\n",
            path, r.missingValues, r.firstMissingLine);
    if (r.badValues > 0)
        std::printf(
            "Filter file %s: %u register line(s) with no number after \"->\" (first "
            "at line %u) written with the value 0\n",
            path, r.badValues, r.firstBadValueLine);
    if (r.tabLines > 0)
        std::printf(
            "Filter file %s: %u line(s) starting with a tab ignored (first at line "
            "%u); a coefficient line starts with a blank\n",
            path, r.tabLines, r.firstTabLine);
    if (r.overflowed) {
        std::printf(
            "Filter file %s: line %u takes the filter past %u words; the filter is "
            "not loaded\n",
            path, r.overflowLine, kMaxFilterWords);
        return false;
    }
    if (r.count > kMaxAnnouncedWords) {
        // The length command's value field has 11 bits: 2048 would go out as 0.
        std::printf(
            "Filter file %s (ZEDA_FILTER): %u filter words, but the board's filter "
            "length command carries at most %u; the filter is not loaded\n",
            path, r.count, kMaxAnnouncedWords);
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
        if ((i & 63) == 63 && ResyncCancelled()) return false;
    }
    return StopAndClear(&m_hWordTask);
}

bool _ZEDAControl::WriteLine(TaskHandle task, const uint8_t* level) {
    if (!DriverCallOk("DAQmxStartTask", DAQmxStartTask(task))) return false;
    if (!DriverCallOk("DAQmxWriteDigitalLines",
                      DAQmxWriteDigitalLines(task, 1, 0, 1.0, DAQmx_Val_GroupByScanNumber, level,
                                             nullptr, nullptr)))
        return false;
    return DAQmxStopTask(task) == 0;
}

bool _ZEDAControl::WriteSerialBit(uint32_t bit) {
    // Each write is one sample with auto-start; each task is started before and stopped
    // after its writes.
    auto set = [](TaskHandle task, const uint8_t* level) {
        return DAQmxStartTask(task) == 0 &&
               DAQmxWriteDigitalLines(task, 1, 1, 10.0, DAQmx_Val_GroupByScanNumber, level, nullptr,
                                      nullptr) == 0 &&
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
