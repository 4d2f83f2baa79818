/*
 * Turns a filter text file into the 11-bit board words and reports what went wrong along the way.
 * ReadFilterPath opens the file, refuses anything that is not a regular file, reads all of it into
 * memory and hands it to ParseFilterText. ParseFilterText splits the text at '\n' and feeds each
 * line to one Converter. The Converter keeps the two address counters, the line number and the
 * shared FilterReadResult. Lines are fed until one returns false, which happens after an 'R' line
 * or once a write has not fit.
 */
#include "acquisition/FilterFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// First address of the control register series; the first '3' line writes this register.
constexpr uint32_t kControlBase = 0x300;
// The third '3' line reaches this address (0x300, 0x301, 0x302). Its value from the file is
// ignored and it is written with all four bytes 0xFF.
constexpr uint32_t kAllBytesRegister = 0x302;

// Converts one line into words. Returns false when the line ends the filter.
class Converter {
public:
    Converter(uint16_t* words, uint32_t capacity, FilterReadResult* r)
        : m_words(words), m_capacity(capacity), m_r(r) {}

    bool Line(const char* line, size_t len) {
        ++m_lineNo;
        // An empty line moves no counter but still has a line number. Once overflowed is set,
        // every later line returns false, so the caller stops.
        if (len == 0 || m_r->overflowed) return !m_r->overflowed;
        const char first = line[0];
        if (first == 'R') {
            const uint16_t run[6] = {0x703, 0x600, 0x001, 0x703, 0x600, 0x000};
            // ended is set only when the whole run sequence fits. Reading stops either way, and
            // overflowed tells the two cases apart.
            if (Append(run, 6)) m_r->ended = true;
            return false;
        }
        if (first == '\t') {
            if (m_r->tabLines++ == 0) m_r->firstTabLine = m_lineNo;
            return true;
        }
        if (first != '3' && first != ' ') return true;
        // Each register line takes the next address of its own series even when its value is
        // missing. For example, a '3', ' ', '3' sequence gives addresses 0x300, 0, 0x301.
        const uint32_t a = first == '3' ? m_control++ : m_coefficient++;
        uint16_t w[6];
        uint32_t n = 0;
        w[n++] = static_cast<uint16_t>(0x700 | ((a >> 8) & 0xFF));
        w[n++] = static_cast<uint16_t>(0x600 | (a & 0xFF));
        if (a == kAllBytesRegister) {
            w[n++] = 0x3FF;
            w[n++] = 0x2FF;
            w[n++] = 0x1FF;
            w[n++] = 0x0FF;
        } else {
            const uint32_t v = Number(line, len);
            for (int k = 3; k >= 0; --k) {
                const uint32_t b = (v >> (8 * k)) & 0xFF;
                // For a control register only the zero bytes above byte 0 are dropped. For
                // example, 5 at 0x301 gives 0x703 0x601 0x005, while 5 at coefficient 2 gives
                // 0x700 0x602 0x300 0x200 0x100 0x005.
                if (a >= kControlBase && b == 0 && k > 0) continue;
                w[n++] = static_cast<uint16_t>((static_cast<uint32_t>(k) << 8) | b);
            }
        }
        return Append(w, n);
    }

private:
    // The number after the first "->"; 0 (and counted) when there is no arrow.
    uint32_t Number(const char* line, size_t len) {
        size_t i = 0;
        while (i + 1 < len && !(line[i] == '-' && line[i + 1] == '>')) ++i;
        if (i + 1 >= len) {
            if (m_r->missingValues++ == 0) m_r->firstMissingLine = m_lineNo;
            return 0;
        }
        i += 2;
        while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
        bool negative = false;
        if (i < len && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
        if (i >= len || line[i] < '0' || line[i] > '9') {
            if (m_r->badValues++ == 0) m_r->firstBadValueLine = m_lineNo;
            return 0;
        }
        uint32_t v = 0;  // modulo 2^32
        while (i < len && line[i] >= '0' && line[i] <= '9')
            v = v * 10u + static_cast<uint32_t>(line[i++] - '0');
        return negative ? 0u - v : v;
    }

    bool Append(const uint16_t* w, uint32_t n) {
        // The count never exceeds the capacity, because only this check lets it grow, so the
        // subtraction cannot wrap.
        if (m_capacity - m_r->count < n) {
            m_r->overflowed = true;
            m_r->overflowLine = m_lineNo;
            return false;
        }
        std::memcpy(m_words + m_r->count, w, n * sizeof(uint16_t));
        m_r->count += n;
        return true;
    }

    uint16_t* m_words;
    uint32_t m_capacity;
    FilterReadResult* m_r;
    uint32_t m_control = kControlBase;
    uint32_t m_coefficient = 0;
    uint32_t m_lineNo = 0;
};

}  // namespace

FilterReadResult ParseFilterText(const char* text, size_t size, uint16_t* words,
                                 uint32_t capacity) {
    FilterReadResult r;
    Converter conv(words, capacity, &r);
    size_t pos = 0;
    while (pos < size) {
        const void* nl = std::memchr(text + pos, '\n', size - pos);
        // A last line with no '\n' ends at size, so it is still converted.
        const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : size;
        if (!conv.Line(text + pos, end - pos)) break;
        // This steps past the '\n'; after the last line pos goes beyond size and the loop ends.
        pos = end + 1;
    }
    return r;
}

bool ReadFilterPath(const char* path, uint16_t* words, uint32_t capacity, FilterReadResult* result,
                    int* errorNumber) {
    *result = FilterReadResult{};
    int dummy = 0;
    // Writing through a local when no errorNumber is given lets every path set why
    // unconditionally.
    int& why = errorNumber ? *errorNumber : dummy;
    // A null or empty path reports ENOENT.
    why = ENOENT;
    if (!path || !path[0]) return false;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        why = errno;
        return false;
    }
    // A directory opens like a file here and reads as nothing: not a filter.
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        // If fstat failed, st is still zeroed, so S_ISDIR is false and the reason becomes EINVAL.
        why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        std::fclose(f);
        return false;
    }
    // Filter files are a few kilobytes; read whole, then convert.
    std::vector<char> text;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.insert(text.end(), chunk, chunk + got);
    const bool readError = std::ferror(f) != 0;
    // A stream error that left errno at 0 is reported as EIO.
    if (readError) why = errno ? errno : EIO;
    std::fclose(f);
    if (readError) return false;
    *result = ParseFilterText(text.data(), text.size(), words, capacity);
    return true;
}
