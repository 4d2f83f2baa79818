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

std::string Indexed(const char* key, size_t i) {
    return std::string(key) + "(" + std::to_string(i) + ")";
}

}  // namespace

_ProcessChain::~_ProcessChain() {
    // Stages may keep pointers into earlier resources: release newest first.
    for (auto it = m_Resources.rbegin(); it != m_Resources.rend(); ++it) {
        if (it->release != nullptr) it->release(it->ptr);
    }
}

// ---- rejections -----------------------------------------------------------------------------

void _ProcessChain::Fail(int code) const {
    throw ZelToolsExcep(code, m_pParam != nullptr ? m_pParam->MyGPParam.m_szDataDir : "");
}

void _ProcessChain::Reject(const std::string& message) const {
    ThrowSetupRejection(m_pParam != nullptr ? m_pParam->MyGPParam.m_szDataDir : "", message);
}

namespace {

template <class Elem>
_ProcessChain::StageBuffers PickBuffers(const _ProcessChain& chain,
                                        const std::vector<Elem*>& buffers,
                                        const std::vector<uint32_t>& sizes, uint32_t inIndex,
                                        uint64_t inElems, uint64_t outElems, const char* stage,
                                        const char* listName, const std::string& hint) {
    const uint32_t outIndex = inIndex + 1;
    if (outIndex >= buffers.size() || outIndex >= sizes.size()) chain.Fail(2);
    auto check = [&](uint32_t index, uint64_t need, const char* verb) {
        if (sizes[index] == need && buffers[index] != nullptr) return;
        chain.Reject(std::string(stage) + " " + verb + " " + std::to_string(need) +
                     " elements of " + listName + " buffer " + std::to_string(index) +
                     ", which holds " + std::to_string(sizes[index]) + ": " +
                     (hint.empty()
                          ? std::string("the block dimensions do not match the buffer plan.")
                          : hint));
    };
    check(inIndex, inElems, "reads");
    check(outIndex, outElems, "writes");
    return {buffers[inIndex], buffers[outIndex], uint32_t(sizeof(Elem))};
}

}  // namespace

_ProcessChain::StageBuffers _ProcessChain::StageIO(const char* stage, uint64_t inElems,
                                                   uint64_t outElems,
                                                   const std::string& hint) const {
    const _ProcessBuffers& b = *m_pBuffers;
    if ((m_pParam->MyGPParam.m_nProcessFlags & PROCFLAG_DATATYPE_FLOAT) != 0) {
        return PickBuffers(*this, b.m_ppBuf32, b.m_pSizes32, InputIndex32(), inElems, outElems,
                           stage, "32-bit", hint);
    }
    return PickBuffers(*this, b.m_ppBuf16, b.m_pSizes16, InputIndex16(), inElems, outElems, stage,
                       "16-bit", hint);
}

// ---- Setup ----------------------------------------------------------------------------------

// Parameter sets the stages cannot work with are refused before any derived value is
// computed or any buffer planned; the checks of the stages' own codes stay with the stages.
void _ProcessChain::Setup(_ExpParam* param, _ProcessBuffers* buffers) {
    m_pParam = param;
    m_pBuffers = buffers;
    m_Plan = ChainPlan{};
    // A block of the parameter file cut short: refused by its key before anything is sized.
    if (const std::string why = ParamIncompleteBlock(*param); !why.empty()) Reject(why);
    CheckSampleFormat();
    CheckSamplingWindows();
    CheckOptionPairs();
    CheckSourceBlock();
    CheckCodes();
    DeriveDataWindows();
    BuildSampledCodes();
}

void _ProcessChain::CheckSampleFormat() const {
    const uint32_t flags = m_pParam->MyGPParam.m_nProcessFlags;
    const bool is16 = (flags & PROCFLAG_DATATYPE_SHORT) != 0;
    const bool is32 = (flags & PROCFLAG_DATATYPE_FLOAT) != 0;
    if (is16 != is32) return;
    char text[64];
    std::snprintf(text, sizeof(text), "0x%X", unsigned(flags));
    Reject(std::string("\"DATATYPE=\" must give exactly one sample format, SHORT or FLOAT (the "
                       "processing flags read are ") +
           text + ").");
}

// A file without a complete "SAMPLING WINDOWS=" block declares windows without arrays; the
// resolution of every window divides in the height count.
void _ProcessChain::CheckSamplingWindows() const {
    const _GRCParam& grc = m_pParam->MyGRCParam;
    const size_t windows = grc.m_nNumWindows;
    if (windows == 0) Fail(0);
    if (grc.Dyn_sfAcqH0.size() < windows || grc.Dyn_sfAcqDH.size() < windows ||
        grc.Dyn_nAcqNSA.size() < windows) {
        Reject(KeyText("SAMPLING WINDOWS", windows) + " but only " +
               std::to_string(grc.Dyn_nAcqNSA.size()) +
               " sampling window(s) were read: each window needs its H0(i)=, NSA(i)= and DH(i)= "
               "lines.");
    }
    if (!(grc.Dyn_sfAcqDH[0] > 0.0f)) Fail(1);
    for (size_t i = 1; i < windows; ++i) {
        if (!(grc.Dyn_sfAcqDH[i] > 0.0f)) {
            Reject(KeyText(Indexed("DH", i).c_str(), grc.Dyn_sfAcqDH[i]) +
                   ": the resolution of every sampling window must be above 0.");
        }
    }
}

// Options that need another option, and whose absence would plan buffers of no meaning.
void _ProcessChain::CheckOptionPairs() const {
    const _GPParam& gp = m_pParam->MyGPParam;
    const uint32_t flags = gp.m_nProcessFlags;
    if ((flags & PROCFLAG_INCOH_INT) != 0 && (flags & PROCFLAG_SPECTRA) == 0) {
        Reject(KeyText("INCOHERENT INTEGRATIONS", gp.m_nIncohInt) +
               " needs \"EXPERIMENT TYPE=EXP_PROCESS_SPECTRA\": incoherent integration adds "
               "spectra, and a raw-data experiment has none.");
    }
    // Post coherent integration divides the block by the stride.
    if ((flags & PROCFLAG_POST_COH_INT) != 0 && gp.m_nCohIntStride == 0) Fail(3);
}

// The raw block the source writes must be exactly 16-bit buffer 0 (Ns x C x Pa).
void _ProcessChain::CheckSourceBlock() const {
    const _ExpParam& p = *m_pParam;
    const _GPParam& gp = p.MyGPParam;
    const uint32_t acquired = p.MySysParam.m_nProfiles;
    const uint64_t cohProfiles = uint64_t(gp.m_nProfilesperBlock) * gp.m_nCohInt;
    const std::string product = KeyText("PROFILES PER BLOCK", gp.m_nProfilesperBlock) + " x " +
                                KeyText("COHERENT INTEGRATIONS", gp.m_nCohInt) + " = " +
                                std::to_string(cohProfiles);
    if (p.m_bEchotek214 != 0) return;
    if (p.m_bZEDA != 0) {
        const uint32_t ntx = p.MyGRCParam.m_nNTX;
        if (ntx != 0 && acquired == cohProfiles && acquired % ntx == 0) return;
        Reject(KeyText("ACQUIRED PROFILES", acquired) + " with " + KeyText("NTX", ntx) +
               ": the digital receiver delivers " + product +
               " profiles per block in groups of NTX; ACQUIRED PROFILES= must equal that "
               "product and be a multiple of NTX.");
    }
    if (p.m_bCooperBall != 0 && acquired != cohProfiles) {
        Reject(KeyText("ACQUIRED PROFILES", acquired) + ": the simulator writes " + product +
               " profiles per block; the two must be equal.");
    }
}

// Samples per baud at a resolution: the baud width over the resolution, rounded half up
// in single precision. The sampled code, the code vectors and the height count all use
// this one count. 0 when out of range.
uint32_t _ProcessChain::SamplesPerBaud(float resolution) const {
    const float spb = m_pParam->m_fBaudWidth / resolution + 0.5f;
    return spb >= 0.0f && spb < kMaxSamplesPerBaud ? uint32_t(spb) : 0u;
}

// With decoding on, every code must be there and every baud must cover whole samples.
// Without bauds the decoding stage raises its own code 4 later.
void _ProcessChain::CheckCodes() const {
    const _ExpParam& p = *m_pParam;
    const _GRCParam& grc = p.MyGRCParam;
    if ((p.MyGPParam.m_nProcessFlags & PROCFLAG_DECODE) == 0) return;
    if (grc.m_nCodes == 0) {
        Reject("\"DECODE DATA=YES\" with " + KeyText("NUMBER OF CODES", grc.m_nCodes) +
               ": decoding needs at least one code.");
    }
    if (p.m_ppCodes.size() < grc.m_nCodes) {
        Reject(KeyText("NUMBER OF CODES", grc.m_nCodes) + " but only " +
               std::to_string(p.m_ppCodes.size()) +
               " code line(s) were read: decoding needs every code.");
    }
    for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
        if (p.m_ppCodes[k].size() < grc.m_nBauds) {
            Reject(Indexed("CODE", k) + "= holds " + std::to_string(p.m_ppCodes[k].size()) +
                   " of its " + KeyText("CODE WIDTH", grc.m_nBauds) +
                   " bauds: decoding needs every baud.");
        }
    }
    if (grc.m_nBauds == 0) return;

    const std::string width = "the baud width " + Num(p.m_fBaudWidth) + " (" +
                              KeyText("TXA", grc.m_fTXA) + " or " + KeyText("TXB", grc.m_fTXB) +
                              ", as \"L4_REFERENCE=\" names, over " +
                              KeyText("CODE WIDTH", grc.m_nBauds) + ")";
    if (!(p.m_fBaudWidth > 0.0f)) {
        Reject("\"DECODE DATA=YES\" with " + width +
               ": decoding needs a baud width above 0; the \"L4_REFERENCE=\" line after the "
               "codes names TXA or TXB.");
    }
    const float dh0 = grc.Dyn_sfAcqDH[0];
    if (!(p.m_fBaudWidth / dh0 + 0.5f < kMaxSamplesPerBaud)) {
        Reject(width + " at " + KeyText("DH(0)", dh0) + " gives " + Num(p.m_fBaudWidth / dh0) +
               " samples per baud: it must be below " + Num(kMaxSamplesPerBaud) + ".");
    }
    if (SamplesPerBaud(dh0) == 0) {
        Reject(width + " is below half the resolution " + KeyText("DH(0)", dh0) +
               ": a baud must cover at least one sample for decoding.");
    }
}

// Data windows: each window keeps the heights at which a whole code fits. The code takes
// bauds x samples per baud samples, counted exactly as the sampled code counts them, so
// the decoders never correlate a cut code (time domain) or wrap around the profile
// (frequency domain) at the last height. Without decoding the counts are copied.
void _ProcessChain::DeriveDataWindows() {
    const _GRCParam& grc = m_pParam->MyGRCParam;
    _FixPP& fix = m_Plan.FixPP;
    const bool decoding = (m_pParam->MyGPParam.m_nProcessFlags & PROCFLAG_DECODE) != 0;
    const bool coded = decoding && grc.m_nBauds > 0;
    const size_t windows = grc.m_nNumWindows;

    fix.m_nData_Windows = grc.m_nNumWindows;
    fix.Dyn_sfData_H0.assign(grc.Dyn_sfAcqH0.begin(), grc.Dyn_sfAcqH0.begin() + windows);
    fix.Dyn_sfData_DH.assign(grc.Dyn_sfAcqDH.begin(), grc.Dyn_sfAcqDH.begin() + windows);
    fix.Dyn_nData_NSA.assign(windows, 0);
    for (size_t i = 0; i < windows; ++i) {
        const int32_t nsa = grc.Dyn_nAcqNSA[i];
        const std::string nsaText = KeyText(Indexed("NSA", i).c_str(), nsa);
        if (!coded) {
            if (nsa < 1) Reject(nsaText + ": every sampling window needs at least one sample.");
            fix.Dyn_nData_NSA[i] = nsa;
            continue;
        }
        const float dh = grc.Dyn_sfAcqDH[i];
        const uint32_t spb = SamplesPerBaud(dh);
        const uint64_t codeSamples = uint64_t(grc.m_nBauds) * spb;
        const std::string dhText = KeyText(Indexed("DH", i).c_str(), dh);
        if (spb == 0) {
            Reject(dhText + " is more than twice the baud width " + Num(m_pParam->m_fBaudWidth) +
                   ": a baud must cover at least one sample in every window.");
        }
        if (nsa < 0 || uint64_t(nsa) < codeSamples) {
            Reject(nsaText + " leaves no height once the code is decoded: " +
                   KeyText("CODE WIDTH", grc.m_nBauds) + " bauds of " + std::to_string(spb) +
                   " sample(s) at " + dhText + " take " + std::to_string(codeSamples) +
                   " samples; the window needs at least that many.");
        }
        fix.Dyn_nData_NSA[i] = int32_t(uint64_t(nsa) - codeSamples + 1);
    }
}

// Sampled codes: every baud repeated once per sample of a baud. Rows are built even
// without decoding; then missing code values read as 0 instead of past the table.
void _ProcessChain::BuildSampledCodes() {
    const _GRCParam& grc = m_pParam->MyGRCParam;
    const uint32_t spb = SamplesPerBaud(grc.Dyn_sfAcqDH[0]);
    m_Plan.sampledCodes.assign(grc.m_nCodes, {});
    for (uint32_t k = 0; k < grc.m_nCodes; ++k) {
        std::vector<int8_t>& row = m_Plan.sampledCodes[k];
        row.assign(size_t(grc.m_nBauds) * spb, 0);
        if (k >= m_pParam->m_ppCodes.size()) continue;
        const std::vector<int8_t>& code = m_pParam->m_ppCodes[k];
        const size_t bauds = code.size() < grc.m_nBauds ? code.size() : grc.m_nBauds;
        for (size_t b = 0; b < bauds; ++b) {
            for (uint32_t s = 0; s < spb; ++s) row[b * spb + s] = code[b];
        }
    }
}

// ---- BuildChain and Run ---------------------------------------------------------------------

bool _ProcessChain::BuildChain(std::span<const ChainStage> stages) {
    std::vector<ProcessStep> steps(kMaxSteps);
    std::vector<ProcessFunction> functions(kMaxSteps, nullptr);
    std::printf("\nProcesses:");
    const std::vector<const ChainStage*> registeredBy = RegisterStages(stages, steps, functions);
    std::fflush(stdout);
    CheckBufferCount();
    Link(steps, functions, registeredBy);
    m_Plan.output = FindOutput();
    return true;
}

// Every set-up of the table, in its order, with the entries at index m_nProcess.
std::vector<const ChainStage*> _ProcessChain::RegisterStages(
    std::span<const ChainStage> stages, std::vector<ProcessStep>& steps,
    std::vector<ProcessFunction>& functions) {
    std::vector<const ChainStage*> registeredBy;
    m_nProcess = 0;
    for (const ChainStage& stage : stages) {
        if (m_nProcess >= kMaxSteps) Fail(2);
        const int32_t before = m_nProcess;
        stage.setUp(*this, &steps[m_nProcess], &functions[m_nProcess]);
        if (m_nProcess > before) registeredBy.resize(size_t(m_nProcess), &stage);
    }
    return registeredBy;
}

// One buffer per stage output: the plan and the registered stages must agree.
void _ProcessChain::CheckBufferCount() const {
    const uint32_t flags = m_pParam->MyGPParam.m_nProcessFlags;
    const _ProcessBuffers& b = *m_pBuffers;
    if ((flags & PROCFLAG_DATATYPE_FLOAT) != 0) {
        if (b.m_nRawBuffers + b.m_nSpecBuffers - 1 != m_nProcess) Fail(2);
    } else if ((flags & PROCFLAG_DATATYPE_SHORT) != 0) {
        if (b.m_nRawBuffers - 1 != m_nProcess) Fail(2);
    }
    // A chain without functions would leave Run nothing to call (no sample format set).
    if (m_nProcess < 1) Fail(2);
}

// The buffer the last step writes, by the buffer-index rule (n = m_nProcess - 1): 16-bit
// buffer n + 1, or 32-bit buffer n (the conversion, step 0, writes 32-bit buffer 0); with the
// channel DC saved (float samples only) the DC accumulator too. Fail(2) when the set does not
// hold them.
ChainOutput _ProcessChain::FindOutput() const {
    const _ProcessBuffers& b = *m_pBuffers;
    const uint32_t flags = m_pParam->MyGPParam.m_nProcessFlags;
    ChainOutput out;
    if ((flags & PROCFLAG_DATATYPE_FLOAT) != 0) {
        const size_t last = size_t(m_nProcess - 1);  // m_nProcess >= 1 (CheckBufferCount)
        if (last >= b.m_ppBuf32.size() || last >= b.m_pSizes32.size() ||
            (b.m_pSizes32[last] > 0 && b.m_ppBuf32[last] == nullptr))
            Fail(2);
        out.data = b.m_ppBuf32[last];
        out.dataBytes = size_t(b.m_pSizes32[last]) * sizeof(Complex32);
        if ((flags & PROCFLAG_SAVE_CHANNELS_DC) != 0) {
            if (b.m_nDCLen > 0 && b.m_pDC == nullptr) Fail(2);
            out.dc = b.m_pDC;
            out.dcLen = b.m_nDCLen;
        }
    } else {
        const size_t last = size_t(m_nProcess);
        if (last >= b.m_ppBuf16.size() || last >= b.m_pSizes16.size() ||
            (b.m_pSizes16[last] > 0 && b.m_ppBuf16[last] == nullptr))
            Fail(2);
        out.data = b.m_ppBuf16[last];
        out.dataBytes = size_t(b.m_pSizes16[last]) * sizeof(Complex16);
    }
    return out;
}

// Keeps the registered entries and links each step to the next; the last to none. Then
// every stage that picks its function from the linked chain does so, once: a function
// chosen here is the one every block runs.
void _ProcessChain::Link(const std::vector<ProcessStep>& steps,
                         const std::vector<ProcessFunction>& functions,
                         const std::vector<const ChainStage*>& registeredBy) {
    m_pfnProcess.assign(functions.begin(), functions.begin() + m_nProcess);
    m_pSteps.assign(steps.begin(), steps.begin() + m_nProcess);
    auto linkAll = [this] {
        for (int32_t i = 0; i + 1 < m_nProcess; ++i) {
            m_pSteps[i].m_pfnNext = m_pfnProcess[i + 1];
            m_pSteps[i].m_pNext = &m_pSteps[i + 1];
        }
        m_pSteps[m_nProcess - 1].m_pfnNext = nullptr;
        m_pSteps[m_nProcess - 1].m_pNext = nullptr;
    };
    linkAll();
    bool changed = false;
    for (int32_t i = 0; i < m_nProcess && size_t(i) < registeredBy.size(); ++i) {
        const ChainStage* stage = registeredBy[size_t(i)];
        if (stage == nullptr || stage->linked == nullptr) continue;
        if (const ProcessFunction fn = stage->linked(&m_pSteps[i]); fn != nullptr) {
            m_pfnProcess[i] = fn;
            changed = true;
        }
    }
    if (changed) linkAll();
}

bool _ProcessChain::Run() {
    if (m_pfnProcess.empty()) return false;
    return m_pfnProcess[0](&m_pSteps[0]);
}
