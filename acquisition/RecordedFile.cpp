#include "acquisition/RecordedFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/ExpParam.h"
#include "storage/FileFormat.h"

namespace {

namespace fmt = storage::format;
using fmt::kBasicHeaderBytes;
using fmt::kMaxFirstHeaderBytes;
using fmt::kProcFixedBytes;
using fmt::kRcFixedBytes;
using fmt::kSysHeaderBytes;
constexpr uint32_t kFileVersion = fmt::kVersion;

uint32_t U32(const uint8_t* p) { return fmt::GetU32(p); }
uint16_t U16(const uint8_t* p) { return fmt::GetU16(p); }

// a x b, or UINT64_MAX when that does not fit: a size computed from header fields must
// never wrap around to a small value that happens to match.
uint64_t MulSat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t AddSat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Text(const char* format, unsigned long long a, unsigned long long b = 0,
                 unsigned long long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

bool ReadRecordedFileInfo(const std::string& path, RecordedFileInfo* info, std::string* why) {
    *info = RecordedFileInfo{};
    info->m_szPath = path;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        *why = "cannot be read to its end";
        return false;
    }
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        *why = "has no readable size";
        return false;
    }
    info->m_nFileBytes = uint64_t(size);
    constexpr uint32_t kFixed = fmt::kSmallestFirstHeaderBytes;
    if (info->m_nFileBytes < kFixed) {
        *why = Text("holds %llu bytes, fewer than the %llu of the smallest first header",
                    info->m_nFileBytes, kFixed);
        return false;
    }

    uint8_t basic[kBasicHeaderBytes];
    if (std::fread(basic, 1, sizeof basic, file.get()) != sizeof basic) {
        *why = "cannot be read";
        return false;
    }
    const uint32_t headerBytes = U32(basic + fmt::basic::kHeaderSize);
    info->m_nVersion = U16(basic + fmt::basic::kVersion);
    if (info->m_nVersion != kFileVersion) {
        *why = Text("has format version %llu in its first block, not %llu", info->m_nVersion,
                    kFileVersion);
        return false;
    }
    if (U32(basic + fmt::basic::kBlockCount) != 0) {
        *why = Text("starts with block number %llu, not 0", U32(basic + fmt::basic::kBlockCount));
        return false;
    }
    if (headerBytes < kFixed || headerBytes > kMaxFirstHeaderBytes ||
        headerBytes > info->m_nFileBytes) {
        *why = Text(
            "has a first header size of %llu bytes: it must lie between %llu and the "
            "file size %llu",
            headerBytes, kFixed, info->m_nFileBytes);
        return false;
    }
    std::vector<uint8_t> head(headerBytes - kBasicHeaderBytes);
    if (std::fread(head.data(), 1, head.size(), file.get()) != head.size()) {
        *why = "cannot be read through its first header";
        return false;
    }
    const uint8_t* sys = head.data();
    if (U32(sys + fmt::sys::kSize) != kSysHeaderBytes) {
        *why = Text("has a system header size of %llu, not %llu", U32(sys + fmt::sys::kSize),
                    kSysHeaderBytes);
        return false;
    }
    info->m_nSamples = U32(sys + fmt::sys::kSamples);
    info->m_nAcqProfiles = U32(sys + fmt::sys::kProfiles);
    info->m_nChannels = U32(sys + fmt::sys::kChannels);

    // Radar-controller header: its size must match its own counts.
    const uint8_t* rc = sys + kSysHeaderBytes;
    const uint64_t rcBytes = U32(rc + fmt::rc::kSize);
    const uint64_t windows = U32(rc + fmt::rc::kNumWindows), taus = U32(rc + fmt::rc::kNumTaus),
                   codeType = U32(rc + fmt::rc::kCodeType);
    uint64_t rcExpected = kRcFixedBytes + fmt::rc::kWindowBytes * windows + fmt::rc::kTauBytes * taus;
    if (codeType != 0 && rcExpected + 8 <= head.size() - kSysHeaderBytes) {
        const uint64_t codes = U32(rc + rcExpected), bauds = U32(rc + rcExpected + 4);
        rcExpected = AddSat(rcExpected, AddSat(8, MulSat(MulSat(4, codes), fmt::CodeWords(bauds))));
    }
    if (rcBytes != rcExpected || kSysHeaderBytes + rcBytes + kProcFixedBytes > head.size()) {
        *why = Text(
            "has a radar-controller header size of %llu bytes where its windows, taus "
            "and codes take %llu",
            rcBytes, rcExpected);
        return false;
    }

    // Processing header: size, block size, flags, data windows.
    const uint8_t* proc = rc + rcBytes;
    const uint64_t procBytes = U32(proc + fmt::proc::kSize);
    info->m_nExpType = U32(proc + fmt::proc::kExpType);
    info->m_nDataBlockBytes = U32(proc + fmt::proc::kSizeOfDataBlock);
    info->m_nDataWindows = U32(proc + fmt::proc::kDataWindows);
    info->m_nProcessFlags = U32(proc + fmt::proc::kProcessFlags);
    const uint64_t pairs = U32(proc + fmt::proc::kSpecCombinations);
    uint64_t procExpected = kProcFixedBytes + uint64_t{fmt::proc::kWindowBytes} * info->m_nDataWindows +
                            fmt::proc::kPairBytes * pairs;
    if ((info->m_nProcessFlags & PROCFLAG_PROCESS_CODES) != 0 &&
        kSysHeaderBytes + rcBytes + procExpected + 8 <= head.size()) {
        const uint8_t* codes = proc + procExpected;
        procExpected =
            AddSat(procExpected, AddSat(8, MulSat(MulSat(4, U32(codes)), U32(codes + 4))));
    }
    if (procBytes != procExpected ||
        kBasicHeaderBytes + kSysHeaderBytes + rcBytes + procBytes != headerBytes) {
        *why = Text(
            "has a processing header of %llu bytes where its data windows, pairs and "
            "codes take %llu (first header size %llu)",
            procBytes, procExpected, headerBytes);
        return false;
    }
    uint64_t heights = 0;
    for (uint32_t w = 0; w < info->m_nDataWindows; ++w) {
        const int32_t nsa = int32_t(
            U32(proc + kProcFixedBytes + fmt::proc::kWindowBytes * w + fmt::proc::kHeightsInWindow));
        if (nsa < 0) {
            char text[96];
            std::snprintf(text, sizeof text, "has %d heights in data window %u", nsa, w);
            *why = text;
            return false;
        }
        heights += uint64_t(nsa);
    }
    if (heights > UINT32_MAX) {
        *why = Text("has %llu heights per profile", heights);
        return false;
    }
    info->m_nHeights = uint32_t(heights);
    info->m_nFirstHeaderBytes = headerBytes;

    switch (info->m_nProcessFlags & PROCFLAG_DATATYPE_MASK) {
        case PROCFLAG_DATATYPE_SHORT:
            info->m_nElementBytes = 4;
            break;
        case PROCFLAG_DATATYPE_FLOAT:
            info->m_nElementBytes = 8;
            break;
        default:
            info->m_nElementBytes = 0;
            break;
    }
    uint64_t dcBytes = 0;
    if (info->m_nElementBytes == 8 && (info->m_nProcessFlags & PROCFLAG_SAVE_CHANNELS_DC) != 0) {
        const uint64_t dc = MulSat(heights, info->m_nChannels);
        dcBytes = MulSat(8, dc);
        info->m_nDCValues = dc > UINT32_MAX ? UINT32_MAX : uint32_t(dc);
    }
    if (dcBytes > info->m_nDataBlockBytes) {
        *why = Text("has a data block of %llu bytes, less than its %llu bytes of channel DC",
                    info->m_nDataBlockBytes, dcBytes);
        return false;
    }
    const uint64_t perProfile =
        MulSat(MulSat(heights, info->m_nChannels), info->m_nElementBytes);
    const uint64_t sampleBytes = info->m_nDataBlockBytes - dcBytes;
    if (info->m_nExpType == 0 && perProfile != 0 && sampleBytes % perProfile == 0)
        info->m_nProfiles = uint32_t(sampleBytes / perProfile);

    // Blocks: the first carries the whole first header, every later one 24 bytes.
    // A format without samples stores headers only.
    const uint64_t data = info->m_nElementBytes != 0 ? info->m_nDataBlockBytes : 0;
    const fmt::BlockSplit split = fmt::SplitBlocks(info->m_nFileBytes, headerBytes, data);
    info->m_nBlocks = split.blocks;
    // Without a complete block the tail is what follows the first header.
    info->m_nTailBytes = split.blocks != 0 ? split.tailBytes : info->m_nFileBytes - headerBytes;
    return true;
}
