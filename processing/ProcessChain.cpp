#include "processing/ProcessChain.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "config/ExpParam.h"
#include "config/ParamConsistency.h"
#include "processing/ProcessBuffers.h"
#include "processing/ZelToolsExcep.h"

namespace {

// The largest chain has 9 functions; the registration arrays leave room to spare.
constexpr int kMaxSteps = 20;

// Samples per baud above this are no real experiment; it also keeps the code rows small.
constexpr float kMaxSamplesPerBaud = 65536.0f;

std::string Num(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

}  // namespace

_ProcessChain::~_ProcessChain() {
    // Stages may keep pointers into earlier resources: release newest first.
    for (auto it = m_Resources.rbegin(); it != m_Resources.rend(); ++it) {
        if (it->release != nullptr) it->release(it->ptr);
    }
}

void _ProcessChain::Reject(const std::string& message) const {
    throw ZelToolsExcep(ZELERR_SETUP_REJECTED, m_pParam != nullptr ? m_pParam->MyGPParam.m_szDataDir : "",
                        message);
}

// Parameter sets the stages cannot work with, found before any derived value is computed
// or any buffer planned. The checks of the stages' own error codes stay with the stages.
void _ProcessChain::Setup(_ExpParam* param, _ProcessBuffers* buffers) {
    m_pParam = param;
    m_pBuffers = buffers;
    _GPParam& gp = param->MyGPParam;
    _GRCParam& grc = param->MyGRCParam;
    _SysParam& sys = param->MySysParam;
    const std::string dataDir = gp.m_szDataDir;
    const uint32_t flags = gp.m_nProcessFlags;
    const bool decoding = (flags & PROCFLAG_DECODE) != 0;

    // A block of the parameter file cut short: refused by its key before anything is sized.
    if (const std::string why = ParamIncompleteBlock(*param); !why.empty()) Reject(why);

    const bool is16 = (flags & PROCFLAG_DATATYPE_SHORT) != 0;
    const bool is32 = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (is16 == is32) {
        char text[160];
        std::snprintf(text, sizeof(text),
                      "MyExpParam->MyGPParam.m_nProcessFlags = 0x%X: exactly one sample format "
                      "(0x80 16-bit or 0x400 32-bit) must be set.",
                      unsigned(flags));
        Reject(text);
    }

    // Code length in height units; 0 without decoding. Without bauds the decoding stage
    // raises its own error (code 4) later, so the windows are then left unshortened.
    const float codeLen =
        decoding && grc.m_nBauds > 0 ? float(grc.m_nBauds) * param->m_fBaudWidth : 0.0f;

    _FixPP& fix = gp.FixPP;
    fix.m_nData_Windows = grc.m_nNumWindows;
    if (fix.m_nData_Windows == 0) throw ZelToolsExcep(0, dataDir);

    // A file without a complete "SAMPLING WINDOWS=" block declares windows without arrays.
    const size_t windows = fix.m_nData_Windows;
    if (grc.Dyn_sfAcqH0.size() < windows || grc.Dyn_sfAcqDH.size() < windows ||
        grc.Dyn_nAcqNSA.size() < windows) {
        Reject("MyExpParam->MyGRCParam.m_nNumWindows = " + std::to_string(windows) +
               " but only " + std::to_string(grc.Dyn_nAcqNSA.size()) +
               " sampling window(s) were read: the parameter file has no complete "
               "\"SAMPLING WINDOWS=\" block.");
    }

    if (!(grc.Dyn_sfAcqDH[0] > 0.0f)) throw ZelToolsExcep(1, dataDir);
    if (decoding && grc.m_nBauds > 0 && !(param->m_fBaudWidth > 0.0f)) {
        Reject("m_fBaudWidth = " + Num(param->m_fBaudWidth) +
               ": decoding needs a baud width above 0 (the \"L4_REFERENCE\" line after the "
               "codes selects TXA or TXB).");
    }

    fix.Dyn_sfData_H0.assign(windows, 0.0f);
    fix.Dyn_sfData_DH.assign(windows, 0.0f);
    fix.Dyn_nData_NSA.assign(windows, 0);
    for (size_t i = 0; i < windows; ++i) {
        const float dh = grc.Dyn_sfAcqDH[i];
        const int32_t nsa = grc.Dyn_nAcqNSA[i];
        fix.Dyn_sfData_H0[i] = grc.Dyn_sfAcqH0[i];
        fix.Dyn_sfData_DH[i] = dh;
        fix.Dyn_nData_NSA[i] = nsa;
        if (!(dh > 0.0f)) {
            Reject("MyExpParam->MyGRCParam.Dyn_sfAcqDH[" + std::to_string(i) + "] = " + Num(dh) +
                   ": the resolution of every sampling window must be above 0.");
        }
        // Heights at which a whole code fits: samples - trunc(L / resolution) + 1.
        const float shortening = codeLen / dh;
        const bool fits = std::isfinite(shortening) && shortening >= 0.0f &&
                          double(nsa) - std::trunc(double(shortening)) + (codeLen != 0.0f ? 1 : 0) >= 1.0;
        if (!fits) {
            Reject("MyExpParam->MyGRCParam.Dyn_nAcqNSA[" + std::to_string(i) + "] = " +
                   std::to_string(nsa) + " samples leave no height" +
                   (decoding ? " once the code of length " + Num(codeLen) + " is decoded" : "") +
                   ": every sampling window needs at least one height.");
        }
        fix.Dyn_nData_NSA[i] = nsa - int32_t(shortening) + (codeLen != 0.0f ? 1 : 0);
    }

    // Incoherent integration scales the last spectral buffer; without spectra there is none.
    if ((flags & PROCFLAG_INCOH_INT) != 0 && (flags & PROCFLAG_SPECTRA) == 0) {
        Reject("MyExpParam->MyGPParam.m_nProcessFlags = 0x" + [&] {
            char t[16];
            std::snprintf(t, sizeof(t), "%X", unsigned(flags));
            return std::string(t);
        }() + ": incoherent integration (0x8) needs spectra (0x4).");
    }
    // Post coherent integration divides the block by the stride.
    if ((flags & PROCFLAG_POST_COH_INT) != 0 && gp.m_nCohIntStride == 0) {
        throw ZelToolsExcep(3, dataDir);
    }

    // The raw block the source writes must be exactly 16-bit buffer 0 (Ns x C x Pa).
    const uint64_t cohProfiles = uint64_t(gp.m_nProfilesperBlock) * gp.m_nCohInt;
    if (param->m_bEchotek214 == 0 && param->m_bZEDA != 0) {
        if (grc.m_nNTX == 0 || sys.m_nProfiles != cohProfiles || sys.m_nProfiles % grc.m_nNTX != 0) {
            Reject("MyExpParam->MySysParam.m_nProfiles = " + std::to_string(sys.m_nProfiles) +
                   ": the digital receiver delivers m_nProfilesperBlock x m_nCohInt = " +
                   std::to_string(gp.m_nProfilesperBlock) + " x " + std::to_string(gp.m_nCohInt) +
                   " profiles in groups of m_nNTX = " + std::to_string(grc.m_nNTX) +
                   "; the acquired profiles must equal that product and be a multiple of m_nNTX.");
        }
    } else if (param->m_bEchotek214 == 0 && param->m_bCooperBall != 0) {
        if (sys.m_nProfiles != cohProfiles) {
            Reject("MyExpParam->MySysParam.m_nProfiles = " + std::to_string(sys.m_nProfiles) +
                   ": the simulator writes m_nProfilesperBlock x m_nCohInt = " +
                   std::to_string(gp.m_nProfilesperBlock) + " x " + std::to_string(gp.m_nCohInt) +
                   " = " + std::to_string(cohProfiles) + " profiles per block; they must match.");
        }
    }

    // Sampled codes: every baud repeated once per sample of a baud. Rows are built even
    // without decoding; then missing code values read as 0 instead of past the table.
    grc.m_ppSampledCodes.resize(grc.m_nCodes);
    const float dh0 = grc.Dyn_sfAcqDH[0];
    const float spbExact = param->m_fBaudWidth / dh0 + 0.5f;
    uint32_t spb = 0;
    if (spbExact >= 0.0f && spbExact < kMaxSamplesPerBaud) {
        spb = uint32_t(spbExact);
    } else if (decoding && grc.m_nBauds > 0) {
        Reject("m_fBaudWidth = " + Num(param->m_fBaudWidth) + " with resolution " + Num(dh0) +
               " gives " + Num(spbExact) + " samples per baud: it must be between 0 and " +
               Num(kMaxSamplesPerBaud) + ".");
    }
    if (decoding) {
        if (grc.m_nCodes == 0) {
            Reject("MyExpParam->MyGRCParam.m_nCodes = 0: decoding is on but no code is given.");
        }
        if (param->m_ppCodes.size() < grc.m_nCodes) {
            Reject("MyExpParam->MyGRCParam.m_nCodes = " + std::to_string(grc.m_nCodes) +
                   " but only " + std::to_string(param->m_ppCodes.size()) +
                   " code line(s) were read: decoding needs every code.");
        }
        for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
            if (param->m_ppCodes[k].size() < grc.m_nBauds) {
                Reject("code " + std::to_string(k) + " has " +
                       std::to_string(param->m_ppCodes[k].size()) +
                       " value(s) but MyExpParam->MyGRCParam.m_nBauds = " +
                       std::to_string(grc.m_nBauds) + ": decoding needs every baud.");
            }
        }
        if (spb == 0 && grc.m_nBauds > 0) {  // baud width below half the resolution
            Reject("m_fBaudWidth = " + Num(param->m_fBaudWidth) + " is below half the resolution " +
                   Num(dh0) + ": a baud must cover at least one sample for decoding.");
        }
    }
    for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
        std::vector<int8_t>& row = grc.m_ppSampledCodes[k];
        row.assign(size_t(grc.m_nBauds) * spb, 0);
        if (k >= param->m_ppCodes.size()) continue;
        const std::vector<int8_t>& code = param->m_ppCodes[k];
        const size_t bauds = code.size() < grc.m_nBauds ? code.size() : grc.m_nBauds;
        for (size_t b = 0; b < bauds; ++b) {
            for (uint32_t s = 0; s < spb; ++s) row[b * spb + s] = code[b];
        }
    }
}

_ProcessChain::StageBuffers _ProcessChain::StageIO() const {
    const std::string dataDir = m_pParam->MyGPParam.m_szDataDir;
    const _ProcessBuffers& b = *m_pBuffers;
    if ((m_pParam->MyGPParam.m_nProcessFlags & PROCFLAG_DATATYPE_FLOAT) != 0) {
        const size_t in = InputIndex32();
        if (in + 1 >= b.m_ppBuf32.size() || in + 1 >= b.m_pSizes32.size()) {
            throw ZelToolsExcep(2, dataDir);
        }
        return {b.m_ppBuf32[in], b.m_ppBuf32[in + 1], b.m_pSizes32[in], b.m_pSizes32[in + 1], 8};
    }
    const size_t in = InputIndex16();
    if (in + 1 >= b.m_ppBuf16.size() || in + 1 >= b.m_pSizes16.size()) {
        throw ZelToolsExcep(2, dataDir);
    }
    return {b.m_ppBuf16[in], b.m_ppBuf16[in + 1], b.m_pSizes16[in], b.m_pSizes16[in + 1], 4};
}

bool _ProcessChain::BuildChain() {
    _ExpParam& p = *m_pParam;
    const std::string dataDir = p.MyGPParam.m_szDataDir;

    std::vector<ProcessStep> steps(kMaxSteps);
    std::vector<ProcessFunction> functions(kMaxSteps, nullptr);
    m_nProcess = 0;

    std::printf("\nProcesses:");
    InitConvert16To32(&steps[m_nProcess], &functions[m_nProcess]);
    if (p.m_nRawArrangement == 1) InitChHPToHPCh(&steps[m_nProcess], &functions[m_nProcess]);
    p.m_nRawArrangement = 2;  // every later stage sees HPCh
    InitCohIntegration(&steps[m_nProcess], &functions[m_nProcess]);
    InitDecoding(&steps[m_nProcess], &functions[m_nProcess]);
    InitPostCohIntegration(&steps[m_nProcess], &functions[m_nProcess]);
    InitFormatChange(&steps[m_nProcess], &functions[m_nProcess]);
    InitSpectra(&steps[m_nProcess], &functions[m_nProcess]);
    InitSpecCombination(&steps[m_nProcess], &functions[m_nProcess]);
    InitIncohIntegration(&steps[m_nProcess], &functions[m_nProcess]);
    std::fflush(stdout);

    const uint32_t flags = p.MyGPParam.m_nProcessFlags;
    const _ProcessBuffers& b = *m_pBuffers;
    if ((flags & PROCFLAG_DATATYPE_FLOAT) != 0) {
        if (b.m_nRawBuffers + b.m_nSpecBuffers - 1 != m_nProcess) throw ZelToolsExcep(2, dataDir);
    } else if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) {
        if (b.m_nRawBuffers - 1 != m_nProcess) throw ZelToolsExcep(2, dataDir);
    }
    // A chain without functions would leave Run nothing to call (no sample format set).
    if (m_nProcess < 1) throw ZelToolsExcep(2, dataDir);

    m_pfnProcess.assign(functions.begin(), functions.begin() + m_nProcess);
    m_pSteps.assign(steps.begin(), steps.begin() + m_nProcess);
    for (int32_t i = 0; i + 1 < m_nProcess; ++i) {
        m_pSteps[i].m_pfnNext = m_pfnProcess[i + 1];
        m_pSteps[i].m_pNext = &m_pSteps[i + 1];
    }
    m_pSteps[m_nProcess - 1].m_pfnNext = nullptr;
    m_pSteps[m_nProcess - 1].m_pNext = nullptr;
    return true;
}

bool _ProcessChain::Run() {
    if (m_pfnProcess.empty()) return false;
    return m_pfnProcess[0](&m_pSteps[0]);
}
