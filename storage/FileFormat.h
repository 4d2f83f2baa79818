#pragma once
// The on-disk format of the data files, in one place: the writer, the recorded-file
// reader and the replay source all take their sizes, offsets and names from here.
//
// A file is a sequence of blocks, little-endian, no padding. Block 0 = basic header
// (24 bytes) + system header (24) + radar-controller header (R) + processing header (Q) +
// data block; every later block = basic header + data block. The data block has the same
// size in every block of a file (the processing header's block size, channel DC
// included); a sample format other than 16-bit or float complex stores headers only.

#include <cstddef>
#include <cstdint>

namespace storage::format {

constexpr uint16_t kVersion = 1103;

constexpr uint32_t kBasicHeaderBytes = 24;
constexpr uint32_t kSysHeaderBytes = 24;
constexpr uint32_t kRcFixedBytes = 116;
constexpr uint32_t kProcFixedBytes = 40;
// The first header of a file without windows, taus, codes or pairs.
constexpr uint32_t kSmallestFirstHeaderBytes =
    kBasicHeaderBytes + kSysHeaderBytes + kRcFixedBytes + kProcFixedBytes;
// A first header this large can only come from a corrupt count or size field.
constexpr uint32_t kMaxFirstHeaderBytes = 64u << 20;

// Basic header field offsets.
namespace basic {
constexpr std::size_t kHeaderSize = 0;  // u32: whole first header in block 0, else 24
constexpr std::size_t kVersion = 4;     // u16
constexpr std::size_t kBlockCount = 6;  // u32: number of the block within its file
constexpr std::size_t kTime = 10;       // u32: seconds since 1970 UTC
constexpr std::size_t kMillis = 14;     // u16
constexpr std::size_t kTimeZone = 16;   // i16: minutes west of UTC
constexpr std::size_t kDstFlag = 18;    // i16
constexpr std::size_t kReserved = 20;   // u32: 0
}  // namespace basic

// System header field offsets (all u32).
namespace sys {
constexpr std::size_t kSize = 0;
constexpr std::size_t kSamples = 4;
constexpr std::size_t kProfiles = 8;
constexpr std::size_t kChannels = 12;
constexpr std::size_t kADCResolution = 16;
constexpr std::size_t kBusWidth = 20;
}  // namespace sys

// Radar-controller header: fixed field offsets, then per sampling window 12 bytes
// (f32 first height, f32 resolution, i32 samples), per tau 4 bytes, and with a code type
// other than 0: u32 codes, u32 bauds, codes x CodeWords(bauds) u32.
namespace rc {
constexpr std::size_t kSize = 0;
constexpr std::size_t kNumWindows = 24;
constexpr std::size_t kNumTaus = 28;
constexpr std::size_t kCodeType = 32;
constexpr std::size_t kPulseSelLen = 20;
constexpr std::size_t kWindowBytes = 12;
constexpr std::size_t kTauBytes = 4;
constexpr std::size_t kCodesHeadBytes = 8;    // u32 codes, u32 bauds
constexpr std::size_t kBaudsInCodesHead = 4;  // offset of the bauds within that head
constexpr std::size_t kCodeWordBytes = 4;
}  // namespace rc

// Processing header: fixed field offsets (all u32), then per data window 12 bytes
// (f32 first height, f32 resolution, i32 heights), per channel pair 2 bytes (u8, u8), and
// with the process-codes flag: u32 codes, u32 bauds, codes x bauds f32.
namespace proc {
constexpr std::size_t kSize = 0;
constexpr std::size_t kExpType = 4;
constexpr std::size_t kSizeOfDataBlock = 8;
constexpr std::size_t kOutProfiles = 12;
constexpr std::size_t kDataBlocksPerFile = 16;
constexpr std::size_t kDataWindows = 20;
constexpr std::size_t kProcessFlags = 24;
constexpr std::size_t kCohInt = 28;
constexpr std::size_t kIncohInt = 32;
constexpr std::size_t kSpecCombinations = 36;
constexpr std::size_t kWindowBytes = 12;
constexpr std::size_t kPairBytes = 2;
constexpr std::size_t kHeightsInWindow = 8;   // offset of the heights within a window entry
constexpr std::size_t kCodesHeadBytes = 8;    // u32 codes, u32 bauds
constexpr std::size_t kBaudsInCodesHead = 4;  // offset of the bauds within that head
constexpr std::size_t kCodeBaudBytes = 4;     // f32
}  // namespace proc

// Bytes of one stored value: a 16-bit complex sample, a float complex sample or spectrum
// value, and a channel's DC (float complex).
constexpr uint64_t kShortComplexBytes = 4;
constexpr uint64_t kFloatComplexBytes = 8;
constexpr uint64_t kChannelDCBytes = 8;

// u32 words per transmitted code: one bit per baud, rounded up.
constexpr uint64_t CodeWords(uint64_t bauds) { return (bauds + 31) / 32; }

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline int16_t GetI16(const uint8_t* p) { return static_cast<int16_t>(GetU16(p)); }
inline uint32_t GetU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Byte offset of block b in a file whose first header is firstHeaderBytes long.
constexpr uint64_t BlockOffset(uint64_t firstHeaderBytes, uint64_t dataBytes, uint64_t b) {
    return b == 0 ? 0 : firstHeaderBytes + dataBytes + (b - 1) * (kBasicHeaderBytes + dataBytes);
}

// Complete blocks of a file of fileBytes, and the bytes after the last of them (a cut
// block). A file shorter than its first header holds no block and all of it is tail.
struct BlockSplit {
    uint64_t blocks = 0;
    uint64_t tailBytes = 0;
};
constexpr BlockSplit SplitBlocks(uint64_t fileBytes, uint64_t firstHeaderBytes,
                                 uint64_t dataBytes) {
    if (fileBytes < firstHeaderBytes + dataBytes) return {0, fileBytes};
    const uint64_t after = fileBytes - firstHeaderBytes - dataBytes;
    return {1 + after / (kBasicHeaderBytes + dataBytes), after % (kBasicHeaderBytes + dataBytes)};
}

// File names: letter, four-digit year, three-digit day of the year (from 1), three-digit
// set number, extension (read by storage/DataFileName.h).
constexpr char kRawPrefix = 'D';
constexpr char kProcessedPrefix = 'P';
constexpr const char* kRawExtension = ".r";
constexpr const char* kProcessedExtension = ".pdata";
constexpr std::size_t kSetDigits = 3;
constexpr int kSetsPerDirectory = 1000;

}  // namespace storage::format
