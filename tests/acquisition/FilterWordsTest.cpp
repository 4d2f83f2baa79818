// The words the board is programmed with: the channel word from the selected inputs and
// the filter words from the filter file text.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/FilterFile.h"
#include "acquisition/ZEDAControl.h"
#include "config/ExpParam.h"

namespace {

// Parses into a buffer of capacity plus eight words, all preset to 0xDEAD. It then checks that the
// eight words past the capacity still hold 0xDEAD and keeps only the first r.count words, so the
// unwritten filler never reaches a comparison.
std::vector<uint16_t> Parse(const std::string& text, FilterReadResult* out = nullptr,
                            uint32_t capacity = kMaxFilterWords) {
    std::vector<uint16_t> words(capacity + 8, 0xDEAD);  // guard past the capacity
    const FilterReadResult r = ParseFilterText(text.data(), text.size(), words.data(), capacity);
    for (size_t i = capacity; i < words.size(); ++i) EXPECT_EQ(words[i], 0xDEAD) << "written past";
    if (out) *out = r;
    words.resize(r.count);
    return words;
}

struct ChannelCase {
    const char* name;
    std::vector<int32_t> inputs;  // CHANNEL(0)... entries
    uint16_t word;
};

// Each enabled input appears to clear one bit of 0x7FF, input n clearing bit n-1. For example, {1,
// 2} gives 0x7FF - 0x3 = 0x7FC, and input 9 gives 0x7FF - 0x100 = 0x6FF, while -3 and 10 leave the
// word unchanged.
TEST(ChannelWord, EnabledInputsReadZero) {
    const ChannelCase cases[] = {
        {"inputs 1 and 2", {1, 2}, 0x7FC},
        {"none", {}, 0x7FF},
        {"order does not matter", {2, 0, 1}, 0x7FC},
        {"input 9 in the last slot", {0, 0, 0, 0, 0, 0, 0, 0, 9}, 0x6FF},
        {"all nine", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x600},
        {"out-of-range numbers ignored", {-3, 10, 4}, 0x7F7},
    };
    for (const ChannelCase& c : cases) {
        _ExpParam param;
        // Only the first inputs.size() slots are set; the other slots keep the values of the
        // freshly built _ExpParam.
        for (size_t i = 0; i < c.inputs.size(); ++i) param.m_nChannelInput[i] = c.inputs[i];
        // g_ZEDAControl is one object shared by all cases, so each case ends with
        // SetParameters(nullptr) before its local param goes out of scope.
        _ZEDAControl& z = g_ZEDAControl;
        z.SetParameters(&param);
        z.ComputeChannelWord();
        EXPECT_EQ(z.m_wChannelWord, c.word) << c.name;
        z.ComputeChannelWord();  // computed afresh, not accumulated
        EXPECT_EQ(z.m_wChannelWord, c.word) << c.name;
        z.SetParameters(nullptr);
    }
}

struct FilterCase {
    const char* name;
    std::string text;
    std::vector<uint16_t> words;
};

TEST(FilterText, LinesBecomeRegisterWrites) {
    const std::vector<uint16_t> run = {0x703, 0x600, 0x001, 0x703, 0x600, 0x000};
    // In these cases a write is a kind word (0x700 for a coefficient, 0x703 for register 3), then
    // an address 0x6nn from a counter kept per kind, then value bytes tagged 0x3nn down to 0x0nn.
    // The address written in the text is not used. For example, 258 = 0x00000102 gives 0x300,
    // 0x200, 0x101, 0x002.
    const FilterCase cases[] = {
        {"control registers 0x300..0x302",
         "3 0x300 -> 1\n3 0x301 -> 0\n3 0x302 -> 5\n",
         {0x703, 0x600, 0x001, 0x703, 0x601, 0x000, 0x703, 0x602, 0x3FF, 0x2FF, 0x1FF, 0x0FF}},
        {"coefficient 258 at address 0",
         "  c0 -> 258\n",
         {0x700, 0x600, 0x300, 0x200, 0x101, 0x002}},
        {"coefficient -1", " -> -1\n", {0x700, 0x600, 0x3FF, 0x2FF, 0x1FF, 0x0FF}},
        {"coefficient 0 keeps all four bytes",
         " ->0\n",
         {0x700, 0x600, 0x300, 0x200, 0x100, 0x000}},
        {"control register drops every zero byte but the last",
         "3 ->65536\n",
         {0x703, 0x600, 0x201, 0x000}},
        {"control register with a zero middle byte",
         "3 ->16711680\n",  // 0x00FF0000
         {0x703, 0x600, 0x2FF, 0x000}},
        {"R ends the reading", "R\n3 -> 7\n c -> 9\n", run},
        {"R after a coefficient",
         " -> 1\nRUN\n -> 2\n",
         {0x700, 0x600, 0x300, 0x200, 0x100, 0x001, 0x703, 0x600, 0x001, 0x703, 0x600, 0x000}},
        {"other first characters change nothing",
         "# comment -> 99\n\nx -> 5\n\r\n -> 3\n",
         {0x700, 0x600, 0x300, 0x200, 0x100, 0x003}},
        {"counters are separate",
         " -> 1\n3 -> 2\n -> 3\n",
         {0x700, 0x600, 0x300, 0x200, 0x100, 0x001, 0x703, 0x600, 0x002, 0x700, 0x601, 0x300, 0x200,
          0x100, 0x003}},
        {"CR LF lines",
         "3 a -> 1\r\n c -> 258\r\nR\r\n",
         {0x703, 0x600, 0x001, 0x700, 0x600, 0x300, 0x200, 0x101, 0x002, 0x703, 0x600, 0x001, 0x703,
          0x600, 0x000}},
        {"only the first arrow counts", " x->12->34\n", {0x700, 0x600, 0x300, 0x200, 0x100, 0x00C}},
        {"number taken modulo 2^32", " ->4294967297\n", {0x700, 0x600, 0x300, 0x200, 0x100, 0x001}},
        {"last line without a newline", "3 -> 2", {0x703, 0x600, 0x002}},
        {"empty file", "", {}},
    };
    for (const FilterCase& c : cases) EXPECT_EQ(Parse(c.text), c.words) << c.name;
}

TEST(FilterText, LineWithoutArrowKeepsItsAddressAndWritesZero) {
    FilterReadResult r;
    // " c0 258" has no arrow, yet it still uses coefficient address 0 and writes 0, so the
    // following " -> 1" gets address 1 (0x601). It is the second line, so lines are counted from
    // 1.
    const auto words = Parse("# head\n c0 258\n -> 1\n", &r);
    EXPECT_EQ(words, (std::vector<uint16_t>{0x700, 0x600, 0x300, 0x200, 0x100, 0x000, 0x700, 0x601,
                                            0x300, 0x200, 0x100, 0x001}));
    EXPECT_EQ(r.missingValues, 1u);
    EXPECT_EQ(r.firstMissingLine, 2u);
}

TEST(FilterText, LongLineIsOneLine) {
    // A 300-character comment whose tail would look like coefficient lines if it were cut.
    std::string text =
        "#" + std::string(150, 'x') + " -> 5" + std::string(150, ' ') + "-> 6\n -> 1\n";
    EXPECT_EQ(Parse(text), (std::vector<uint16_t>{0x700, 0x600, 0x300, 0x200, 0x100, 0x001}));
}

TEST(FilterText, RegisterWriteThatDoesNotFitStopsReadingWithoutWritingPastCapacity) {
    // 341 coefficients x 6 words = 2046; the next one does not fit 2048.
    std::string text;
    // 341 coefficients fill 2046 words, and the 342nd would need words 2046 to 2051. It is refused
    // whole, so count stays 2046, and lines after it are not read.
    for (int i = 0; i < 345; ++i) text += " -> 1\n";
    FilterReadResult r;
    const auto words = Parse(text, &r);
    EXPECT_TRUE(r.overflowed);
    EXPECT_EQ(r.count, 2046u);
    EXPECT_EQ(r.overflowLine, 342u);

    // The run sequence obeys the same rule; an exact fit is no overflow.
    Parse(" -> 1\nR\n", &r, 11);
    EXPECT_TRUE(r.overflowed);
    EXPECT_FALSE(r.ended);
    Parse(" -> 1\nR\n", &r, 12);
    EXPECT_FALSE(r.overflowed);
    EXPECT_TRUE(r.ended);
}

TEST(FilterFile, MissingFileIsReportedAndGivesNoWords) {
    uint16_t words[4] = {1, 2, 3, 4};
    FilterReadResult r;
    // Presetting count to 99 shows that a failed read sets it to 0, and words[0] still being 1
    // shows the buffer was not written.
    r.count = 99;
    EXPECT_FALSE(ReadFilterPath("/nonexistent/dir/filter.txt", words, 4, &r));
    EXPECT_FALSE(ReadFilterPath("", words, 4, &r));
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(words[0], 1);
}

TEST(FilterFile, PathAndTextGiveTheSameWords) {
    const std::string text = "3 -> 1\n -> -2\r\nR\n";
    // mkstemp replaces the XXXXXX with a unique name and returns an open descriptor, which fdopen
    // wraps for writing.
    char path[] = "/tmp/zeda_filterXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    uint16_t words[64];
    FilterReadResult r;
    ASSERT_TRUE(ReadFilterPath(path, words, 64, &r));
    std::remove(path);
    // The text mixes LF and CR LF endings and includes a negative coefficient, so reading from the
    // file must give exactly what parsing the same bytes gives.
    EXPECT_EQ(std::vector<uint16_t>(words, words + r.count), Parse(text));
}

}  // namespace
