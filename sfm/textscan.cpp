// Tokens and numbers of reconstruction text files.
#include "textscan.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vistrel::sfm {

namespace {
// Blanks other than the line break: '\n' is left out so that token() and restOfLine() can count
// each line themselves.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
// Drops blanks from both ends of [b, e); a range of blanks only gives an empty view.
std::string_view trimmed(const char* b, const char* e)
{
    while (b < e && isSpace(*b))
        ++b;
    while (e > b && isSpace(e[-1]))
        --e;
    return std::string_view(b, size_t(e - b));
}
// A token as a message shows it: long garbage is cut short.
QString shown(std::string_view t)
{
    // fromLatin1 turns each byte into one character, so any bytes can be shown; at most the first
    // 60 are kept.
    return QString::fromLatin1(t.data(), qsizetype(std::min<size_t>(t.size(), 60)));
}
} // namespace

bool parseDouble(std::string_view text, double* out)
{
    if (text.empty())
        return false;
    // from_chars takes no leading '+'; files written by other tools may.
    if (text.front() == '+')
        text.remove_prefix(1);
    // The whole token must be used up: "1.5x" stops at 'x' and is refused, and so are overflow
    // (result_out_of_range) and the "inf" and "nan" that from_chars accepts.
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool parseInteger(std::string_view text, int64_t* out)
{
    if (text.empty())
        return false;
    if (text.front() == '+')
        text.remove_prefix(1);
    int64_t v = 0;
    // A decimal point stops the parse early, so "3.0" fails the end check, and a value past the
    // int64 range gives result_out_of_range.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return false;
    *out = v;
    return true;
}

TextScan::TextScan(const QByteArray& bytes, const QString& file)
    : _data(bytes.constData()), _size(size_t(bytes.size())), _file(file)
{
}

std::string_view TextScan::token()
{
    // Skips blanks and line breaks, counting each '\n', so _line is the line that the next token
    // starts on.
    while (_pos < _size && (isSpace(_data[_pos]) || _data[_pos] == '\n')) {
        if (_data[_pos] == '\n')
            ++_line;
        ++_pos;
    }
    // At the end of the data the missing token is reported on the line of
    // the last one read, where the data stopped.
    if (_pos < _size)
        _tokenLine = _line;
    const size_t start = _pos;
    // The token ends at a blank, a line break or the end of the data, and the break itself is left
    // for the next call to count.
    while (_pos < _size && !isSpace(_data[_pos]) && _data[_pos] != '\n')
        ++_pos;
    return std::string_view(_data + start, _pos - start);
}

std::string_view TextScan::restOfLine()
{
    // The text returned is on the current line, so a later fail() names this line.
    _tokenLine = _line;
    const size_t start = _pos;
    while (_pos < _size && _data[_pos] != '\n')
        ++_pos;
    const std::string_view s = trimmed(_data + start, _data + _pos);
    // The line end is used up and counted only when there is one; at the end of the data _pos
    // stays at _size.
    if (_pos < _size) {
        ++_pos;
        ++_line;
    }
    return s;
}

bool TextScan::line(std::string_view* out)
{
    // Text after the last '\n' is a line; an empty end after a final '\n' is not, since _pos is
    // then at _size.
    if (atEnd())
        return false;
    *out = restOfLine();
    return true;
}

bool TextScan::atLineEnd() const
{
    // Looks ahead without moving _pos; it is also true at the end of the data.
    for (size_t p = _pos; p < _size && _data[p] != '\n'; ++p)
        if (!isSpace(_data[p]))
            return false;
    return true;
}

bool TextScan::number(double* out, const char* what)
{
    const std::string_view t = token();
    // An empty token means the data ended before the value that was asked for.
    if (t.empty())
        return fail(QStringLiteral("missing %1").arg(QLatin1String(what)));
    if (!parseDouble(t, out))
        return fail(
            QStringLiteral("%1 \"%2\" is not a finite number").arg(QLatin1String(what), shown(t)));
    return true;
}

bool TextScan::integer(int64_t* out, const char* what)
{
    const std::string_view t = token();
    if (t.empty())
        return fail(QStringLiteral("missing %1").arg(QLatin1String(what)));
    if (!parseInteger(t, out))
        return fail(
            QStringLiteral("%1 \"%2\" is not a whole number").arg(QLatin1String(what), shown(t)));
    return true;
}

bool TextScan::fail(const QString& text)
{
    // Only the first failure is kept, so a later, vaguer failure from a caller does not hide the
    // precise one.
    if (_error.isEmpty())
        _error = QStringLiteral("%1 line %2: %3").arg(_file).arg(_tokenLine).arg(text);
    return false;
}

} // namespace vistrel::sfm
