/*
 * Holds the fixed table of parameter-file keys and answers lookups over it. Each entry gives a
 * key's group, value form, default, unit, flag bits and effect, and, for keys followed by further
 * lines, what those lines hold. FindParamKey matches a line to the first entry whose key begins
 * it, so table order settles which entry a line gets. ClosestParamKey suggests the entry nearest
 * by edit distance for a line that FindParamKey did not match, and only if it is near enough.
 * ParamKeyTableMarkdown renders every entry as one row of a Markdown table; the functions share no
 * mutable state.
 */
#include "config/ParamKeys.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Group labels, filled into the group field of every entry and shown in the group column of the
// Markdown table.
constexpr const char* kMain = "main";
constexpr const char* kRc = "radar controller";
constexpr const char* kAcq = "acquisition and status";
constexpr const char* kProc = "processing";
constexpr const char* kDev = "receiver device";
constexpr const char* kIn = "receiver inputs";

constexpr const char* kWindowLines =
    "n windows of three lines each: first height (float, km), samples (integer), height "
    "resolution (float, km)";

// In the order the reader tests them within each group.
constexpr ParamKeyInfo kKeys[] = {
    {"EXPERIMENT TYPE=", kMain, "word", "EXP_RAW_DATA", "", "0x4",
     "EXP_PROCESS_SPECTRA stores processed spectra (.pdata) and sets 0x4; EXP_RAW_DATA stores "
     "raw samples (.r) and clears it; anything else changes nothing",
     nullptr},
    {"EXPERIMENT NAME=", kMain, "text", "", "", "",
     "experiment name, used in directory names (stored in capitals)", nullptr},
    {"NUMBER OF EXPERIMENTS=", kMain, "integer", "0", "", "", "written into the file headers",
     nullptr},
    {"NUMBER OF CARDS=", kMain, "integer n, then a block", "0", "", "",
     "receiver cards; 10 or more prints \"SysParamScanFile: Error!\" and reads no card lines",
     "n lines, one card number (integer) each"},
    {"NUMBER OF CHANNELS=", kMain, "integer", "1", "", "", "receiver channels", nullptr},
    {"RAW DATA DIRECTORY=", kMain, "text (case kept)", "the working directory", "", "",
     "base directory of the data; the same field as PROCESS DATA DIRECTORY=, the later wins",
     nullptr},
    {"PROCESS DATA DIRECTORY=", kMain, "text (case kept)", "the working directory", "", "",
     "base directory of the data; the same field as RAW DATA DIRECTORY=, the later wins", nullptr},
    {"CREATE DIRECTORY PER DAY=", kMain, "YES or NO", "NO", "", "",
     "one directory dYYYYDDD per day", nullptr},
    {"INCLUDE EXPNAME IN DIRECTORY=", kMain, "YES or NO", "NO", "", "",
     "a directory named after the experiment", nullptr},
    {"SAVE DATA=", kMain, "YES or NO", "NO", "", "",
     "YES stores the blocks; the reading of the file ends at this line", nullptr},

    {"IPP=", kRc, "float", "0", "km", "", "inter-pulse period", nullptr},
    {"NTX=", kRc, "integer", "1", "", "", "number of transmitters", nullptr},
    {"TXA=", kRc, "float", "0", "km", "", "width of pulse A; give it before the codes", nullptr},
    {"TXB=", kRc, "float", "0", "km", "", "width of pulse B; give it before the codes", nullptr},
    {"CODE TYPE=", kRc, "code name", "none (0)", "", "",
     "code type label: USERDEFINE, BARKER2 ... BARKER13, AC128, COMPLEMENTARY_CODE_2 ... "
     "COMPLEMENTARY_CODE_128, BINARY_CODE_28; the code itself comes from the code lines",
     nullptr},
    {"NUMBER OF CODES=", kRc, "integer", "0", "", "",
     "transmitted codes; give it before CODE WIDTH=", nullptr},
    {"CODE WIDTH=", kRc, "integer B, then a block", "0", "bauds", "", "bauds per code",
     "one line per code: \"CODE(k)=\" and B characters, 1 for +1 and anything else for -1; "
     "then \"L4_REFERENCE=TXA\" or \"L4_REFERENCE=TXB\" (in capitals): the baud width is that "
     "pulse's width / B"},
    {"PULSE SELECTION_TXA=", kRc, "text", "", "", "", "written into the file headers (20 bytes)",
     nullptr},
    {"PULSE SELECTION_TXB=", kRc, "text", "", "", "", "written into the file headers (20 bytes)",
     nullptr},
    {"PULSE SELECTION_TR=", kRc, "text", "", "", "", "written into the file headers (20 bytes)",
     nullptr},
    {"SAMPLING WINDOWS (LINE 4)=", kRc, "any, then a block", "", "", "", "nothing is stored",
     "three lines, read and ignored"},
    {"SAMPLING WINDOWS (LINE 5)=", kRc, "integer n, then a block", "0", "", "",
     "controller line 5 windows, kept in the record", kWindowLines},
    {"SAMPLING WINDOWS (LINE 6)=", kRc, "integer n, then a block", "0", "", "",
     "controller line 6 windows, kept in the record", kWindowLines},
    {"NUMBER OF TAUS=", kRc, "integer n, then a block", "0", "", "",
     "taus; the simulated echo sits at the first",
     "n lines, one tau each: \"TAU(k)=\" and a float (km)"},
    {"SAMPLING WINDOWS=", kRc, "integer n, then a block", "1 (without heights)", "", "",
     "sampling windows; the samples per profile are the sum of their samples", kWindowLines},
    {"RELOJ=", kRc, "float", "8.0", "", "", "controller clock", nullptr},

    {"ADC RESOLUTION=", kAcq, "integer", "12", "bits", "", "written into the file headers",
     nullptr},
    {"PCI DIO BUSWIDTH=", kAcq, "integer", "32", "bits", "", "written into the file headers",
     nullptr},
    {"RAW DATA BLOCKS=", kAcq, "integer", "1", "blocks", "",
     "blocks per data file; the same field as PROCESS DATA BLOCKS=, the later wins", nullptr},
    {"PROCESS DATA BLOCKS=", kAcq, "integer", "1", "blocks", "",
     "blocks per data file; the same field as RAW DATA BLOCKS=, the later wins", nullptr},
    {"SEND STATUS TO FTP=", kAcq, "YES", "NO", "", "", "kept in the record, not used", nullptr},
    {"FTP SERVER=", kAcq, "text", "", "", "", "kept in the record, not used", nullptr},
    {"FTP USER=", kAcq, "text", "", "", "", "kept in the record, not used", nullptr},
    {"FTP PASSWD=", kAcq, "text", "", "", "", "kept in the record, not used", nullptr},
    {"FTP DIR=", kAcq, "text", "", "", "", "kept in the record, not used", nullptr},
    {"FTP FILE=", kAcq, "text", "", "", "", "kept in the record, not used", nullptr},
    {"FTP INTERVAL=", kAcq, "integer", "0", "", "", "kept in the record, not used", nullptr},
    {"SAVE STATUS AND BLOCK=", kAcq, "YES", "NO", "", "", "kept in the record, not used", nullptr},

    {"DATATYPE=", kProc, "SHORT or FLOAT", "SHORT", "", "0x80, 0x400",
     "FLOAT processes 32-bit float samples (0x400); anything else 16-bit integers (0x80)", nullptr},
    {"DATA ARRANGE=", kProc, "CONTIGUOUS_H, CONTIGUOUS_CH or CONTIGUOUS_P", "none", "",
     "0x2000, 0x1000, 0x4000", "sample arrangement label", nullptr},
    {"COHERENT INTEGRATIONS=", kProc, "integer", "1", "profiles", "0x1",
     "profiles summed coherently; above 1 sets 0x1", nullptr},
    {"COHERENT INTEGRATION STRIDE=", kProc, "integer", "0", "profiles", "",
     "stride of the coherent integration", nullptr},
    {"ACQUIRED PROFILES=", kProc, "integer", "0", "profiles", "",
     "profiles the source delivers per block", nullptr},
    {"PROFILES PER BLOCK=", kProc, "integer", "0", "profiles", "",
     "profiles per block after coherent integration; also the output profiles unless "
     "FFTPOINTS= comes later",
     nullptr},
    {"BEGIN ON START=", kProc, "YES", "NO", "", "",
     "hold acquisition to the daily window BEGIN_TIME= to END_TIME=", nullptr},
    {"BEGIN_TIME=", kProc, "HH:MM", "00:00", "local time", "",
     "start of the daily window; the begin minute holds in the begin hour only", nullptr},
    {"END_TIME=", kProc, "HH:MM", "00:00", "local time", "",
     "end of the daily window: the run ends with result 1 at this time", nullptr},
    {"DECODE DATA=", kProc, "YES", "NO", "", "0x2", "pulse-compression decoding", nullptr},
    {"DECODING TYPE=", kProc,
     "DECODING_TIME_DOMAIN, DECODING_FREQ_DOMAIN or DECODING_INV_FREQ_DOMAIN", "none (0)", "",
     "0x40000", "decoder; the inverse-filter one sets 0x40000", nullptr},
    {"NUMBER OF PROCESS CODES=", kProc, "integer", "0", "", "0x20000",
     "processing codes (written into the headers); above 0 sets 0x20000; give it before "
     "NUMBER OF PROCESS BAUDS=",
     nullptr},
    {"NUMBER OF PROCESS BAUDS=", kProc, "integer m, then a block", "0", "", "",
     "values per processing code", "m lines per processing code, one float each"},
    {"POST COHERENT INTEGRATIONS=", kProc, "YES", "NO", "", "0x10", "post coherent integration",
     nullptr},
    {"DEFLIP DATA=", kProc, "YES", "NO", "", "0x10000", "deflip", nullptr},
    {"FFTPOINTS=", kProc, "integer", "0", "points", "",
     "points of each spectrum; a divisor of PROFILES PER BLOCK=; also the output profiles "
     "unless PROFILES PER BLOCK= comes later",
     nullptr},
    {"INCOHERENT INTEGRATIONS=", kProc, "integer", "1", "spectra", "0x8",
     "spectra summed incoherently; above 1 sets 0x8", nullptr},
    {"SAVE CHANNELS DC=", kProc, "YES", "NO", "", "0x8000",
     "store each channel's DC after the spectra", nullptr},
    {"TOTAL SPECTRAL COMBINATIONS=", kProc, "integer", "0", "pairs", "",
     "channel pairs of the spectra; give it before the SPEC_COMB lines", nullptr},
    {"SPEC_COMB", kProc, "first,second (channel numbers from 0)", "", "", "",
     "the first channel pair",
     "one line \"SPEC_COMB=first,second\" per further pair; self pairs before cross pairs"},

    {"NUMBEROFCONFFILES=", kDev, "integer n, then a block", "0", "", "",
     "receiver configuration files, kept in the record",
     "n lines \"ConfFile(k)=name.ini\" (mixed case as written)"},
    {"ECHOTEK COLLECTION MODE=", kDev, "GATE_CONTINUOUS_MODE or COUNTED_BURST_MODE", "0", "", "",
     "kept in the record", nullptr},
    {"ECHOTEK DATA MODE=", kDev, "16BIT_CMPLX_MODE, 20BIT_CMPLX_MODE or 16BIT_REAL_MODE", "0", "",
     "", "kept in the record", nullptr},
    {"ECDR FIFOSIZE=", kDev, "4KSAMPLES, 16KSAMPLES or 128KSAMPLES", "0", "kilo-samples", "",
     "kept in the record", nullptr},
    {"RESYNCHRO_METHOD=", kDev, "RESYNCHRO_RESET_RC or RESYNCHRO_WAIT_LASTSAMPLE", "0", "", "",
     "kept in the record", nullptr},
    {"EXTERNAL_GATE_STATE=", kDev, "EXTGATE_ENABLED or EXTGATE_DISABLED", "0", "", "",
     "kept in the record", nullptr},
    {"EXTERNAL_GATE_POLARIZATION=", kDev, "ACTIVE_HIGH or ACTIVE_LOW", "0", "", "",
     "kept in the record", nullptr},

    {"CHANNEL(0)=", kIn, "integer", "0", "", "", "receiver input (from 1) of channel 0", nullptr},
    {"CHANNEL(1)=", kIn, "integer", "0", "", "", "receiver input of channel 1", nullptr},
    {"CHANNEL(2)=", kIn, "integer", "0", "", "", "receiver input of channel 2", nullptr},
    {"CHANNEL(3)=", kIn, "integer", "0", "", "", "receiver input of channel 3", nullptr},
    {"CHANNEL(4)=", kIn, "integer", "0", "", "", "receiver input of channel 4", nullptr},
    {"CHANNEL(5)=", kIn, "integer", "0", "", "", "receiver input of channel 5", nullptr},
    {"CHANNEL(6)=", kIn, "integer", "0", "", "", "receiver input of channel 6", nullptr},
    {"CHANNEL(7)=", kIn, "integer", "0", "", "", "receiver input of channel 7", nullptr},
    {"CHANNEL(8)=", kIn, "integer", "0", "", "", "receiver input of channel 8", nullptr},
    {"ZEDA_FILTER", kIn, "text after \"=\" (case kept)", "the built-in filter", "", "",
     "receiver filter file", nullptr},
};

// The key without its "=", blanks around it dropped: what a misspelling is compared on.
std::string_view KeyPart(std::string_view text) {
    // Cuts at the first '=' only, so "  FFTPOINT = 64" gives "FFTPOINT" once the blanks are
    // trimmed. A key written without '=', such as "SPEC_COMB", is only trimmed.
    const std::size_t eq = text.find('=');
    if (eq != std::string_view::npos) text = text.substr(0, eq);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The result is a view into the caller's text, so it is valid only while that text lives.
    return text;
}

// Levenshtein distance kept in one row: after pass i, row[j] is the distance between the first i
// characters of a and the first j of b. Memory grows with b only. Example: "FFTPOINT" against
// "FFTPOINTS" gives 1, one insertion.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Saves the previous row's row[0] before it is overwritten, because cell j = 1 needs it as
        // its diagonal neighbour.
        std::size_t diagonal = row[0];
        // Column 0 is the cost of deleting all i characters of a.
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous row's value here; it becomes the diagonal for cell j
            // + 1.
            const std::size_t up = row[j];
            // The three choices are: delete a character of a (the cell above, plus 1), insert a
            // character of b (the cell to the left in this row, plus 1), or keep or replace it
            // (the diagonal, plus 1 only if the characters differ).
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = up;
        }
    }
    // With b empty the loop leaves row[0] = a.size(), which is the distance to an empty string.
    return row[b.size()];
}

}  // namespace

// The span covers the static table, so it stays valid for the whole run.
std::span<const ParamKeyInfo> ParamKeys() { return kKeys; }

// Compares with strncmp over the key's full length, so a line matches when it begins with the
// whole key. A line shorter than the key ends at its terminator and does not match. The comparison
// is case-sensitive, so the line must already be in capitals. Keys with no '=' ("SPEC_COMB",
// "ZEDA_FILTER") match any line that starts with that word. The first hit in table order wins, and
// nullptr means no key matched.
const ParamKeyInfo* FindParamKey(const char* upperLine) {
    for (const ParamKeyInfo& k : kKeys)
        if (std::strncmp(upperLine, k.key, std::strlen(k.key)) == 0) return &k;
    return nullptr;
}

// Takes the written key through KeyPart and measures its distance to every entry's key. It keeps
// the first entry with the smallest distance, so ties go to the earlier entry.
const ParamKeyInfo* ClosestParamKey(const char* upperLine) {
    const std::string_view written = KeyPart(upperLine);
    // A blank line, or one that begins with '=', has nothing to compare and gets no suggestion.
    if (written.empty()) return nullptr;
    const ParamKeyInfo* best = nullptr;
    std::size_t bestDistance = 0;
    for (const ParamKeyInfo& k : kKeys) {
        const std::size_t d = EditDistance(written, KeyPart(k.key));
        // The strict less-than keeps the earliest of equally close entries. The first entry is
        // always taken, so best is never null after the loop.
        if (best == nullptr || d < bestDistance) {
            best = &k;
            bestDistance = d;
        }
    }
    // A third of the key may be wrong: "FFTPOINT", "NUMBER OF CHANELS", "PROFILE PER BLOCK".
    const std::size_t allowed = std::max<std::size_t>(2, KeyPart(best->key).size() / 3);
    // The limit applies only to the single nearest entry. It depends on that entry's key length,
    // with a floor of 2. Example: "NUMBER OF CHANNELS" has 18 characters, so up to 6 edits are
    // allowed, and "NUMBER OF CHANELS" at distance 1 is accepted. "IPP" has 3 characters, so 3 / 3
    // = 1, raised to 2.
    return bestDistance <= allowed ? best : nullptr;
}

// Writes a header, then one row per entry in table order, with columns in the header's order. An
// empty field becomes an empty cell.
std::string ParamKeyTableMarkdown() {
    std::string out =
        "| key | group | value | default | unit | flag bit | effect |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const ParamKeyInfo& k : kKeys) {
        // The key goes in backticks so its trailing '=' and parentheses show literally.
        out += "| `";
        out += k.key;
        out += "` | ";
        out += k.group;
        out += " | ";
        out += k.type;
        out += " | ";
        out += k.deflt;
        out += " | ";
        out += k.unit;
        out += " | ";
        out += k.flagBit;
        out += " | ";
        out += k.effect;
        // Keys followed by further lines have their block description appended to the effect cell,
        // so the table keeps seven columns.
        if (k.block != nullptr) {
            out += "; lines after it: ";
            out += k.block;
        }
        out += " |\n";
    }
    return out;
}
