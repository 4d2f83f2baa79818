#pragma once
// The experiment record: one instance describes the running experiment. Built with the
// defaults below, filled once by SysParamScanFile from the parameter file, completed by
// the buffer plan (m_nSizeOfDataBlock) and the header build (the three m_nSize fields);
// read-only while blocks flow, except m_szDataPath, which the storage rewrites on a new day.
// What the processing set-up derives (the data windows, FixPP) is kept in the chain's plan.
//
// Three heads of the record are a file format (the system, radar-controller and
// processing headers of every data file). Their field order and widths are documented
// below; storage serialises them field by field, little-endian, without padding — the
// structs themselves are never copied to disk.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Bits of m_nProcessFlags.
enum : uint32_t {
    PROCFLAG_COH_INT = 0x1,
    PROCFLAG_DECODE = 0x2,
    PROCFLAG_SPECTRA = 0x4,
    PROCFLAG_INCOH_INT = 0x8,
    PROCFLAG_POST_COH_INT = 0x10,
    PROCFLAG_DATATYPE_SHORT = 0x80,   // samples are Complex16
    PROCFLAG_DATATYPE_FLOAT = 0x400,  // samples are Complex32
    PROCFLAG_DATATYPE_MASK = 0xF80,
    PROCFLAG_CONTIGUOUS_CH = 0x1000,
    PROCFLAG_CONTIGUOUS_H = 0x2000,
    PROCFLAG_CONTIGUOUS_P = 0x4000,
    PROCFLAG_SAVE_CHANNELS_DC = 0x8000,
    PROCFLAG_DEFLIP = 0x10000,
    PROCFLAG_PROCESS_CODES = 0x20000,
    PROCFLAG_DECODE_INV_FREQ = 0x40000,
};

// Bits of m_nDecodingType.
enum : uint32_t {
    DECODING_TIME_DOMAIN = 1,
    DECODING_FREQ_DOMAIN = 2,
    DECODING_INV_FREQ_DOMAIN = 4,
};

// Text limits (characters, the terminator not counted). Longer values are cut.
constexpr int kPathTextLen = 260;   // holds 259 characters
constexpr int kShortTextLen = 100;  // holds 99 characters
constexpr int kPulseSelLen = 20;    // file-header field, always 20 bytes

// System head: 24 bytes on disk, six u32 in this order.
struct _SysParam {
    uint32_t m_nSize = 0;      // 24 once headers are built
    uint32_t m_nSamples = 0;   // sum of Dyn_nAcqNSA: samples per profile and channel
    uint32_t m_nProfiles = 0;  // acquired profiles per block
    uint32_t m_nChannels = 1;
    uint32_t m_nADCResolution = 12;   // bits
    uint32_t m_nPCIDIOBusWidth = 32;  // bits
};

// Data windows derived at processing set-up (one per sampling window). Kept in the
// processing chain's plan (processing/ChainPlan.h); the processing header stores them.
struct _FixPP {
    uint32_t m_nData_Windows = 1;
    std::vector<float> Dyn_sfData_H0;    // first height of each data window
    std::vector<float> Dyn_sfData_DH;    // height resolution of each data window
    std::vector<int32_t> Dyn_nData_NSA;  // heights of each data window after decoding
};

struct SpecPair {
    uint8_t first;
    uint8_t second;
};

struct _GPParam {
    // ---- processing head: 40 bytes on disk, ten u32 in this order ----
    uint32_t m_nSize = 0;             // processing header size with its variable part
    uint32_t m_nExpType = 0;          // 0 raw data, 1 processed spectra
    uint32_t m_nSizeOfDataBlock = 0;  // bytes of one stored data block
    uint32_t m_nOutProfiles = 0;      // "PROFILES PER BLOCK=" / "FFTPOINTS=", last read wins
    uint32_t m_nDataBlocksPerFile = 1;
    // (The head's 6th field, the count of data windows, comes from the chain plan's FixPP.)
    uint32_t m_nProcessFlags = PROCFLAG_DATATYPE_SHORT;
    uint32_t m_nCohInt = 1;
    uint32_t m_nIncohInt = 1;
    uint32_t m_nSpecCombinations = 0;
    // ---- further fields ----
    std::tm m_tBeginTime{};  // only tm_hour and tm_min are set
    std::tm m_tEndTime{};
    uint8_t m_bDirPerDay = 0;
    uint8_t m_bExpNameInDir = 0;
    uint8_t m_bBeginOnStart = 0;        // set by "YES", never cleared by the key
    std::vector<SpecPair> m_pSpecComb;  // m_nSpecCombinations pairs (may be fewer if cut short)
    char m_szExpName[kPathTextLen] = {};
    char m_szDataDir[kPathTextLen] = {};
    char m_szDataPath[kPathTextLen] = {};
    uint32_t m_nFFTPoints = 0;
    uint32_t m_nProfilesperBlock = 0;
    uint32_t m_nCohIntStride = 0;
    uint32_t m_nProcessCodes = 0;
    uint32_t m_nProcessBauds = 0;
    uint32_t m_nDecodingType = 0;  // DECODING_* bits
};

struct _GRCParam {
    // ---- radar-controller head: 116 bytes on disk, in this order ----
    uint32_t m_nSize = 0;
    uint32_t m_nExperiments = 0;
    uint32_t m_nNTX = 1;
    float m_fIPP = 0.0f;  // inter-pulse period, km
    float m_fTXA = 0.0f;  // pulse A width, same unit as heights
    float m_fTXB = 0.0f;
    uint32_t m_nNumWindows = 1;
    uint32_t m_nNumTaus = 0;
    uint32_t m_nCodeType = 0;
    uint32_t m_nLine6Function = 0;
    uint32_t m_nLine5Function = 0;
    float m_fClock = 8.0f;
    uint32_t m_nReserved1 = 0;
    uint32_t m_nReserved2 = 0;
    char m_sPulseSelTR[kPulseSelLen] = {};  // copied with its line end; rest zero
    char m_sPulseSelTXA[kPulseSelLen] = {};
    char m_sPulseSelTXB[kPulseSelLen] = {};
    // ---- further fields ----
    std::vector<float> Dyn_sfAcqH0;    // first height of each sampling window
    std::vector<float> Dyn_sfAcqDH;    // height resolution of each window
    std::vector<int32_t> Dyn_nAcqNSA;  // samples of each window
    std::vector<float> Dyn_sfTaus;
    uint32_t m_nCodes = 0;
    uint32_t m_nBauds = 0;
};

struct _ExpParam {
    _ExpParam();

    // Reads the parameter file at path into this record. False when the file cannot be
    // opened (the record is then unchanged).
    bool SysParamScanFile(const char* path);

    std::string m_szParamFile;
    _SysParam MySysParam;
    char m_szFilterFile[kPathTextLen] = {};  // "ZEDA_FILTER", case kept
    int32_t m_nChannelInput[9] = {};         // 1-based receiver inputs, 0 = empty slot
    _GPParam MyGPParam;
    _GRCParam MyGRCParam;
    // m_nProcessCodes rows of m_nProcessBauds floats
    std::vector<std::vector<float>> m_ppfProcessCodes;
    uint8_t m_bSaveData = 0;
    // m_nCodes rows of m_nBauds values, each +1 or -1
    std::vector<std::vector<int8_t>> m_ppCodes;
    uint8_t m_bZEDA = 0;
    uint8_t m_bEchotek314 = 0;
    uint8_t m_bEchotek214 = 0;
    uint8_t m_bNat = 0;
    uint8_t m_bRex = 0;
    uint8_t m_bCooperBall = 0;
    uint32_t m_nRawArrangement = 0;  // 1 = ChHP, 2 = HPCh
    float m_fBaudWidth = 0.0f;
    uint8_t m_bComplementary = 0;

    // Receiver cards, device and status entries: read and kept, used by nothing else.
    uint32_t m_nCards = 0;
    std::vector<uint8_t> m_pCards;
    uint32_t m_nConfFiles = 0;
    std::vector<std::string> m_pConfFiles;  // case kept
    uint32_t m_nEchotekCollectionMode = 0;
    uint32_t m_nEchotekDataMode = 0;
    uint32_t m_nECDRFifoSize = 0;
    uint32_t m_nResynchroMethod = 0;
    uint32_t m_nExtGateState = 0;
    uint32_t m_nExtGatePolarization = 0;
    uint32_t m_nL5Windows = 0;
    std::vector<float> Dyn_sfL5H0, Dyn_sfL5DH;
    std::vector<int32_t> Dyn_nL5NSA;
    uint32_t m_nL6Windows = 0;
    std::vector<float> Dyn_sfL6H0, Dyn_sfL6DH;
    std::vector<int32_t> Dyn_nL6NSA;
    uint8_t m_bSendStatusFTP = 0;
    uint8_t m_bSaveStatusAndBlock = 0;
    char m_szFTPServer[kPathTextLen] = {};
    char m_szFTPDir[kPathTextLen] = {};
    char m_szFTPFile[kPathTextLen] = {};
    char m_szFTPUser[kShortTextLen] = {};
    char m_szFTPPasswd[kShortTextLen] = {};
    int32_t m_nFTPInterval = 0;

    // What the reading of the parameter file warned about ("exp.racp line 12: unknown
    // key ..."), in order: lines not read as written, each a problem for a dry run.
    std::vector<std::string> m_ReadFindings;
};
