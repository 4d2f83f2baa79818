// The simulated receiver board on its own: frame decoding, word latching, the programming
// rules for a start, and the layout of the stream it clocks out.

// The simulated device exists only in the default build (not with RADAR_REAL_DAQ).
#ifndef RADAR_REAL_DAQ

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acquisition/SimBoard.h"

namespace {

using simdaq::SimBoard;
using Cmd = SimBoard::Command;

void Bit(SimBoard& b, bool bit) { b.OnClockRise(bit); }

void Frame(SimBoard& b, uint32_t unit, uint32_t code, uint32_t flag, uint32_t value) {
    const uint32_t bits = (0x5u << 18) | (unit << 16) | (code << 12) | (flag << 11) | value;
    for (int i = 21; i >= 0; --i) Bit(b, (bits >> i) & 1);
}

void Word(SimBoard& b, uint16_t w) {
    b.OnWordWritten(w);
    b.OnClockRise(false);
}

// Reset, inputs, length, words: everything a start needs.
void Program(SimBoard& b, uint16_t channelWord, const std::vector<uint16_t>& words) {
    Frame(b, 0, 5, 0, 0);
    Frame(b, 2, 6, 0, channelWord);
    Frame(b, 2, 9, 1, static_cast<uint32_t>(words.size()));
    for (uint16_t w : words) Word(b, w);
}

TEST(SimBoard, DecodesExactFramesAndDropsUnfinishedOnesAtTheBoundary) {
    SimBoard b;
    Bit(b, false);               // the input set-up's own PFI3 edge latches a bit ...
    b.OnDataChange(true, true);  // ... which its PFI4 rise with PFI3 high drops
    Frame(b, 0, 5, 0, 0);
    b.OnDataChange(true, false);  // data edges with the clock low mean nothing
    b.OnDataChange(false, true);  // nor does a falling one with the clock high
    Frame(b, 2, 6, 0, 0x7FC);
    Frame(b, 2, 9, 1, 0x5A5);
    EXPECT_EQ(b.Commands(), (std::vector<Cmd>{{0, 5, 0, 0}, {2, 6, 0, 0x7FC}, {2, 9, 1, 0x5A5}}));
    EXPECT_EQ(b.StrayBits(), 1u);
    EXPECT_EQ(b.ChannelWord(), 0x7FC);
    EXPECT_EQ(b.AnnouncedLength(), 0x5A5u);
    EXPECT_TRUE(b.Refusals().empty());
}

TEST(SimBoard, MalformedFramesAreRejectedNotHuntedThrough) {
    // Each case sends a reset frame out of step with the board's frame boundary; the board
    // must not find the reset in it. A boundary then lets a good frame decode again.
    const uint32_t reset = (0x5u << 18) | (5u << 12);
    struct Case {
        const char* name;
        std::vector<bool> before;  // bits sent first
        int lost;                  // leading bits of the reset frame sent without a clock edge
        const char* refusal;       // nullptr: no frame completed, nothing to reject
    };
    const Case cases[] = {
        {"five-bit preamble 10101", {true}, 0, "malformed preamble 1010"},
        {"stray bit not dropped at a boundary", {false}, 0, "malformed preamble 0010"},
        {"first preamble bit without a clock edge", {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SimBoard b;
        for (bool bit : c.before) Bit(b, bit);
        for (int i = 21 - c.lost; i >= 0; --i) Bit(b, (reset >> i) & 1);
        EXPECT_TRUE(b.Commands().empty()) << c.name;
        const auto refusals = b.Refusals();
        if (c.refusal) {
            ASSERT_EQ(refusals.size(), 1u) << c.name;
            EXPECT_NE(refusals[0].find(c.refusal), std::string::npos)
                << c.name << ": " << refusals[0];
        } else {
            EXPECT_TRUE(refusals.empty()) << c.name;
        }
        b.OnDataChange(true, true);
        Frame(b, 0, 5, 0, 0);
        EXPECT_EQ(b.Commands(), (std::vector<Cmd>{{0, 5, 0, 0}})) << c.name;
    }
}

TEST(SimBoard, StrobeWithAWordWrittenLatchesTheWordNotABit) {
    SimBoard b;
    Program(b, 0x7FE, {0x703, 0x600, 0x001});
    EXPECT_EQ(b.FilterWords(), (std::vector<uint16_t>{0x703, 0x600, 0x001}));
    // The word strobes left the serial decoder untouched: the next frame decodes.
    Frame(b, 0, 10, 0, 0);
    EXPECT_EQ(b.Commands().back(), (Cmd{0, 10, 0, 0}));
    EXPECT_EQ(b.StrayBits(), 0u);
    EXPECT_TRUE(b.Streaming());
    EXPECT_TRUE(b.Refusals().empty());
}

TEST(SimBoard, StartNeedsTheWholeProgrammingSequence) {
    struct Case {
        const char* name;
        void (*steps)(SimBoard&);
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {"complete",
         [](SimBoard& b) {
             Program(b, 0x7FE, {0x700, 0x601});
         },
         ""},
        {"empty filter", [](SimBoard& b) { Program(b, 0x7FE, {}); }, ""},
        {"no reset",
         [](SimBoard& b) {
             Frame(b, 2, 6, 0, 0x7FE);
             Frame(b, 2, 9, 1, 0);
         },
         "start without reset"},
        {"no channel selection",
         [](SimBoard& b) {
             Frame(b, 0, 5, 0, 0);
             Frame(b, 2, 9, 1, 0);
         },
         "start without channel selection"},
        {"no filter length",
         [](SimBoard& b) {
             Frame(b, 0, 5, 0, 0);
             Frame(b, 2, 6, 0, 0x7FE);
         },
         "start without filter length"},
        {"one word short",
         [](SimBoard& b) {
             Program(b, 0x7FE, {0x700});
             Frame(b, 2, 9, 1, 2);  // announce 2, send 1
             Word(b, 0x700);
         },
         "filter words differ"},
        {"one word too many",
         [](SimBoard& b) {
             Program(b, 0x7FE, {0x700});
             Word(b, 0x601);
         },
         "more filter words than announced"},
        {"no input enabled", [](SimBoard& b) { Program(b, 0x7FF, {}); }, "no input enabled"},
        {"reset after programming",
         [](SimBoard& b) {
             Program(b, 0x7FE, {});
             Frame(b, 0, 5, 0, 0);
         },
         "start without channel selection"},
    };
    for (const Case& c : cases) {
        SimBoard b;
        c.steps(b);
        Frame(b, 0, 10, 0, 0);
        const std::string reason = c.reason;
        EXPECT_EQ(b.Streaming(), reason.empty()) << c.name;
        const auto refusals = b.Refusals();
        if (reason.empty()) {
            EXPECT_TRUE(refusals.empty()) << c.name;
        } else {
            std::string all;
            for (const auto& r : refusals) all += r + "; ";
            EXPECT_NE(all.find(reason), std::string::npos) << c.name << ": " << all;
        }
    }
}

TEST(SimBoard, StopAndResetEndTheStream) {
    SimBoard b;
    Program(b, 0x7FE, {});
    Frame(b, 0, 10, 0, 0);
    ASSERT_TRUE(b.Streaming());
    Frame(b, 0, 11, 0, 0);
    EXPECT_FALSE(b.Streaming());
    uint32_t x = 0;
    EXPECT_FALSE(b.Produce(&x, 1, 1));
}

TEST(SimBoard, StreamIsGroupsOfHeaderThenChHPSamplesOnTheEnabledInputs) {
    SimBoard b;
    b.SetShape(3, 2);       // 3 heights, 2 profiles per group
    Program(b, 0x7FA, {});  // inputs 1 and 3
    Frame(b, 0, 10, 0, 0);
    const uint32_t inputs[2] = {1, 3};
    const uint32_t groupLen = 1 + 3 * 2 * 2;
    // Three groups, cut into pieces that do not line up with them.
    std::vector<uint32_t> got(3 * groupLen);
    ASSERT_TRUE(b.Produce(got.data(), 5, 99));
    ASSERT_TRUE(b.Produce(got.data() + 5, 20, 99));
    ASSERT_TRUE(b.Produce(got.data() + 25, static_cast<uint32_t>(got.size()) - 25, 99));
    std::vector<uint32_t> want;
    for (uint64_t g = 0; g < 3; ++g) {
        want.push_back(SimBoard::HeaderAt(g));
        for (uint64_t p = 0; p < 2; ++p)
            for (uint32_t h = 0; h < 3; ++h)
                for (uint32_t c = 0; c < 2; ++c)
                    want.push_back(SimBoard::SampleAt(g * 2 + p, h, inputs[c]));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(got[0] & 0xFFFF, 0xAAAAu);
    EXPECT_EQ(got[groupLen] >> 16, 1u);  // group number in the high half-word

    // A slip puts every later header one sample early; a new start realigns the stream.
    b.Slip();
    std::vector<uint32_t> next(groupLen);
    ASSERT_TRUE(b.Produce(next.data(), groupLen, 99));
    EXPECT_NE(next[0] & 0xFFFF, 0xAAAAu);
    EXPECT_EQ(next[groupLen - 1], SimBoard::HeaderAt(4));
    Frame(b, 0, 10, 0, 0);
    ASSERT_TRUE(b.Produce(next.data(), 1, 99));
    EXPECT_EQ(next[0], SimBoard::HeaderAt(0));

    b.Stall();
    EXPECT_FALSE(b.Streaming());
    EXPECT_FALSE(b.Produce(next.data(), 1, 99));
}

TEST(SimBoard, SamplesAreDistinctAndCarryTheCodedEcho) {
    // Neighbouring profiles, heights and inputs differ, so a misplaced copy shows.
    EXPECT_NE(SimBoard::SampleAt(0, 0, 1), SimBoard::SampleAt(1, 0, 1));
    EXPECT_NE(SimBoard::SampleAt(0, 0, 1), SimBoard::SampleAt(0, 1, 1));
    EXPECT_NE(SimBoard::SampleAt(0, 0, 1), SimBoard::SampleAt(0, 0, 2));
    // Inside the echo, the sign of the real part follows the code and flips per pulse.
    const auto re = [](uint32_t s) { return static_cast<int16_t>(s & 0xFFFF); };
    EXPECT_GT(re(SimBoard::SampleAt(0, 10, 1)), 2000);
    EXPECT_LT(re(SimBoard::SampleAt(1, 10, 1)), -2000);
    EXPECT_LT(re(SimBoard::SampleAt(0, 15, 1)), -2000);  // the code's first -1
}

}  // namespace

#endif  // RADAR_REAL_DAQ
