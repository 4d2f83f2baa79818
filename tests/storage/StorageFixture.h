#pragma once
// Shared set-up of the storage tests: a scratch data directory, the clock frozen in UTC,
// a small experiment record, and a reader of the file layout written from the byte
// offsets (never by casting structs).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "processing/ChainPlan.h"
#include "processing/ProcessBuffers.h"
#include "storage/DataWriter.h"

namespace storage_test {

namespace fs = std::filesystem;

// Seconds since 1970 of a UTC date and time.
inline int64_t Utc(int year, int month, int day, int hour, int min, int sec = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return static_cast<int64_t>(timegm(&t));
}

// 2024-05-02 is day 123 of the (leap) year 2024.
inline int64_t Day123(int hour, int min, int sec = 0) { return Utc(2024, 5, 2, hour, min, sec); }

inline uint16_t U16(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}
inline uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t{b.at(off)} | (uint32_t{b.at(off + 1)} << 8) | (uint32_t{b.at(off + 2)} << 16) |
           (uint32_t{b.at(off + 3)} << 24);
}
inline int32_t I32(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int32_t>(U32(b, off));
}
inline int16_t I16(const std::vector<uint8_t>& b, size_t off) {
    return static_cast<int16_t>(U16(b, off));
}
inline float F32(const std::vector<uint8_t>& b, size_t off) {
    const uint32_t bits = U32(b, off);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline std::vector<uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One block as read back from a data file.
struct ReadBlock {
    uint32_t headerSize = 0;
    uint16_t version = 0;
    uint32_t blockCount = 0;
    uint32_t time = 0;
    uint16_t millis = 0;
    int16_t timeZone = 0;
    int16_t dstFlag = 0;
    uint32_t reserved = 0;
    std::vector<uint8_t> firstHeader;  // the experiment headers, block 0 only
    std::vector<uint8_t> data;         // dataBytes bytes after the header
};

// Reads a whole file of blocks of dataBytes each. The first block's experiment headers
// are as long as its header-size field says; the file must end exactly after a block.
inline std::vector<ReadBlock> ReadBlocks(const fs::path& p, size_t dataBytes) {
    const std::vector<uint8_t> b = ReadFile(p);
    std::vector<ReadBlock> blocks;
    size_t off = 0;
    while (off < b.size()) {
        ReadBlock r;
        r.headerSize = U32(b, off);
        r.version = U16(b, off + 4);
        r.blockCount = U32(b, off + 6);
        r.time = U32(b, off + 10);
        r.millis = U16(b, off + 14);
        r.timeZone = I16(b, off + 16);
        r.dstFlag = I16(b, off + 18);
        r.reserved = U32(b, off + 20);
        size_t at = off + 24;
        if (blocks.empty()) {
            if (r.headerSize < 24 || at + (r.headerSize - 24) > b.size()) {
                ADD_FAILURE() << p << ": first header size " << r.headerSize << " does not fit";
                return blocks;
            }
            r.firstHeader.assign(b.begin() + at, b.begin() + at + (r.headerSize - 24));
            at += r.headerSize - 24;
        }
        if (at + dataBytes > b.size()) {
            ADD_FAILURE() << p << ": block " << blocks.size() << " is cut short";
            return blocks;
        }
        r.data.assign(b.begin() + at, b.begin() + at + dataBytes);
        off = at + dataBytes;
        blocks.push_back(std::move(r));
    }
    return blocks;
}

// The block a linked chain of 16-bit processing hands the writer: the last buffer of the
// raw list of b.
inline ChainOutput Last16(const _ProcessBuffers& b) {
    const size_t last = size_t(b.m_nRawBuffers - 1);
    return {b.m_ppBuf16.at(last), size_t{b.m_pSizes16.at(last)} * sizeof(Complex16)};
}

// Names of the regular files under dir, relative to it, sorted.
inline std::vector<std::string> FilesUnder(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A scratch base directory, UTC local time and a frozen clock on 2024 day 123, and an
// experiment record with one sampling window, one data window and no codes.
class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        platform::SetFakeTime(Day123(10, 0));
        char pattern[] = "/tmp/storage_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_base = m_root / "data";
        SetDataDir(m_base.string());

        _GRCParam& rc = m_param.MyGRCParam;
        rc.m_nNumWindows = 1;
        rc.Dyn_sfAcqH0 = {90.0f};
        rc.Dyn_sfAcqDH = {0.15f};
        rc.Dyn_nAcqNSA = {8};
        m_fix.m_nData_Windows = 1;
        m_fix.Dyn_sfData_H0 = {90.0f};
        m_fix.Dyn_sfData_DH = {0.15f};
        m_fix.Dyn_nData_NSA = {8};
    }
    void TearDown() override {
        platform::ClearFakeTime();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    void SetDataDir(const std::string& dir) {
        std::snprintf(m_param.MyGPParam.m_szDataDir, sizeof m_param.MyGPParam.m_szDataDir, "%s",
                      dir.c_str());
    }
    void SetExpName(const char* name) {
        std::snprintf(m_param.MyGPParam.m_szExpName, sizeof m_param.MyGPParam.m_szExpName, "%s",
                      name);
    }

    fs::path m_root;  // removed after the test
    fs::path m_base;  // m_szDataDir
    _ExpParam m_param;
    _FixPP m_fix;  // the data windows a chain would derive for m_param
};

}  // namespace storage_test
