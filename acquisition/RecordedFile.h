#pragma once
// What a recorded data file (".r" or ".pdata") holds, read from its first header: the
// dimensions of its blocks and how many complete blocks the file contains. Used by the
// replay source to decide, before any block flows, whether a file fits the experiment.
//
// File layout (little-endian, no padding): block 0 = basic header (24 bytes) + system
// header (24) + radar-controller header (R) + processing header (Q) + data block; every
// later block = basic header (24) + data block. The data block has the same size in every
// block of a file (the processing header's block size, channel DC included).

#include <cstdint>
#include <string>

struct RecordedFileInfo {
    std::string m_szPath;
    uint64_t m_nFileBytes = 0;
    uint32_t m_nFirstHeaderBytes = 0;  // 24 + 24 + R + Q, as the first basic header says
    uint32_t m_nVersion = 0;
    uint32_t m_nExpType = 0;  // 0 raw data, 1 spectra
    uint32_t m_nProcessFlags = 0;
    uint32_t m_nDataBlockBytes = 0;  // bytes of one data block
    uint32_t m_nSamples = 0;         // system header: samples per profile when recorded
    uint32_t m_nAcqProfiles = 0;     // system header: acquired profiles per block
    uint32_t m_nChannels = 0;
    uint32_t m_nDataWindows = 0;
    uint32_t m_nHeights = 0;       // sum of the data windows' heights: stored per profile
    uint32_t m_nElementBytes = 0;  // 4 for 16-bit complex, 8 for float complex, else 0
    uint32_t m_nDCValues = 0;      // complex float channel DC values after the samples
    // Stored profiles per block of a raw file: the sample part of the data block divided by
    // heights x channels x element size (0 when it does not divide evenly).
    uint32_t m_nProfiles = 0;
    uint64_t m_nBlocks = 0;     // complete blocks in the file
    uint64_t m_nTailBytes = 0;  // bytes after the last complete block (a cut-off block)
};

// Reads and checks the first header of the file at path. On failure returns false and
// sets *why to a text naming the value that is wrong (the path is not repeated there).
// Set-up only: opens the file, allocates, reads.
bool ReadRecordedFileInfo(const std::string& path, RecordedFileInfo* info, std::string* why);
