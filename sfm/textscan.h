// Whitespace-separated tokens of a text file with the line each one is on,
// for the readers of reconstruction files. Numbers are read in the C locale
// whatever the process locale is.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <string_view>

namespace vistrel::sfm {

class TextScan
{
public:
    // file is used in messages only; the bytes are not copied and must outlive
    // the scanner.
    TextScan(const QByteArray& bytes, const QString& file);

    // The next token on any line; empty at the end of the data.
    std::string_view token();
    // The rest of the current line (without its end), trimmed; moves to the
    // next line.
    std::string_view restOfLine();
    // The next whole line, trimmed; false at the end of the data.
    bool line(std::string_view* out);
    // Whether only blanks remain before the end of the current line.
    bool atLineEnd() const;
    bool atEnd() const { return _pos >= _size; }
    // Line of the token last returned (1-based).
    int lineNumber() const { return _tokenLine; }

    // Typed tokens: false (and error() set) when the token is missing, not a
    // number, not finite, or out of the type's range.
    bool number(double* out, const char* what);
    bool integer(int64_t* out, const char* what);

    // Sets the message "<file> line <n>: <text>" unless one is set already.
    bool fail(const QString& text);
    QString error() const { return _error; }

private:
    const char* _data;
    size_t _size;
    size_t _pos = 0;
    int _line = 1;
    int _tokenLine = 1;
    QString _file;
    QString _error;
};

// A whole number or a finite double in C-locale syntax, nothing else in text.
bool parseDouble(std::string_view text, double* out);
bool parseInteger(std::string_view text, int64_t* out);

} // namespace vistrel::sfm
