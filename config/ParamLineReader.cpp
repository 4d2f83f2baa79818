#include "config/ParamLineReader.h"

#include <cstring>

namespace {

// Length of the line end starting at i (LF, CR LF, or a CR that ends the text), else 0.
std::size_t LineEndAt(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    if (text[i] == '\n') return 1;
    if (text[i] == '\r') {
        if (i + 1 == text.size()) return 1;
        if (text[i + 1] == '\n') return 2;
    }
    return 0;
}

}  // namespace

bool _ParamLineReader::Next(_ParamLine& line) {
    if (AtEnd()) return false;
    const std::size_t start = m_nPos;
    std::size_t i = start;
    std::size_t endLen = 0;
    while (i < m_Text.size() && i - start < kParamPieceChars) {
        endLen = LineEndAt(m_Text, i);
        if (endLen != 0) break;
        ++i;
    }
    // A full piece takes the line end that follows it, if any.
    if (endLen == 0) endLen = LineEndAt(m_Text, i);

    const std::size_t len = i - start;
    std::memcpy(line.m_szText, m_Text.data() + start, len);
    line.m_szText[len] = '\0';
    line.m_bLineEnd = endLen != 0;
    line.m_nLine = m_nLine;
    if (line.m_bLineEnd) ++m_nLine;
    m_nPos = i + endLen;
    return true;
}
