// Buffered line and number scanning shared by the text mesh importers (STL,
// OFF, OBJ): large fread chunks instead of per-character stream calls, and
// locale-independent number parsing.
#pragma once

#include "meshinput.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Reads a file or a memory buffer line by line. Lines are returned without
// their '\n'; a final line without one is returned too. A line may be of any
// length (the buffer grows to hold it). The views stay valid until the next
// call to next(); for a memory input they point into the caller's buffer.
class LineReader
{
public:
    // Opens the regular file fileName; isOpen() tells whether it worked.
    explicit LineReader(const std::string& fileName);
    // Reads source (a file or memory, see MeshSource).
    explicit LineReader(const MeshSource& source);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool isOpen() const { return _in.isOpen(); }
    // The input's size in bytes.
    uint64_t fileSize() const { return _in.size(); }
    // Bytes not yet returned as lines: a bound for counts read from the file.
    uint64_t bytesLeft() const;
    // The next line; false at the end of the input, on a read error or once
    // the import is cancelled.
    bool next(std::string_view& line);
    // The unread input in place, for callers that parse many lines at once:
    // min(want, bytes left) bytes (fewer only on a read error or once the
    // import is cancelled), *size of them; null with *size 0 when nothing is
    // left. Valid until the next call. The buffer of a file input grows to
    // want bytes.
    const char* peek(size_t want, size_t* size);
    // Consumes n bytes of what peek() returned (n <= *size).
    void skip(size_t n);

private:
    bool fill();

    ByteInput _in;
    uint64_t _consumed = 0; // bytes handed out as lines, with their '\n'
    std::vector<char> _buf;
    size_t _begin = 0, _end = 0;
    bool _eof = false;
};

namespace textscan {

inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Splits line into tokens separated by spaces, tabs and CR (empty tokens are
// dropped). tokens is cleared first.
void split(std::string_view line, std::vector<std::string_view>& tokens);

// Parses the longest number at the start of text, as strtod would in the C
// locale (an optional sign, decimal or exponent form, "inf", "nan"). Returns
// the number of characters used, 0 when text does not start with a number
// (value is then left alone).
size_t parseFloatPrefix(std::string_view text, double& value);
// atof-like: the number at the start of text, 0 when there is none.
float toFloat(std::string_view text);
// The whole of text is a decimal integer (optional sign) in the int range.
bool parseInt(std::string_view text, int& value);
// atoi-like: the integer at the start of text, 0 when there is none; values
// outside the int range saturate.
int toIntPrefix(std::string_view text);

} // namespace textscan
