// Every reader of data-file names takes them apart through one parser: the numbers it
// reads decide where numbering continues, which file is repaired and what old days are
// removed, so a digit read from the wrong place or a name taken for the writer's own
// would act on the wrong file.

#include <gtest/gtest.h>

#include <string>

#include "storage/DataFileName.h"

namespace {

struct NameCase {
    const char* name;
    char letter;
    int year, day, set;
    std::size_t setDigits;
    const char* extension;
    bool writtenRaw;        // exactly a raw file name the writer gives
    bool writtenProcessed;  // exactly a processed one
};

TEST(DataFileName, ReadsTheWritersNamesAndTellsThemFromLookAlikes) {
    const NameCase cases[] = {
        {"D2024123007.r", 'D', 2024, 123, 7, 3, ".r", true, false},
        {"P2024001999.pdata", 'P', 2024, 1, 999, 3, ".pdata", false, true},
        // Set aside at start-up: still the writer's digits, no longer its name.
        {"D2024123007.r.damaged", 'D', 2024, 123, 7, 3, ".r.damaged", false, false},
        {"P2024123007.pd", 'P', 2024, 123, 7, 3, ".pd", false, false},
        // The kind is the letter's; a raw letter with the processed extension is neither.
        {"D2024123007.pdata", 'D', 2024, 123, 7, 3, ".pdata", false, false},
        // A longer set number is read whole (to nine digits), and is not the writer's.
        {"D20241230123.r", 'D', 2024, 123, 123, 4, ".r", false, false},
        {"D2024123000000012345.r", 'D', 2024, 123, 12, 12, ".r", false, false},
        {"D2024123007", 'D', 2024, 123, 7, 3, "", false, false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        storage::DataFileName n;
        ASSERT_TRUE(storage::ParseDataFileName(c.name, &n));
        EXPECT_EQ(n.letter, c.letter);
        EXPECT_EQ(n.year, c.year);
        EXPECT_EQ(n.day, c.day);
        EXPECT_EQ(n.set, c.set);
        EXPECT_EQ(n.setDigits, c.setDigits);
        EXPECT_EQ(std::string(n.extension), c.extension);
        EXPECT_EQ(n.IsWrittenName(false), c.writtenRaw);
        EXPECT_EQ(n.IsWrittenName(true), c.writtenProcessed);
    }
    // Too few digits, a letter in the date, another letter: not a data-file name at all.
    for (const char* name :
         {"D202412300.r", "D2024x23007.r", "d2024123007.r", "X2024123007.r", "D", ""}) {
        storage::DataFileName n;
        EXPECT_FALSE(storage::ParseDataFileName(name, &n)) << name;
    }
}

}  // namespace
