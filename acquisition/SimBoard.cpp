/*
 * Simulates the receiver board's side of the programming lines and of its data stream. Each clock
 * rise, under the board lock, either latches a pending filter word or shifts one serial bit into a
 * 22-bit frame, and each finished frame is decoded and run against a programming state that must
 * go reset, channel selection, filter length, filter words before a start is accepted. An accepted
 * start fixes the enabled inputs and rewinds the stream counters, and Produce then emits header
 * and data samples by their position in the current group, with SampleAt giving each data value.
 * PowerUp clears everything except the shape.
 */
#include "acquisition/SimBoard.h"

#include <cstdio>

namespace simdaq {
namespace {

// Barker 13: the echo's phase code, one baud per height.
constexpr int kCode[13] = {1, 1, 1, 1, 1, -1, -1, 1, 1, -1, 1, -1, 1};
constexpr uint32_t kEchoFirstHeight = 10;
constexpr int kEchoAmplitude = 3000;

// Each part is narrowed to int16_t and then read as 16 unsigned bits, so negatives keep their
// two's complement: re -1, im 2 gives 0x0002FFFF, with the real part in the low half.
uint32_t Pack(int re, int im) {
    return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(re))) |
           (static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(im))) << 16);
}

}  // namespace

uint32_t SimBoard::SampleAt(uint64_t profile, uint32_t height, uint32_t input) {
    // A small deterministic pattern (distinct for neighbouring profiles, heights and
    // inputs) under a coded echo whose sign alternates from pulse to pulse; each input sees
    // the echo with its own scale. Values stay far inside 16 bits.
    const uint64_t p = profile;
    // The mask keeps 10 bits (0..1023) and the subtraction centres them on -512..511; profile 0,
    // height 0, input 1 gives 1009 - 512 = 497.
    int re = static_cast<int>((p * 31 + height * 7 + input * 1009) & 0x3FF) - 512;
    int im = static_cast<int>((p * 17 + height * 13 + input * 257) & 0x3FF) - 512;
    // Heights 10 to 22 carry one baud each; with the base, values stay within ±3511.
    if (height >= kEchoFirstHeight && height < kEchoFirstHeight + 13) {
        const int sign = (p & 1) ? -1 : 1;
        const int a = sign * kCode[height - kEchoFirstHeight] * kEchoAmplitude;
        re += a;
        // Multiplies before dividing, so with a = 3000 input 1 gets 750, input 2 gets 1500, and
        // inputs 4 and 8 get 0.
        im += a * static_cast<int>(input % 4) / 4;
    }
    return Pack(re, im);
}

void SimBoard::OnClockRise(bool dataLevel) {
    std::lock_guard<std::mutex> lock(m_mu);
    // A pending word takes the whole clock edge: the data level at that edge is not shifted in as
    // a serial bit.
    if (m_wordPending) {
        m_wordPending = false;
        WordLocked(m_pendingWord);
    } else {
        SerialBitLocked(dataLevel);
    }
}

void SimBoard::OnWordWritten(uint16_t word) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_pendingWord = word;
    m_wordPending = true;
}

void SimBoard::WordLocked(uint16_t word) {
    ++m_wordsLatched;
    if (!m_seenLength) {
        m_refusals.push_back("filter word before the filter length");
        return;
    }
    // Surplus words are not stored, but the flag makes the next start fail even though m_words
    // then equals the announced count.
    if (m_words.size() >= m_announced) {
        m_tooManyWords = true;
        m_refusals.push_back("filter word beyond the announced length");
        return;
    }
    m_words.push_back(word);
}

void SimBoard::OnDataChange(bool dataLevel, bool clockHigh) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Only a rising data edge while the clock is high marks a frame boundary; any bits already
    // collected are counted as stray.
    if (!dataLevel || !clockHigh) return;
    m_strayBits += m_frameBits;
    m_frameBits = 0;
    m_frame = 0;
}

void SimBoard::SerialBitLocked(bool bit) {
    m_frame = (m_frame << 1) | (bit ? 1u : 0u);
    // Bits arrive MSB first, so after 22 of them the preamble sits in bits 21..18.
    if (++m_frameBits < 22) return;
    const uint32_t frame = m_frame;
    m_frameBits = 0;
    m_frame = 0;
    // 0x5 is the preamble 0101. A reset frame (unit 0, code 5, flag 0, value 0) is 0x145000.
    if ((frame >> 18) != 0x5) {
        char why[96];
        std::snprintf(why, sizeof why, "malformed preamble %u%u%u%u in frame 0x%06X",
                      (frame >> 21) & 1, (frame >> 20) & 1, (frame >> 19) & 1, (frame >> 18) & 1,
                      frame);
        m_refusals.push_back(why);
        return;
    }
    Command c;
    c.unit = (frame >> 16) & 0x3;
    c.code = (frame >> 12) & 0xF;
    c.flag = (frame >> 11) & 0x1;
    c.value = frame & 0x7FF;
    m_commands.push_back(c);
    ExecuteLocked(c);
}

void SimBoard::ExecuteLocked(const Command& c) {
    char why[128];
    if (c.unit == 0 && c.code == 5 && c.flag == 0) {  // reset
        m_streaming = false;
        m_stalled = false;
        m_seenReset = true;
        m_seenChannels = false;
        m_seenLength = false;
        // A set bit disables its input, so 0x7FF leaves every input disabled until a selection
        // arrives.
        m_channelWord = 0x7FF;
        m_announced = 0;
        m_words.clear();
        m_tooManyWords = false;
        return;
    }
    if (c.unit == 2 && c.code == 6 && c.flag == 0) {  // select channels
        if (!m_seenReset) {
            m_refusals.push_back("channel selection before reset");
            return;
        }
        m_channelWord = static_cast<uint16_t>(c.value);
        m_seenChannels = true;
        return;
    }
    if (c.unit == 2 && c.code == 9 && c.flag == 1) {  // filter length
        if (!m_seenChannels) {
            m_refusals.push_back("filter length before channel selection");
            return;
        }
        m_announced = c.value;
        // A new length restarts the word count, so words latched under an earlier length do not
        // count toward this one.
        m_words.clear();
        m_tooManyWords = false;
        m_seenLength = true;
        return;
    }
    if (c.unit == 0 && c.code == 10 && c.flag == 0) {  // start
        const char* reason = nullptr;
        if (!m_seenReset)
            reason = "start without reset";
        else if (!m_seenChannels)
            reason = "start without channel selection";
        else if (!m_seenLength)
            reason = "start without filter length";
        else if (m_tooManyWords)
            reason = "more filter words than announced";
        else if (m_words.size() != m_announced)
            reason = "filter words differ from the length";
        else if ((m_channelWord & 0x1FF) == 0x1FF)
            reason = "start with no input enabled";
        if (reason) {
            std::snprintf(why, sizeof why, "%s (words %zu, announced %u)", reason, m_words.size(),
                          m_announced);
            m_refusals.push_back(why);
            return;
        }
        m_inputs.clear();
        for (uint32_t bit = 0; bit < 9; ++bit)
            if ((m_channelWord & (1u << bit)) == 0) m_inputs.push_back(bit + 1);
        m_streaming = true;
        m_stalled = false;
        m_group = 0;
        m_posInGroup = 0;
        m_pendingSlips = 0;
        ++m_starts;
        return;
    }
    if (c.unit == 0 && c.code == 11 && c.flag == 0) {  // stop
        m_streaming = false;
        return;
    }
    std::snprintf(why, sizeof why, "unknown command unit %u code %u flag %u value %u", c.unit,
                  c.code, c.flag, c.value);
    m_refusals.push_back(why);
}

void SimBoard::SetShape(uint32_t samples, uint32_t ntx) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_samples = samples;
    m_ntx = ntx == 0 ? 1 : ntx;
}

bool SimBoard::Streaming() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_streaming && !m_stalled;
}

bool SimBoard::Produce(uint32_t* dst, uint32_t n, uint32_t transferLen) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_streaming || m_stalled) return false;
    const uint64_t channels = m_inputs.size();
    const uint64_t perProfile =
        m_samples > 0 ? uint64_t{m_samples} * channels : (transferLen > 1 ? transferLen - 1 : 1);
    const uint64_t ntx = m_samples > 0 ? m_ntx : 1;
    const uint64_t groupLen = 1 + perProfile * ntx;
    // Heights per profile when no shape is set: the data of one transfer as one profile.
    const uint64_t heights = m_samples > 0 ? m_samples : perProfile / channels;
    uint32_t i = 0;
    while (i < n) {
        // A slip takes up a stream position without writing it, so every later sample lands one
        // slot earlier in dst.
        if (m_pendingSlips > 0) {
            --m_pendingSlips;
        } else if (m_posInGroup == 0) {
            dst[i++] = HeaderAt(m_group);
        } else {
            const uint64_t k = m_posInGroup - 1;
            // Example with samples 4, two inputs, ntx 3: perProfile 8, groupLen 25; position 11
            // gives k 10, t 1, rem 2, h 1, c 0, i.e. profile m_group * 3 + 1.
            const uint64_t t = k / perProfile;
            const uint64_t rem = k % perProfile;
            const uint64_t h = rem / channels;
            const uint64_t c = rem % channels;
            // Heights past the last one occur only without a shape, when perProfile is not a
            // multiple of channels; those positions are filled with 0.
            dst[i++] = h < heights
                           ? SampleAt(m_group * ntx + t, static_cast<uint32_t>(h), m_inputs[c])
                           : 0;
        }
        if (++m_posInGroup == groupLen) {
            m_posInGroup = 0;
            ++m_group;
        }
    }
    return true;
}

void SimBoard::Slip() {
    std::lock_guard<std::mutex> lock(m_mu);
    ++m_pendingSlips;
}

void SimBoard::Stall() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stalled = true;
}

// Each observer returns a copy taken under the lock, so callers never hold the board's state after
// it returns.
std::vector<SimBoard::Command> SimBoard::Commands() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_commands;
}

std::vector<uint16_t> SimBoard::FilterWords() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_words;
}

std::vector<std::string> SimBoard::Refusals() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_refusals;
}

uint16_t SimBoard::ChannelWord() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_channelWord;
}

uint32_t SimBoard::AnnouncedLength() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_announced;
}

uint32_t SimBoard::StrayBits() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_strayBits;
}

uint32_t SimBoard::Starts() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_starts;
}

std::vector<uint32_t> SimBoard::EnabledInputs() const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<uint32_t> inputs;
    // This decodes the current channel word, which can differ from m_inputs of a running stream
    // after a later channel selection.
    for (uint32_t bit = 0; bit < 9; ++bit)
        if ((m_channelWord & (1u << bit)) == 0) inputs.push_back(bit + 1);
    return inputs;
}

void SimBoard::PowerUp() {
    std::lock_guard<std::mutex> lock(m_mu);
    // The shape is kept across power-up because it comes from the acquisition side, not from the
    // board's programming.
    const uint32_t samples = m_samples, ntx = m_ntx;
    m_frameBits = m_frame = m_strayBits = 0;
    m_wordPending = false;
    m_pendingWord = 0;
    m_seenReset = m_seenChannels = m_seenLength = false;
    m_channelWord = 0x7FF;
    m_announced = m_wordsLatched = 0;
    m_words.clear();
    m_tooManyWords = false;
    m_commands.clear();
    m_refusals.clear();
    m_starts = 0;
    m_streaming = m_stalled = false;
    m_inputs.clear();
    m_group = m_posInGroup = 0;
    m_pendingSlips = 0;
    m_samples = samples;
    m_ntx = ntx;
}

}  // namespace simdaq
