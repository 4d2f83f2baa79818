#include "config/ParamFileReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ExpParam.h"
#include "config/ParamKeys.h"
#include "config/ParamLineReader.h"
#include "config/ParamValue.h"

namespace {

// A code line gives one baud per character of its value, and the value follows an "="
// within one piece, so no code line can hold more bauds than this.
constexpr uint32_t kMaxCodeBauds = static_cast<uint32_t>(kParamPieceChars) - 1;
// "NUMBER OF CARDS=" reads card lines only for counts below this.
constexpr uint32_t kMaxCards = 10;

struct CodeTypeName {
    const char* name;
    uint32_t number;
};
// Tested in this order; the first name the value contains wins.
constexpr CodeTypeName kCodeTypes[] = {
    {"USERDEFINE", 1},
    {"BARKER2", 2},
    {"BARKER3", 3},
    {"BARKER4", 4},
    {"BARKER5", 5},
    {"BARKER7", 6},
    {"BARKER11", 7},
    {"BARKER13", 8},
    {"AC128", 9},
    {"COMPLEMENTARY_CODE_2", 10},
    {"COMPLEMENTARY_CODE_4", 11},
    {"COMPLEMENTARY_CODE_8", 12},
    {"COMPLEMENTARY_CODE_16", 13},
    {"COMPLEMENTARY_CODE_32", 14},
    {"COMPLEMENTARY_CODE_64", 15},
    {"COMPLEMENTARY_CODE_128", 16},
    {"BINARY_CODE_28", 17},
};

void UpperCase(_ParamLine& line) {
    for (char* p = line.m_szText; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

// A text value without its line end, cut to the field (always NUL-terminated).
template <std::size_t N>
void StoreText(char (&dst)[N], const char* value) {
    std::memset(dst, 0, N);
    std::memcpy(dst, value, strnlen(value, N - 1));
}

// A pulse selection keeps its line end; the 20-byte header field is zero after the text
// and always holds a terminator.
void StorePulseSelection(char (&dst)[kPulseSelLen], const _ParamLine& line) {
    std::string text = ParamValueOf(line.m_szText);
    if (line.m_bLineEnd) text += '\n';
    StoreText(dst, text.c_str());
}

void SetBits(uint32_t& flags, uint32_t bits, bool on) {
    if (on)
        flags |= bits;
    else
        flags &= ~bits;
}

// One pass over the text. Holds the line under test and which counted tables have been
// read, so the record's counts can be made to agree with its tables at the end.
class _ParamScanner {
public:
    _ParamScanner(_ExpParam& param, std::string_view text, const char* name)
        : m_P(param), m_Reader(text), m_szName(name != nullptr ? name : "") {}

    void Run() {
        m_P.m_ReadFindings.clear();
        while (NextLine(m_Raw)) {
            m_Line = m_Raw;
            UpperCase(m_Line);
            const _ParamLine keyLine = m_Line;
            m_bHandled = false;
            if (MainKeys()) {
                if (m_bStop) {
                    ReportLinesAfterSave(keyLine.m_nLine);
                    break;
                }
                continue;
            }
            // A group that reads a block leaves its last line in m_Line for the groups
            // after it, unless the block ended at a key line, which is read next as the
            // key it is.
            RadarControllerKeys();
            if (!m_bPushedBack) AcquisitionKeys();
            if (!m_bPushedBack) ProcessingKeys();
            if (!m_bPushedBack) ReceiverDeviceKeys();
            if (!m_bPushedBack) ReceiverInputKeys();
            if (!m_bHandled) ReportUnknown(keyLine);
        }
        Finish();
    }

private:
    bool Is(const char* key) {
        // Every key handled here is in the key table, so warnings, block ends and the
        // documentation know it (checked by the debug builds the sanitizer tests use).
        assert(FindParamKey(key) != nullptr && std::strcmp(FindParamKey(key)->key, key) == 0);
        if (!ParamStartsWith(m_Line.m_szText, key)) return false;
        m_bHandled = true;
        return true;
    }

    // The next line: the one a block gave back, else the next of the text.
    bool NextLine(_ParamLine& line) {
        if (m_bPushedBack) {
            m_bPushedBack = false;
            line = m_PushedBack;
            return true;
        }
        return m_Reader.Next(line);
    }

    // "SysParamScanFile: exp.racp line 12: " (the file's name when known).
    // The text is also kept in the record's m_ReadFindings, where a dry run finds it.
    void Warn(unsigned line, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        char where[400];
        std::snprintf(where, sizeof where, "%s%sline %u: ", m_szName, *m_szName ? " " : "", line);
        char what[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(what, sizeof what, format, args);
        va_end(args);
        std::printf("SysParamScanFile: %s%s\n", where, what);
        m_P.m_ReadFindings.push_back(std::string(where) + what);
    }

    static bool Blank(const char* text) {
        for (; *text != '\0'; ++text)
            if (*text != ' ' && *text != '\t') return false;
        return true;
    }

    // A line no key handled: ignored, with a warning and the likely intended key.
    void ReportUnknown(const _ParamLine& line) {
        if (Blank(line.m_szText)) return;
        const ParamKeyInfo* close = ClosestParamKey(line.m_szText);
        if (close != nullptr)
            Warn(line.m_nLine, "unknown key in \"%s\", line ignored; did you mean \"%s\"?",
                 line.m_szText, close->key);
        else
            Warn(line.m_nLine, "unknown key in \"%s\", line ignored", line.m_szText);
    }

    // "SAVE DATA=" ends the reading: a key after it would be lost without a word.
    void ReportLinesAfterSave(unsigned saveLine) {
        _ParamLine rest;
        while (NextLine(rest)) {
            if (Blank(rest.m_szText)) continue;
            Warn(rest.m_nLine,
                 "not read: reading ends at \"SAVE DATA=\" on line %u, so this line and the "
                 "ones after it are ignored",
                 saveLine);
            return;
        }
    }
    const char* Value() const { return ParamValueOf(m_Line.m_szText); }
    // The value as written in the file, for names of files and directories.
    const char* RawValue() const { return ParamValueOf(m_Raw.m_szText); }
    bool ValueHas(const char* word) const { return ParamContains(Value(), word); }

    // Reads one line of the block opened by blockKey into m_Line (upper-cased only when
    // asked) and m_Raw. False at the end of the text, and at a line that begins with a
    // known key (other than ownKey, the key the block's lines may repeat): that line is
    // given back to be read as the key it is, and m_bKeyLineMet tells the block why it
    // ended.
    bool ReadBlockLine(bool upper = false, const char* ownKey = nullptr) {
        m_bKeyLineMet = false;
        _ParamLine raw;
        if (!NextLine(raw)) return false;
        _ParamLine upperLine = raw;
        UpperCase(upperLine);
        const ParamKeyInfo* key = FindParamKey(upperLine.m_szText);
        if (key != nullptr && (ownKey == nullptr || std::strcmp(key->key, ownKey) != 0)) {
            m_PushedBack = raw;
            m_bPushedBack = true;
            m_bKeyLineMet = true;
            m_nKeyLine = raw.m_nLine;
            std::snprintf(m_szKeyLine, sizeof m_szKeyLine, "%s", upperLine.m_szText);
            return false;
        }
        m_Raw = raw;
        m_Line = upper ? upperLine : raw;
        return true;
    }

    // A block ended before its announced items: says why (a key line, or the end of the
    // file). The block keeps its announced count, so the set-up refuses the experiment
    // with the count and what was read, instead of going on with a part of it.
    void ReportShortBlock(const char* blockKey, uint64_t announced, uint64_t read,
                          const char* items) {
        if (m_bKeyLineMet)
            Warn(m_nKeyLine,
                 "\"%s\" is a key of its own, not a line of the \"%s\" block: the block "
                 "ends before it with %llu of %llu %s",
                 m_szKeyLine, blockKey, static_cast<unsigned long long>(read),
                 static_cast<unsigned long long>(announced), items);
        else
            Warn(m_Raw.m_nLine, "the file ends inside the \"%s\" block, after %llu of %llu %s",
                 blockKey, static_cast<unsigned long long>(read),
                 static_cast<unsigned long long>(announced), items);
    }

    // Room to reserve for n items of a block: never more than the rest of the text could
    // hold, so a wild count allocates nothing large.
    std::size_t ReserveFor(uint64_t n) const {
        return static_cast<std::size_t>(std::min<uint64_t>(n, m_Reader.RemainingBytes() + 1));
    }

    bool MainKeys() {
        _GPParam& gp = m_P.MyGPParam;
        if (Is("EXPERIMENT TYPE=")) {
            if (ValueHas("EXP_PROCESS_SPECTRA")) {
                gp.m_nExpType = 1;
                SetBits(gp.m_nProcessFlags, PROCFLAG_SPECTRA, true);
            } else if (ValueHas("EXP_RAW_DATA")) {
                gp.m_nExpType = 0;
                SetBits(gp.m_nProcessFlags, PROCFLAG_SPECTRA, false);
            }
        } else if (Is("EXPERIMENT NAME=")) {
            StoreText(gp.m_szExpName, Value());
        } else if (Is("NUMBER OF EXPERIMENTS=")) {
            m_P.MyGRCParam.m_nExperiments = ParamToU32(Value());
        } else if (Is("NUMBER OF CARDS=")) {
            ReadCards(ParamToU32(Value()));
        } else if (Is("NUMBER OF CHANNELS=")) {
            m_P.MySysParam.m_nChannels = ParamToU32(Value());
        } else if (Is("RAW DATA DIRECTORY=") || Is("PROCESS DATA DIRECTORY=")) {
            StoreText(gp.m_szDataDir, RawValue());
        } else if (Is("CREATE DIRECTORY PER DAY=")) {
            gp.m_bDirPerDay = ValueHas("YES") ? 1 : 0;
        } else if (Is("INCLUDE EXPNAME IN DIRECTORY=")) {
            gp.m_bExpNameInDir = ValueHas("YES") ? 1 : 0;
        } else if (Is("SAVE DATA=")) {
            m_P.m_bSaveData = ValueHas("YES") ? 1 : 0;
            m_bStop = true;
        } else {
            return false;
        }
        return true;
    }

    void RadarControllerKeys() {
        _GRCParam& rc = m_P.MyGRCParam;
        if (Is("IPP=")) {
            rc.m_fIPP = ParamToFloat(Value());
        } else if (Is("NTX=")) {
            rc.m_nNTX = ParamToU32(Value());
        } else if (Is("TXA=")) {
            rc.m_fTXA = ParamToFloat(Value());
        } else if (Is("TXB=")) {
            rc.m_fTXB = ParamToFloat(Value());
        } else if (Is("CODE TYPE=")) {
            for (const CodeTypeName& t : kCodeTypes) {
                if (ValueHas(t.name)) {
                    rc.m_nCodeType = t.number;
                    break;
                }
            }
        } else if (Is("NUMBER OF CODES=")) {
            rc.m_nCodes = ParamToU32(Value());
            m_bCodeCountPending = true;
        } else if (Is("CODE WIDTH=")) {
            ReadCodes(ParamToU32(Value()));
        } else if (Is("PULSE SELECTION_TXA=")) {
            StorePulseSelection(rc.m_sPulseSelTXA, m_Line);
        } else if (Is("PULSE SELECTION_TXB=")) {
            StorePulseSelection(rc.m_sPulseSelTXB, m_Line);
        } else if (Is("PULSE SELECTION_TR=")) {
            StorePulseSelection(rc.m_sPulseSelTR, m_Line);
        } else if (Is("SAMPLING WINDOWS (LINE 4)=")) {
            int i = 0;
            while (i < 3 && ReadBlockLine()) ++i;
            if (i < 3) ReportShortBlock("SAMPLING WINDOWS (LINE 4)=", 3, i, "lines");
        } else if (Is("SAMPLING WINDOWS (LINE 5)=")) {
            rc.m_nLine5Function = 3;
            ReadWindows("SAMPLING WINDOWS (LINE 5)=", ParamToU32(Value()), m_P.m_nL5Windows,
                        m_P.Dyn_sfL5H0, m_P.Dyn_nL5NSA, m_P.Dyn_sfL5DH, nullptr);
        } else if (Is("SAMPLING WINDOWS (LINE 6)=")) {
            rc.m_nLine6Function = 3;
            ReadWindows("SAMPLING WINDOWS (LINE 6)=", ParamToU32(Value()), m_P.m_nL6Windows,
                        m_P.Dyn_sfL6H0, m_P.Dyn_nL6NSA, m_P.Dyn_sfL6DH, nullptr);
        } else if (Is("NUMBER OF TAUS=")) {
            ReadTaus(ParamToU32(Value()));
        } else if (Is("SAMPLING WINDOWS=")) {
            ReadWindows("SAMPLING WINDOWS=", ParamToU32(Value()), rc.m_nNumWindows, rc.Dyn_sfAcqH0,
                        rc.Dyn_nAcqNSA, rc.Dyn_sfAcqDH, &m_P.MySysParam.m_nSamples);
        } else if (Is("RELOJ=")) {
            rc.m_fClock = ParamToFloat(Value());
        }
    }

    void AcquisitionKeys() {
        _GPParam& gp = m_P.MyGPParam;
        if (Is("ADC RESOLUTION=")) {
            m_P.MySysParam.m_nADCResolution = ParamToU32(Value());
        } else if (Is("PCI DIO BUSWIDTH=")) {
            m_P.MySysParam.m_nPCIDIOBusWidth = ParamToU32(Value());
        } else if (Is("RAW DATA BLOCKS=") || Is("PROCESS DATA BLOCKS=")) {
            gp.m_nDataBlocksPerFile = ParamToU32(Value());
        } else if (Is("SEND STATUS TO FTP=")) {
            if (ValueHas("YES")) m_P.m_bSendStatusFTP = 1;
        } else if (Is("FTP SERVER=")) {
            StoreText(m_P.m_szFTPServer, Value());
        } else if (Is("FTP USER=")) {
            StoreText(m_P.m_szFTPUser, Value());
        } else if (Is("FTP PASSWD=")) {
            StoreText(m_P.m_szFTPPasswd, Value());
        } else if (Is("FTP DIR=")) {
            StoreText(m_P.m_szFTPDir, Value());
        } else if (Is("FTP FILE=")) {
            StoreText(m_P.m_szFTPFile, Value());
        } else if (Is("FTP INTERVAL=")) {
            m_P.m_nFTPInterval = ParamToI32(Value());
        } else if (Is("SAVE STATUS AND BLOCK=")) {
            if (ValueHas("YES")) m_P.m_bSaveStatusAndBlock = 1;
        }
    }

    void ProcessingKeys() {
        _GPParam& gp = m_P.MyGPParam;
        uint32_t& flags = gp.m_nProcessFlags;
        if (Is("DATATYPE=")) {
            const bool isFloat = ValueHas("FLOAT");
            SetBits(flags, PROCFLAG_DATATYPE_FLOAT, isFloat);
            SetBits(flags, PROCFLAG_DATATYPE_SHORT, !isFloat);
        } else if (Is("DATA ARRANGE=")) {
            SetBits(flags, PROCFLAG_CONTIGUOUS_CH | PROCFLAG_CONTIGUOUS_H | PROCFLAG_CONTIGUOUS_P,
                    false);
            if (ValueHas("CONTIGUOUS_H"))
                flags |= PROCFLAG_CONTIGUOUS_H;
            else if (ValueHas("CONTIGUOUS_CH"))
                flags |= PROCFLAG_CONTIGUOUS_CH;
            else if (ValueHas("CONTIGUOUS_P"))
                flags |= PROCFLAG_CONTIGUOUS_P;
        } else if (Is("COHERENT INTEGRATIONS=")) {
            gp.m_nCohInt = ParamToU32(Value());
            if (gp.m_nCohInt > 1) flags |= PROCFLAG_COH_INT;
        } else if (Is("COHERENT INTEGRATION STRIDE=")) {
            gp.m_nCohIntStride = ParamToU32(Value());
        } else if (Is("ACQUIRED PROFILES=")) {
            m_P.MySysParam.m_nProfiles = ParamToU32(Value());
        } else if (Is("PROFILES PER BLOCK=")) {
            gp.m_nProfilesperBlock = ParamToU32(Value());
            gp.m_nOutProfiles = gp.m_nProfilesperBlock;
        } else if (Is("BEGIN ON START=")) {
            if (ValueHas("YES")) gp.m_bBeginOnStart = 1;
        } else if (Is("BEGIN_TIME=")) {
            ParamToHourMinute(Value(), gp.m_tBeginTime.tm_hour, gp.m_tBeginTime.tm_min);
        } else if (Is("END_TIME=")) {
            ParamToHourMinute(Value(), gp.m_tEndTime.tm_hour, gp.m_tEndTime.tm_min);
        } else if (Is("DECODE DATA=")) {
            if (ValueHas("YES")) flags |= PROCFLAG_DECODE;
        } else if (Is("DECODING TYPE=")) {
            gp.m_nDecodingType = 0;
            if (ValueHas("DECODING_INV_FREQ_DOMAIN")) {
                gp.m_nDecodingType |= DECODING_INV_FREQ_DOMAIN;
                flags |= PROCFLAG_DECODE_INV_FREQ;
            } else if (ValueHas("DECODING_TIME_DOMAIN")) {
                gp.m_nDecodingType |= DECODING_TIME_DOMAIN;
            } else if (ValueHas("DECODING_FREQ_DOMAIN")) {
                gp.m_nDecodingType |= DECODING_FREQ_DOMAIN;
            } else {
                std::printf("\nError Reading *.rasp file : DECODING TYPE");
            }
        } else if (Is("NUMBER OF PROCESS CODES=")) {
            gp.m_nProcessCodes = ParamToU32(Value());
            if (gp.m_nProcessCodes > 0) flags |= PROCFLAG_PROCESS_CODES;
            m_bProcessCodeCountPending = true;
        } else if (Is("NUMBER OF PROCESS BAUDS=")) {
            ReadProcessCodes(ParamToU32(Value()));
        } else if (Is("POST COHERENT INTEGRATIONS=")) {
            if (ValueHas("YES")) flags |= PROCFLAG_POST_COH_INT;
        } else if (Is("DEFLIP DATA=")) {
            if (ValueHas("YES")) flags |= PROCFLAG_DEFLIP;
        } else if (Is("FFTPOINTS=")) {
            gp.m_nFFTPoints = ParamToU32(Value());
            gp.m_nOutProfiles = gp.m_nFFTPoints;
        } else if (Is("INCOHERENT INTEGRATIONS=")) {
            gp.m_nIncohInt = ParamToU32(Value());
            if (gp.m_nIncohInt > 1) flags |= PROCFLAG_INCOH_INT;
        } else if (Is("SAVE CHANNELS DC=")) {
            if (ValueHas("YES")) flags |= PROCFLAG_SAVE_CHANNELS_DC;
        } else if (Is("TOTAL SPECTRAL COMBINATIONS=")) {
            gp.m_nSpecCombinations = ParamToU32(Value());
            m_bSpecCountPending = true;
        } else if (Is("SPEC_COMB")) {
            ReadSpecPairs();
        }
    }

    void ReceiverDeviceKeys() {
        if (Is("NUMBEROFCONFFILES=")) {
            ReadConfFiles(ParamToU32(Value()));
        } else if (Is("ECHOTEK COLLECTION MODE=")) {
            if (ValueHas("GATE_CONTINUOUS_MODE"))
                m_P.m_nEchotekCollectionMode = 0;
            else if (ValueHas("COUNTED_BURST_MODE"))
                m_P.m_nEchotekCollectionMode = 1;
        } else if (Is("ECHOTEK DATA MODE=")) {
            if (ValueHas("16BIT_CMPLX_MODE"))
                m_P.m_nEchotekDataMode = 0;
            else if (ValueHas("20BIT_CMPLX_MODE"))
                m_P.m_nEchotekDataMode = 1;
            else if (ValueHas("16BIT_REAL_MODE"))
                m_P.m_nEchotekDataMode = 2;
        } else if (Is("ECDR FIFOSIZE=")) {
            if (ValueHas("4KSAMPLES"))
                m_P.m_nECDRFifoSize = 4;
            else if (ValueHas("16KSAMPLES"))
                m_P.m_nECDRFifoSize = 16;
            else if (ValueHas("128KSAMPLES"))
                m_P.m_nECDRFifoSize = 128;
        } else if (Is("RESYNCHRO_METHOD=")) {
            if (ValueHas("RESYNCHRO_RESET_RC"))
                m_P.m_nResynchroMethod = 1;
            else if (ValueHas("RESYNCHRO_WAIT_LASTSAMPLE"))
                m_P.m_nResynchroMethod = 2;
            else
                m_P.m_nResynchroMethod = 0;
        } else if (Is("EXTERNAL_GATE_STATE=")) {
            if (ValueHas("EXTGATE_ENABLED"))
                m_P.m_nExtGateState = 1;
            else if (ValueHas("EXTGATE_DISABLED"))
                m_P.m_nExtGateState = 0;
        } else if (Is("EXTERNAL_GATE_POLARIZATION=")) {
            if (ValueHas("ACTIVE_HIGH"))
                m_P.m_nExtGatePolarization = 0;
            else if (ValueHas("ACTIVE_LOW"))
                m_P.m_nExtGatePolarization = 1;
        }
    }

    void ReceiverInputKeys() {
        static const char* const kChannelKeys[] = {
            "CHANNEL(0)=", "CHANNEL(1)=", "CHANNEL(2)=", "CHANNEL(3)=", "CHANNEL(4)=",
            "CHANNEL(5)=", "CHANNEL(6)=", "CHANNEL(7)=", "CHANNEL(8)="};
        for (int i = 0; i < 9; ++i) {
            if (Is(kChannelKeys[i])) {
                m_P.m_nChannelInput[i] = ParamToI32(Value());
                return;
            }
        }
        if (Is("ZEDA_FILTER")) StoreText(m_P.m_szFilterFile, RawValue());
    }

    // ---- blocks ------------------------------------------------------------------

    // n card numbers, one per line, each kept in a byte; 10 or more is refused.
    void ReadCards(uint32_t n) {
        m_P.m_nCards = n;
        m_P.m_pCards.clear();
        if (n >= kMaxCards) {
            std::printf("SysParamScanFile: Error!\n");
            return;
        }
        for (uint32_t i = 0; i < n && ReadBlockLine(); ++i)
            m_P.m_pCards.push_back(static_cast<uint8_t>(ParamToInt64(Value())));
        if (m_P.m_pCards.size() < n)
            ReportShortBlock("NUMBER OF CARDS=", n, m_P.m_pCards.size(), "card lines");
    }

    // n windows of three lines each: first height, samples, height resolution. When
    // samples is given it becomes the sum of the windows' sample counts. A later block
    // replaces the windows and so the sum too: the samples per profile must always match
    // the windows that describe them (a second parameter file on the command line would
    // otherwise double them).
    void ReadWindows(const char* key, uint32_t n, uint32_t& count, std::vector<float>& h0,
                     std::vector<int32_t>& nsa, std::vector<float>& dh, uint32_t* samples) {
        if (samples != nullptr) *samples = 0;
        h0.clear();
        nsa.clear();
        dh.clear();
        const std::size_t room = ReserveFor(n);
        h0.reserve(room);
        nsa.reserve(room);
        dh.reserve(room);
        // Only complete windows are kept: a window cut short has no resolution to go by.
        for (uint32_t i = 0; i < n && ReadBlockLine(); ++i) {
            const float first = ParamToFloat(Value());
            if (!ReadBlockLine()) break;
            // A negative sample count would wrap the sum; no window has fewer than 0.
            const int32_t num = std::max<int32_t>(0, ParamToI32(Value()));
            if (!ReadBlockLine()) break;
            const float res = ParamToFloat(Value());
            h0.push_back(first);
            nsa.push_back(num);
            dh.push_back(res);
            if (samples != nullptr) {
                const uint64_t sum = static_cast<uint64_t>(*samples) + static_cast<uint64_t>(num);
                *samples = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
            }
        }
        count = n;
        if (h0.size() < n) ReportShortBlock(key, n, h0.size(), "complete windows");
    }

    void ReadTaus(uint32_t n) {
        _GRCParam& rc = m_P.MyGRCParam;
        rc.Dyn_sfTaus.clear();
        rc.Dyn_sfTaus.reserve(ReserveFor(n));
        for (uint32_t i = 0; i < n && ReadBlockLine(); ++i)
            rc.Dyn_sfTaus.push_back(ParamToFloat(Value()));
        rc.m_nNumTaus = n;
        if (rc.Dyn_sfTaus.size() < n)
            ReportShortBlock("NUMBER OF TAUS=", n, rc.Dyn_sfTaus.size(), "taus");
    }

    // m_nCodes lines of `width` characters ("1" is +1, anything else or nothing -1), the
    // complementary test, then the "L4_REFERENCE" line that gives the baud width.
    void ReadCodes(uint32_t width) {
        _GRCParam& rc = m_P.MyGRCParam;
        if (width > kMaxCodeBauds) {
            std::printf(
                "SysParamScanFile: CODE WIDTH=%u is more than a code line can hold; "
                "using %u\n",
                width, kMaxCodeBauds);
            width = kMaxCodeBauds;
        }
        rc.m_nBauds = width;
        m_P.m_ppCodes.clear();
        m_P.m_ppCodes.reserve(ReserveFor(rc.m_nCodes));
        for (uint32_t c = 0; c < rc.m_nCodes && ReadBlockLine(); ++c) {
            const char* v = Value();
            const std::size_t len = std::strlen(v);
            std::vector<int8_t> row(width, -1);
            for (std::size_t b = 0; b < width && b < len; ++b) row[b] = v[b] == '1' ? 1 : -1;
            m_P.m_ppCodes.push_back(std::move(row));
        }
        if (m_P.m_ppCodes.size() < rc.m_nCodes) {
            ReportShortBlock("CODE WIDTH=", rc.m_nCodes, m_P.m_ppCodes.size(), "code lines");
            m_bCodeCountPending = false;
            m_bCodesRead = true;
            return;  // no reference line follows a block cut short
        }
        m_bCodeCountPending = false;
        m_bCodesRead = true;

        if (rc.m_nCodes >= 2 && rc.m_nCodes % 2 == 0) {
            int64_t sum = 0;
            for (const auto& row : m_P.m_ppCodes)
                for (int8_t e : row) sum += e;
            m_P.m_bComplementary = sum == 0 ? 1 : 0;
        }

        // The reference line is not upper-cased: its key and pulse name must be written
        // in capitals. A zero width leaves the baud width alone rather than dividing by it.
        if (!ReadBlockLine()) {
            Warn(m_bKeyLineMet ? m_nKeyLine : m_Raw.m_nLine,
                 "no \"L4_REFERENCE=\" line after the code lines: the baud width is not set");
            return;
        }
        if (!ParamStartsWith(m_Line.m_szText, "L4_REFERENCE")) {
            Warn(m_Raw.m_nLine,
                 "\"%s\" is not the \"L4_REFERENCE=\" line (in capitals) that must follow "
                 "the code lines: ignored, the baud width is not set",
                 m_Raw.m_szText);
            return;
        }
        if (width > 0) {
            if (ParamContains(m_Line.m_szText, "TXA"))
                m_P.m_fBaudWidth = rc.m_fTXA / static_cast<float>(width);
            else if (ParamContains(m_Line.m_szText, "TXB"))
                m_P.m_fBaudWidth = rc.m_fTXB / static_cast<float>(width);
        }
    }

    // m_nProcessCodes rows of `bauds` floats, one upper-cased line per value.
    void ReadProcessCodes(uint32_t bauds) {
        _GPParam& gp = m_P.MyGPParam;
        std::vector<std::vector<float>>& table = m_P.m_ppfProcessCodes;
        table.clear();
        // A row needs one line per baud: never wider than the rest of the text could fill.
        if (gp.m_nProcessCodes > 0) bauds = static_cast<uint32_t>(ReserveFor(bauds));
        gp.m_nProcessBauds = bauds;
        // Rows of no values take no lines; keeping none keeps a wild count from sizing
        // anything.
        const uint32_t codes = bauds > 0 ? gp.m_nProcessCodes : 0;
        table.reserve(ReserveFor(codes));
        bool ended = false;
        uint64_t values = 0;
        for (uint32_t c = 0; c < codes && !ended; ++c) {
            std::vector<float> row;
            row.reserve(bauds);
            for (uint32_t b = 0; b < bauds; ++b) {
                if (!ReadBlockLine(true)) {
                    ended = true;
                    break;
                }
                row.push_back(ParamToFloat(Value()));
                ++values;
            }
            if (ended) break;  // only whole codes are kept
            table.push_back(std::move(row));
        }
        if (ended)
            ReportShortBlock("NUMBER OF PROCESS BAUDS=", uint64_t{codes} * bauds, values,
                             "process code values");
        if (bauds == 0) gp.m_nProcessCodes = 0;  // codes of no values: nothing to keep
        m_bProcessCodeCountPending = false;
        m_bProcessCodesRead = true;
    }

    // m_nSpecCombinations pairs "%u,%u": the first from the "SPEC_COMB" line itself, the
    // others from the lines after it. A line without a pair ends the reading.
    void ReadSpecPairs() {
        _GPParam& gp = m_P.MyGPParam;
        gp.m_pSpecComb.clear();
        gp.m_pSpecComb.reserve(ReserveFor(gp.m_nSpecCombinations));
        uint32_t i = 0;
        for (; i < gp.m_nSpecCombinations; ++i) {
            if (i > 0 && !ReadBlockLine(false, "SPEC_COMB")) break;
            uint32_t a = 0;
            uint32_t b = 0;
            // A line that is no pair is reported and counted: the pair it should have given
            // stays missing, so the set-up refuses the experiment rather than drop a pair.
            if (!ParamToUIntPair(Value(), a, b)) {
                Warn(m_Raw.m_nLine,
                     "\"%s\" is not a channel pair \"first,second\": pair %u is "
                     "missing",
                     m_Raw.m_szText, i);
                continue;
            }
            gp.m_pSpecComb.push_back(SpecPair{static_cast<uint8_t>(a), static_cast<uint8_t>(b)});
        }
        if (i < gp.m_nSpecCombinations)
            ReportShortBlock("TOTAL SPECTRAL COMBINATIONS=", gp.m_nSpecCombinations, i,
                             "pair lines");
        m_bSpecCountPending = false;
        m_bSpecPairsRead = true;
    }

    // Up to n lines; a "ConfFile" line gives its value up to the last ".ini" (the whole
    // value when it has none), any other line an empty name.
    void ReadConfFiles(uint32_t n) {
        m_P.m_pConfFiles.clear();
        m_P.m_pConfFiles.reserve(ReserveFor(n));
        for (uint32_t i = 0; i < n && ReadBlockLine(); ++i) {
            std::string name;
            if (ParamStartsWith(m_Raw.m_szText, "ConfFile")) {
                name = RawValue();
                const std::size_t ini = name.rfind(".ini");
                if (ini != std::string::npos) name.resize(ini + 4);
            }
            m_P.m_pConfFiles.push_back(std::move(name));
        }
        m_P.m_nConfFiles = n;
        if (m_P.m_pConfFiles.size() < n)
            ReportShortBlock("NUMBEROFCONFFILES=", n, m_P.m_pConfFiles.size(),
                             "configuration file lines");
    }

    // Counts that no block of lines followed: the table read earlier (or none) stands.
    void Finish() {
        _GRCParam& rc = m_P.MyGRCParam;
        _GPParam& gp = m_P.MyGPParam;
        if (m_bCodeCountPending)
            rc.m_nCodes = SettleCount("NUMBER OF CODES=", "code lines", rc.m_nCodes, m_bCodesRead,
                                      m_P.m_ppCodes.size());
        if (m_bProcessCodeCountPending)
            gp.m_nProcessCodes =
                SettleCount("NUMBER OF PROCESS CODES=", "process code lines", gp.m_nProcessCodes,
                            m_bProcessCodesRead, m_P.m_ppfProcessCodes.size());
        if (m_bSpecCountPending)
            gp.m_nSpecCombinations =
                SettleCount("TOTAL SPECTRAL COMBINATIONS=", "SPEC_COMB lines",
                            gp.m_nSpecCombinations, m_bSpecPairsRead, gp.m_pSpecComb.size());
    }

    static uint32_t SettleCount(const char* key, const char* lines, uint32_t given, bool read,
                                std::size_t held) {
        if (given == held) return given;
        if (read)
            std::printf("SysParamScanFile: %s%u comes after the %s; keeping the %zu read\n", key,
                        given, lines, held);
        else
            std::printf("SysParamScanFile: %s%u without %s; keeping none\n", key, given, lines);
        return static_cast<uint32_t>(held);
    }

    _ExpParam& m_P;
    _ParamLineReader m_Reader;
    const char* m_szName;     // the file's path for messages, "" when not known
    bool m_bHandled = false;  // a key matched the line under test
    // A block ended at a key line: it is read again as the key it is.
    bool m_bPushedBack = false;
    _ParamLine m_PushedBack;
    bool m_bKeyLineMet = false;
    unsigned m_nKeyLine = 0;
    char m_szKeyLine[kParamPieceChars + 1] = {};
    _ParamLine m_Line;  // the line keys are tested on: upper-cased unless a block read it
    _ParamLine m_Raw;   // the same line as written, for values that keep their case
    bool m_bStop = false;
    // A count was given after the last table it sizes was read (or with no table yet).
    bool m_bCodeCountPending = false;
    bool m_bProcessCodeCountPending = false;
    bool m_bSpecCountPending = false;
    bool m_bCodesRead = false;
    bool m_bProcessCodesRead = false;
    bool m_bSpecPairsRead = false;
};

}  // namespace

void SysParamScanText(_ExpParam& param, std::string_view text, const char* name) {
    _ParamScanner(param, text, name).Run();
}

bool _ExpParam::SysParamScanFile(const char* path) {
    if (path == nullptr) return false;
    // Opening a named pipe would wait for a writer for ever, deaf to Ctrl+C: only a
    // regular file (or a link to one) is opened.
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        std::printf("SysParamScanFile: %s is %s, not a parameter file\n", path,
                    S_ISDIR(st.st_mode)    ? "a directory"
                    : S_ISFIFO(st.st_mode) ? "a named pipe"
                                           : "not a regular file");
        return false;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::string text;
    char chunk[65536];
    bool tooLarge = false;
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (text.size() + n > kMaxParamFileBytes) {
            tooLarge = true;
            break;
        }
        text.append(chunk, n);
    }
    // A directory opens but cannot be read: that is a file that could not be read.
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError) return false;
    if (tooLarge) {
        std::printf("SysParamScanFile: %s is larger than %zu bytes, not a parameter file\n", path,
                    kMaxParamFileBytes);
        return false;
    }
    m_szParamFile = path;
    SysParamScanText(*this, text, path);
    return true;
}
