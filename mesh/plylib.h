// The PLY reading layer: header parsing, property requests that say where
// each value goes in the caller's record, and record readers for ASCII and
// binary little- and big-endian data. Safe for untrusted files: every count is
// checked against the bytes the file still holds before anything is read or
// allocated, and reads never go past the data.
#pragma once

#include "meshinput.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace ply {

// Stored and in-memory value types.
enum PlyType
{
    T_NOTYPE = 0,
    T_CHAR = 1,   // "char", "int8"
    T_SHORT = 2,  // "short", "int16"
    T_INT = 3,    // "int", "int32"
    T_UCHAR = 4,  // "uchar", "uint8"
    T_USHORT = 5, // "ushort", "uint16"
    T_UINT = 6,   // "uint", "uint32"
    T_FLOAT = 7,  // "float", "float32"
    T_DOUBLE = 8, // "double", "float64"
    T_MAXTYPE = 9
};

// Width in bytes of a valid type code, 0 otherwise.
int typeWidth(int type);
// The type code of a header type name (either spelling), T_NOTYPE if unknown.
int typeFromName(const std::string& name);

enum PlyFormat
{
    F_UNSPECIFIED = 0,
    F_ASCII = 1,
    F_BINLITTLE = 2,
    F_BINBIG = 3
};

// Error codes; the texts are importerMessage(ImporterPly, code).
enum PlyError
{
    E_NOERROR = 0,
    E_CANTOPEN = 1,
    E_NOHEADER = 2,
    E_EOF_IN_HEADER = 3,
    E_NOFORMAT = 4,
    E_SYNTAX = 5,
    E_PROPERTYNOELEMENT = 6,
    E_BADTYPENAME = 7,
    E_ELEMNOTFOUND = 8,
    E_PROPNOTFOUND = 9,
    E_BADTYPE = 10,
    E_INCOMPATIBLETYPE = 11,
    // A list whose count is negative or larger than the request's capacity:
    // the values have nowhere to go.
    E_BADCAST = 12,
    E_NO_VERTEX = 14,
    E_NO_FACE = 15,
    // The data ends inside a record, a value is not a number, or the header
    // claims more records than the rest of the file can hold.
    E_SHORTFILE = 16,
    E_NO_3VERTINFACE = 17,
    E_BAD_VERT_INDEX = 18,
    E_NO_6TCOORD = 19,
    E_DIFFER_COLORS = 20,
    E_BAD_VERT_INDEX_EDGE = 21
};

struct PlyProperty
{
    std::string name;
    int storedType = T_NOTYPE; // of the values
    bool isList = false;
    int countType = T_NOTYPE; // stored type of a list's count
};

struct PlyElement
{
    std::string name;
    int count = 0; // records, 0 .. INT_MAX
    std::vector<PlyProperty> props;
};

// Where one property of one element goes in the caller's record.
struct PropertyRequest
{
    std::string elemName;
    std::string propName;
    int storedType = T_NOTYPE; // must equal the header's
    int memType = T_NOTYPE;    // converted to this in the record
    size_t offset = 0;         // of the value, or of the list's values or array pointer
    bool isList = false;       // must equal the header's
    // For lists: false stores the values in the fixed array at offset, which
    // holds at most `capacity` values; true allocates an array of exactly
    // count values with new[] and stores its pointer at offset (nullptr for
    // an empty list). The caller owns that array and frees it with delete[].
    bool allocList = false;
    int countStoredType = T_NOTYPE; // must equal the header's (lists only)
    int countMemType = T_NOTYPE;    // the count is stored as this
    size_t countOffset = 0;
    // Fixed-array lists only: a record whose list is longer fails with
    // E_BADCAST, so the fixed array can never overflow.
    int capacity = 0;
};

// Convenience builders.
PropertyRequest scalarRequest(const char* elem, const char* prop, int storedType, int memType,
                              size_t offset);
PropertyRequest listRequest(const char* elem, const char* prop, int countStoredType,
                            int countMemType, size_t countOffset, int storedType, int memType,
                            size_t offset, int capacity);

class PlyReader
{
public:
    PlyReader();
    ~PlyReader();
    PlyReader(const PlyReader&) = delete;
    PlyReader& operator=(const PlyReader&) = delete;

    // Opens fileName and parses its header. Returns 0, or -1 with error()
    // set (codes 1-7) and the file closed. Header lines of any length are
    // read whole.
    int open(const std::string& fileName);
    // The same for a file or a memory buffer (see MeshSource; the buffer
    // must outlive the reader). Once source.progress is cancelled the data
    // reads as ended (error 16).
    int open(const MeshSource& source);
    void close();

    // Marks a property to be stored by readRecord. Returns 0, or -1 with
    // error() set to 8 (no such element), 9 (no such property), 10 (a type
    // code is not 1-8) or 11 (list-ness or stored types differ from the
    // header). A later request for the same property replaces the earlier.
    int addToRead(const PropertyRequest& request);

    int error() const { return _error; }
    int format() const { return _format; }
    double version() const { return _version; }
    const std::vector<PlyElement>& elements() const { return _elements; }
    int elementCount() const { return int(_elements.size()); }
    // Name and record count of element i; "" and 0 outside the range.
    std::string elementName(int i) const;
    int recordCount(int i) const;
    // Index of the element with this name, or -1.
    int findElement(const std::string& name) const;
    // Text of every "comment" and "obj_info" line after the keyword and its
    // delimiter, including the line end, in file order.
    const std::vector<std::string>& comments() const { return _comments; }
    const std::string& header() const { return _header; }

    // Prepares to read the records of element i. Elements must be read in
    // header order, each one completely, since the data has no markers.
    // Returns false with error() 16 when the records of this element and of
    // the ones after it need more bytes than the file has left, so a count
    // read from the header is safe to allocate for once this succeeds; false
    // with error() 8 for an index out of range.
    bool selectElement(int i);
    // Reads one record of the selected element into dest (which may be
    // nullptr when nothing of this element was requested). Returns false with
    // error() 16 on a short read or an ASCII value that is not a number (or
    // longer than 4096 characters), or 12 on a list whose count is negative
    // or above the request's capacity; the record is then partly written.
    bool readRecord(void* dest);
    // Reads up to n records into dest, dest + stride, ... (the fast way to
    // read many records of fixed size) and returns how many were read whole:
    // n, or fewer with error() set as by readRecord.
    int readRecords(void* dest, size_t stride, int n);
    // Reads n records of the selected element and drops them.
    bool skipRecords(int n);
    // Data read in place, for callers with a faster way through a layout
    // they recognise: makes at least min(want, bytes left) unread bytes
    // available (want at most 16 MiB; the buffer grows to hold them) and
    // returns them, *available of them; null, with *available 0, when the
    // data has ended. consume(n) marks n of them (n <= *available) as read.
    const char* peekBytes(size_t want, size_t* available);
    void consume(size_t n) { _pos += n; }
    // Parses the record of the selected ASCII element that fills the line
    // starting at `line` into dest (nullptr: parsed and dropped), giving
    // the values readRecord would give. The line must end with a '\n'
    // before `end`. Returns the start of the next line; nullptr when the
    // line does not hold exactly one whole record in a form readRecord
    // accepts, or the element has a list that readRecord allocates: the
    // caller then reads those records with readRecord, which reports any
    // fault exactly. Reads no reader state but the selected element's
    // reader, so threads may parse different lines at once; dest may be
    // partly written on failure.
    const char* parseLine(const char* line, const char* end, char* dest) const;

    // Bytes of data not yet consumed (after the header), or -1 if the size of
    // the file is unknown.
    long long bytesLeft() const;

    struct Op; // one step of a record reader, see plylib.cpp

private:
    bool parseHeader();
    bool readHeaderLine(std::string& line, bool& gotAny);
    // Makes at least n unread bytes available at _buf + _pos; false when the
    // file ends first.
    bool ensure(size_t n) { return _end - _pos >= n || fill(n); }
    bool fill(size_t n);
    bool skipBytes(unsigned long long n);
    bool readAsciiRecord(char* dest);
    bool readBinaryRecord(char* dest);
    bool nextToken(const char*& begin, const char*& end);
    bool skipSpaces(); // false at the end of the file
    long long minRecordBytes(const PlyElement& e) const;

    std::unique_ptr<ByteInput> _in;
    int _format = F_UNSPECIFIED;
    double _version = 0;
    std::vector<PlyElement> _elements;
    std::vector<std::string> _comments;
    std::string _header;
    int _error = E_NOERROR;
    int _selected = -1;
    // Requests by element, then property index; memType T_NOTYPE = not stored.
    std::vector<std::vector<PropertyRequest>> _requests;
    std::vector<Op> _ops;   // the selected element's reader
    size_t _fixedBytes = 0; // its binary record size when it has no lists, else 0

    // Read buffer: valid bytes are [_pos, _end) of _buf, which holds _cap.
    std::unique_ptr<char[]> _buf;
    size_t _cap = 0, _pos = 0, _end = 0;
    long long _fileSize = -1; // -1 when unknown
    long long _fileRead = 0;  // bytes moved from the input into the buffer
};

} // namespace ply
