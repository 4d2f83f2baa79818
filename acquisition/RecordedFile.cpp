/*
 * Reads and checks a recorded file's first header and fills a RecordedFileInfo.
 * ReadRecordedFileInfo opens the file and runs one HeaderReader through fixed steps: measure the
 * file, read the basic header and the rest of the first header into memory, read the system
 * header, check the radar-controller and processing header sizes against their own counts, add up
 * the heights, describe the data block, then count whole blocks. Each step depends on fields set
 * by the steps before it. The first failing step stops the chain and leaves its reason in *why.
 */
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

// Thin wrappers so the header fields below read as U32(p) and U16(p).
uint32_t U32(const uint8_t* p) { return fmt::GetU32(p); }
uint16_t U16(const uint8_t* p) { return fmt::GetU16(p); }

// a x b, or UINT64_MAX when that does not fit: a size computed from header fields must
// never wrap around to a small value that happens to match.
uint64_t MulSat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Saturating like MulSat: a sum that would wrap gives UINT64_MAX, which no 32-bit header size can
// equal, so the size check that follows fails.
uint64_t AddSat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Deleter for the unique_ptr in ReadRecordedFileInfo, so each early return there closes the file.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Every argument is passed as unsigned long long, so formats must use %llu; arguments a format
// does not use are ignored. The text is cut at 255 characters.
std::string Text(const char* format, unsigned long long a, unsigned long long b = 0,
                 unsigned long long c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

namespace {

constexpr uint32_t kFixedHeaderBytes = fmt::kSmallestFirstHeaderBytes;

// One file's first header as it is being read; every step below fills a part of info or
// says, in *why, which value is wrong.
struct HeaderReader {
    // Borrows info, why and file from ReadRecordedFileInfo, which owns all three for the reader's
    // whole life.
    HeaderReader(RecordedFileInfo* i, std::string* w, std::FILE* f) : info(i), why(w), file(f) {}

    RecordedFileInfo* info;
    std::string* why;
    std::FILE* file;
    uint32_t headerBytes = 0;   // first basic header: size of the whole first header
    std::vector<uint8_t> head;  // the first header after the basic header
    // Size of the radar-controller header as it states it, checked against its counts; it places
    // the processing header at rc + rcBytes.
    uint64_t rcBytes = 0;
    // Points into head, so it stays valid only while head is not resized after ReadFirstHeader.
    const uint8_t* proc = nullptr;

    // Returns false so each check can end with a single return Fail(...).
    bool Fail(std::string text) {
        *why = std::move(text);
        return false;
    }

    // The file's size, which must hold at least the smallest first header.
    bool MeasureFile() {
        // Measures the size by seeking to the end, then seeks back to the start, because the reads
        // below begin at byte 0.
        if (std::fseek(file, 0, SEEK_END) != 0) return Fail("cannot be read to its end");
        const long size = std::ftell(file);
        if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return Fail("has no readable size");
        info->m_nFileBytes = uint64_t(size);
        if (info->m_nFileBytes < kFixedHeaderBytes)
            return Fail(Text("holds %llu bytes, fewer than the %llu of the smallest first header",
                             info->m_nFileBytes, kFixedHeaderBytes));
        return true;
    }

    // The first basic header (version, block 0, first header size), then the rest of the
    // first header into head.
    bool ReadFirstHeader() {
        uint8_t basic[kBasicHeaderBytes];
        if (std::fread(basic, 1, sizeof basic, file) != sizeof basic) return Fail("cannot be read");
        // The header size is taken before the version check, but it is used only after all three
        // basic-header checks pass.
        headerBytes = U32(basic + fmt::basic::kHeaderSize);
        info->m_nVersion = U16(basic + fmt::basic::kVersion);
        if (info->m_nVersion != kFileVersion)
            return Fail(Text("has format version %llu in its first block, not %llu",
                             info->m_nVersion, kFileVersion));
        if (U32(basic + fmt::basic::kBlockCount) != 0)
            return Fail(
                Text("starts with block number %llu, not 0", U32(basic + fmt::basic::kBlockCount)));
        // The upper bounds cap the allocation below and keep fread from asking for more than the
        // file holds. Even so, a file shorter than headerBytes only fails at the read.
        if (headerBytes < kFixedHeaderBytes || headerBytes > kMaxFirstHeaderBytes ||
            headerBytes > info->m_nFileBytes)
            return Fail(
                Text("has a first header size of %llu bytes: it must lie between %llu "
                     "and the file size %llu",
                     headerBytes, kFixedHeaderBytes, info->m_nFileBytes));
        // head starts just after the basic header, so the system header begins at head[0] and the
        // radar-controller header at kSysHeaderBytes.
        head.resize(headerBytes - kBasicHeaderBytes);
        if (std::fread(head.data(), 1, head.size(), file) != head.size())
            return Fail("cannot be read through its first header");
        return true;
    }

    bool ReadSystemHeader() {
        const uint8_t* sys = head.data();
        // Only one system-header size is accepted, because the radar-controller header is located
        // at that fixed offset.
        if (U32(sys + fmt::sys::kSize) != kSysHeaderBytes)
            return Fail(Text("has a system header size of %llu, not %llu",
                             U32(sys + fmt::sys::kSize), kSysHeaderBytes));
        info->m_nSamples = U32(sys + fmt::sys::kSamples);
        info->m_nAcqProfiles = U32(sys + fmt::sys::kProfiles);
        info->m_nChannels = U32(sys + fmt::sys::kChannels);
        return true;
    }

    // Radar-controller header: its size must match its own counts.
    bool CheckRadarControllerHeader() {
        const uint8_t* rc = head.data() + kSysHeaderBytes;
        rcBytes = U32(rc + fmt::rc::kSize);
        const uint64_t windows = U32(rc + fmt::rc::kNumWindows);
        const uint64_t taus = U32(rc + fmt::rc::kNumTaus);
        const uint64_t codeType = U32(rc + fmt::rc::kCodeType);
        uint64_t expected =
            kRcFixedBytes + fmt::rc::kWindowBytes * windows + fmt::rc::kTauBytes * taus;
        // The codes head is read only when it lies inside head. When it does not, the expected
        // size stays windows plus taus, and rcBytes must match that.
        if (codeType != 0 && expected + fmt::rc::kCodesHeadBytes <= head.size() - kSysHeaderBytes) {
            const uint64_t codes = U32(rc + expected),
                           bauds = U32(rc + expected + fmt::rc::kBaudsInCodesHead);
            expected = AddSat(expected, AddSat(fmt::rc::kCodesHeadBytes,
                                               MulSat(MulSat(fmt::rc::kCodeWordBytes, codes),
                                                      fmt::CodeWords(bauds))));
        }
        // The second test makes sure the processing header's fixed part lies inside head before
        // ReadProcessingHeader reads proc.
        if (rcBytes != expected || kSysHeaderBytes + rcBytes + kProcFixedBytes > head.size())
            return Fail(
                Text("has a radar-controller header size of %llu bytes where its "
                     "windows, taus and codes take %llu",
                     rcBytes, expected));
        proc = rc + rcBytes;
        return true;
    }

    // Processing header: size, block size, flags, data windows; its size must match its
    // own counts and close the first header.
    bool ReadProcessingHeader() {
        const uint64_t procBytes = U32(proc + fmt::proc::kSize);
        info->m_nExpType = U32(proc + fmt::proc::kExpType);
        info->m_nDataBlockBytes = U32(proc + fmt::proc::kSizeOfDataBlock);
        info->m_nDataWindows = U32(proc + fmt::proc::kDataWindows);
        info->m_nProcessFlags = U32(proc + fmt::proc::kProcessFlags);
        const uint64_t pairs = U32(proc + fmt::proc::kSpecCombinations);
        uint64_t expected = kProcFixedBytes +
                            uint64_t{fmt::proc::kWindowBytes} * info->m_nDataWindows +
                            fmt::proc::kPairBytes * pairs;
        // As with the radar-controller codes, code counts are read only when their head lies
        // inside head, and then only if the flags say codes are processed.
        if ((info->m_nProcessFlags & PROCFLAG_PROCESS_CODES) != 0 &&
            kSysHeaderBytes + rcBytes + expected + fmt::proc::kCodesHeadBytes <= head.size()) {
            const uint8_t* codes = proc + expected;
            expected = AddSat(expected, AddSat(fmt::proc::kCodesHeadBytes,
                                               MulSat(MulSat(fmt::proc::kCodeBaudBytes, U32(codes)),
                                                      U32(codes + fmt::proc::kBaudsInCodesHead))));
        }
        // The four parts must add up exactly to the first header size, e.g. 24 + 24 + R + Q, so
        // nothing can lie between the processing header and the first data block.
        if (procBytes != expected ||
            kBasicHeaderBytes + kSysHeaderBytes + rcBytes + procBytes != headerBytes)
            return Fail(
                Text("has a processing header of %llu bytes where its data windows, "
                     "pairs and codes take %llu (first header size %llu)",
                     procBytes, expected, headerBytes));
        info->m_nFirstHeaderBytes = headerBytes;
        return true;
    }

    // Heights per stored profile: the data windows' heights added up.
    bool SumHeights() {
        uint64_t heights = 0;
        for (uint32_t w = 0; w < info->m_nDataWindows; ++w) {
            // Each window's height count is read as signed so that a huge stored value is refused
            // as negative instead of being added up.
            const int32_t nsa = int32_t(U32(proc + kProcFixedBytes + fmt::proc::kWindowBytes * w +
                                            fmt::proc::kHeightsInWindow));
            if (nsa < 0) {
                char text[96];
                std::snprintf(text, sizeof text, "has %d heights in data window %u", nsa, w);
                return Fail(text);
            }
            heights += uint64_t(nsa);
        }
        // Heights are added in 64 bits, so a total above 32 bits is reported here rather than
        // wrapping.
        if (heights > UINT32_MAX) return Fail(Text("has %llu heights per profile", heights));
        info->m_nHeights = uint32_t(heights);
        return true;
    }

    // Element size, channel DC and profiles of a data block.
    bool DescribeDataBlock() {
        // Only the two known sample types get a size. Any other stays 0, which later keeps
        // m_nProfiles at 0 and makes CountBlocks count header-only blocks.
        switch (info->m_nProcessFlags & PROCFLAG_DATATYPE_MASK) {
            case PROCFLAG_DATATYPE_SHORT:
                info->m_nElementBytes = fmt::kShortComplexBytes;
                break;
            case PROCFLAG_DATATYPE_FLOAT:
                info->m_nElementBytes = fmt::kFloatComplexBytes;
                break;
            default:
                info->m_nElementBytes = 0;
                break;
        }
        const uint64_t heights = info->m_nHeights;
        uint64_t dcBytes = 0;
        // Channel DC is counted only for float complex samples with the save flag: heights x
        // channels values, each of kChannelDCBytes.
        if (info->m_nElementBytes == fmt::kFloatComplexBytes &&
            (info->m_nProcessFlags & PROCFLAG_SAVE_CHANNELS_DC) != 0) {
            const uint64_t dc = MulSat(heights, info->m_nChannels);
            dcBytes = MulSat(fmt::kChannelDCBytes, dc);
            info->m_nDCValues = dc > UINT32_MAX ? UINT32_MAX : uint32_t(dc);
        }
        if (dcBytes > info->m_nDataBlockBytes)
            return Fail(
                Text("has a data block of %llu bytes, less than its %llu bytes of "
                     "channel DC",
                     info->m_nDataBlockBytes, dcBytes));
        const uint64_t perProfile =
            MulSat(MulSat(heights, info->m_nChannels), info->m_nElementBytes);
        const uint64_t sampleBytes = info->m_nDataBlockBytes - dcBytes;
        // Profiles are set only for raw data and only when they divide evenly. For example, 40000
        // sample bytes at 100 heights x 2 channels x 4 bytes is 800 per profile, giving 50; 40100
        // bytes leaves 100 over, so it stays 0.
        if (info->m_nExpType == 0 && perProfile != 0 && sampleBytes % perProfile == 0)
            info->m_nProfiles = uint32_t(sampleBytes / perProfile);
        return true;
    }

    // Blocks: the first carries the whole first header, every later one 24 bytes. A
    // format without samples stores headers only.
    void CountBlocks() {
        // With an unknown element size the data block is counted as 0 bytes.
        const uint64_t data = info->m_nElementBytes != 0 ? info->m_nDataBlockBytes : 0;
        const fmt::BlockSplit split = fmt::SplitBlocks(info->m_nFileBytes, headerBytes, data);
        info->m_nBlocks = split.blocks;
        // Without a complete block the tail is what follows the first header.
        info->m_nTailBytes = split.blocks != 0 ? split.tailBytes : info->m_nFileBytes - headerBytes;
    }
};

}  // namespace

bool ReadRecordedFileInfo(const std::string& path, RecordedFileInfo* info, std::string* why) {
    *info = RecordedFileInfo{};
    info->m_szPath = path;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *why = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    HeaderReader r(info, why, file.get());
    // The order matters: CheckRadarControllerHeader sets proc for ReadProcessingHeader, and
    // SumHeights sets m_nHeights for DescribeDataBlock.
    if (!r.MeasureFile() || !r.ReadFirstHeader() || !r.ReadSystemHeader() ||
        !r.CheckRadarControllerHeader() || !r.ReadProcessingHeader() || !r.SumHeights() ||
        !r.DescribeDataBlock())
        return false;
    // Comes last and cannot fail: the file size and header size it divides are already checked.
    r.CountBlocks();
    return true;
}
