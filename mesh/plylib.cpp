// PLY header parsing and record reading. A selected element is compiled into
// a short list of operations, so that the per-value work in binary files is a
// memcpy for runs of same-typed values and a switch only where types differ.
#include "plylib.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ply {

namespace {

// Read chunk: large enough that fread and refill bookkeeping vanish next to
// the parsing; a small file gets a buffer of exactly its size, so a read past
// its end is also a read past the allocation.
constexpr size_t kChunk = size_t(1) << 20;

// ASCII numbers longer than this are not numbers any writer produces; the
// limit keeps a token inside one buffer.
constexpr size_t kMaxToken = 4096;

struct TypeName
{
    const char* name;
    int type;
};
const TypeName kTypeNames[] = {
    {"char", T_CHAR},     {"int8", T_CHAR},     {"short", T_SHORT},   {"int16", T_SHORT},
    {"int", T_INT},       {"int32", T_INT},     {"uchar", T_UCHAR},   {"uint8", T_UCHAR},
    {"ushort", T_USHORT}, {"uint16", T_USHORT}, {"uint", T_UINT},     {"uint32", T_UINT},
    {"float", T_FLOAT},   {"float32", T_FLOAT}, {"double", T_DOUBLE}, {"float64", T_DOUBLE}};

bool validType(int t)
{
    return t > T_NOTYPE && t < T_MAXTYPE;
}

// One value on its way from the file to the record. Every stored type fits
// a double or an int64 exactly.
struct Value
{
    bool isFloat = false;
    long long i = 0;
    double d = 0;
};

template <typename T> T loadRaw(const char* p, bool swap)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (swap)
        std::reverse(b, b + sizeof(T));
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

Value loadValue(int type, const char* p, bool swap)
{
    Value v;
    switch (type) {
    case T_CHAR:
        v.i = loadRaw<int8_t>(p, false);
        break;
    case T_SHORT:
        v.i = loadRaw<int16_t>(p, swap);
        break;
    case T_INT:
        v.i = loadRaw<int32_t>(p, swap);
        break;
    case T_UCHAR:
        v.i = loadRaw<uint8_t>(p, false);
        break;
    case T_USHORT:
        v.i = loadRaw<uint16_t>(p, swap);
        break;
    case T_UINT:
        v.i = loadRaw<uint32_t>(p, swap);
        break;
    case T_FLOAT:
        v.isFloat = true;
        v.d = loadRaw<float>(p, swap);
        break;
    case T_DOUBLE:
        v.isFloat = true;
        v.d = loadRaw<double>(p, swap);
        break;
    default:
        break;
    }
    return v;
}

// Floating-point to integer by truncation. Values outside the int64 range
// saturate and NaN gives 0: the plain C++ conversion would be undefined.
long long truncated(double d)
{
    if (!(d == d))
        return 0;
    if (d >= 9223372036854775807.0)
        return LLONG_MAX;
    if (d <= -9223372036854775808.0)
        return LLONG_MIN;
    return static_cast<long long>(d);
}

long long asInteger(const Value& v)
{
    return v.isFloat ? truncated(v.d) : v.i;
}

template <typename T> void storeRaw(char* dst, T v)
{
    std::memcpy(dst, &v, sizeof(T));
}

// Plain numeric conversion: integers narrow modulo 2^width, integers become
// floating-point by value, floating-point becomes integer by truncation.
void storeValue(char* dst, int memType, const Value& v)
{
    switch (memType) {
    case T_CHAR:
        storeRaw(dst, static_cast<int8_t>(asInteger(v)));
        break;
    case T_SHORT:
        storeRaw(dst, static_cast<int16_t>(asInteger(v)));
        break;
    case T_INT:
        storeRaw(dst, static_cast<int32_t>(asInteger(v)));
        break;
    case T_UCHAR:
        storeRaw(dst, static_cast<uint8_t>(asInteger(v)));
        break;
    case T_USHORT:
        storeRaw(dst, static_cast<uint16_t>(asInteger(v)));
        break;
    case T_UINT:
        storeRaw(dst, static_cast<uint32_t>(asInteger(v)));
        break;
    case T_FLOAT:
        storeRaw(dst, static_cast<float>(v.isFloat ? v.d : double(v.i)));
        break;
    case T_DOUBLE:
        storeRaw(dst, v.isFloat ? v.d : double(v.i));
        break;
    default:
        break;
    }
}

// Cuts an integer to the stored type's width, as a file of that type would
// hold it (ASCII "uchar" 300 is 44).
long long reducedToType(long long i, int type)
{
    switch (type) {
    case T_CHAR:
        return static_cast<int8_t>(i);
    case T_SHORT:
        return static_cast<int16_t>(i);
    case T_INT:
        return static_cast<int32_t>(i);
    case T_UCHAR:
        return static_cast<uint8_t>(i);
    case T_USHORT:
        return static_cast<uint16_t>(i);
    case T_UINT:
        return static_cast<uint32_t>(i);
    default:
        return i;
    }
}

// The decimal numbers writers produce ("-0.25", "1.5e-3", "42"), split into
// sign, at most 19 significant digits and a power of ten. False for anything
// else (long mantissas, large exponents, "inf", "nan"), which the slow path
// reads.
struct Decimal
{
    bool negative = false;
    uint64_t mantissa = 0;
    int exponent = 0;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the decimal at p, stopping at the first character that cannot
// continue it; nullptr when what is there is not such a decimal.
const char* scanDecimal(const char* p, const char* e, Decimal& d)
{
    if (p < e && (*p == '-' || *p == '+'))
        d.negative = *p++ == '-';
    int digits = 0, significant = 0;
    for (; p < e && isDigit(*p); ++p, ++digits) {
        if (significant || *p != '0')
            ++significant;
        d.mantissa = d.mantissa * 10 + uint64_t(*p - '0');
    }
    if (p < e && *p == '.') {
        for (++p; p < e && isDigit(*p); ++p, ++digits) {
            if (significant || *p != '0')
                ++significant;
            d.mantissa = d.mantissa * 10 + uint64_t(*p - '0');
            --d.exponent;
        }
    }
    if (digits == 0 || significant > 19)
        return nullptr;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (p < e && (*p == '-' || *p == '+'))
            negative = *p++ == '-';
        int x = 0, xdigits = 0;
        for (; p < e && isDigit(*p) && xdigits < 5; ++p, ++xdigits)
            x = x * 10 + (*p - '0');
        if (xdigits == 0 || xdigits == 5)
            return nullptr;
        d.exponent += negative ? -x : x;
    }
    return p;
}

bool splitDecimal(const char* p, const char* e, Decimal& d)
{
    return scanDecimal(p, e, d) == e;
}

// A mantissa and a power of ten that are both exact in the type give a
// correctly rounded result with one multiplication or division; that covers
// almost every number in practice.
bool fastDecimal(const Decimal& d, float& out)
{
    static const float pow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                  1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    if (d.mantissa > (uint64_t(1) << 24) || d.exponent < -10 || d.exponent > 10)
        return false;
    float f = float(d.mantissa);
    f = d.exponent < 0 ? f / pow10[-d.exponent] : f * pow10[d.exponent];
    out = d.negative ? -f : f;
    return true;
}

bool fastDecimal(const Decimal& d, double& out)
{
    static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (d.mantissa > (uint64_t(1) << 53) || d.exponent < -22 || d.exponent > 22)
        return false;
    double f = double(d.mantissa);
    f = d.exponent < 0 ? f / pow10[-d.exponent] : f * pow10[d.exponent];
    out = d.negative ? -f : f;
    return true;
}

// strtod saturates to infinity or flushes to zero where from_chars reports a
// range error and leaves the value alone; a file reader wants the former.
void saturate(const std::string& text, float& out)
{
    out = std::strtof(text.c_str(), nullptr);
}

void saturate(const std::string& text, double& out)
{
    out = std::strtod(text.c_str(), nullptr);
}

// Parses a whole token as a floating-point number: the exact fast path for
// plain decimals, from_chars otherwise. Returns false when the token is not
// a number.
template <typename Real> bool parseReal(const char* b, const char* e, Real& out)
{
    Decimal d;
    if (splitDecimal(b, e, d) && fastDecimal(d, out))
        return true;
    if (b < e && *b == '+')
        ++b;
    const std::from_chars_result r = std::from_chars(b, e, out);
    if (r.ptr != e || b == e)
        return false;
    if (r.ec == std::errc::result_out_of_range)
        saturate(std::string(b, e), out);
    return true;
}

bool parseAscii(const char* b, const char* e, int type, Value& v)
{
    if (type == T_FLOAT) {
        float f;
        if (!parseReal(b, e, f))
            return false;
        v.isFloat = true;
        v.d = f;
        return true;
    }
    if (type == T_DOUBLE) {
        v.isFloat = true;
        return parseReal(b, e, v.d);
    }
    v.isFloat = false;
    const char* p = b;
    bool negative = false;
    if (p < e && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    unsigned long long u = 0;
    const char* digits = p;
    while (p < e && *p >= '0' && *p <= '9')
        u = u * 10 + unsigned(*p++ - '0');
    if (p == e && p > digits) {
        v.i = reducedToType(static_cast<long long>(negative ? 0ull - u : u), type);
        return true;
    }
    double d;
    if (!parseReal(b, e, d))
        return false;
    v.i = reducedToType(truncated(d), type);
    return true;
}

struct SpaceTable
{
    bool space[256] = {};
    constexpr SpaceTable()
    {
        for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'})
            space[c] = true;
    }
};
constexpr SpaceTable kSpaces;

bool isSpace(char c)
{
    return kSpaces.space[static_cast<unsigned char>(c)];
}

// Reads a plain number of the stored type at b, in one pass, when it is
// followed by whitespace before stop; returns the end of the number, or
// nullptr to leave the token to the general path (a number at the end of
// the buffer, a long mantissa, "nan", garbage). Both paths give the same
// value.
const char* fastAscii(const char* b, const char* stop, int type, Value& v)
{
    if (type == T_FLOAT || type == T_DOUBLE) {
        Decimal d;
        const char* p = scanDecimal(b, stop, d);
        if (!p || p == stop || !isSpace(*p))
            return nullptr;
        if (type == T_FLOAT) {
            float f;
            if (!fastDecimal(d, f))
                return nullptr;
            v.d = f;
        } else if (!fastDecimal(d, v.d)) {
            return nullptr;
        }
        v.isFloat = true;
        return p;
    }
    const char* p = b;
    bool negative = false;
    if (p < stop && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    const char* digits = p;
    unsigned long long u = 0;
    while (p < stop && isDigit(*p))
        u = u * 10 + unsigned(*p++ - '0');
    if (p == digits || p == stop || !isSpace(*p))
        return nullptr;
    v.isFloat = false;
    v.i = reducedToType(static_cast<long long>(negative ? 0ull - u : u), type);
    return p;
}

// Header tokens are split at spaces, tabs, CR and LF only.
bool isHeaderDelimiter(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string> headerTokens(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isHeaderDelimiter(line[i]))
            ++i;
        const size_t start = i;
        while (i < line.size() && !isHeaderDelimiter(line[i]))
            ++i;
        if (i > start)
            out.emplace_back(line, start, i - start);
    }
    return out;
}

// A record count: a plain decimal number from 0 to INT_MAX.
bool parseCount(const std::string& s, int& out)
{
    long long v = 0;
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return false;
    }
    out = int(v);
    return true;
}

// Allocates an array of count values of the memory type, so that the caller
// can free it with delete[] on a pointer of that type.
void* allocateArray(int memType, size_t count)
{
    switch (memType) {
    case T_CHAR:
        return new int8_t[count];
    case T_SHORT:
        return new int16_t[count];
    case T_INT:
        return new int32_t[count];
    case T_UCHAR:
        return new uint8_t[count];
    case T_USHORT:
        return new uint16_t[count];
    case T_UINT:
        return new uint32_t[count];
    case T_FLOAT:
        return new float[count];
    case T_DOUBLE:
        return new double[count];
    default:
        return nullptr;
    }
}

// A list count as read: integral, 0 .. INT_MAX, else -1.
long long listCount(const Value& v)
{
    if (v.isFloat && !(v.d >= 0 && v.d <= double(INT_MAX)))
        return -1;
    const long long n = asInteger(v);
    return n < 0 || n > INT_MAX ? -1 : n;
}

// memcpy with the sizes of common property runs spelled out, so that they
// compile to a few moves instead of a library call.
inline void copyBytes(char* dst, const char* src, size_t n)
{
    switch (n) {
    case 1:
        *dst = *src;
        break;
    case 3:
        std::memcpy(dst, src, 3);
        break;
    case 4:
        std::memcpy(dst, src, 4);
        break;
    case 8:
        std::memcpy(dst, src, 8);
        break;
    case 12:
        std::memcpy(dst, src, 12);
        break;
    case 24:
        std::memcpy(dst, src, 24);
        break;
    default:
        std::memcpy(dst, src, n);
        break;
    }
}

} // namespace

struct PlyReader::Op
{
    enum Kind : uint8_t
    {
        Copy,     // binary, same stored and memory type, native order: memcpy `bytes`
        CopySwap, // binary, same type, big-endian: `n` values of `width` bytes
        Convert,  // one scalar of differing types
        Skip,     // `bytes` of unrequested scalars
        List,     // a list, requested or not (memType T_NOTYPE)
        Scalar    // ASCII scalar, requested or not
    };
    Kind kind = Skip;
    uint8_t storedType = T_NOTYPE, memType = T_NOTYPE;
    uint8_t countStoredType = T_NOTYPE, countMemType = T_NOTYPE;
    bool allocList = false;
    uint32_t bytes = 0, width = 0, n = 0;
    uint32_t memWidth = 0, countWidth = 0;
    size_t offset = 0, countOffset = 0;
    int capacity = 0;
};

int typeWidth(int type)
{
    static const int widths[T_MAXTYPE] = {0, 1, 2, 4, 1, 2, 4, 4, 8};
    return validType(type) ? widths[type] : 0;
}

int typeFromName(const std::string& name)
{
    for (const TypeName& t : kTypeNames)
        if (name == t.name)
            return t.type;
    return T_NOTYPE;
}

PropertyRequest scalarRequest(const char* elem, const char* prop, int storedType, int memType,
                              size_t offset)
{
    PropertyRequest r;
    r.elemName = elem;
    r.propName = prop;
    r.storedType = storedType;
    r.memType = memType;
    r.offset = offset;
    return r;
}

PropertyRequest listRequest(const char* elem, const char* prop, int countStoredType,
                            int countMemType, size_t countOffset, int storedType, int memType,
                            size_t offset, int capacity)
{
    PropertyRequest r = scalarRequest(elem, prop, storedType, memType, offset);
    r.isList = true;
    r.countStoredType = countStoredType;
    r.countMemType = countMemType;
    r.countOffset = countOffset;
    r.capacity = capacity;
    return r;
}

PlyReader::PlyReader() = default;

PlyReader::~PlyReader()
{
    close();
}

void PlyReader::close()
{
    _in.reset();
    _buf.reset();
    _cap = _pos = _end = 0;
    _ops.clear();
    _selected = -1;
}

std::string PlyReader::elementName(int i) const
{
    return i >= 0 && i < elementCount() ? _elements[size_t(i)].name : std::string();
}

int PlyReader::recordCount(int i) const
{
    return i >= 0 && i < elementCount() ? _elements[size_t(i)].count : 0;
}

int PlyReader::findElement(const std::string& name) const
{
    for (size_t i = 0; i < _elements.size(); ++i)
        if (_elements[i].name == name)
            return int(i);
    return -1;
}

long long PlyReader::bytesLeft() const
{
    return (long long)(_end - _pos) + std::max(0LL, _fileSize - _fileRead);
}

int PlyReader::open(const std::string& fileName)
{
    return open(MeshSource::file(fileName));
}

int PlyReader::open(const MeshSource& source)
{
    close();
    _format = F_UNSPECIFIED;
    _version = 0;
    _elements.clear();
    _comments.clear();
    _header.clear();
    _requests.clear();
    _error = E_NOERROR;
    _fileRead = 0;

    // Only regular files or memory: their size bounds every count in the
    // header.
    _in = std::make_unique<ByteInput>(source);
    if (!_in->isOpen()) {
        close();
        _error = E_CANTOPEN;
        return -1;
    }
    _fileSize = (long long)_in->size();
    // Memory inputs are copied in chunks too: one path for both, and a small
    // input gets a buffer of exactly its size, so that a read past its end
    // is a read past an allocation.
    _cap = size_t(std::clamp<long long>(_fileSize, 1, (long long)kChunk));
    _buf.reset(new char[_cap]);

    if (!parseHeader()) {
        close();
        return -1;
    }
    _requests.resize(_elements.size());
    for (size_t i = 0; i < _elements.size(); ++i)
        _requests[i].resize(_elements[i].props.size());
    return 0;
}

// Reads one header line with its line end into `line`, however long it is,
// so that a long line is never mistaken for several. Returns false only when
// not a single byte was left.
bool PlyReader::readHeaderLine(std::string& line, bool& gotAny)
{
    line.clear();
    gotAny = false;
    for (;;) {
        if (_pos == _end && !ensure(1))
            return gotAny;
        const char* b = _buf.get() + _pos;
        const char* nl = static_cast<const char*>(std::memchr(b, '\n', _end - _pos));
        const size_t n = nl ? size_t(nl - b) + 1 : _end - _pos;
        line.append(b, n);
        _pos += n;
        gotAny = true;
        if (nl)
            return true;
    }
}

bool PlyReader::parseHeader()
{
    std::string line;
    bool got = false;
    if (!readHeaderLine(line, got)) {
        _error = E_EOF_IN_HEADER;
        return false;
    }
    _header += line;
    if (line.compare(0, 3, "ply") != 0) {
        _error = E_NOHEADER;
        return false;
    }

    if (!readHeaderLine(line, got)) {
        _error = E_EOF_IN_HEADER;
        return false;
    }
    _header += line;
    std::vector<std::string> tok = headerTokens(line);
    if (tok.empty()) {
        _error = E_EOF_IN_HEADER;
        return false;
    }
    if (tok[0] != "format") {
        _error = E_NOFORMAT;
        return false;
    }
    if (tok.size() < 3) {
        _error = E_EOF_IN_HEADER;
        return false;
    }
    if (tok[1] == "ascii")
        _format = F_ASCII;
    else if (tok[1] == "binary_little_endian")
        _format = F_BINLITTLE;
    else if (tok[1] == "binary_big_endian")
        _format = F_BINBIG;
    else {
        _error = E_NOFORMAT;
        return false;
    }
    _version = std::strtod(tok[2].c_str(), nullptr);

    for (;;) {
        if (!readHeaderLine(line, got)) {
            _error = E_EOF_IN_HEADER;
            return false;
        }
        _header += line;
        tok = headerTokens(line);
        if (tok.empty()) {
            _error = E_EOF_IN_HEADER;
            return false;
        }
        const std::string& key = tok[0];
        if (key == "comment" || key == "obj_info") {
            // The text starts one character after the keyword, whatever that
            // character is, and keeps the line end.
            const size_t at = line.find(key) + key.size() + 1;
            _comments.push_back(at < line.size() ? line.substr(at) : std::string());
        } else if (key == "element") {
            PlyElement e;
            if (tok.size() < 3 || !parseCount(tok[2], e.count)) {
                _error = E_SYNTAX;
                return false;
            }
            e.name = tok[1];
            _elements.push_back(std::move(e));
        } else if (key == "property") {
            if (_elements.empty()) {
                _error = E_PROPERTYNOELEMENT;
                return false;
            }
            // "property list <count type> <value type> <name>" or
            // "property <type> <name>": a missing token is a syntax error, a
            // token in a type's place that names no type is a bad type name.
            PlyProperty p;
            const bool list = tok.size() >= 2 && tok[1] == "list";
            const size_t typeAt = list ? 2 : 1;
            const size_t needed = list ? 5 : 3;
            for (size_t t = typeAt; t < needed - 1; ++t) {
                if (tok.size() <= t) {
                    _error = E_SYNTAX;
                    return false;
                }
                if (!typeFromName(tok[t])) {
                    _error = E_BADTYPENAME;
                    return false;
                }
            }
            if (tok.size() < needed) {
                _error = E_SYNTAX;
                return false;
            }
            p.isList = list;
            p.countType = list ? typeFromName(tok[2]) : T_NOTYPE;
            p.storedType = typeFromName(tok[needed - 2]);
            p.name = tok[needed - 1];
            _elements.back().props.push_back(std::move(p));
        } else if (key == "end_header") {
            return true;
        } else {
            _error = E_SYNTAX;
            return false;
        }
    }
}

int PlyReader::addToRead(const PropertyRequest& r)
{
    const int e = findElement(r.elemName);
    if (e < 0) {
        _error = E_ELEMNOTFOUND;
        return -1;
    }
    const std::vector<PlyProperty>& props = _elements[size_t(e)].props;
    size_t p = 0;
    while (p < props.size() && props[p].name != r.propName)
        ++p;
    if (p == props.size()) {
        _error = E_PROPNOTFOUND;
        return -1;
    }
    if (!validType(r.storedType) || !validType(r.memType) ||
        (r.isList && (!validType(r.countStoredType) || !validType(r.countMemType)))) {
        _error = E_BADTYPE;
        return -1;
    }
    const PlyProperty& h = props[p];
    if (r.isList != h.isList || r.storedType != h.storedType ||
        (r.isList && r.countStoredType != h.countType)) {
        _error = E_INCOMPATIBLETYPE;
        return -1;
    }
    _requests[size_t(e)][p] = r;
    return 0;
}

long long PlyReader::minRecordBytes(const PlyElement& e) const
{
    long long n = 0;
    for (const PlyProperty& p : e.props) {
        if (_format == F_ASCII)
            n += 1; // counted in values; see selectElement
        else
            n += typeWidth(p.isList ? p.countType : p.storedType);
    }
    return n;
}

bool PlyReader::selectElement(int i)
{
    _ops.clear();
    _selected = -1;
    if (!_in || i < 0 || i >= elementCount()) {
        _error = E_ELEMNOTFOUND;
        return false;
    }
    // The smallest number of bytes the rest of the data can take: binary
    // records need their scalars and list counts, ASCII values need a
    // character and a separator each (the very last one no separator).
    __int128 need = 0;
    for (size_t j = size_t(i); j < _elements.size(); ++j)
        need += (__int128)_elements[j].count * minRecordBytes(_elements[j]);
    if (_format == F_ASCII && need > 0)
        need = 2 * need - 1;
    if (need > bytesLeft()) {
        _error = E_SHORTFILE;
        return false;
    }

    const PlyElement& e = _elements[size_t(i)];
    const bool swap = _format == F_BINBIG;
    for (size_t p = 0; p < e.props.size(); ++p) {
        const PlyProperty& prop = e.props[p];
        const PropertyRequest& r = _requests[size_t(i)][p];
        const bool wanted = r.memType != T_NOTYPE;
        Op op;
        op.storedType = uint8_t(prop.storedType);
        op.memType = uint8_t(wanted ? r.memType : T_NOTYPE);
        op.width = uint32_t(typeWidth(prop.storedType));
        op.memWidth = uint32_t(typeWidth(op.memType));
        op.countWidth = uint32_t(typeWidth(prop.countType));
        op.offset = r.offset;
        if (prop.isList) {
            op.kind = Op::List;
            op.countStoredType = uint8_t(prop.countType);
            op.countMemType = uint8_t(wanted ? r.countMemType : T_NOTYPE);
            op.countOffset = r.countOffset;
            op.allocList = r.allocList;
            op.capacity = r.capacity;
            _ops.push_back(op);
            continue;
        }
        if (_format == F_ASCII) {
            op.kind = Op::Scalar;
            _ops.push_back(op);
            continue;
        }
        Op* last = _ops.empty() ? nullptr : &_ops.back();
        if (!wanted) {
            if (last && last->kind == Op::Skip) {
                last->bytes += op.width;
                continue;
            }
            op.kind = Op::Skip;
            op.bytes = op.width;
        } else if (r.memType != prop.storedType) {
            op.kind = Op::Convert;
        } else if (!swap || op.width == 1) {
            // Values that follow each other in the file and in the record
            // become one copy.
            if (last && last->kind == Op::Copy && last->offset + last->bytes == op.offset) {
                last->bytes += op.width;
                continue;
            }
            op.kind = Op::Copy;
            op.bytes = op.width;
        } else {
            if (last && last->kind == Op::CopySwap && last->width == op.width &&
                last->offset + size_t(last->n) * last->width == op.offset) {
                ++last->n;
                continue;
            }
            op.kind = Op::CopySwap;
            op.n = 1;
        }
        _ops.push_back(op);
    }
    // Binary records without lists all have one size, which lets many of
    // them be decoded straight from the buffer.
    _fixedBytes = 0;
    if (_format != F_ASCII) {
        for (const Op& op : _ops) {
            if (op.kind == Op::List) {
                _fixedBytes = 0;
                break;
            }
            _fixedBytes += op.kind == Op::CopySwap  ? size_t(op.n) * op.width
                           : op.kind == Op::Convert ? op.width
                                                    : op.bytes;
        }
    }
    _selected = i;
    return true;
}

bool PlyReader::fill(size_t n)
{
    if (!_in)
        return false;
    if ((long long)n > bytesLeft())
        return false;
    std::memmove(_buf.get(), _buf.get() + _pos, _end - _pos);
    _end -= _pos;
    _pos = 0;
    if (n > _cap) {
        // Only a requested fixed list can ask for more than a chunk, and its
        // bytes are known to be in the file.
        std::unique_ptr<char[]> bigger(new char[n]);
        std::memcpy(bigger.get(), _buf.get(), _end);
        _buf = std::move(bigger);
        _cap = n;
    }
    while (_end < n) {
        const size_t got = _in->read(_buf.get() + _end, _cap - _end);
        if (got == 0)
            return false;
        _end += got;
        _fileRead += (long long)got;
    }
    return true;
}

const char* PlyReader::peekBytes(size_t want, size_t* available)
{
    const long long left = bytesLeft();
    const size_t need = left < 0 ? want : size_t(std::min<long long>((long long)want, left));
    if (need > 0 && !ensure(need))
        ensure(1);
    *available = _end - _pos;
    return *available ? _buf.get() + _pos : nullptr;
}

bool PlyReader::skipBytes(unsigned long long n)
{
    if ((long long)std::min<unsigned long long>(n, LLONG_MAX) > bytesLeft())
        return false;
    while (n > 0) {
        if (_pos == _end && !ensure(1))
            return false;
        const size_t take = size_t(std::min<unsigned long long>(n, _end - _pos));
        _pos += take;
        n -= take;
    }
    return true;
}

// The next whitespace-separated token of ASCII data, within the buffer.
bool PlyReader::nextToken(const char*& begin, const char*& end)
{
    if (!skipSpaces())
        return false;
    for (;;) {
        const char* buf = _buf.get();
        size_t p = _pos;
        const size_t stop = _end;
        while (p < stop && !isSpace(buf[p]))
            ++p;
        // A delimiter, or the end of the file, ends the token; the end of
        // the buffer does not.
        if (p < stop || bytesLeft() == (long long)(stop - _pos)) {
            if (p - _pos > kMaxToken)
                return false;
            begin = buf + _pos;
            end = buf + p;
            _pos = p;
            return true;
        }
        const size_t have = p - _pos;
        if (have >= kMaxToken || !ensure(have + 1))
            return false;
    }
}

bool PlyReader::readRecord(void* dest)
{
    if (_selected < 0) {
        _error = E_ELEMNOTFOUND;
        return false;
    }
    return _format == F_ASCII ? readAsciiRecord(static_cast<char*>(dest))
                              : readBinaryRecord(static_cast<char*>(dest));
}

bool PlyReader::skipRecords(int n)
{
    if (_selected < 0) {
        _error = E_ELEMNOTFOUND;
        return false;
    }
    if (_ops.empty())
        return true; // records without properties take no bytes
    if (_fixedBytes > 0) {
        if (!skipBytes((unsigned long long)_fixedBytes * unsigned(std::max(n, 0)))) {
            _error = E_SHORTFILE;
            return false;
        }
        return true;
    }
    for (int k = 0; k < n; ++k)
        if (!readRecord(nullptr))
            return false;
    return true;
}

int PlyReader::readRecords(void* dest, size_t stride, int n)
{
    if (_selected < 0) {
        _error = E_ELEMNOTFOUND;
        return 0;
    }
    char* d = static_cast<char*>(dest);
    if (_fixedBytes == 0 || !d) {
        for (int k = 0; k < n; ++k)
            if (!readRecord(d ? d + size_t(k) * stride : nullptr))
                return k;
        return n;
    }
    const bool swap = _format == F_BINBIG;
    int k = 0;
    while (k < n) {
        if (!ensure(_fixedBytes)) {
            _error = E_SHORTFILE;
            return k;
        }
        const int m = int(std::min<size_t>(size_t(n - k), (_end - _pos) / _fixedBytes));
        for (int j = 0; j < m; ++j, ++k) {
            const char* src = _buf.get() + _pos;
            char* out = d + size_t(k) * stride;
            for (const Op& op : _ops) {
                switch (op.kind) {
                case Op::Copy:
                    copyBytes(out + op.offset, src, op.bytes);
                    src += op.bytes;
                    break;
                case Op::CopySwap:
                    for (size_t v = 0; v < op.n; ++v, src += op.width)
                        for (size_t b = 0; b < op.width; ++b)
                            out[op.offset + v * op.width + b] = src[op.width - 1 - b];
                    break;
                case Op::Convert:
                    storeValue(out + op.offset, op.memType, loadValue(op.storedType, src, swap));
                    src += op.width;
                    break;
                default: // Skip; lists and ASCII scalars never reach here
                    src += op.bytes;
                    break;
                }
            }
            _pos += _fixedBytes;
        }
    }
    return n;
}

bool PlyReader::skipSpaces()
{
    for (;;) {
        const char* buf = _buf.get();
        size_t pos = _pos;
        const size_t stop = _end;
        while (pos < stop && isSpace(buf[pos]))
            ++pos;
        _pos = pos;
        if (pos < stop)
            return true;
        if (!ensure(1))
            return false;
    }
}

bool PlyReader::readAsciiRecord(char* dest)
{
    Value v;
    // The next value of the stored type: in one pass when it can be, else
    // as a whole token through the general parser.
    auto next = [&](int type) {
        if (!skipSpaces())
            return false;
        const char* buf = _buf.get();
        if (const char* p = fastAscii(buf + _pos, buf + _end, type, v)) {
            _pos = size_t(p - buf);
            return true;
        }
        const char* b;
        const char* e;
        return nextToken(b, e) && parseAscii(b, e, type, v);
    };
    for (const Op& op : _ops) {
        const bool store = dest && op.memType != T_NOTYPE;
        if (op.kind == Op::Scalar) {
            if (!next(op.storedType)) {
                _error = E_SHORTFILE;
                return false;
            }
            if (store)
                storeValue(dest + op.offset, op.memType, v);
            continue;
        }
        if (!next(op.countStoredType)) {
            _error = E_SHORTFILE;
            return false;
        }
        const long long n = listCount(v);
        if (n < 0) {
            _error = E_BADCAST;
            return false;
        }
        char* values = nullptr;
        if (store) {
            if (op.allocList) {
                // Each value takes at least one byte of the file.
                if (n > bytesLeft()) {
                    _error = E_SHORTFILE;
                    return false;
                }
                values = n ? static_cast<char*>(allocateArray(op.memType, size_t(n))) : nullptr;
                storeRaw(dest + op.offset, static_cast<void*>(values));
            } else {
                if (n > op.capacity) {
                    _error = E_BADCAST;
                    return false;
                }
                values = dest + op.offset;
            }
            storeValue(dest + op.countOffset, op.countMemType, v);
        }
        const size_t mw = op.memWidth;
        for (long long k = 0; k < n; ++k) {
            if (!next(op.storedType)) {
                _error = E_SHORTFILE;
                return false;
            }
            if (values)
                storeValue(values + size_t(k) * mw, op.memType, v);
        }
    }
    return true;
}

const char* PlyReader::parseLine(const char* p, const char* end, char* dest) const
{
    if (_selected < 0 || _format != F_ASCII)
        return nullptr;
    const char* const lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lineEnd)
        return nullptr;
    // The whole line, with its '\n' as the delimiter of the last value.
    const char* const stop = lineEnd + 1;
    Value v;
    // The next value on this line, parsed as readAsciiRecord parses it.
    auto next = [&](int type) {
        while (p < lineEnd && isSpace(*p))
            ++p;
        if (p == lineEnd)
            return false; // the record goes on past the line
        if (const char* q = fastAscii(p, stop, type, v)) {
            p = q;
            return true;
        }
        const char* e = p;
        while (!isSpace(*e))
            ++e;
        if (size_t(e - p) >= kMaxToken || !parseAscii(p, e, type, v))
            return false;
        p = e;
        return true;
    };
    for (const Op& op : _ops) {
        const bool store = dest && op.memType != T_NOTYPE;
        if (op.kind == Op::Scalar) {
            if (!next(op.storedType))
                return nullptr;
            if (store)
                storeValue(dest + op.offset, op.memType, v);
            continue;
        }
        if (op.allocList || !next(op.countStoredType))
            return nullptr;
        const long long n = listCount(v);
        if (n < 0 || (store && n > op.capacity))
            return nullptr;
        char* values = store ? dest + op.offset : nullptr;
        if (store)
            storeValue(dest + op.countOffset, op.countMemType, v);
        for (long long k = 0; k < n; ++k) {
            if (!next(op.storedType))
                return nullptr;
            if (values)
                storeValue(values + size_t(k) * op.memWidth, op.memType, v);
        }
    }
    while (p < lineEnd && isSpace(*p))
        ++p;
    return p == lineEnd ? stop : nullptr;
}

bool PlyReader::readBinaryRecord(char* dest)
{
    const bool swap = _format == F_BINBIG;
    for (const Op& op : _ops) {
        switch (op.kind) {
        case Op::Copy:
            if (!ensure(op.bytes))
                goto shortRead;
            if (dest)
                copyBytes(dest + op.offset, _buf.get() + _pos, op.bytes);
            _pos += op.bytes;
            break;
        case Op::CopySwap: {
            const size_t bytes = size_t(op.n) * op.width;
            if (!ensure(bytes))
                goto shortRead;
            if (dest) {
                const char* src = _buf.get() + _pos;
                char* dst = dest + op.offset;
                for (size_t k = 0; k < bytes; k += op.width)
                    for (size_t b = 0; b < op.width; ++b)
                        dst[k + b] = src[k + op.width - 1 - b];
            }
            _pos += bytes;
            break;
        }
        case Op::Convert:
            if (!ensure(op.width))
                goto shortRead;
            if (dest)
                storeValue(dest + op.offset, op.memType,
                           loadValue(op.storedType, _buf.get() + _pos, swap));
            _pos += op.width;
            break;
        case Op::Skip:
            if (!skipBytes(op.bytes))
                goto shortRead;
            break;
        case Op::List: {
            if (!ensure(op.countWidth))
                goto shortRead;
            if (op.countStoredType == T_UCHAR && op.countMemType == T_INT && !op.allocList &&
                op.memType == op.storedType && !swap && dest) {
                // The usual face list ("list uchar int"), copied as is.
                const unsigned n = static_cast<unsigned char>(_buf[_pos]);
                if (int(n) > op.capacity) {
                    _error = E_BADCAST;
                    return false;
                }
                const size_t bytes = size_t(n) * op.width;
                if (!ensure(1 + bytes))
                    goto shortRead;
                storeRaw(dest + op.countOffset, int32_t(n));
                copyBytes(dest + op.offset, _buf.get() + _pos + 1, bytes);
                _pos += 1 + bytes;
                break;
            }
            const Value cv = loadValue(op.countStoredType, _buf.get() + _pos, swap);
            _pos += op.countWidth;
            const long long n = listCount(cv);
            if (n < 0) {
                _error = E_BADCAST;
                return false;
            }
            const unsigned long long bytes = (unsigned long long)n * op.width;
            if (!dest || op.memType == T_NOTYPE) {
                if (!skipBytes(bytes))
                    goto shortRead;
                break;
            }
            const size_t mw = op.memWidth;
            if (!op.allocList) {
                // A fixed array: at most `capacity` values, so they fit the
                // buffer in one piece.
                if (n > op.capacity) {
                    _error = E_BADCAST;
                    return false;
                }
                if (!ensure(size_t(bytes)))
                    goto shortRead;
                storeValue(dest + op.countOffset, op.countMemType, cv);
                char* values = dest + op.offset;
                const char* src = _buf.get() + _pos;
                if (op.memType == op.storedType && !swap) {
                    std::memcpy(values, src, size_t(bytes));
                } else {
                    for (long long j = 0; j < n; ++j)
                        storeValue(values + j * mw, op.memType,
                                   loadValue(op.storedType, src + j * op.width, swap));
                }
                _pos += size_t(bytes);
                break;
            }
            // An allocated list may be larger than the buffer: it is checked
            // against the file before allocating, then passes in pieces.
            if ((long long)bytes > bytesLeft())
                goto shortRead;
            char* values = n ? static_cast<char*>(allocateArray(op.memType, size_t(n))) : nullptr;
            storeRaw(dest + op.offset, static_cast<void*>(values));
            storeValue(dest + op.countOffset, op.countMemType, cv);
            long long k = 0;
            while (k < n) {
                if (!ensure(op.width))
                    goto shortRead;
                const long long avail = (long long)((_end - _pos) / op.width);
                const long long m = std::min(n - k, avail);
                const char* src = _buf.get() + _pos;
                if (op.memType == op.storedType && !swap) {
                    std::memcpy(values + k * mw, src, size_t(m) * mw);
                } else {
                    for (long long j = 0; j < m; ++j)
                        storeValue(values + (k + j) * mw, op.memType,
                                   loadValue(op.storedType, src + j * op.width, swap));
                }
                _pos += size_t(m) * op.width;
                k += m;
            }
            break;
        }
        case Op::Scalar:
            break;
        }
    }
    return true;
shortRead:
    _error = E_SHORTFILE;
    return false;
}

} // namespace ply
