/*
 * Checks three platform directory helpers inside a fresh temporary directory: one that tells
 * whether a path is a directory, one that creates exactly one level, and one that lists the
 * regular files of a directory by name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Directory.h"

namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory of its own: other builds may run the same test at the same time.
        std::string pattern = (fs::temp_directory_path() / "dir-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the path of the
        // directory it created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_Root = pattern;
    }
    void TearDown() override { fs::remove_all(m_Root); }
    fs::path m_Root;
};

TEST_F(DirectoryTest, CreatesOneLevelOnly) {
    const std::string day = (m_Root / "d2024123").string();
    EXPECT_FALSE(platform::DirectoryExists(day));
    EXPECT_TRUE(platform::CreateDirectoryOneLevel(day));
    EXPECT_TRUE(platform::DirectoryExists(day));
    // Already there: reported, harmless.
    EXPECT_FALSE(platform::CreateDirectoryOneLevel(day));
    EXPECT_TRUE(platform::DirectoryExists(day));
    // A missing parent is not made.
    const std::string deep = (m_Root / "a" / "b").string();
    // The parent "a" does not exist, so the call fails and neither level is created.
    EXPECT_FALSE(platform::CreateDirectoryOneLevel(deep));
    EXPECT_FALSE(platform::DirectoryExists(deep));
}

TEST_F(DirectoryTest, AFileIsNotADirectory) {
    const fs::path file = m_Root / "x.r";
    std::ofstream(file) << "x";
    EXPECT_FALSE(platform::DirectoryExists(file.string()));
    // An existing file with the name counts neither as a directory nor as something to create.
    EXPECT_FALSE(platform::CreateDirectoryOneLevel(file.string()));
}

TEST_F(DirectoryTest, ListsRegularFilesByName) {
    for (const char* name : {"D2024123001.r", "D2024123000.r", "notes.txt"})
        std::ofstream(m_Root / name) << "x";
    fs::create_directory(m_Root / "sub");
    std::ofstream(m_Root / "sub" / "inner.r") << "x";

    // Only bare names come back, without the root, and neither the subdirectory nor the files
    // inside it are listed. The order is not relied on, so the names are sorted before the
    // comparison.
    std::vector<std::string> names = platform::ListFiles(m_Root.string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"D2024123000.r", "D2024123001.r", "notes.txt"}));

    // A missing path and a path that names a file both give an empty list rather than an error.
    EXPECT_TRUE(platform::ListFiles((m_Root / "missing").string()).empty());
    EXPECT_TRUE(platform::ListFiles((m_Root / "sub" / "inner.r").string()).empty());
}

}  // namespace
