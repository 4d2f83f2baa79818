#pragma once
// What the receiver board understands on the device's output lines, and how long it needs.
//
// Serial link: data on PFI4, clock on PFI3. The board latches one bit on each PFI3 pulse
// with the level PFI4 has at that moment. A command is one 22-bit frame, each field most
// significant bit first: the start pattern 0101, unit (2 bits), code (4), flag (1), value
// (11). A rising edge of PFI4 while PFI3 is high is the frame boundary: the board drops the
// bits of an unfinished frame.
// Word port: the 11 lines "Dev1/line0:10" carry one filter word; the board latches it on
// the next PFI3 strobe.
//
// The board has no line that says it is ready: whatever it is told takes effect in its own
// time. The pauses below are the time it is given, each where the protocol needs it.

#include <cstdint>

namespace receiver_board {

// Output lines and ports of the device "Dev1".
inline constexpr const char* kClockLine = "/Dev1/PFI3";  // serial clock and word strobe
inline constexpr const char* kDataLine = "/Dev1/PFI4";   // serial data
inline constexpr const char* kWordPort = "Dev1/line0:10";

// A command frame's fixed fields.
struct Command {
    uint32_t unit, code, flag;
};
inline constexpr Command kReset{0, 5, 0};
inline constexpr Command kSelectChannels{2, 6, 0};  // value: the channel word
inline constexpr Command kFilterLength{2, 9, 1};    // value: the number of filter words
inline constexpr Command kStart{0, 10, 0};
inline constexpr Command kStop{0, 11, 0};

inline constexpr uint32_t kUnitBits = 2;
inline constexpr uint32_t kCodeBits = 4;
inline constexpr uint32_t kFlagBits = 1;
inline constexpr uint32_t kValueBits = 11;
inline constexpr uint32_t kValueMask = (1u << kValueBits) - 1;

// ---- time the board is given (milliseconds) ----

// A serial bit: PFI4 holds its level 1 ms before the clock rises, the clock stays high
// 1 ms, and PFI4 keeps the level 1 ms after the clock falls, so the board latches a
// settled level. A filter word's strobe is high for the same 1 ms.
inline constexpr uint32_t kLineSettleMs = 1;

// The frame boundary at the end of the input set-up: PFI4 stays low this long under the
// high clock before it rises, so the board sees a level change and not a glitch.
inline constexpr uint32_t kFrameBoundaryLowMs = 2;

// After each command and each step of the board set-up (tasks made, filter read, reset,
// channels and filter length announced, filter uploaded), before the reset that releases
// the lines, and after the start command before a caller may send the next one (a stop):
// the board acts on one step (a reset clears everything it was told) before the next one
// reaches it.
inline constexpr uint32_t kCommandSettleMs = 50;

// The input task and the board change one after the other, never together: after the
// input task stops, before the board's stop command, so the device no longer reads when
// the board stops sending; after that command, before the lines are brought low; and
// after the input task starts, before the start's settle time.
inline constexpr uint32_t kInputHandoverMs = 10;

// After the input is configured (its handshake lines driven, the frame boundary made),
// before the start command; and after the stop for a lost stream, before the board is
// programmed again: the board comes to rest under the new line levels first.
inline constexpr uint32_t kRestBeforeStartMs = 200;

}  // namespace receiver_board

// The most words the filter length command can announce: its value field has 11 bits.
constexpr uint32_t kMaxAnnouncedWords = receiver_board::kValueMask;
