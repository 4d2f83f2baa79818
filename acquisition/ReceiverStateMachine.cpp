// Starting, stopping and resynchronising the digital receiver: the steps of one small
// state machine (m_ePhase under m_PhaseLock, see ZEDAControl.h), so only one of these
// sequences touches the tasks and the board at a time, whichever thread runs it.

#include <chrono>
#include <cstdio>

#include "acquisition/ReceiverBoardProtocol.h"
#include "acquisition/ZEDAControl.h"
#include "platform/System.h"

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
        // The input task has just started; the board then acts on its start command
        // before a caller can send it another (a stop at once, from the watchdog or an
        // interrupt).
        platform::SleepMs(receiver_board::kInputHandoverMs);
        platform::SleepMs(receiver_board::kCommandSettleMs);
    }
    return ok;
}

bool _ZEDAControl::StartSequence() {
    if (m_bTasksReleased && !SetupBoard()) return false;  // SetupBoard leaves no task
    if (!ConfigureInput() || !Pause(receiver_board::kRestBeforeStartMs)) {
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
    platform::SleepMs(receiver_board::kInputHandoverMs);
    if (!BoardStop()) return false;
    platform::SleepMs(receiver_board::kInputHandoverMs);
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
    bool ok = Pause(receiver_board::kRestBeforeStartMs) && SetupBoard();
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

void _ZEDAControl::OnTransferEvent() {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    m_nTransfersSeen.fetch_add(1, std::memory_order_relaxed);
    if (m_bAwaitingFirst) {
        // The start (or the resynchronisation's restart) is complete: from here a wrong
        // marker is handled like any other.
        m_bAwaitingFirst = false;
        m_ePhase = Phase::Running;
        m_ResyncThread = std::thread::id();
        m_PhaseChanged.notify_all();
    }
}

_ZEDAControl::TransferAction _ZEDAControl::ActionForTransfer(bool inStep, uint32_t first,
                                                             uint64_t transfer) {
    std::lock_guard<std::mutex> lock(m_PhaseLock);
    // Once a stop is asked for, nothing more is handed on.
    if (m_bStopAsked || m_ePhase == Phase::Stopping || m_ePhase == Phase::Stopped)
        return TransferAction::Drop;
    if (inStep) return TransferAction::Deliver;
    // Only a running stream is resynchronised: during a start, the start owns the task (a
    // stream still out of step is caught once it runs).
    if (m_ePhase != Phase::Running) return TransferAction::Drop;
    m_ePhase = Phase::Resyncing;
    m_ResyncThread = std::this_thread::get_id();
    std::snprintf(m_szFaultCause, sizeof m_szFaultCause, "bad marker 0x%04X in transfer %llu",
                  first & 0xFFFFu, static_cast<unsigned long long>(transfer));
    return TransferAction::Resynchronise;
}
