// The bundled spectra experiment run through the real program with the simulated source:
// the stored spectra sit at the noise floor that the simulator's noise predicts.
//
// The simulator adds one real Gaussian noise sample n (mean 500, deviation 8, truncated to
// an integer) to both parts of every sample, so outside the echo x = n (1 + j) and
// |X_k|^2 = 2 |N_k|^2. For k != 0, E|N_k|^2 = F x var(n), with var(n) = 64 + 1/12 (the
// truncation adds a nearly uniform error of variance 1/12). Each stored self value is a sum
// of m_nIncohInt such products, so its mean is 2 x F x m_nIncohInt x (64 + 1/12).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The experiment of examples/spectra.racp.
constexpr uint32_t kH = 64, kC = 2, kF = 32, kIncohInt = 8, kSelf = 2, kCross = 1;
constexpr uint32_t kEchoFirst = 36, kEchoLast = 47;  // heights near the echo, left out

std::vector<fs::path> PdataFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".pdata") files.push_back(e.path());
    return files;
}

TEST(SpectraNoiseFloor, StoredSelfSpectraMatchTheSimulatorNoise) {
    const fs::path dir =
        fs::temp_directory_path() / ("spectra_floor_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(fs::path(RADAR_SOURCE_DIR) / "examples" / "spectra.racp", dir / "spectra.racp");
    const std::string command =
        "cd '" + dir.string() +
        "' && '" RADAR_ACQ_BINARY
        "' --cbsim -rf spectra.racp --blocks 2 </dev/null >console.txt 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::vector<fs::path> files = PdataFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    // Every block ends with its data: self floats, cross complex values, then the DC.
    const size_t selfBytes = size_t(kSelf) * kH * kF * 4;
    const size_t dataBytes = selfBytes + size_t(kCross) * kH * kF * 8 + size_t(kC) * kH * 8;
    std::ifstream in(files[0], std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff fileBytes = in.tellg();
    ASSERT_GT(fileBytes, std::streamoff(2 * dataBytes));
    std::vector<float> self(selfBytes / 4);
    in.seekg(fileBytes - std::streamoff(dataBytes));
    in.read(reinterpret_cast<char*>(self.data()), std::streamsize(selfBytes));
    ASSERT_TRUE(in.good());

    const double expected = 2.0 * kF * kIncohInt * (64.0 + 1.0 / 12.0);
    for (uint32_t pair = 0; pair < kSelf; ++pair) {
        double sum = 0;
        size_t count = 0;
        for (uint32_t h = 0; h < kH; ++h) {
            if (h >= kEchoFirst && h <= kEchoLast) continue;
            for (uint32_t k = 1; k < kF; ++k) {
                sum += self[(size_t(pair) * kH + h) * kF + k];
                ++count;
            }
        }
        // About 1600 values, each a sum of 8 products: the mean is within about 1 % of its
        // expectation; 5 % leaves room without hiding a factor of 2 or of F.
        EXPECT_NEAR(sum / double(count), expected, 0.05 * expected) << "self pair " << pair;
    }
    fs::remove_all(dir);
}

}  // namespace
