// Buffered line reading and number scanning for the text mesh importers.
#include "linereader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>

namespace {
// Big enough that per-call overhead vanishes, small enough to stay in cache.
constexpr size_t ChunkSize = size_t(1) << 20;
} // namespace

LineReader::LineReader(const std::string& fileName) : LineReader(MeshSource::file(fileName)) {}

LineReader::LineReader(const MeshSource& source) : _in(source)
{
    if (!_in.isOpen() || _in.inMemory())
        return;
    // Small files get a small buffer; it grows when a line needs more.
    _buf.resize(size_t(std::clamp<uint64_t>(_in.size() + 1, 4096, ChunkSize)));
}

uint64_t LineReader::bytesLeft() const
{
    return _in.size() > _consumed ? _in.size() - _consumed : 0;
}

// Moves the unread tail to the front, grows the buffer when a single line
// fills it, and reads more. False when nothing more could be read.
bool LineReader::fill()
{
    if (_eof || !_in.isOpen())
        return false;
    if (_begin > 0) {
        std::memmove(_buf.data(), _buf.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
    }
    if (_end == _buf.size())
        _buf.resize(_buf.size() * 2);
    const size_t got = _in.read(_buf.data() + _end, _buf.size() - _end);
    if (got == 0) {
        _eof = true;
        return false;
    }
    _end += got;
    return true;
}

bool LineReader::next(std::string_view& line)
{
    if (_in.inMemory()) {
        // In place: the views point into the caller's buffer, so the address
        // sanitizer sees any read past its end.
        const char* start = _in.peek();
        const size_t left = size_t(_in.left());
        if (left == 0 || _in.cancelled())
            return false;
        const void* nl = std::memchr(start, '\n', left);
        const size_t length = nl ? size_t(static_cast<const char*>(nl) - start) : left;
        const size_t used = nl ? length + 1 : length;
        _in.take(used);
        _consumed += used;
        line = std::string_view(start, length);
        return true;
    }
    if (_in.cancelled())
        return false;
    size_t searchFrom = _begin;
    for (;;) {
        const char* start = _buf.data() + searchFrom;
        const void* nl = _end > searchFrom ? std::memchr(start, '\n', _end - searchFrom) : nullptr;
        if (nl) {
            const size_t at = size_t(static_cast<const char*>(nl) - _buf.data());
            line = std::string_view(_buf.data() + _begin, at - _begin);
            _consumed += at + 1 - _begin;
            _begin = at + 1;
            return true;
        }
        const size_t scanned = _end - _begin;
        if (!fill()) {
            if (_end == _begin)
                return false;
            line = std::string_view(_buf.data() + _begin, _end - _begin);
            _consumed += _end - _begin;
            _begin = _end;
            return true;
        }
        searchFrom = _begin + scanned; // fill() moved the tail to the front
    }
}

const char* LineReader::peek(size_t want, size_t* size)
{
    *size = 0;
    if (!_in.isOpen() || _in.cancelled())
        return nullptr;
    if (_in.inMemory()) {
        *size = size_t(std::min<uint64_t>(want, _in.left()));
        return *size ? _in.peek() : nullptr;
    }
    if (_buf.size() < want) {
        std::memmove(_buf.data(), _buf.data() + _begin, _end - _begin);
        _end -= _begin;
        _begin = 0;
        _buf.resize(want);
    }
    while (_end - _begin < want && fill()) {
    }
    *size = std::min(want, _end - _begin);
    return *size ? _buf.data() + _begin : nullptr;
}

void LineReader::skip(size_t n)
{
    if (_in.inMemory())
        _in.take(n);
    else
        _begin += n;
    _consumed += n;
}

namespace textscan {

void split(std::string_view line, std::vector<std::string_view>& tokens)
{
    tokens.clear();
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    size_t i = 0;
    const size_t n = line.size();
    while (i < n) {
        while (i < n && separator(line[i]))
            ++i;
        const size_t start = i;
        while (i < n && !separator(line[i]))
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
}

size_t parseFloatPrefix(std::string_view text, double& value)
{
    size_t skip = 0;
    // from_chars does not take a leading '+', strtod does.
    if (!text.empty() && text[0] == '+') {
        if (text.size() > 1 && text[1] == '-')
            return 0;
        skip = 1;
    }
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    double v = 0;
    const std::from_chars_result r = std::from_chars(first, last, v);
    if (r.ptr == first)
        return 0;
    if (r.ec == std::errc::result_out_of_range) {
        // Like strtod: overflow gives infinity, underflow zero, with the sign.
        // Underflow needs a negative exponent or a zero integer part.
        const bool negative = *first == '-';
        const char* digits = first + (negative ? 1 : 0);
        const std::string_view span(digits, size_t(r.ptr - digits));
        const size_t e = span.find_first_of("eE");
        const bool negativeExponent =
            e != std::string_view::npos && e + 1 < span.size() && span[e + 1] == '-';
        const size_t intEnd = std::min(span.find('.'), e);
        const bool zeroInteger =
            span.substr(0, intEnd).find_first_not_of('0') == std::string_view::npos;
        v = negativeExponent || (e == std::string_view::npos && zeroInteger)
                ? 0.0
                : std::numeric_limits<double>::infinity();
        if (negative)
            v = -v;
    }
    value = v;
    return size_t(r.ptr - text.data());
}

float toFloat(std::string_view text)
{
    double v = 0;
    parseFloatPrefix(text, v);
    return float(v);
}

bool parseInt(std::string_view text, int& value)
{
    size_t skip = !text.empty() && text[0] == '+' ? 1 : 0;
    if (skip && text.size() > 1 && text[1] == '-')
        return false;
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    int v = 0;
    const std::from_chars_result r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || first == last)
        return false;
    value = v;
    return true;
}

int toIntPrefix(std::string_view text)
{
    // Hand-rolled: face indices are the bulk of an OBJ or OFF file, and this
    // is several times faster than the general conversions.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > int64_t(INT_MAX) + 1)
            v = int64_t(INT_MAX) + 1; // saturate; stays clear of overflow
    }
    v = negative ? -v : v;
    return int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

} // namespace textscan
