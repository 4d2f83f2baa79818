// The simulated digital I/O device: implements the driver interface of DigitalIO.h over
// the simulated receiver board. Contract and fault injection: SimDigitalIO.h.
//
// Locking: one device lock guards the task registry, the line levels, the counters and
// every task's buffer. Event functions are called without it, so they may call back into
// any driver function (including stopping and clearing their own task).

#include "acquisition/SimDigitalIO.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acquisition/DigitalIO.h"

namespace simdaq {
namespace {

// Statuses of this device (negative: errors).
constexpr int32_t kErrBadHandle = -50101;
constexpr int32_t kErrBadArgument = -50102;
constexpr int32_t kErrState = -50103;
constexpr int32_t kErrOverflow = -50104;
constexpr int32_t kErrNotAvailable = -50105;
constexpr int32_t kErrInjected = -50106;

// The only sample clock rate either timing call accepts. It is compared with exact equality, so
// 20000000.0 passes but a value that rounds to something else is refused.
constexpr double kSampleClockHz = 20000000.0;

enum class Kind { Empty, Output, Input };
enum class Target { None, Clock, Data, Word, Port };

// One driver task. Its kind is set once by a channel call. Input fields are filled by the timing
// and event calls and are read at start. Between start and stop the ring holds count unread
// samples beginning at head, and count never exceeds bufSize.
struct Task {
    Kind kind = Kind::Empty;
    Target target = Target::None;
    bool started = false;
    uint64_t generation = 0;  // bumped at every start and stop: old threads see it and end
    // input configuration
    bool sampleClock = false, burst = false;
    bool readyActiveLow = false;  // the level last set for the ready-for-transfer signal
    uint64_t sampleClockSamps = 0, burstSamps = 0;
    DAQmxEveryNSamplesEventCallbackPtr callback = nullptr;
    void* callbackData = nullptr;
    // Samples per board transfer and per event. It also sizes scratch and is the room
    // AcquisitionLoop needs before it appends.
    uint32_t everyN = 0;
    // 0 means no size was set; DAQmxStartTask then uses twice everyN.
    uint32_t bufSize = 0;
    // driver input buffer: a ring of bufSize samples, count of them filled from head
    std::vector<uint32_t> ring;
    std::vector<uint32_t> scratch;  // one transfer from the board
    // head is the index of the oldest unread sample. A transfer that would push count past bufSize
    // sets overflow instead of being appended.
    size_t head = 0, count = 0;
    // Once set, no samples are appended and every read fails with kErrOverflow until the task is
    // stopped, which clears the flag.
    bool overflow = false;
    uint64_t appended = 0, consumed = 0;  // samples since start
    std::deque<uint64_t> poisoned;        // stream offsets of transfers whose read fails
    uint64_t acquired = 0, fired = 0;     // transfers since start / events raised
    std::thread acqThread, eventThread;
    // Waited on under the device lock by the acquisition thread, the event thread and readers. It
    // is notified on each transfer, each read and each stop.
    std::condition_variable cv;
};

// The single device state, reached only through Dev(). Every field is read and written under mu.
struct Device {
    std::mutex mu;
    std::map<TaskHandle, std::shared_ptr<Task>> tasks;
    // Levels last written to the clock line (PFI3) and the data line (PFI4); LineLevel reports
    // them.
    bool pfi3 = false, pfi4 = false;
    SimBoard board;
    FaultPlan faults;
    std::map<std::string, uint64_t> calls;  // since ResetDevice
    // EnterLocked fails the call when calls minus this base equals failCallNth. For example, if X
    // had 5 calls when failcall=X:2 was set, the 7th call of X fails.
    uint64_t failCallBase = 0;              // calls of faults.failCall at SetFaults
    // Transfers produced by all tasks since ResetDevice. Its value before a transfer is the index
    // compared with stallAt, badMarkerAt and failReadAt.
    uint64_t transfers = 0;
    uint32_t overflows = 0;
    // Transfers per second. 0 means unpaced: a transfer is produced as soon as the buffer has room
    // for it.
    double rate = 0.0;
    bool environmentRead = false;
};

// Never destroyed: the device's threads may still run while the process exits.
Device& Dev() {
    static Device* device = new Device;
    return *device;
}

// Per thread, so DAQmxGetExtendedErrorInfo returns the text of the calling thread's own last
// failure.
thread_local std::string t_lastError;

// Formats into 512 bytes (vsnprintf truncates longer text), keeps the text for
// DAQmxGetExtendedErrorInfo and returns status unchanged, so callers can write return Fail(...).
int32_t Fail(int32_t status, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    t_lastError = text;
    return status;
}

bool ConfigureLocked(Device& d, const std::string& text, std::string* error);

// Counts a call and applies an injected failure of it. 0 = go on.
int32_t EnterLocked(Device& d, const char* function) {
    // RADAR_SIM_DAQ is applied only once, at the first driver call. Because ResetDevice sets the
    // flag, the variable is never read after a reset.
    if (!d.environmentRead) {
        d.environmentRead = true;
        if (const char* env = std::getenv("RADAR_SIM_DAQ")) {
            std::string why;
            if (!ConfigureLocked(d, env, &why))
                std::fprintf(stderr, "RADAR_SIM_DAQ ignored: %s\n", why.c_str());
        }
    }
    // The call is counted before the fault check, so the injected failure itself and calls that
    // later fail for other reasons all count.
    const uint64_t n = ++d.calls[function];
    // A failCallNth of 0 or less disables the fault. Equality means exactly one call fails, not
    // every call after it.
    if (d.faults.failCallNth > 0 && d.faults.failCall == function &&
        n - d.failCallBase == static_cast<uint64_t>(d.faults.failCallNth)) {
        return Fail(kErrInjected, "%s: injected failure of call %d", function,
                    d.faults.failCallNth);
    }
    return 0;
}

// Returns a shared owner, so the task outlives its erasure from the registry while the caller
// holds it.
std::shared_ptr<Task> FindLocked(Device& d, TaskHandle handle) {
    auto it = d.tasks.find(handle);
    return it == d.tasks.end() ? nullptr : it->second;
}

// Declares d and lock in the calling function. The lock is held until that function returns, and
// an injected failure returns before the handle is even checked.
#define SIM_ENTER(fn)                        \
    Device& d = Dev();                       \
    std::unique_lock<std::mutex> lock(d.mu); \
    if (int32_t injected = EnterLocked(d, fn)) return injected

// Needs d and a parameter named task in scope. On an unknown handle it returns kErrBadHandle.
#define SIM_TASK(fn)                               \
    std::shared_ptr<Task> t = FindLocked(d, task); \
    if (!t) return Fail(kErrBadHandle, "%s: %p is not a task of this device", fn, task)

// A null a never matches.
bool Same(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// ---- input threads ---------------------------------------------------------------

// Moves transfers from the board into the task's buffer.
void AcquisitionLoop(std::shared_ptr<Task> t, uint64_t generation) {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.mu);
    // An accumulated deadline, so the time spent producing a transfer does not slow the pace. At
    // rate 1000, for example, transfers are due every 1 ms.
    auto next = std::chrono::steady_clock::now();
    const uint32_t n = t->everyN;
    auto ended = [&] { return t->generation != generation; };
    while (!ended()) {
        if (d.rate > 0.0) {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / d.rate));
            // Returns true only when the task ended. On timeout it falls through and produces one
            // transfer.
            if (t->cv.wait_until(lock, next, ended)) break;
        } else if (!t->cv.wait_for(lock, std::chrono::milliseconds(1), [&] {
                       return ended() || t->count + n <= t->bufSize || t->overflow;
                   })) {
            continue;
        }
        if (ended()) break;
        // The board sends only while it sees ready-for-transfer asserted, which it reads
        // as active low: with an active-high level it never sees the device ready.
        if (!d.board.Streaming() || !t->readyActiveLow) {
            // The 1 ms wait keeps the unpaced loop from spinning while the board is not sending.
            // In paced mode the next deadline already supplies the wait.
            if (d.rate <= 0.0) t->cv.wait_for(lock, std::chrono::milliseconds(1), ended);
            continue;
        }
        const int64_t index = static_cast<int64_t>(d.transfers);
        // One-shot: it is reset to -1 so it fires once. A stall is not counted as a transfer, so
        // the next transfer gets the same index.
        if (index == d.faults.stallAt) {
            d.faults.stallAt = -1;
            d.board.Stall();
            continue;
        }
        // One-shot. Slip is applied before the transfer at this index is produced.
        if (index == d.faults.badMarkerAt) {
            d.faults.badMarkerAt = -1;
            d.board.Slip();
        }
        // When Produce returns false, nothing is counted and the loop waits for the next period.
        if (!d.board.Produce(t->scratch.data(), n, n)) continue;
        ++d.transfers;
        // Records the stream offset of this transfer's first sample, which is appended before this
        // transfer is added. The read whose range covers that offset fails.
        if (index == d.faults.failReadAt) {
            d.faults.failReadAt = -1;
            t->poisoned.push_back(t->appended);
        }
        if (!t->overflow) {
            // Example: bufSize 8, everyN 4, count 5 gives 9 > 8, so the task overflows.
            if (t->count + n > t->bufSize) {
                // The oldest unread samples would be overwritten: the task is broken.
                t->overflow = true;
                ++d.overflows;
            } else {
                const size_t cap = t->ring.size();
                // Tail of the ring. For example, cap 8, head 6, count 4 gives pos 2.
                size_t pos = (t->head + t->count) % cap;
                for (uint32_t i = 0; i < n; ++i) {
                    t->ring[pos] = t->scratch[i];
                    if (++pos == cap) pos = 0;
                }
                t->count += n;
                t->appended += n;
            }
        }
        // Counted even when the samples were dropped by overflow, so EventLoop still raises one
        // event per produced transfer.
        ++t->acquired;
        // Wakes the event thread and any reader waiting for samples.
        t->cv.notify_all();
    }
}

// Raises the every-N-samples event once per acquired transfer.
void EventLoop(std::shared_ptr<Task> t, uint64_t generation, TaskHandle handle) {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.mu);
    for (;;) {
        t->cv.wait(lock, [&] { return t->generation != generation || t->fired < t->acquired; });
        if (t->generation != generation) break;
        ++t->fired;
        // Copied under the lock so the callback runs unlocked and may call any driver function.
        // Its return value is ignored.
        const auto callback = t->callback;
        void* data = t->callbackData;
        const uint32_t n = t->everyN;
        lock.unlock();
        callback(handle, DAQmx_Val_Acquired_Into_Buffer, n, data);
        lock.lock();
    }
}

// Stops a task's threads; the caller holds the lock, which is released while joining.
void StopLocked(std::unique_lock<std::mutex>& lock, Task& t) {
    if (!t.started) return;
    t.started = false;
    // The new generation ends both loops and makes a waiting DAQmxReadDigitalU32 return kErrState.
    ++t.generation;
    t.count = 0;
    t.head = 0;
    t.overflow = false;
    t.appended = t.consumed = 0;
    t.poisoned.clear();
    t.acquired = t.fired = 0;
    t.cv.notify_all();
    std::thread acq = std::move(t.acqThread);
    std::thread events = std::move(t.eventThread);
    // Both threads need the mutex to see the new generation and exit, so joining with it held
    // would never return.
    lock.unlock();
    if (acq.joinable()) acq.join();
    if (events.joinable()) {
        // From inside the task's own event function: the thread ends when it returns.
        if (events.get_id() == std::this_thread::get_id())
            events.detach();
        else
            events.join();
    }
    // Callers continue under the lock, as they expect.
    lock.lock();
}

// Parses base 10, and the whole string must be consumed. Empty input or trailing text returns -1.
// Negative numbers parse, so callers reject them.
int32_t ParseInt(const std::string& v, int64_t* out) {
    if (v.empty()) return -1;
    char* end = nullptr;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    if (*end != '\0') return -1;
    *out = x;
    return 0;
}

// Parses key=value items separated by commas or semicolons, for example "rate=100;stall=3".
// Changes go into copies and are committed only after every item is valid, so one bad item leaves
// the device unchanged.
bool ConfigureLocked(Device& d, const std::string& text, std::string* error) {
    FaultPlan plan = d.faults;
    double rate = d.rate;
    // -1 means not given. An ntx without samples has no effect.
    int64_t samples = -1, ntx = -1;
    size_t pos = 0;
    // <= makes the text after the last separator count as an item. Setting pos to size + 1 ends
    // the loop.
    while (pos <= text.size()) {
        size_t end = text.find_first_of(",;", pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        // Empty items from doubled or trailing separators are skipped.
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            if (error) *error = "item '" + item + "' has no '='";
            return false;
        }
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        int64_t x = 0;
        if (key == "failcall") {
            const size_t colon = value.find(':');
            // For example, DAQmxReadDigitalU32:3 fails the third call of that function counted
            // from this configuration.
            if (colon == std::string::npos || ParseInt(value.substr(colon + 1), &x) != 0 || x < 1) {
                if (error) *error = "failcall '" + value + "' is not FUNCTION:N with N >= 1";
                return false;
            }
            plan.failCall = value.substr(0, colon);
            plan.failCallNth = static_cast<int32_t>(x);
            continue;
        }
        if (key == "rate") {
            char* e = nullptr;
            rate = std::strtod(value.c_str(), &e);
            if (value.empty() || *e != '\0' || rate < 0.0) {
                if (error)
                    *error = "rate '" + value + "' is not a number of transfers per second >= 0";
                return false;
            }
            continue;
        }
        // Every other key takes a whole number >= 0. The number is checked before the key, so an
        // unknown key with a bad value reports the value.
        if (ParseInt(value, &x) != 0 || x < 0) {
            if (error) *error = key + " '" + value + "' is not a whole number >= 0";
            return false;
        }
        if (key == "samples")
            samples = x;
        else if (key == "ntx")
            ntx = x;
        else if (key == "badmarker")
            plan.badMarkerAt = x;
        else if (key == "failread")
            plan.failReadAt = x;
        else if (key == "stall")
            plan.stallAt = x;
        else {
            if (error) *error = "unknown key '" + key + "'";
            return false;
        }
    }
    d.faults = plan;
    // Rebases the call count so failCallNth counts from now (see failCallBase).
    d.failCallBase = plan.failCall.empty() ? 0 : d.calls[plan.failCall];
    d.rate = rate;
    // An ntx that is absent or 0 gives a shape with 1 transfer.
    if (samples >= 0)
        d.board.SetShape(static_cast<uint32_t>(samples), ntx > 0 ? static_cast<uint32_t>(ntx) : 1);
    return true;
}

}  // namespace

// ---- control --------------------------------------------------------------------

void ResetDevice() {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.mu);
    d.environmentRead = true;  // explicit configuration from here on
    // Each task is erased before it is stopped, so its handle is already invalid while StopLocked
    // releases the lock. Emptiness is rechecked after every stop.
    while (!d.tasks.empty()) {
        std::shared_ptr<Task> t = d.tasks.begin()->second;
        d.tasks.erase(d.tasks.begin());
        StopLocked(lock, *t);
    }
    d.board.PowerUp();
    d.faults = FaultPlan{};
    d.calls.clear();
    d.failCallBase = 0;
    d.transfers = 0;
    d.overflows = 0;
    d.rate = 0.0;
    d.pfi3 = d.pfi4 = false;
}

SimBoard& Board() { return Dev().board; }

// Rebases the call count exactly as ConfigureLocked does.
void SetFaults(const FaultPlan& plan) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    d.faults = plan;
    d.failCallBase = plan.failCall.empty() ? 0 : d.calls[plan.failCall];
}

// Any value of 0 or less selects unpaced transfers.
void SetTransferRate(double perSecond) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    d.rate = perSecond > 0.0 ? perSecond : 0.0;
}

bool Configure(const std::string& text, std::string* error) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    return ConfigureLocked(d, text, error);
}

uint64_t TransfersAcquired() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    return d.transfers;
}

uint32_t LiveTasks() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    return static_cast<uint32_t>(d.tasks.size());
}

uint32_t Overflows() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    return d.overflows;
}

bool LineLevel(const char* line) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    // Only PFI3 and PFI4 are tracked. Any other name, or null, reads low.
    return Same(line, "/Dev1/PFI3") ? d.pfi3 : Same(line, "/Dev1/PFI4") ? d.pfi4 : false;
}

uint64_t CallCount(const std::string& function) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.mu);
    auto it = d.calls.find(function);
    return it == d.calls.end() ? 0 : it->second;
}

}  // namespace simdaq

// ---- the driver interface ----------------------------------------------------------

using namespace simdaq;

extern "C" {

// The handle is the task's own address. The name is only checked for null, never stored.
int32_t DAQmxCreateTask(const char* taskName, TaskHandle* task) {
    SIM_ENTER("DAQmxCreateTask");
    if (!taskName || !task)
        return Fail(kErrBadArgument,
                    "DAQmxCreateTask: the name and the handle address are required");
    auto t = std::make_shared<Task>();
    TaskHandle handle = t.get();
    d.tasks.emplace(handle, std::move(t));
    *task = handle;
    return 0;
}

// An output task is only marked started. An input task needs sample clock timing, burst
// handshaking timing and an event, and the order in which these were set does not matter.
int32_t DAQmxStartTask(TaskHandle task) {
    SIM_ENTER("DAQmxStartTask");
    SIM_TASK("DAQmxStartTask");
    if (t->started) return Fail(kErrState, "DAQmxStartTask: task %p is already running", task);
    if (t->kind == Kind::Empty)
        return Fail(kErrState, "DAQmxStartTask: task %p has no channel", task);
    if (t->kind == Kind::Output) {
        t->started = true;
        return 0;
    }
    if (!t->sampleClock || !t->burst)
        return Fail(kErrState,
                    "DAQmxStartTask: input task %p has no sample clock or handshaking timing",
                    task);
    if (!t->callback)
        return Fail(kErrState, "DAQmxStartTask: input task %p has no every-N-samples event", task);
    // Default size: everyN 1000 gives 2000 samples.
    if (t->bufSize == 0) t->bufSize = 2 * t->everyN;
    // Reachable only when a size was set explicitly with DAQmxSetBufInputBufSize.
    if (t->bufSize < t->everyN)
        return Fail(kErrState,
                    "DAQmxStartTask: input buffer of %u samples is smaller than the event's %u",
                    t->bufSize, t->everyN);
    // Buffers are reallocated at each start, so a size set while stopped takes effect.
    t->ring.assign(t->bufSize, 0);
    t->scratch.assign(t->everyN, 0);
    t->count = t->head = 0;
    t->overflow = false;
    t->appended = t->consumed = 0;
    t->poisoned.clear();
    t->acquired = t->fired = 0;
    t->started = true;
    // Both threads get the new generation, and a stop ends them by changing it.
    const uint64_t generation = ++t->generation;
    t->acqThread = std::thread(AcquisitionLoop, t, generation);
    // The handle is passed so the callback receives it.
    t->eventThread = std::thread(EventLoop, t, generation, task);
    return 0;
}

int32_t DAQmxStopTask(TaskHandle task) {
    SIM_ENTER("DAQmxStopTask");
    SIM_TASK("DAQmxStopTask");
    StopLocked(lock, *t);
    return 0;
}

// Erased first so the handle is invalid while the lock is released to join. The local t keeps the
// task alive until the function returns.
int32_t DAQmxClearTask(TaskHandle task) {
    SIM_ENTER("DAQmxClearTask");
    SIM_TASK("DAQmxClearTask");
    d.tasks.erase(task);
    StopLocked(lock, *t);
    return 0;
}

// Accepts exactly three outputs: the clock line, the data line and the 11-line word. Each requires
// its own grouping: one channel per line for the single lines, one channel for all lines for the
// word.
int32_t DAQmxCreateDOChan(TaskHandle task, const char* lines, const char* nameToAssignToLines,
                          int32_t lineGrouping) {
    SIM_ENTER("DAQmxCreateDOChan");
    SIM_TASK("DAQmxCreateDOChan");
    if (t->kind != Kind::Empty)
        return Fail(kErrState, "DAQmxCreateDOChan: task %p already has a channel", task);
    if (!nameToAssignToLines)
        return Fail(kErrBadArgument, "DAQmxCreateDOChan: channel name is null");
    Target target = Target::None;
    int32_t grouping = DAQmx_Val_ChanPerLine;
    if (Same(lines, "/Dev1/PFI3"))
        target = Target::Clock;
    else if (Same(lines, "/Dev1/PFI4"))
        target = Target::Data;
    else if (Same(lines, "Dev1/line0:10"))
        target = Target::Word, grouping = DAQmx_Val_ChanForAllLines;
    else
        return Fail(kErrBadArgument, "DAQmxCreateDOChan: lines \"%s\" are not an output of Dev1",
                    lines ? lines : "(null)");
    if (lineGrouping != grouping)
        return Fail(kErrBadArgument, "DAQmxCreateDOChan: line grouping %d for \"%s\" should be %d",
                    lineGrouping, lines, grouping);
    t->kind = Kind::Output;
    t->target = target;
    return 0;
}

// Accepts only the 32-bit input port as one channel. This makes the task an input task, which the
// timing and event calls require.
int32_t DAQmxCreateDIChan(TaskHandle task, const char* lines, const char* nameToAssignToLines,
                          int32_t lineGrouping) {
    SIM_ENTER("DAQmxCreateDIChan");
    SIM_TASK("DAQmxCreateDIChan");
    if (t->kind != Kind::Empty)
        return Fail(kErrState, "DAQmxCreateDIChan: task %p already has a channel", task);
    if (!Same(lines, "Dev1/port0:3"))
        return Fail(kErrBadArgument,
                    "DAQmxCreateDIChan: lines \"%s\" are not the input port Dev1/port0:3",
                    lines ? lines : "(null)");
    if (!nameToAssignToLines)
        return Fail(kErrBadArgument, "DAQmxCreateDIChan: channel name is null");
    if (lineGrouping != DAQmx_Val_ChanForAllLines)
        return Fail(kErrBadArgument,
                    "DAQmxCreateDIChan: line grouping %d should be one channel for all lines",
                    lineGrouping);
    t->kind = Kind::Input;
    t->target = Target::Port;
    return 0;
}

// Accepts only the external clock on PFI5, rising edge, continuous mode. sampsPerChan must fit 32
// bits; it is stored but not used by acquisition.
int32_t DAQmxCfgSampClkTiming(TaskHandle task, const char* source, double rateHz,
                              int32_t activeEdge, int32_t sampleMode, uint64_t sampsPerChan) {
    SIM_ENTER("DAQmxCfgSampClkTiming");
    SIM_TASK("DAQmxCfgSampClkTiming");
    if (t->kind != Kind::Input)
        return Fail(kErrState, "DAQmxCfgSampClkTiming: task %p has no input channel", task);
    if (!Same(source, "/Dev1/PFI5"))
        return Fail(kErrBadArgument, "DAQmxCfgSampClkTiming: clock source \"%s\" is not /Dev1/PFI5",
                    source ? source : "(null)");
    if (rateHz != kSampleClockHz)
        return Fail(kErrBadArgument,
                    "DAQmxCfgSampClkTiming: rate %.1f Hz is not the board's 20 MHz", rateHz);
    if (activeEdge != DAQmx_Val_Rising || sampleMode != DAQmx_Val_ContSamps)
        return Fail(kErrBadArgument,
                    "DAQmxCfgSampClkTiming: edge %d / mode %d are not rising / continuous",
                    activeEdge, sampleMode);
    if (sampsPerChan == 0 || sampsPerChan > 0xFFFFFFFFu)
        return Fail(kErrBadArgument,
                    "DAQmxCfgSampClkTiming: %llu samples per channel is out of range",
                    static_cast<unsigned long long>(sampsPerChan));
    t->sampleClock = true;
    t->sampleClockSamps = sampsPerChan;
    return 0;
}

// Also sets the ready level. DAQmxSetExportedRdyForXferEventLvlActiveLvl can still change it
// before start.
int32_t DAQmxCfgBurstHandshakingTimingExportClock(TaskHandle task, int32_t sampleMode,
                                                  uint64_t sampsPerChan, double sampleClkRateHz,
                                                  const char* sampleClkOutpTerm,
                                                  int32_t sampleClkPulsePolarity, int32_t pauseWhen,
                                                  int32_t readyEventActiveLevel) {
    const char* fn = "DAQmxCfgBurstHandshakingTimingExportClock";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (sampleMode != DAQmx_Val_ContSamps || sampsPerChan == 0)
        return Fail(kErrBadArgument, "%s: mode %d / %llu samples are not continuous / above 0", fn,
                    sampleMode, static_cast<unsigned long long>(sampsPerChan));
    if (sampleClkRateHz != kSampleClockHz || !Same(sampleClkOutpTerm, "/Dev1/PFI5"))
        return Fail(kErrBadArgument, "%s: clock %.1f Hz on \"%s\" is not 20 MHz on /Dev1/PFI5", fn,
                    sampleClkRateHz, sampleClkOutpTerm ? sampleClkOutpTerm : "(null)");
    if (sampleClkPulsePolarity != DAQmx_Val_ActiveHigh || pauseWhen != DAQmx_Val_Low)
        return Fail(kErrBadArgument, "%s: polarity %d, pause %d are not the board's", fn,
                    sampleClkPulsePolarity, pauseWhen);
    if (readyEventActiveLevel != DAQmx_Val_ActiveHigh &&
        readyEventActiveLevel != DAQmx_Val_ActiveLow)
        return Fail(kErrBadArgument, "%s: ready level %d is neither active high nor active low", fn,
                    readyEventActiveLevel);
    // Only active low lets AcquisitionLoop produce transfers; see its comment on the board's
    // reading of the level.
    t->readyActiveLow = readyEventActiveLevel == DAQmx_Val_ActiveLow;
    t->burst = true;
    t->burstSamps = sampsPerChan;
    return 0;
}

// Validates the terminal; nothing is stored.
int32_t DAQmxSetExportedRdyForXferEventOutputTerm(TaskHandle task, const char* terminal) {
    const char* fn = "DAQmxSetExportedRdyForXferEventOutputTerm";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (!Same(terminal, "/Dev1/PFI1"))
        return Fail(kErrBadArgument, "%s: terminal \"%s\" is not /Dev1/PFI1", fn,
                    terminal ? terminal : "(null)");
    return 0;
}

int32_t DAQmxSetExportedRdyForXferEventLvlActiveLvl(TaskHandle task, int32_t level) {
    const char* fn = "DAQmxSetExportedRdyForXferEventLvlActiveLvl";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (level != DAQmx_Val_ActiveLow && level != DAQmx_Val_ActiveHigh)
        return Fail(kErrBadArgument, "%s: level %d is neither active high nor active low", fn,
                    level);
    // Refused while running because AcquisitionLoop rereads readyActiveLow before every transfer.
    if (t->started) return Fail(kErrState, "%s: task %p is running", fn, task);
    t->readyActiveLow = level == DAQmx_Val_ActiveLow;
    return 0;
}

// Validates the source; nothing is stored.
int32_t DAQmxSetDigLvlPauseTrigSrc(TaskHandle task, const char* source) {
    const char* fn = "DAQmxSetDigLvlPauseTrigSrc";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (!Same(source, "/Dev1/PFI0"))
        return Fail(kErrBadArgument, "%s: pause source \"%s\" is not /Dev1/PFI0", fn,
                    source ? source : "(null)");
    return 0;
}

// Allowed once per task and only while stopped; everyN is fixed here for the next start.
int32_t DAQmxRegisterEveryNSamplesEvent(TaskHandle task, int32_t eventType, uint32_t nSamples,
                                        uint32_t options,
                                        DAQmxEveryNSamplesEventCallbackPtr callbackFunction,
                                        void* callbackData) {
    const char* fn = "DAQmxRegisterEveryNSamplesEvent";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (t->started) return Fail(kErrState, "%s: task %p is running", fn, task);
    if (eventType != DAQmx_Val_Acquired_Into_Buffer || options != 0)
        return Fail(kErrBadArgument,
                    "%s: event type %d / options %u are not acquired-into-buffer / 0", fn,
                    eventType, options);
    if (nSamples == 0 || !callbackFunction)
        return Fail(kErrBadArgument, "%s: %u samples / function %s", fn, nSamples,
                    callbackFunction ? "given" : "missing");
    if (t->callback) return Fail(kErrState, "%s: task %p already has an event function", fn, task);
    t->callback = callbackFunction;
    t->callbackData = callbackData;
    t->everyN = nSamples;
    return 0;
}

// Stored for the next start, where it must be at least everyN.
int32_t DAQmxSetBufInputBufSize(TaskHandle task, uint32_t samples) {
    const char* fn = "DAQmxSetBufInputBufSize";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (t->started) return Fail(kErrState, "%s: task %p is running", fn, task);
    if (samples == 0) return Fail(kErrBadArgument, "%s: a buffer of 0 samples", fn);
    t->bufSize = samples;
    return 0;
}

// Writes one level to the clock or data line. The board is told of each clock rise, together with
// the data level, and of each data change, together with the clock level.
int32_t DAQmxWriteDigitalLines(TaskHandle task, int32_t numSampsPerChan, uint32_t autoStart,
                               double timeoutSec, uint32_t dataLayout, const uint8_t writeArray[],
                               int32_t* sampsPerChanWritten, uint32_t* reserved) {
    const char* fn = "DAQmxWriteDigitalLines";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (sampsPerChanWritten) *sampsPerChanWritten = 0;
    if (t->kind != Kind::Output || (t->target != Target::Clock && t->target != Target::Data))
        return Fail(kErrState, "%s: task %p is not a single output line", fn, task);
    if (numSampsPerChan != 1 || !writeArray || dataLayout != DAQmx_Val_GroupByScanNumber ||
        timeoutSec < 0.0)
        return Fail(kErrBadArgument,
                    "%s: %d samples, layout %u, time-out %.1f s (need 1 sample, by scan number)",
                    fn, numSampsPerChan, dataLayout, timeoutSec);
    if (!t->started && !autoStart)
        return Fail(kErrState, "%s: task %p is not started and auto-start is off", fn, task);
    const bool level = writeArray[0] != 0;
    if (t->target == Target::Clock) {
        // Only a rising edge calls the board. For example, writes of 0, 1, 1 give one OnClockRise.
        if (level && !d.pfi3) d.board.OnClockRise(d.pfi4);
        d.pfi3 = level;
    } else {
        if (level != d.pfi4) d.board.OnDataChange(level, d.pfi3);
        d.pfi4 = level;
    }
    if (sampsPerChanWritten) *sampsPerChanWritten = 1;
    return 0;
}

// Writes one word to the 11-line port. 0x7FF is the largest value the lines can hold.
int32_t DAQmxWriteDigitalU16(TaskHandle task, int32_t numSampsPerChan, uint32_t autoStart,
                             double timeoutSec, uint32_t dataLayout, const uint16_t writeArray[],
                             int32_t* sampsPerChanWritten, uint32_t* reserved) {
    const char* fn = "DAQmxWriteDigitalU16";
    SIM_ENTER(fn);
    SIM_TASK(fn);
    if (sampsPerChanWritten) *sampsPerChanWritten = 0;
    if (t->kind != Kind::Output || t->target != Target::Word)
        return Fail(kErrState, "%s: task %p is not the word port", fn, task);
    if (numSampsPerChan != 1 || !writeArray || dataLayout != DAQmx_Val_GroupByChannel ||
        timeoutSec < 0.0)
        return Fail(kErrBadArgument,
                    "%s: %d samples, layout %u, time-out %.1f s (need 1 sample, by channel)", fn,
                    numSampsPerChan, dataLayout, timeoutSec);
    if (writeArray[0] > 0x7FF)
        return Fail(kErrBadArgument, "%s: word 0x%X is wider than the 11 lines", fn, writeArray[0]);
    if (!t->started && !autoStart)
        return Fail(kErrState, "%s: task %p is not started and auto-start is off", fn, task);
    d.board.OnWordWritten(writeArray[0]);
    if (sampsPerChanWritten) *sampsPerChanWritten = 1;
    return 0;
}

int32_t DAQmxReadDigitalU32(TaskHandle task, int32_t numSampsPerChan, double timeoutSec,
                            uint32_t fillMode, uint32_t readArray[], uint32_t arraySizeInSamps,
                            int32_t* sampsPerChanRead, uint32_t* reserved) {
    const char* fn = "DAQmxReadDigitalU32";
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.mu);
    // A read that fails (injected by name here, or by transfer through failread) still
    // takes its transfer out of the buffer: the data of a failed read are lost, not kept
    // for the next read.
    const int32_t injected = EnterLocked(d, fn);
    SIM_TASK(fn);
    if (sampsPerChanRead) *sampsPerChanRead = 0;
    if (t->kind != Kind::Input)
        return Fail(kErrState, "%s: task %p has no input channel", fn, task);
    if (!t->started) return Fail(kErrState, "%s: task %p is not running", fn, task);
    if (numSampsPerChan < 1 || !readArray ||
        arraySizeInSamps < static_cast<uint32_t>(numSampsPerChan) || timeoutSec < 0.0 ||
        fillMode > DAQmx_Val_GroupByScanNumber)
        return Fail(kErrBadArgument, "%s: %d samples into an array of %u (fill mode %u)", fn,
                    numSampsPerChan, arraySizeInSamps, fillMode);
    if (t->overflow)
        return Fail(kErrOverflow,
                    "%s: input buffer overflow: samples were overwritten before they were read "
                    "(buffer %u samples)",
                    fn, t->bufSize);
    const uint32_t n = static_cast<uint32_t>(numSampsPerChan);
    // A timeout of 0 means no wait: the read fails at once if too few samples are buffered.
    if (t->count < n && timeoutSec > 0.0) {
        const uint64_t generation = t->generation;
        t->cv.wait_for(lock, std::chrono::duration<double>(timeoutSec),
                       [&] { return t->generation != generation || t->count >= n; });
        if (t->generation != generation)
            return Fail(kErrState, "%s: task %p stopped while reading", fn, task);
    }
    if (t->count < n) {
        // When there is not enough data, the injected status is returned and no samples are taken.
        if (injected) return injected;
        return Fail(kErrNotAvailable, "%s: %u samples requested, %zu available", fn, n, t->count);
    }
    const size_t cap = t->ring.size();
    for (uint32_t i = 0; i < n; ++i) {
        // On an injected failure the ring still advances but nothing is copied, so the samples are
        // dropped.
        if (!injected) readArray[i] = t->ring[t->head];
        if (++t->head == cap) t->head = 0;
    }
    t->count -= n;
    const uint64_t from = t->consumed;
    t->consumed += n;
    t->cv.notify_all();
    // Fails when a poisoned offset lies before the end of this read. Example: from 1000, n 500 and
    // front 1200 fail this read.
    if (!t->poisoned.empty() && t->poisoned.front() < from + n) {
        t->poisoned.pop_front();
        return Fail(kErrInjected, "%s: injected read failure", fn);
    }
    if (injected) return injected;
    if (sampsPerChanRead) *sampsPerChanRead = numSampsPerChan;
    return 0;
}

// Copies the calling thread's last message, truncated to bufferSize - 1 characters plus a
// terminator. Returns 0 in every case.
int32_t DAQmxGetExtendedErrorInfo(char errorString[], uint32_t bufferSize) {
    if (!errorString || bufferSize == 0) return 0;
    std::snprintf(errorString, bufferSize, "%s", t_lastError.c_str());
    return 0;
}

}  // extern "C"
