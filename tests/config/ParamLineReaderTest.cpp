/*
 * Tests that _ParamLineReader cuts text into pieces of at most 99 characters, each marked with
 * whether a line end came right after it. LF and CR LF both end a line, a CR inside a line is kept
 * as text, and a CR at the very end of the text still ends the last line. Split drains the reader
 * and checks that it stopped only at the end of the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/ParamLineReader.h"

namespace {

using Piece = std::pair<std::string, bool>;  // text, followed by a line end

// Each element of the returned vector is a piece's visible text paired with its line-end flag, so
// a case can state the whole split as a literal.
std::vector<Piece> Split(const std::string& text) {
    _ParamLineReader reader(text);
    std::vector<Piece> out;
    _ParamLine line;
    while (reader.Next(line)) out.emplace_back(line.m_szText, line.m_bLineEnd);
    // Once Next returns false the reader must be at its end with no bytes left, so every byte of
    // the text went into some piece.
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.RemainingBytes(), 0u);
    return out;
}

TEST(ParamLineReader, SplitsLinesAndPieces) {
    const std::string p99(99, 'a');
    const std::string p98(98, 'b');
    struct Case {
        const char* name;
        std::string text;
        std::vector<Piece> expected;
    };
    // Exactly 99 characters fill one piece, and the line end after them is still seen; with 98
    // characters the CR LF straddles the piece limit yet counts as one line end, not an extra
    // empty piece.
    const Case cases[] = {
        {"empty text", "", {}},
        {"LF lines", "A=1\nB=2\n", {{"A=1", true}, {"B=2", true}}},
        {"CR LF lines", "A=1\r\nB=2\r\n", {{"A=1", true}, {"B=2", true}}},
        {"last line without line end", "A=1\nB=2", {{"A=1", true}, {"B=2", false}}},
        {"CR that ends the text", "A=1\r", {{"A=1", true}}},
        {"lone CR inside a line stays", "A\rB\n", {{"A\rB", true}}},
        {"blank lines", "\n\r\n\n", {{"", true}, {"", true}, {"", true}}},
        {"99 characters then LF: one piece", p99 + "\nX", {{p99, true}, {"X", false}}},
        {"99 characters then CR LF: one piece", p99 + "\r\nX", {{p99, true}, {"X", false}}},
        {"98 characters then CR LF across the boundary",
         p98 + "\r\nX",
         {{p98, true}, {"X", false}}},
        {"long line in pieces of 99",
         p99 + p99 + "cc\n",
         {{p99, false}, {p99, false}, {"cc", true}}},
        {"long last line without line end", p99 + "z", {{p99, false}, {"z", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.text), c.expected);
    }
}

TEST(ParamLineReader, EmbeddedNulEndsTheVisibleTextOnly) {
    // The explicit length keeps the NUL inside the string. The piece text, read as a C string,
    // stops at the NUL, so "junk" is never seen, while the line still ends at the following LF.
    const std::string text("A=1\0junk\nB=2\n", 13);
    EXPECT_EQ(Split(text), (std::vector<Piece>{{"A=1", true}, {"B=2", true}}));
}

}  // namespace
