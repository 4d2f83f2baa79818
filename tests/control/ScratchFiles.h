#pragma once
// A scratch directory removed with everything in it when the test ends, and a whole file
// read back, for the tests of program control that write files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace control_test {

struct TempDir {
    std::filesystem::path path;
    // Made under /tmp with the prefix and a unique ending.
    explicit TempDir(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr)
            ADD_FAILURE() << "no scratch directory " << name;
        else
            path = name;
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace control_test
