// The simulated digital I/O device: argument checks with their texts, transfers on the
// event thread, the input buffer overflow, stopping a task from its own event function,
// and the injected faults.

// The simulated device exists only in the default build (not with RADAR_REAL_DAQ).
#ifndef RADAR_REAL_DAQ

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/DigitalIO.h"
#include "acquisition/SimDigitalIO.h"

namespace {

using simdaq::SimBoard;

// Text of the last error the device recorded, read through the extended error call into a
// 2048-byte buffer.
std::string LastError() {
    char text[2048];
    DAQmxGetExtendedErrorInfo(text, sizeof text);
    return text;
}

// Clocks one 22-bit command frame into the shared simulated board, most significant bit first. The
// preamble 0101 is in bits 21–18, the unit in bits 17–16, the code in bits 15–12, the flag in bit
// 11, and an 11-bit value fills bits 10–0.
void Frame(uint32_t unit, uint32_t code, uint32_t flag, uint32_t value) {
    const uint32_t bits = (0x5u << 18) | (unit << 16) | (code << 12) | (flag << 11) | value;
    for (int i = 21; i >= 0; --i) simdaq::Board().OnClockRise((bits >> i) & 1);
}

// The board streaming inputs 1 and 2, groups of 1 header + 2 heights x 2 inputs x 1 profile.
constexpr uint32_t kN = 10;  // two groups per transfer
// Sends reset, channel word 0x7FC, a filter length of 0 and start, so no filter words are needed.
// A failing ASSERT only leaves this helper.
void StartBoard() {
    simdaq::Board().SetShape(2, 1);
    Frame(0, 5, 0, 0);
    Frame(2, 6, 0, 0x7FC);
    Frame(2, 9, 1, 0);
    Frame(0, 10, 0, 0);
    ASSERT_TRUE(simdaq::Board().Streaming());
}

// What the event functions of these tests see.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint32_t>> transfers;
    std::vector<std::string> errors;
    std::function<void(TaskHandle)> extra;  // runs after the read, on the event thread
    // Milliseconds each event sleeps after recording, to act as a slow consumer.
    uint32_t sleepMs = 0;

    // What the event functions have recorded so far. Tests that check for errors take it
    // before stopping the task: an event still under way then reads from a stopped task,
    // which fails as it should.
    struct Seen {
        std::vector<std::vector<uint32_t>> transfers;
        std::vector<std::string> errors;
    };
    // Copies both lists under the lock, so the test can inspect them while events keep arriving.
    Seen Snapshot() {
        std::lock_guard<std::mutex> lock(mu);
        return {transfers, errors};
    }

    template <class Pred>
    bool WaitFor(Pred pred, int ms = 10000) {
        // pred runs with mu held, so it may read the lists directly; the result is false when ms
        // milliseconds pass without pred holding.
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};
// The event function is registered with no callback data, so it finds its state here; the fixture
// points this at its own Events.
Events* g_events = nullptr;

// Reads the n samples the event announces with a zero timeout, and records either the data or the
// error text. Waiters are woken before the sleep and the extra step, so neither holds them up.
int32_t OnTransfer(TaskHandle task, int32_t type, uint32_t n, void*) {
    std::vector<uint32_t> data(n);
    int32_t read = 0;
    const int32_t status =
        DAQmxReadDigitalU32(task, static_cast<int32_t>(n), 0.0, DAQmx_Val_GroupByChannel,
                            data.data(), n, &read, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_events->mu);
        if (status == 0) {
            EXPECT_EQ(read, static_cast<int32_t>(n));
            g_events->transfers.push_back(data);
        } else {
            g_events->errors.push_back(LastError());
        }
    }
    g_events->cv.notify_all();
    if (g_events->sleepMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_events->sleepMs));
    if (g_events->extra) g_events->extra(task);
    return 0;
}

// Builds the input task the acquisition uses: four ports as one channel, a 20 MHz clock on PFI5,
// burst handshaking, an event every n samples and a buffer of bufSize samples. EXPECT rather than
// ASSERT lets it return the handle even when a step fails.
TaskHandle MakeInputTask(uint32_t n, uint32_t bufSize, int32_t readyLevel = DAQmx_Val_ActiveLow) {
    TaskHandle t = nullptr;
    EXPECT_EQ(DAQmxCreateTask("", &t), 0);
    EXPECT_EQ(DAQmxCreateDIChan(t, "Dev1/port0:3", "", DAQmx_Val_ChanForAllLines), 0);
    EXPECT_EQ(DAQmxCfgSampClkTiming(t, "/Dev1/PFI5", 20000000.0, DAQmx_Val_Rising,
                                    DAQmx_Val_ContSamps, n),
              0);
    EXPECT_EQ(DAQmxCfgBurstHandshakingTimingExportClock(t, DAQmx_Val_ContSamps, n, 20000000.0,
                                                        "/Dev1/PFI5", DAQmx_Val_ActiveHigh,
                                                        DAQmx_Val_Low, DAQmx_Val_ActiveHigh),
              0);
    EXPECT_EQ(DAQmxSetExportedRdyForXferEventLvlActiveLvl(t, readyLevel), 0);
    EXPECT_EQ(DAQmxRegisterEveryNSamplesEvent(t, DAQmx_Val_Acquired_Into_Buffer, n, 0, OnTransfer,
                                              nullptr),
              0);
    EXPECT_EQ(DAQmxSetBufInputBufSize(t, bufSize), 0);
    return t;
}

// Each test starts and ends with simdaq::ResetDevice, so the device one test leaves behind is
// reset before the next. g_events is set before any task can raise an event.
struct DaqDevice : ::testing::Test {
    Events events;
    void SetUp() override {
        simdaq::ResetDevice();
        g_events = &events;
    }
    void TearDown() override {
        simdaq::ResetDevice();
        g_events = nullptr;
    }
};

TEST_F(DaqDevice, WrongArgumentsFailWithATextNamingThem) {
    TaskHandle out = nullptr, word = nullptr, in = nullptr;
    ASSERT_EQ(DAQmxCreateTask("", &out), 0);
    ASSERT_EQ(DAQmxCreateTask("", &word), 0);
    ASSERT_EQ(DAQmxCreateTask("", &in), 0);
    // Eleven output lines: the widest word they take is 0x7FF, so 0x800 needs a twelfth.
    ASSERT_EQ(DAQmxCreateDOChan(word, "Dev1/line0:10", "", DAQmx_Val_ChanForAllLines), 0);
    const uint8_t high = 1;
    const uint16_t wide = 0x800;
    // Its address serves as a handle the device never issued.
    int notATask = 0;
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        const char* text;
    };
    const Case cases[] = {
        {"unknown line", [&] { return DAQmxCreateDOChan(out, "/Dev1/PFI7", "", 0); }, "/Dev1/PFI7"},
        {"clock line as one channel for all lines",
         [&] { return DAQmxCreateDOChan(out, "/Dev1/PFI3", "", DAQmx_Val_ChanForAllLines); },
         "line grouping 1"},
        {"input port on another port",
         [&] { return DAQmxCreateDIChan(in, "Dev1/port0", "", DAQmx_Val_ChanForAllLines); },
         "Dev1/port0"},
        {"timing on a task without input channel",
         [&] {
             return DAQmxCfgSampClkTiming(in, "/Dev1/PFI5", 20e6, DAQmx_Val_Rising,
                                          DAQmx_Val_ContSamps, 8);
         },
         "no input channel"},
        {"word without the task started",
         [&] {
             const uint16_t w = 0x700;
             return DAQmxWriteDigitalU16(word, 1, 0, 1.0, 0, &w, nullptr, nullptr);
         },
         "not started"},
        {"word wider than 11 lines",
         [&] { return DAQmxWriteDigitalU16(word, 1, 1, 1.0, 0, &wide, nullptr, nullptr); },
         "0x800"},
        {"line write on the word port",
         [&] { return DAQmxWriteDigitalLines(word, 1, 1, 1.0, 1, &high, nullptr, nullptr); },
         "not a single output line"},
        {"stale handle", [&] { return DAQmxStartTask(&notATask); }, "not a task"},
        {"start of an empty task", [&] { return DAQmxStartTask(in); }, "no channel"},
    };
    // Each call must fail with a negative status and leave an error text containing its case's
    // fragment.
    for (const Case& c : cases) {
        const int32_t status = c.call();
        EXPECT_LT(status, 0) << c.name;
        EXPECT_NE(LastError().find(c.text), std::string::npos) << c.name << ": " << LastError();
    }
    ASSERT_EQ(DAQmxCreateDIChan(in, "Dev1/port0:3", "", DAQmx_Val_ChanForAllLines), 0);
    EXPECT_NE(
        DAQmxCfgSampClkTiming(in, "/Dev1/PFI5", 10e6, DAQmx_Val_Rising, DAQmx_Val_ContSamps, 8), 0);
    EXPECT_NE(LastError().find("20 MHz"), std::string::npos) << LastError();
    EXPECT_NE(DAQmxStartTask(in), 0);  // no timing yet
    // None of the failed calls made or removed a task, so the three created ones are still live.
    EXPECT_EQ(simdaq::LiveTasks(), 3u);
    for (TaskHandle t : {out, word, in}) EXPECT_EQ(DAQmxClearTask(t), 0);
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
    EXPECT_NE(DAQmxClearTask(out), 0);  // a cleared handle is gone
}

TEST_F(DaqDevice, LinesDriveTheBoardOnClockEdges) {
    TaskHandle clock = nullptr, data = nullptr;
    ASSERT_EQ(DAQmxCreateTask("", &clock), 0);
    ASSERT_EQ(DAQmxCreateTask("", &data), 0);
    ASSERT_EQ(DAQmxCreateDOChan(clock, "/Dev1/PFI3", "", DAQmx_Val_ChanPerLine), 0);
    ASSERT_EQ(DAQmxCreateDOChan(data, "/Dev1/PFI4", "", DAQmx_Val_ChanPerLine), 0);
    const uint8_t levels[2] = {0, 1};
    auto set = [&](TaskHandle t, int v) {
        ASSERT_EQ(DAQmxWriteDigitalLines(t, 1, 1, 10.0, DAQmx_Val_GroupByScanNumber, &levels[v],
                                         nullptr, nullptr),
                  0);
    };
    // Reset frame: 0101 00 0101 0 00000000000.
    const uint32_t bits = (0x5u << 18) | (5u << 12);
    // For each bit the data line is set first, then the clock is raised twice and dropped; only
    // the first rise clocks the bit.
    for (int i = 21; i >= 0; --i) {
        set(data, (bits >> i) & 1);
        set(clock, 1);
        set(clock, 1);  // staying high is no second edge
        set(clock, 0);
    }
    // The 22 bits decode to exactly one reset command.
    EXPECT_EQ(simdaq::Board().Commands(), (std::vector<SimBoard::Command>{{0, 5, 0, 0}}));
    EXPECT_FALSE(simdaq::LineLevel("/Dev1/PFI3"));
    // PFI4 is left at the frame's last bit.
    EXPECT_TRUE(simdaq::LineLevel("/Dev1/PFI4") == ((bits & 1) != 0));
}

TEST_F(DaqDevice, DeliversTheBoardStreamInTransfersOnTheEventThread) {
    StartBoard();
    TaskHandle t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.transfers.size() >= 4; }));
    // Taken before the stop: an event under way then reads from a stopped task, which
    // fails as it should.
    const Events::Seen seen = events.Snapshot();
    ASSERT_EQ(DAQmxStopTask(t), 0);
    ASSERT_EQ(DAQmxClearTask(t), 0);
    // Transfer k holds groups 2k and 2k+1, five words each: the header, then height 0 for inputs 1
    // and 2, then height 1 for inputs 1 and 2.
    for (size_t k = 0; k < 4; ++k) {
        const auto& x = seen.transfers[k];
        for (uint64_t g = 0; g < 2; ++g) {
            const uint64_t group = 2 * k + g;
            EXPECT_EQ(x[5 * g], SimBoard::HeaderAt(group));
            EXPECT_EQ(x[5 * g + 1], SimBoard::SampleAt(group, 0, 1));
            EXPECT_EQ(x[5 * g + 2], SimBoard::SampleAt(group, 0, 2));
            EXPECT_EQ(x[5 * g + 3], SimBoard::SampleAt(group, 1, 1));
            EXPECT_EQ(x[5 * g + 4], SimBoard::SampleAt(group, 1, 2));
        }
    }
    EXPECT_TRUE(seen.errors.empty()) << seen.errors[0];
}

TEST_F(DaqDevice, SlowConsumerOverflowsTheBufferAndReadsFailFromThen) {
    StartBoard();
    // At 500 transfers a second, each transfer takes 2 ms, so a 30 ms event falls behind and the
    // two-transfer buffer overflows.
    simdaq::SetTransferRate(500.0);
    events.sleepMs = 30;  // 15 transfer times per event
    TaskHandle t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    // Two errors show that reads keep failing after the first overflow.
    ASSERT_TRUE(events.WaitFor([&] { return events.errors.size() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(events.mu);
        EXPECT_NE(events.errors[0].find("overflow"), std::string::npos) << events.errors[0];
        EXPECT_LE(events.transfers.size(), 2u);  // at most what the buffer held
    }
    EXPECT_GE(simdaq::Overflows(), 1u);
    ASSERT_EQ(DAQmxClearTask(t), 0);
}

TEST_F(DaqDevice, UnpacedDeviceWaitsForTheConsumer) {
    StartBoard();
    // Without a set transfer rate the device waits for each event, so even 5 ms per event gives
    // ten transfers and no overflow.
    events.sleepMs = 5;
    TaskHandle t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.transfers.size() >= 10; }));
    const Events::Seen seen = events.Snapshot();  // before the clear, as above
    ASSERT_EQ(DAQmxClearTask(t), 0);
    EXPECT_TRUE(seen.errors.empty()) << seen.errors[0];
    EXPECT_EQ(simdaq::Overflows(), 0u);
}

TEST_F(DaqDevice, EventFunctionMayClearItsOwnTaskAndStartANewOne) {
    StartBoard();
    std::atomic<TaskHandle> second{nullptr};
    std::atomic<int> clearedFirst{0};
    std::atomic<bool> done{false};
    events.extra = [&](TaskHandle task) {
        // Only the first event does the swap; later events on either task return at once.
        if (done.exchange(true)) return;
        // What the resynchronisation does: stop and clear this task, make a new one.
        clearedFirst = (DAQmxStopTask(task) == 0 && DAQmxClearTask(task) == 0) ? 1 : -1;
        TaskHandle t2 = MakeInputTask(kN, 2 * kN);
        EXPECT_EQ(DAQmxStartTask(t2), 0);
        second = t2;
    };
    TaskHandle t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    // The new task may deliver before the first event function has returned.
    ASSERT_TRUE(events.WaitFor([&] { return events.transfers.size() >= 3 && second.load(); }));
    EXPECT_EQ(clearedFirst.load(), 1);
    // Only the new task is live: the first was cleared from inside its own event function.
    EXPECT_EQ(simdaq::LiveTasks(), 1u);
    ASSERT_EQ(DAQmxClearTask(second.load()), 0);
    EXPECT_EQ(simdaq::LiveTasks(), 0u);
}

TEST_F(DaqDevice, BoardSendsNothingWhileReadyForTransferIsActiveHigh) {
    StartBoard();
    TaskHandle t = MakeInputTask(kN, 2 * kN, DAQmx_Val_ActiveHigh);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    // 200 ms with a ready level the board does not read must bring no transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(simdaq::TransfersAcquired(), 0u);
    ASSERT_EQ(DAQmxClearTask(t), 0);
    // The same task made with the level the board reads delivers at once.
    t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    ASSERT_TRUE(events.WaitFor([&] { return !events.transfers.empty(); }));
    ASSERT_EQ(DAQmxClearTask(t), 0);
}

TEST_F(DaqDevice, AFailedReadLosesItsTransferWhicheverWayItFails) {
    struct Case {
        const char* name;
        simdaq::FaultPlan plan;
    };
    // Both plans hit the second read: failReadAt counts transfers from 0 and failCallNth counts
    // calls from 1.
    simdaq::FaultPlan byTransfer, byName;
    byTransfer.failReadAt = 1;
    byName.failCall = "DAQmxReadDigitalU32";
    byName.failCallNth = 2;
    // The device is reset for each case, so the first plan's faults and board state do not reach
    // the second; the event lists are cleared by hand.
    for (const Case& c : {Case{"failread", byTransfer}, Case{"failcall", byName}}) {
        simdaq::ResetDevice();
        events.transfers.clear();
        events.errors.clear();
        StartBoard();
        simdaq::SetFaults(c.plan);
        TaskHandle t = MakeInputTask(kN, 2 * kN);
        ASSERT_EQ(DAQmxStartTask(t), 0);
        ASSERT_TRUE(events.WaitFor([&] { return events.transfers.size() >= 3; })) << c.name;
        // Taken before the task is cleared: an event already under way would then read
        // from a cleared task, which fails as it should.
        const auto [transfers, errors] = events.Snapshot();
        ASSERT_EQ(DAQmxClearTask(t), 0);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find("injected"), std::string::npos) << c.name << ": " << errors[0];
        // Transfers 0, 2, 3: the failed one (two groups each) is gone, not read late.
        EXPECT_EQ(transfers[0][0], SimBoard::HeaderAt(0)) << c.name;
        EXPECT_EQ(transfers[1][0], SimBoard::HeaderAt(4)) << c.name;
        EXPECT_EQ(transfers[2][0], SimBoard::HeaderAt(6)) << c.name;
    }
}

TEST_F(DaqDevice, InjectedFaults) {
    StartBoard();
    simdaq::FaultPlan plan;
    // The read of transfer 1 fails, transfer 2 slips the header, transfer 4 stalls the board, and
    // the second DAQmxStartTask call fails.
    plan.failReadAt = 1;
    plan.badMarkerAt = 2;
    plan.stallAt = 4;
    plan.failCall = "DAQmxStartTask";
    plan.failCallNth = 2;
    simdaq::SetFaults(plan);
    TaskHandle t = MakeInputTask(kN, 2 * kN);
    ASSERT_EQ(DAQmxStartTask(t), 0);
    ASSERT_TRUE(
        events.WaitFor([&] { return events.transfers.size() + events.errors.size() >= 4; }));
    // The stall: nothing more arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> lock(events.mu);
        ASSERT_EQ(events.errors.size(), 1u);
        EXPECT_NE(events.errors[0].find("injected read failure"), std::string::npos);
        ASSERT_EQ(events.transfers.size(), 3u);
        EXPECT_EQ(events.transfers[0][0], SimBoard::HeaderAt(0));
        EXPECT_NE(events.transfers[1][0] & 0xFFFF, 0xAAAAu);  // transfer 2 slipped
        EXPECT_NE(events.transfers[2][0] & 0xFFFF, 0xAAAAu);  // and stays out of step
    }
    // Transfers 0 to 3 were taken; the stall held back the fifth.
    EXPECT_EQ(simdaq::TransfersAcquired(), 4u);
    // The stall ended the board's stream.
    EXPECT_FALSE(simdaq::Board().Streaming());
    ASSERT_EQ(DAQmxStopTask(t), 0);
    EXPECT_LT(DAQmxStartTask(t), 0);  // the second start
    EXPECT_NE(LastError().find("injected failure"), std::string::npos) << LastError();
    EXPECT_EQ(DAQmxStartTask(t), 0);  // the third works again
    ASSERT_EQ(DAQmxClearTask(t), 0);
}

TEST_F(DaqDevice, ConfigurationTextSetsShapeRateAndFaults) {
    std::string why;
    // Settings are separated by commas or semicolons; failcall takes a call name and the number of
    // the call that fails.
    EXPECT_TRUE(simdaq::Configure("samples=2,ntx=1;rate=0,failcall=DAQmxStopTask:1", &why)) << why;
    TaskHandle t = nullptr;
    ASSERT_EQ(DAQmxCreateTask("", &t), 0);
    // The first stop fails by the injected fault, yet the task still clears.
    EXPECT_LT(DAQmxStopTask(t), 0);
    EXPECT_EQ(DAQmxClearTask(t), 0);
    for (const char* bad :
         {"samples", "rate=-1", "failcall=DAQmxStopTask", "colour=3", "stall=x"}) {
        EXPECT_FALSE(simdaq::Configure(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

}  // namespace

#endif  // RADAR_REAL_DAQ
