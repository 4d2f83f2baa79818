// The experiment headers written at the start of every data file: system (24 bytes),
// radar-controller (R bytes) and processing (Q bytes), serialised once per run into
// m_pHeaderBuffer, field by field, little-endian, without padding.
//
// Counts in the record are written as they are, because a reader sizes the variable parts
// and the data block from them. Where a count promises more entries than the record holds
// (set-up normally prevents this), the missing entries are written as zeros so the header
// still parses; nothing is ever read past the end of a vector.

#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "processing/ZelToolsExcep.h"
#include "storage/DataWriter.h"
#include "storage/FileFormat.h"
#include "storage/LittleEndian.h"

namespace {

using storage::PutBytes;
using storage::PutF32;
using storage::PutI32;
using storage::PutU32;
using storage::PutU8;

namespace fmt = storage::format;
using storage::format::kBasicHeaderBytes;
using storage::format::kProcFixedBytes;
using storage::format::kRcFixedBytes;
using storage::format::kSysHeaderBytes;
// A first header this large can only come from a corrupt count; refuse it at set-up.
constexpr uint64_t kMaxHeaderSize = storage::format::kMaxFirstHeaderBytes;

// stdio buffer of a data file. A block that fits kWholeBlockBuffer (with its header) gets
// a buffer of its size and leaves in one write. A larger block gets a small buffer, so its
// data passes mostly straight from the buffer set to the operating system: a buffer as
// large as a 1 MiB block measured about 20% slower than a 4 KiB or 64 KiB one
// (bench/storage.cpp), because the whole block is copied once more on its way.
constexpr uint64_t kWholeBlockBuffer = 64u << 10;
constexpr uint64_t kPassBuffer = 4u << 10;

template <typename T>
T At(const std::vector<T>& v, uint64_t i) {
    return i < v.size() ? v[i] : T{};
}

using storage::format::CodeWords;

// Packs one code (+1 -> 1, anything else -> 0) into `words` u32: the last baud is bit 0 of
// the last word, the first baud the highest used bit of the first word.
uint8_t* PutCode(uint8_t* p, const std::vector<int8_t>* code, uint32_t bauds, uint64_t words) {
    for (uint64_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        for (uint32_t bit = 0; bit < 32; ++bit) {
            // Position of this bit counted from the last baud.
            const uint64_t fromEnd = (words - 1 - w) * 32 + bit;
            if (fromEnd >= bauds) break;
            const uint64_t baud = bauds - 1 - fromEnd;
            if (code != nullptr && baud < code->size() && (*code)[baud] > 0) word |= 1u << bit;
        }
        p = PutU32(p, word);
    }
    return p;
}

// Sizes of the experiment headers, from the counts they are written with.
struct HeaderSizes {
    uint64_t rc = 0;     // radar-controller header with its windows, taus and codes
    uint64_t proc = 0;   // processing header with its data windows, pairs and codes
    uint64_t total = 0;  // the whole first header, basic header included
};

// The header sizes the counts promise; throws when they make a first header too large to
// be anything but a corrupt count.
HeaderSizes MeasureHeaders(const _GRCParam& rc, const _GPParam& gp, const _FixPP& windows) {
    HeaderSizes s;
    s.rc = kRcFixedBytes + fmt::rc::kWindowBytes * rc.m_nNumWindows +
           fmt::rc::kTauBytes * rc.m_nNumTaus;
    if (rc.m_nCodeType != 0)
        s.rc += fmt::rc::kCodesHeadBytes +
                fmt::rc::kCodeWordBytes * rc.m_nCodes * CodeWords(rc.m_nBauds);
    s.proc = kProcFixedBytes + fmt::proc::kWindowBytes * windows.m_nData_Windows +
             fmt::proc::kPairBytes * gp.m_nSpecCombinations;
    if ((gp.m_nProcessFlags & PROCFLAG_PROCESS_CODES) != 0)
        s.proc += fmt::proc::kCodesHeadBytes +
                  fmt::proc::kCodeBaudBytes * gp.m_nProcessCodes * gp.m_nProcessBauds;
    s.total = kBasicHeaderBytes + kSysHeaderBytes + s.rc + s.proc;
    if (s.total > kMaxHeaderSize) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "data file header of %llu bytes is too large (sampling windows %u, "
                      "taus %u, codes %u x %u bauds, data windows %u, process codes %u x %u)",
                      static_cast<unsigned long long>(s.total), rc.m_nNumWindows, rc.m_nNumTaus,
                      rc.m_nCodes, rc.m_nBauds, windows.m_nData_Windows, gp.m_nProcessCodes,
                      gp.m_nProcessBauds);
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, gp.m_szDataDir, text);
    }
    return s;
}

uint8_t* PutSystemHeader(uint8_t* p, const _SysParam& sys) {
    p = PutU32(p, sys.m_nSize);
    p = PutU32(p, sys.m_nSamples);
    p = PutU32(p, sys.m_nProfiles);
    p = PutU32(p, sys.m_nChannels);
    p = PutU32(p, sys.m_nADCResolution);
    return PutU32(p, sys.m_nPCIDIOBusWidth);
}

// 116 fixed bytes, then the sampling windows, the taus and the transmitted codes.
uint8_t* PutRadarControllerHeader(uint8_t* p, const _GRCParam& rc,
                                  const std::vector<std::vector<int8_t>>& codes) {
    p = PutU32(p, rc.m_nSize);
    p = PutU32(p, rc.m_nExperiments);
    p = PutU32(p, rc.m_nNTX);
    p = PutF32(p, rc.m_fIPP);
    p = PutF32(p, rc.m_fTXA);
    p = PutF32(p, rc.m_fTXB);
    p = PutU32(p, rc.m_nNumWindows);
    p = PutU32(p, rc.m_nNumTaus);
    p = PutU32(p, rc.m_nCodeType);
    p = PutU32(p, rc.m_nLine6Function);
    p = PutU32(p, rc.m_nLine5Function);
    p = PutF32(p, rc.m_fClock);
    p = PutU32(p, rc.m_nReserved1);
    p = PutU32(p, rc.m_nReserved2);
    p = PutBytes(p, rc.m_sPulseSelTR, kPulseSelLen);
    p = PutBytes(p, rc.m_sPulseSelTXA, kPulseSelLen);
    p = PutBytes(p, rc.m_sPulseSelTXB, kPulseSelLen);
    for (uint64_t i = 0; i < rc.m_nNumWindows; ++i) {
        p = PutF32(p, At(rc.Dyn_sfAcqH0, i));
        p = PutF32(p, At(rc.Dyn_sfAcqDH, i));
        p = PutI32(p, At(rc.Dyn_nAcqNSA, i));
    }
    for (uint64_t i = 0; i < rc.m_nNumTaus; ++i) p = PutF32(p, At(rc.Dyn_sfTaus, i));
    if (rc.m_nCodeType == 0) return p;
    p = PutU32(p, rc.m_nCodes);
    p = PutU32(p, rc.m_nBauds);
    for (uint64_t c = 0; c < rc.m_nCodes; ++c)
        p = PutCode(p, c < codes.size() ? &codes[c] : nullptr, rc.m_nBauds, CodeWords(rc.m_nBauds));
    return p;
}

// 40 fixed bytes, then the data windows, the channel pairs and the processing codes.
uint8_t* PutProcessingHeader(uint8_t* p, const _GPParam& gp, const _FixPP& windows,
                             const std::vector<std::vector<float>>& codes) {
    p = PutU32(p, gp.m_nSize);
    p = PutU32(p, gp.m_nExpType);
    p = PutU32(p, gp.m_nSizeOfDataBlock);
    p = PutU32(p, gp.m_nOutProfiles);
    p = PutU32(p, gp.m_nDataBlocksPerFile);
    p = PutU32(p, windows.m_nData_Windows);
    p = PutU32(p, gp.m_nProcessFlags);
    p = PutU32(p, gp.m_nCohInt);
    p = PutU32(p, gp.m_nIncohInt);
    p = PutU32(p, gp.m_nSpecCombinations);
    for (uint64_t i = 0; i < windows.m_nData_Windows; ++i) {
        p = PutF32(p, At(windows.Dyn_sfData_H0, i));
        p = PutF32(p, At(windows.Dyn_sfData_DH, i));
        p = PutI32(p, At(windows.Dyn_nData_NSA, i));
    }
    for (uint64_t i = 0; i < gp.m_nSpecCombinations; ++i) {
        const SpecPair pair = At(gp.m_pSpecComb, i);
        p = PutU8(p, pair.first);
        p = PutU8(p, pair.second);
    }
    if ((gp.m_nProcessFlags & PROCFLAG_PROCESS_CODES) == 0) return p;
    p = PutU32(p, gp.m_nProcessCodes);
    p = PutU32(p, gp.m_nProcessBauds);
    for (uint64_t c = 0; c < gp.m_nProcessCodes; ++c) {
        const std::vector<float>* row = c < codes.size() ? &codes[c] : nullptr;
        for (uint64_t b = 0; b < gp.m_nProcessBauds; ++b)
            p = PutF32(p, row != nullptr ? At(*row, b) : 0.0f);
    }
    return p;
}

}  // namespace

void _DataWriter::BuildHeaders(_ExpParam* param, const _FixPP& dataWindows) {
    if (param == nullptr) {
        throw ZelToolsExcep(ZELERR_SETUP_REJECTED, "",
                            "BuildHeaders: the experiment record is null");
    }
    m_pParam = param;
    m_pSysParam = &param->MySysParam;
    m_pGPParam = &param->MyGPParam;
    m_pGRCParam = &param->MyGRCParam;
    _SysParam& sys = *m_pSysParam;
    _GPParam& gp = *m_pGPParam;
    _GRCParam& rc = *m_pGRCParam;

    const HeaderSizes size = MeasureHeaders(rc, gp, dataWindows);
    sys.m_nSize = kSysHeaderBytes;
    rc.m_nSize = static_cast<uint32_t>(size.rc);
    gp.m_nSize = static_cast<uint32_t>(size.proc);
    m_nHeaderSize = static_cast<uint32_t>(size.total);
    m_pHeaderBuffer.assign(size.total - kBasicHeaderBytes, 0);
    uint8_t* p = PutSystemHeader(m_pHeaderBuffer.data(), sys);
    p = PutRadarControllerHeader(p, rc, param->m_ppCodes);
    PutProcessingHeader(p, gp, dataWindows, param->m_ppfProcessCodes);

    const uint64_t perBlock = uint64_t{gp.m_nSizeOfDataBlock} + m_nHeaderSize;
    m_FileBuffer.assign(perBlock <= kWholeBlockBuffer ? perBlock : kPassBuffer, 0);
    m_sDataPath.reserve(2 * kPathTextLen + 32);
    {
        std::lock_guard<std::mutex> lock(m_StatusMutex);
        m_Status.currentFile.reserve(2 * kPathTextLen + 64);
        m_Status.failReason.reserve(sizeof m_szFailReason);
    }
    m_bStopped = false;
    m_szFileName.reserve(32);
    m_szFilePath.reserve(2 * kPathTextLen + 64);
}
