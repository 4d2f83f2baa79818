#pragma once
// The simulated receiver board behind the simulated digital I/O device (test and
// demonstration builds only; the real build talks to the real board).
//
// Lines it listens to (the device calls in whenever an output line changes):
//  - PFI3 (clock / strobe) and PFI4 (serial data). On each rising edge of PFI3 the board
//    latches either a filter word or a serial bit:
//      * a WORD, when the word port ("Dev1/line0:10") was written since the previous PFI3
//        rising edge: the value written last is latched and the pending flag cleared;
//      * a SERIAL BIT otherwise, with the level PFI4 has at that edge.
//    So a word strobe is "word written, then PFI3 pulse"; a serial bit is "PFI4 set, then
//    PFI3 pulse" with no word write in between. PFI4 edges alone mean nothing.
//  - Serial frames are exactly 22 bits, MSB first: 0101, unit (2), code (4), flag (1),
//    value (11). The decoder counts bits from the last frame boundary; it does not hunt
//    for the preamble: a frame whose first four bits are not 0101 is rejected (recorded
//    with its bits) and the next bit starts the next frame. A rising edge of PFI4 while
//    PFI3 is high is the frame-boundary condition: bits of an unfinished frame are
//    dropped (StrayBits). The input set-up uses it to drop the bit its own PFI3 edge
//    latched. A PFI3 write that leaves the line high makes no edge and latches nothing.
//
// Commands it knows (unit, code, flag): reset (0,5,0), select channels (2,6,0) with the
// channel word, filter length (2,9,1) with the word count, start (0,10,0), stop (0,11,0).
// A start is refused (and recorded with its reason) unless, since the last reset, the
// board saw the channel selection, then the filter length, then exactly that many filter
// words, and at least one input is enabled. Reset stops streaming and forgets everything.
//
// Stream: once started, the board clocks out a continuous sequence of 32-bit samples in
// groups: one header sample (low half-word 0xAAAA, high half-word the group number since
// the start) then samples x channels x ntx data samples in ChHP order (channel fastest,
// then height, then profile), channels being the enabled inputs in ascending order. The
// data are deterministic coded echoes: SampleAt() gives every value, so tests can compare
// exactly. Without a configured shape, each group is as long as the device's transfer
// (one header per transfer).
//
// Thread safety: every member takes the board's own lock; callers may use it from any
// thread. The device calls in while holding its own lock (device lock, then board lock).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace simdaq {

class SimBoard {
public:
    struct Command {
        uint32_t unit = 0, code = 0, flag = 0, value = 0;
        bool operator==(const Command&) const = default;
    };

    // Marker in the low half-word of every group header.
    static constexpr uint16_t kMarker = 0xAAAA;

    // ---- line events (from the device) ----
    void OnClockRise(bool dataLevel);
    // PFI4 changed to dataLevel; clockHigh is PFI3's level at that moment.
    void OnDataChange(bool dataLevel, bool clockHigh);
    void OnWordWritten(uint16_t word);

    // ---- stream (from the device's acquisition thread) ----
    // Samples per profile and channel, and profiles per group. 0 samples = unset: a group
    // then spans one transfer.
    void SetShape(uint32_t samples, uint32_t ntx);
    bool Streaming() const;
    // Fills n samples of the stream. False (nothing written) when not streaming or stalled.
    // transferLen is the device's transfer length, used only when no shape is set.
    bool Produce(uint32_t* dst, uint32_t n, uint32_t transferLen);
    // Drops one sample of the stream: every later group boundary is out of step with the
    // transfers until the next start.
    void Slip();
    // Stops producing until the next start command.
    void Stall();

    // The data sample of a profile (counted from the start), height and 1-based input.
    static uint32_t SampleAt(uint64_t profile, uint32_t height, uint32_t input);
    static uint32_t HeaderAt(uint64_t group) {
        return kMarker | (static_cast<uint32_t>(group & 0xFFFF) << 16);
    }

    // ---- observation ----
    std::vector<Command> Commands() const;      // every decoded frame, in order
    std::vector<uint16_t> FilterWords() const;  // words latched since the last length
    std::vector<std::string> Refusals() const;  // reasons of refused starts and errors
    uint16_t ChannelWord() const;
    uint32_t AnnouncedLength() const;
    uint32_t StrayBits() const;                   // bits of unfinished frames dropped
    uint32_t Starts() const;                      // accepted start commands
    std::vector<uint32_t> EnabledInputs() const;  // from the channel word, ascending

    // Back to the state at power-up (the device's reset for tests).
    void PowerUp();

private:
    void SerialBitLocked(bool bit);
    void ExecuteLocked(const Command& c);
    void WordLocked(uint16_t word);

    mutable std::mutex m_mu;
    // serial decoder: bits since the last frame boundary
    uint32_t m_frameBits = 0;
    uint32_t m_frame = 0;
    uint32_t m_strayBits = 0;
    // word port
    bool m_wordPending = false;
    uint16_t m_pendingWord = 0;
    // programming state since the last reset
    bool m_seenReset = false;
    bool m_seenChannels = false;
    bool m_seenLength = false;
    uint16_t m_channelWord = 0x7FF;
    uint32_t m_announced = 0;
    uint32_t m_wordsLatched = 0;
    std::vector<uint16_t> m_words;
    bool m_tooManyWords = false;
    std::vector<Command> m_commands;
    std::vector<std::string> m_refusals;
    uint32_t m_starts = 0;
    // stream
    bool m_streaming = false;
    bool m_stalled = false;
    uint32_t m_samples = 0;
    uint32_t m_ntx = 1;
    std::vector<uint32_t> m_inputs;  // enabled inputs of the running stream
    uint64_t m_group = 0;            // group being produced
    uint64_t m_posInGroup = 0;       // 0 = header
    uint32_t m_pendingSlips = 0;
};

}  // namespace simdaq
