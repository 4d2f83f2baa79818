#pragma once
// Splits the text of a parameter file into the lines the reader handles.
//
// A line ends at LF or at CR LF (a lone CR at the very end of the text counts too), so a
// file written on Windows yields the same lines as one written here. The line end is not
// part of the text; `m_bLineEnd` says whether the piece was followed by one (the last line
// of a file may have none).
//
// A line longer than kParamPieceChars characters is handed out in pieces of that many
// characters, each a line of its own; only the last piece carries the line end. A line end
// that falls right after a full piece (also a CR LF) belongs to that piece, so it never
// produces an empty extra line.
//
// The reader does not own the text; it must outlive the reader. Embedded NUL bytes end the
// visible text of a piece (the handlers work on C strings), they do not end the line.

#include <cstddef>
#include <string_view>

constexpr std::size_t kParamPieceChars = 99;

struct _ParamLine {
    char m_szText[kParamPieceChars + 1] = {};  // NUL-terminated, without the line end
    bool m_bLineEnd = false;
    unsigned m_nLine = 0;  // number of the file line it came from, from 1
};

class _ParamLineReader {
public:
    explicit _ParamLineReader(std::string_view text) : m_Text(text) {}

    // Next piece into line; false when the text is used up (line untouched then).
    bool Next(_ParamLine& line);

    // Bytes not yet handed out: an upper bound on the pieces still to come, used to keep
    // counts read from the file from sizing anything the file could not fill.
    std::size_t RemainingBytes() const { return m_Text.size() - m_nPos; }
    bool AtEnd() const { return m_nPos >= m_Text.size(); }

private:
    std::string_view m_Text;
    std::size_t m_nPos = 0;
    unsigned m_nLine = 1;  // line of the next piece
};
