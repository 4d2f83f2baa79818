// Programming the receiver board over the device's output lines: the output tasks, the
// serial command frames, the channel word, the filter words and their upload, and the
// release of the lines (the frame layout and the board's timing: ReceiverBoardProtocol.h).

#include "acquisition/ReceiverBoardProtocol.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "acquisition/ZEDAControl.h"
#include "config/ExpParam.h"
#include "platform/System.h"

// m_bTasksReleased stays true throughout the set-up and becomes false only once every step has
// succeeded.
bool _ZEDAControl::SetupBoard() {
    // A failure anywhere leaves no task behind: the next set-up starts from nothing. The
    // pauses end early only when a stop ends a resynchronisation.
    m_bTasksReleased = true;
    // The comma expression clears the tasks, then returns false.
    if (!CreateTasks()) return ClearAllTasks(), false;
    ComputeChannelWord();
    if (!Pause(receiver_board::kCommandSettleMs)) return ClearAllTasks(), false;
    if (!ReadFilterFile()) return ClearAllTasks(), false;
    if (!Pause(receiver_board::kCommandSettleMs)) return ClearAllTasks(), false;
    if (!BoardReset()) return ClearAllTasks(), false;
    if (!Pause(receiver_board::kCommandSettleMs)) return ClearAllTasks(), false;
    if (!BoardSelectChannels() || !BoardFilterLength()) return ClearAllTasks(), false;
    if (!Pause(receiver_board::kCommandSettleMs)) return ClearAllTasks(), false;
    if (!UploadFilter()) return ClearAllTasks(), false;
    if (!Pause(receiver_board::kCommandSettleMs)) return ClearAllTasks(), false;
    m_bTasksReleased = false;
    return true;
}

bool _ZEDAControl::CreateTasks() {
    // Any handles left from an earlier set-up are stopped and cleared before new tasks are made.
    ClearAllTasks();  // never two tasks on the same lines
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hClockTask))) return false;
    if (!DriverCallOk(
            "DAQmxCreateDOChan",
            DAQmxCreateDOChan(m_hClockTask, receiver_board::kClockLine, "", DAQmx_Val_ChanPerLine)))
        return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hDataTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hDataTask, receiver_board::kDataLine,
                                                             "", DAQmx_Val_ChanPerLine)))
        return false;
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hWordTask))) return false;
    if (!DriverCallOk("DAQmxCreateDOChan", DAQmxCreateDOChan(m_hWordTask, receiver_board::kWordPort,
                                                             "", DAQmx_Val_ChanForAllLines)))
        return false;
    // The input task is only created here; no channel is added to it in this function.
    if (!DriverCallOk("DAQmxCreateTask", DAQmxCreateTask("", &m_hInputTask))) return false;
    return true;
}

void _ZEDAControl::ComputeChannelWord() {
    uint32_t word = 0;
    if (m_pParam) {
        // Each input number 1..9 sets bit n-1, and entries outside that range, 0 included, are
        // skipped. The order of the loop does not affect the result.
        for (int i = 8; i >= 0; --i) {
            const int32_t n = m_pParam->m_nChannelInput[i];
            if (n >= 1 && n <= 9) word |= 1u << (n - 1);
        }
    }
    // Enabled inputs become 0 bits and bits 9 and 10 are set. For example, inputs 1 and 2 give
    // 0x003, then 0x1FC, then 0x7FC.
    m_wChannelWord = static_cast<uint16_t>((word ^ 0x1FF) | 0x600);
}

bool _ZEDAControl::ReadFilterFile() {
    m_nFilterWords = 0;
    FilterReadResult r;
    const char* path = m_pParam ? m_pParam->m_szFilterFile : "";
    int why = 0;
    // An unopenable or missing file prints a notice and still returns true, leaving m_nFilterWords
    // at 0. Only a filter that was read but cannot be loaded stops the set-up.
    if (!ReadFilterPath(path, m_wFilter, kMaxFilterWords, &r, &why)) {
        if (path[0] == '\0')
            std::printf("ZEDA_FILTER is not set\n");
        else
            std::printf("Filter file \"%s\" (ZEDA_FILTER) cannot be read: %s\n", path,
                        std::strerror(why));
        std::printf("No filtro ingresado, tomando filtro por defecto\n");
        return true;
    }
    // Missing values, bad values and tab lines only print warnings; the filter is still loaded.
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
    // This also catches exactly 2048 words, which fit kMaxFilterWords but not the length field.
    if (r.count > kMaxAnnouncedWords) {
        // The length command's value field has 11 bits: 2048 would go out as 0.
        std::printf(
            "Filter file %s (ZEDA_FILTER): %u filter words, but the board's filter "
            "length command carries at most %u; the filter is not loaded\n",
            path, r.count, kMaxAnnouncedWords);
        return false;
    }
    // m_nFilterWords is set only here, after every check has passed, so a rejected filter leaves
    // it at 0.
    m_nFilterWords = r.count;
    return true;
}

bool _ZEDAControl::UploadFilter() {
    if (!DriverCallOk("DAQmxStartTask", DAQmxStartTask(m_hWordTask))) return false;
    for (uint32_t i = 0; i < m_nFilterWords; ++i) {
        // Each word is put on the word port first. The clock pulse that follows is the strobe that
        // makes the board latch it.
        if (DAQmxWriteDigitalU16(m_hWordTask, 1, 0, 1.0, DAQmx_Val_GroupByChannel, &m_wFilter[i],
                                 nullptr, nullptr) != 0)
            return false;
        if (!WriteLine(m_hClockTask, m_LineHigh)) return false;
        platform::SleepMs(receiver_board::kLineSettleMs);
        if (!WriteLine(m_hClockTask, m_LineLow)) return false;
        // A cancelled resynchronisation is checked every 64 words rather than every word.
        if ((i & 63) == 63 && ResyncCancelled()) return false;
    }
    // This runs even when there are no words; afterwards m_hWordTask is null.
    return StopAndClear(&m_hWordTask);
}

bool _ZEDAControl::WriteLine(TaskHandle task, const uint8_t* level) {
    if (!DriverCallOk("DAQmxStartTask", DAQmxStartTask(task))) return false;
    if (!DriverCallOk("DAQmxWriteDigitalLines",
                      DAQmxWriteDigitalLines(task, 1, 0, 1.0, DAQmx_Val_GroupByScanNumber, level,
                                             nullptr, nullptr)))
        return false;
    // Each call starts and stops the task around a single one-sample write.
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
    // The data level changes only while the clock is low, so a bit never forms the frame boundary,
    // which is a rising data edge under a high clock.
    if (!set(m_hDataTask, bit ? m_LineHigh : m_LineLow)) return false;
    platform::SleepMs(receiver_board::kLineSettleMs);
    if (!set(m_hClockTask, m_LineHigh)) return false;
    platform::SleepMs(receiver_board::kLineSettleMs);
    if (!set(m_hClockTask, m_LineLow)) return false;
    platform::SleepMs(receiver_board::kLineSettleMs);
    // Data goes back low after every bit, so every bit begins from a low data line.
    return set(m_hDataTask, m_LineLow);
}

bool _ZEDAControl::WriteSerialField(uint32_t value, uint32_t width) {
    // The most significant bit goes first; for example, value 5 with width 4 sends 0, 1, 0, 1.
    for (uint32_t b = width; b-- > 0;)
        if (!WriteSerialBit((value >> b) & 1u)) return false;
    return true;
}

bool _ZEDAControl::SendSync() {
    // This is the 0101 start pattern of a frame.
    return WriteSerialBit(0) && WriteSerialBit(1) && WriteSerialBit(0) && WriteSerialBit(1);
}

bool _ZEDAControl::SendCommand(uint32_t unit, uint32_t code, uint32_t flag, uint32_t value) {
    using namespace receiver_board;
    // The frame has 4+2+4+1+11 = 22 bits. The value is masked to 11 bits, so 2048 would go out as
    // 0.
    return SendSync() && WriteSerialField(unit, kUnitBits) && WriteSerialField(code, kCodeBits) &&
           WriteSerialField(flag, kFlagBits) && WriteSerialField(value & kValueMask, kValueBits);
}

bool _ZEDAControl::ReleaseOutputs() {
    // The pause lets the board finish its last step before the reset.
    platform::SleepMs(receiver_board::kCommandSettleMs);
    if (!BoardReset()) return false;
    // The word task was already cleared by UploadFilter. The input task is not touched here.
    if (!StopAndClear(&m_hClockTask)) return false;
    return StopAndClear(&m_hDataTask);
}

bool _ZEDAControl::StopAndClear(TaskHandle* task) {
    // The handle is nulled only when both calls succeed; after a failure it is kept, so
    // ClearAllTasks can try again.
    if (DAQmxStopTask(*task) != 0) return false;
    if (DAQmxClearTask(*task) != 0) return false;
    *task = nullptr;
    return true;
}

void _ZEDAControl::ClearAllTasks() {
    // Results are ignored and every non-null handle is nulled, so this never fails and can be
    // called repeatedly.
    for (TaskHandle* t : {&m_hInputTask, &m_hWordTask, &m_hDataTask, &m_hClockTask}) {
        if (*t) {
            DAQmxStopTask(*t);
            DAQmxClearTask(*t);
            *t = nullptr;
        }
    }
}
