#include "processing/ProcessBuffers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "config/ExpParam.h"
#include "primitives/Primitives.h"
#include "processing/ZelToolsExcep.h"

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

namespace {

// The entries of the plan as they are added: each size with its note.
struct PlanNotes {
    std::vector<std::string>& notes;
    void Add(std::vector<uint64_t>& list, uint64_t elements, std::string note) {
        list.push_back(elements);
        notes.push_back(std::move(note));
    }
};

const char* const kSame = ", the size of the block before it";

std::string SamplesText(uint64_t ns) {
    return std::to_string(ns) + " samples per profile (the NSA(i)= values)";
}

// Heights after decoding: the samples of every data window.
uint64_t DataHeights(const _FixPP& fix) {
    const std::vector<int32_t>& nsa = fix.Dyn_nData_NSA;
    const size_t dataWindows = std::min<size_t>(fix.m_nData_Windows, nsa.size());
    uint64_t hd = 0;
    for (size_t w = 0; w < dataWindows; ++w) hd += uint64_t(nsa[w] > 0 ? nsa[w] : 0);
    return hd;
}

// The raw list, from the acquired block to the format change.
std::vector<uint64_t> PlanRawList(const _ExpParam& p, uint64_t hd, PlanNotes& plan) {
    const _GPParam& gp = p.MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    const uint64_t ns = p.MySysParam.m_nSamples;
    const uint64_t c = p.MySysParam.m_nChannels;
    const uint64_t pa = p.MySysParam.m_nProfiles;
    const uint64_t pb = gp.m_nProfilesperBlock;
    const uint64_t stride = gp.m_nCohIntStride;
    const std::string samples = SamplesText(ns);
    const std::string channels = KeyText("NUMBER OF CHANNELS", c);
    std::vector<uint64_t> raw;
    plan.Add(raw, ns * c * pa,
             "the acquired block, " + samples + " x " + channels + " x " +
                 KeyText("ACQUIRED PROFILES", pa) + ",");
    if (p.m_nRawArrangement == 1)
        plan.Add(raw, raw.back(), std::string("the ChHP to HPCh output") + kSame);
    if (flags & PROCFLAG_DATATYPE_FLOAT)
        plan.Add(raw, raw.back(), std::string("the 32-bit copy") + kSame);
    if (flags & PROCFLAG_COH_INT) {
        const bool post = (flags & PROCFLAG_POST_COH_INT) != 0;
        plan.Add(
            raw, ns * c * pb * (post ? stride : 1),
            "the coherent integration output, " + samples + " x " + channels + " x " +
                KeyText("PROFILES PER BLOCK", pb) +
                (post ? " x " + KeyText("COHERENT INTEGRATION STRIDE", stride) : std::string()) +
                ",");
    }
    if (flags & PROCFLAG_DECODE)
        plan.Add(raw, ns == 0 ? 0 : raw.back() / ns * hd,
                 "the decoding output, " + std::to_string(hd) +
                     " heights per profile of the block before it,");
    if (flags & PROCFLAG_POST_COH_INT)
        plan.Add(raw, stride == 0 ? 0 : raw.back() / stride,
                 "the post coherent integration output, the block before it over " +
                     KeyText("COHERENT INTEGRATION STRIDE", stride) + ",");
    plan.Add(raw, raw.back(), std::string("the format change output") + kSame);
    return raw;
}

// The spectral list (spectra experiments only), after a raw list ending in rawLast.
std::vector<uint64_t> PlanSpectraList(const _ExpParam& p, const _FixPP& fix, uint64_t hd,
                                      uint64_t rawLast, PlanNotes& plan) {
    const _GPParam& gp = p.MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    std::vector<uint64_t> spec;
    if ((flags & PROCFLAG_SPECTRA) == 0) return spec;
    const uint64_t pb = gp.m_nProfilesperBlock;
    const uint64_t fft = gp.m_nFFTPoints;
    const std::vector<int32_t>& nsa = fix.Dyn_nData_NSA;
    const std::string block = KeyText("PROFILES PER BLOCK", pb);
    plan.Add(spec, rawLast, std::string("the spectra output") + kSame);
    const size_t pairs = std::min<size_t>(gp.m_nSpecCombinations, gp.m_pSpecComb.size());
    const size_t windows = std::min<size_t>(p.MyGRCParam.m_nNumWindows, nsa.size());
    uint64_t combined = 0;
    for (size_t k = 0; k < pairs; ++k) {
        const bool self = gp.m_pSpecComb[k].first == gp.m_pSpecComb[k].second;
        const uint64_t b = self ? pb / 2 : pb;
        for (size_t w = 0; w < windows; ++w) combined += b * uint64_t(nsa[w] > 0 ? nsa[w] : 0);
    }
    plan.Add(spec, combined,
             "the spectra combination output, " +
                 KeyText("TOTAL SPECTRAL COMBINATIONS", gp.m_nSpecCombinations) + " pairs of " +
                 block + " (halved for a self pair) x " + std::to_string(hd) + " heights,");
    // Incoherent integration without spectra is refused at set-up; it has no entry here.
    if (flags & PROCFLAG_INCOH_INT)
        plan.Add(spec, pb == 0 ? 0 : spec.back() * fft / pb,
                 "the incoherent integration output, the combination's " +
                     std::to_string(spec.back()) + " elements x " + KeyText("FFTPOINTS", fft) +
                     " / " + block + ",");
    return spec;
}

}  // namespace

// Buffer plan. Sizes are element counts computed in 64 bits; an entry of no elements, or
// of more than a primitive's length, is refused by CheckPlan before anything is allocated.
//
// Raw list (at most 7): acquired block Ns*C*Pa; ChHP->HPCh copy (ChHP delivery); 16->32
// copy (32-bit); coherent integration Ns*C*Pb (xS with post integration); decoding
// prev/Ns*Hd; post integration prev/S; format change copy.
// Spectral list (at most 3, spectra only): spectra copy; combination sum over pairs and
// windows of B*NSA[w] (B = Pb/2 self, Pb cross); incoherent integration prev*F/Pb.
// Every entry keeps a note of what it sizes and the experiment-file keys it comes from.
void _ProcessBuffers::ComputeSizes(const _FixPP& dataWindows) {
    const _ExpParam& p = *m_pParam;
    const uint32_t flags = p.MyGPParam.m_nProcessFlags;
    const uint64_t hd = DataHeights(dataWindows);
    m_nHeights = Clamp32(hd);

    m_PlanNotes.clear();
    PlanNotes plan{m_PlanNotes};
    const std::vector<uint64_t> raw = PlanRawList(p, hd, plan);
    const std::vector<uint64_t> spec = PlanSpectraList(p, dataWindows, hd, raw.back(), plan);

    m_PlannedSizes = raw;
    m_PlannedSizes.insert(m_PlannedSizes.end(), spec.begin(), spec.end());
    m_RawSizes.clear();
    m_SpecSizes.clear();
    for (uint64_t v : raw) m_RawSizes.push_back(Clamp32(v));
    for (uint64_t v : spec) m_SpecSizes.push_back(Clamp32(v));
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

namespace {

// Receiver transfer length: one header sample per group of NTX profiles (two with the
// alternative receiver), Pb x CohInt profiles per transfer. 0 without a receiver.
uint64_t TransferLength(const _ExpParam& p) {
    if (!p.m_bZEDA && !p.m_bRex) return 0;
    const uint64_t m = p.m_bRex ? 2 : 1;
    const uint64_t ntx = p.MyGRCParam.m_nNTX;
    if (ntx == 0) return 0;
    return (uint64_t(p.MySysParam.m_nSamples) * p.MySysParam.m_nChannels * ntx + m) *
           p.MyGPParam.m_nProfilesperBlock * p.MyGPParam.m_nCohInt / ntx;
}

}  // namespace

// A buffer of no elements is a parameter fault, not a lack of memory: a key missing or
// misspelled in the experiment file keeps its default, which is often 0. So is a buffer
// larger than a primitive can take, or a stored block larger than its header can record.
void _ProcessBuffers::CheckPlan() const {
    const _ExpParam& p = *m_pParam;
    const std::string dataDir = p.MyGPParam.m_szDataDir;
    const std::string hint =
        " A key that is missing or misspelled in the experiment file keeps its default; check "
        "the reader's warnings.";
    for (size_t i = 0; i < m_PlannedSizes.size(); ++i) {
        if (m_PlannedSizes[i] == 0)
            ThrowSetupRejection(dataDir, "The buffer for " + m_PlanNotes[i] +
                                             " would hold 0 elements: every buffer needs at "
                                             "least one." +
                                             hint);
        if (m_PlannedSizes[i] > kMaxElements)
            ThrowSetupRejection(dataDir, "The buffer for " + m_PlanNotes[i] + " would hold " +
                                             std::to_string(m_PlannedSizes[i]) +
                                             " elements, more than the " +
                                             std::to_string(kMaxElements) + " a buffer can take.");
    }
    const uint32_t flags = p.MyGPParam.m_nProcessFlags;
    const bool is32 = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (!m_PlannedSizes.empty() && (is32 || (flags & PROCFLAG_DATATYPE_SHORT) != 0)) {
        const uint64_t dc = is32 && (flags & PROCFLAG_SAVE_CHANNELS_DC) != 0
                                ? uint64_t(m_nHeights) * p.MySysParam.m_nChannels
                                : 0;
        const uint64_t bytes = (is32 ? 8 : 4) * m_PlannedSizes.back() + 8 * dc;
        if (dc > kMaxElements || bytes > std::numeric_limits<uint32_t>::max())
            ThrowSetupRejection(dataDir, "A stored block would take " + std::to_string(bytes) +
                                             " bytes (" + m_PlanNotes.back() +
                                             " plus the channel DC), more than the 4294967295 "
                                             "its header can record.");
    }
    if (p.m_bZEDA || p.m_bRex) {
        const uint64_t xfer = TransferLength(p);
        if (xfer == 0 || 2 * xfer > kMaxElements)
            ThrowSetupRejection(
                dataDir, "The receiver's transfer buffer would hold " + std::to_string(xfer) +
                             " elements (" + KeyText("NTX", p.MyGRCParam.m_nNTX) + ", " +
                             KeyText("PROFILES PER BLOCK", p.MyGPParam.m_nProfilesperBlock) + ", " +
                             KeyText("COHERENT INTEGRATIONS", p.MyGPParam.m_nCohInt) +
                             "): it needs at least one and at most " +
                             std::to_string(kMaxElements / 2) + "." + hint);
    }
}

bool _ProcessBuffers::Allocate(_ExpParam* param, const _FixPP& dataWindows) {
    if (m_bAllocated) Release();
    m_pParam = param;
    ComputeSizes(dataWindows);
    CheckPlan();
    if (!AllocateBlocks() || !AllocateTransfer()) {
        Release();
        return false;
    }
    m_bAllocated = true;
    return true;
}

// The block buffers, the conversion scratch and the channel DC buffer; sets the stored
// block size. False when any allocation failed.
bool _ProcessBuffers::AllocateBlocks() {
    _GPParam& gp = m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    bool ok = true;
    uint64_t blockBytes = 0;
    if (flags & PROCFLAG_DATATYPE_FLOAT) {
        m_ppBuf16.push_back(AllocComplex16(int32_t(m_pSizes16[0])));
        for (uint32_t n : m_pSizes32) m_ppBuf32.push_back(AllocComplex32(int32_t(n)));
        blockBytes = 8ull * m_pSizes32.back();
        if (flags & PROCFLAG_SAVE_CHANNELS_DC) {
            // Channel DC accumulator, entry c * H + h; zero until the spectra stage adds to it.
            m_nDCLen = m_nHeights * m_pParam->MySysParam.m_nChannels;  // CheckPlan: fits
            m_pDC = AllocComplex32(int32_t(m_nDCLen));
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
    if (ok) gp.m_nSizeOfDataBlock = uint32_t(blockBytes);  // CheckPlan: fits
    return ok;
}

// The digital receiver's two transfer buffers (see TransferLength); true without one.
bool _ProcessBuffers::AllocateTransfer() {
    if (!m_pParam->m_bZEDA && !m_pParam->m_bRex) return true;
    m_nXferLen = uint32_t(TransferLength(*m_pParam));  // CheckPlan: fits
    m_nXfer2Len = 2 * m_nXferLen;
    m_pXfer = AllocComplex16(int32_t(m_nXferLen));
    m_pXfer2 = AllocComplex16(int32_t(m_nXfer2Len));
    return m_pXfer != nullptr && m_pXfer2 != nullptr && !m_ppBuf16.empty() &&
           m_ppBuf16[0] != nullptr;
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
