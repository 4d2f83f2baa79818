#include "processing/ProcessBuffers.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"

namespace {

// The primitives take signed 32-bit element counts.
constexpr uint64_t kMaxElements = uint64_t(std::numeric_limits<int32_t>::max());

uint32_t Clamp32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : uint32_t(v);
}

}  // namespace

_ProcessBuffers::~_ProcessBuffers() {
    if (m_bAllocated) Release();
}

// Buffer plan. Sizes are element counts computed in 64 bits; an entry that does not fit a
// primitive's length makes Allocate fail instead of wrapping.
//
// Raw list (at most 7): acquired block Ns*C*Pa; ChHP->HPCh copy (ChHP delivery); 16->32
// copy (32-bit); coherent integration Ns*C*Pb (xS with post integration); decoding
// prev/Ns*Hd; post integration prev/S; format change copy.
// Spectral list (at most 3, spectra only): spectra copy; combination sum over pairs and
// windows of B*NSA[w] (B = Pb/2 self, Pb cross); incoherent integration prev*F/Pb.
void _ProcessBuffers::ComputeSizes() {
    const _ExpParam& p = *m_pParam;
    const _GPParam& gp = p.MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    const uint64_t ns = p.MySysParam.m_nSamples;
    const uint64_t c = p.MySysParam.m_nChannels;
    const uint64_t pa = p.MySysParam.m_nProfiles;
    const uint64_t pb = gp.m_nProfilesperBlock;
    const uint64_t stride = gp.m_nCohIntStride;
    const uint64_t fft = gp.m_nFFTPoints;

    const std::vector<int32_t>& nsa = gp.FixPP.Dyn_nData_NSA;
    const size_t dataWindows = std::min<size_t>(gp.FixPP.m_nData_Windows, nsa.size());
    uint64_t hd = 0;
    for (size_t w = 0; w < dataWindows; ++w) hd += uint64_t(nsa[w] > 0 ? nsa[w] : 0);
    m_nHeights = Clamp32(hd);

    std::vector<uint64_t> raw;
    raw.push_back(ns * c * pa);
    if (p.m_nRawArrangement == 1) raw.push_back(raw.back());
    if (flags & PROCFLAG_DATATYPE_FLOAT) raw.push_back(raw.back());
    if (flags & PROCFLAG_COH_INT) {
        raw.push_back(ns * c * pb * ((flags & PROCFLAG_POST_COH_INT) ? stride : 1));
    }
    if (flags & PROCFLAG_DECODE) raw.push_back(ns == 0 ? 0 : raw.back() / ns * hd);
    if (flags & PROCFLAG_POST_COH_INT) raw.push_back(stride == 0 ? 0 : raw.back() / stride);
    raw.push_back(raw.back());

    std::vector<uint64_t> spec;
    if (flags & PROCFLAG_SPECTRA) {
        spec.push_back(raw.back());
        const size_t pairs = std::min<size_t>(gp.m_nSpecCombinations, gp.m_pSpecComb.size());
        const size_t windows = std::min<size_t>(p.MyGRCParam.m_nNumWindows, nsa.size());
        uint64_t combined = 0;
        for (size_t k = 0; k < pairs; ++k) {
            const bool self = gp.m_pSpecComb[k].first == gp.m_pSpecComb[k].second;
            const uint64_t b = self ? pb / 2 : pb;
            for (size_t w = 0; w < windows; ++w) combined += b * uint64_t(nsa[w] > 0 ? nsa[w] : 0);
        }
        spec.push_back(combined);
        // Incoherent integration without spectra is refused at set-up; it has no entry here.
        if (flags & PROCFLAG_INCOH_INT) spec.push_back(pb == 0 ? 0 : spec.back() * fft / pb);
    }

    m_bSizeOverflow = false;
    m_RawSizes.clear();
    m_SpecSizes.clear();
    for (uint64_t v : raw) {
        m_bSizeOverflow |= v > kMaxElements;
        m_RawSizes.push_back(Clamp32(v));
    }
    for (uint64_t v : spec) {
        m_bSizeOverflow |= v > kMaxElements;
        m_SpecSizes.push_back(Clamp32(v));
    }
    m_nRawBuffers = int32_t(m_RawSizes.size());
    m_nSpecBuffers = int32_t(m_SpecSizes.size());

    m_pSizes16.clear();
    m_pSizes32.clear();
    if (flags & PROCFLAG_DATATYPE_FLOAT) {
        m_pSizes16.push_back(m_RawSizes[0]);
        m_pSizes32.assign(m_RawSizes.begin() + 1, m_RawSizes.end());
        m_pSizes32.insert(m_pSizes32.end(), m_SpecSizes.begin(), m_SpecSizes.end());
    } else if (flags & PROCFLAG_DATATYPE_SHORT) {
        m_pSizes16 = m_RawSizes;
    }
}

bool _ProcessBuffers::Allocate(_ExpParam* param) {
    if (m_bAllocated) Release();
    m_pParam = param;
    ComputeSizes();
    _GPParam& gp = param->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if (m_bSizeOverflow) {
        Release();
        return false;
    }

    bool ok = true;
    uint64_t blockBytes = 0;
    if (flags & PROCFLAG_DATATYPE_FLOAT) {
        m_ppBuf16.push_back(AllocComplex16(int32_t(m_pSizes16[0])));
        for (uint32_t n : m_pSizes32) m_ppBuf32.push_back(AllocComplex32(int32_t(n)));
        blockBytes = 8ull * m_pSizes32.back();
        if (flags & PROCFLAG_SAVE_CHANNELS_DC) {
            // Channel DC accumulator, entry c * H + h; zero until the spectra stage adds to it.
            const uint64_t dcLen = uint64_t(m_nHeights) * param->MySysParam.m_nChannels;
            m_nDCLen = Clamp32(dcLen);
            m_pDC = dcLen <= kMaxElements ? AllocComplex32(int32_t(dcLen)) : nullptr;
            if (m_pDC != nullptr) ZeroComplex32(m_pDC, int32_t(m_nDCLen));
            ok = ok && m_pDC != nullptr;
            blockBytes += 8ull * m_nDCLen;
        }
        // Scratch of the 16->32 conversion: the parts of one acquired block.
        m_nRe16Len = m_nIm16Len = m_nRe32Len = m_nIm32Len = m_pSizes32[0];
        m_pRe16 = AllocInt16(int32_t(m_nRe16Len));
        m_pIm16 = AllocInt16(int32_t(m_nIm16Len));
        m_pRe32 = AllocFloat32(int32_t(m_nRe32Len));
        m_pIm32 = AllocFloat32(int32_t(m_nIm32Len));
        ok = ok && m_pRe16 && m_pIm16 && m_pRe32 && m_pIm32;
    } else if (flags & PROCFLAG_DATATYPE_SHORT) {
        for (uint32_t n : m_pSizes16) m_ppBuf16.push_back(AllocComplex16(int32_t(n)));
        blockBytes = 4ull * m_pSizes16.back();
    } else {
        ok = false;  // no sample format: nothing to plan
    }
    for (Complex16* b : m_ppBuf16) ok = ok && b != nullptr;
    for (Complex32* b : m_ppBuf32) ok = ok && b != nullptr;
    ok = ok && blockBytes <= std::numeric_limits<uint32_t>::max();
    if (!ok) {
        Release();
        return false;
    }
    gp.m_nSizeOfDataBlock = uint32_t(blockBytes);

    // Transfer buffers of the digital receiver: one header sample per group of NTX profiles
    // (two with the alternative receiver), Pb x CohInt profiles per transfer.
    if (param->m_bZEDA || param->m_bRex) {
        const _GRCParam& grc = param->MyGRCParam;
        const uint64_t m = param->m_bRex ? 2 : 1;
        const uint64_t ntx = grc.m_nNTX;
        const uint64_t xfer =
            ntx == 0 ? 0
                     : (uint64_t(param->MySysParam.m_nSamples) * param->MySysParam.m_nChannels * ntx + m) *
                           gp.m_nProfilesperBlock * gp.m_nCohInt / ntx;
        if (xfer == 0 || 2 * xfer > kMaxElements) {
            Release();
            return false;
        }
        m_nXferLen = uint32_t(xfer);
        m_nXfer2Len = 2 * m_nXferLen;
        m_pXfer = AllocComplex16(int32_t(m_nXferLen));
        m_pXfer2 = AllocComplex16(int32_t(m_nXfer2Len));
        if (m_pXfer == nullptr || m_pXfer2 == nullptr || m_ppBuf16.empty() || m_ppBuf16[0] == nullptr) {
            Release();
            return false;
        }
    }
    m_bAllocated = true;
    return true;
}

// One pass: a Complex16 is two Int16 (real first) and a Complex32 two Float32 (real
// first), so converting the block as 2 x n plain integers gives element k with both parts
// converted exactly, the values that splitting, two conversions and joining through the
// scratch arrays give, without three more passes over the block. Done in pieces whose
// integer count fits a primitive's length.
bool _ProcessBuffers::Convert16To32() {
    const uint64_t n = std::min(m_pSizes16[0], m_pSizes32[0]);
    constexpr uint64_t kPiece = uint64_t(1) << 29;  // complex elements per call
    const Int16* src = &m_ppBuf16[0][0].re;
    Float32* dst = &m_ppBuf32[0][0].re;
    for (uint64_t done = 0; done < n; done += kPiece) {
        const uint64_t len = std::min(kPiece, n - done);
        ConvertInt16ToFloat32(src + 2 * done, dst + 2 * done, int32_t(2 * len));
    }
    return true;
}

// Frees everything the set owns, the DC buffer included, and empties the lists; the set
// can be allocated again afterwards.
void _ProcessBuffers::Release() {
    for (Complex16* b : m_ppBuf16) FreeAligned(b);
    for (Complex32* b : m_ppBuf32) FreeAligned(b);
    m_ppBuf16.clear();
    m_ppBuf32.clear();
    FreeAligned(m_pRe16);
    FreeAligned(m_pIm16);
    FreeAligned(m_pRe32);
    FreeAligned(m_pIm32);
    m_pRe16 = m_pIm16 = nullptr;
    m_pRe32 = m_pIm32 = nullptr;
    m_nRe16Len = m_nIm16Len = m_nRe32Len = m_nIm32Len = 0;
    FreeAligned(m_pDC);
    m_pDC = nullptr;
    m_nDCLen = 0;
    FreeAligned(m_pXfer);
    FreeAligned(m_pXfer2);
    m_pXfer = m_pXfer2 = nullptr;
    m_nXferLen = m_nXfer2Len = 0;
    m_pSizes16.clear();
    m_pSizes32.clear();
    m_RawSizes.clear();
    m_SpecSizes.clear();
    m_nRawBuffers = m_nSpecBuffers = 0;
    m_bAllocated = false;
}
