// The PLY reading layer on its own: header codes, request rules, value
// conversion in the three formats, lists, and counts the file cannot hold.
#include "mesh/plylib.h"
#include "plywriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <sys/stat.h>

using namespace ply;
using namespace plytest;

namespace {

// One header case: the text written to a file and the value error() must hold after open() on it,
// so one loop can cover every rejection path.
struct HeaderCase
{
    const char* name;
    std::string text;
    int code; // 0: opens
};

TEST(PlyReader, HeaderCodes)
{
    // A comment line of over 600 bytes that contains the words of an element line; it must open
    // with no element, and the second open below counts exactly one element, proving the comment's
    // words were never parsed.
    const std::string longComment = "comment " + std::string(600, 'c') + " element vertex 3\n";
    const std::string longName(700, 'n');
    // The codes group as the cases show: 2 when the first line does not start with "ply", 3 for a
    // truncated header or any empty or blank line, 4 for a bad format line or a comment before it,
    // 5 for malformed element and property lines or an unknown keyword, 6 for a property with no
    // element open, 7 for an unknown type name. "plyx" opens, so only the leading three characters
    // are checked.
    const HeaderCase cases[] = {
        {"minimal", "ply\nformat ascii 1.0\nend_header\n", 0},
        {"first line only starts with ply", "plyx\nformat ascii 1.0\nend_header\n", 0},
        {"crlf", "ply\r\nformat binary_little_endian 1.0\r\nelement v 0\r\nend_header\r\n", 0},
        {"end_header at end of file", "ply\nformat ascii 1.0\nend_header", 0},
        {"obj_info", "ply\nformat ascii 1.0\nobj_info x\nend_header\n", 0},
        {"empty file", "", 3},
        {"not ply", "plz\nformat ascii 1.0\nend_header\n", 2},
        {"only the magic", "ply\n", 3},
        {"comment before format", "ply\ncomment x\nformat ascii 1.0\nend_header\n", 4},
        {"unknown format", "ply\nformat ebcdic 1.0\nend_header\n", 4},
        {"format without version", "ply\nformat ascii\nend_header\n", 3},
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\n", 3},
        {"empty line", "ply\nformat ascii 1.0\n\nend_header\n", 3},
        {"blank line", "ply\nformat ascii 1.0\n \t\nend_header\n", 3},
        {"element without name", "ply\nformat ascii 1.0\nelement\nend_header\n", 5},
        {"element without count", "ply\nformat ascii 1.0\nelement vertex\nend_header\n", 5},
        {"negative count", "ply\nformat ascii 1.0\nelement vertex -3\nend_header\n", 5},
        {"count not a number", "ply\nformat ascii 1.0\nelement vertex 3x\nend_header\n", 5},
        {"count beyond int", "ply\nformat ascii 1.0\nelement vertex 2147483648\nend_header\n", 5},
        {"property before element", "ply\nformat ascii 1.0\nproperty float x\nend_header\n", 6},
        {"bad type", "ply\nformat ascii 1.0\nelement v 1\nproperty real x\nend_header\n", 7},
        {"bad list count type",
         "ply\nformat ascii 1.0\nelement f 1\nproperty list byte int i\nend_header\n", 7},
        {"bad list value type",
         "ply\nformat ascii 1.0\nelement f 1\nproperty list uchar integer i\nend_header\n", 7},
        {"property without name",
         "ply\nformat ascii 1.0\nelement v 1\nproperty float\nend_header\n", 5},
        {"list without name",
         "ply\nformat ascii 1.0\nelement f 1\nproperty list uchar int\nend_header\n", 5},
        {"property alone", "ply\nformat ascii 1.0\nelement v 1\nproperty\nend_header\n", 5},
        {"unknown keyword", "ply\nformat ascii 1.0\nvertex 3\nend_header\n", 5},
        {"long comment with keywords inside",
         "ply\nformat ascii 1.0\n" + longComment + "end_header\n", 0},
        {"long property name",
         "ply\nformat ascii 1.0\nelement v 0\nproperty float " + longName + "\nend_header\n", 0},
    };
    TempDir dir;
    // Every case writes the same file name, overwriting the previous text, so each open sees only
    // its own case.
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh reader per case keeps an error code from an earlier case from being read here.
        PlyReader r;
        const int rc = r.open(dir.write("h.ply", c.text));
        EXPECT_EQ(c.code, r.error());
        // open() returns 0 on success and -1 on any failure, with the reason left in error().
        EXPECT_EQ(c.code == 0 ? 0 : -1, rc);
    }

    // The long comment and the long name again, this time checking what was kept: the 700-byte
    // name in full and the comment in full.
    PlyReader r;
    ASSERT_EQ(0, r.open(dir.write("long.ply", "ply\nformat ascii 1.0\n" + longComment +
                                                  "element v 0\nproperty float " + longName +
                                                  "\nend_header\n")));
    ASSERT_EQ(1, r.elementCount());
    EXPECT_EQ(longName, r.elements()[0].props.at(0).name);
    ASSERT_EQ(1u, r.comments().size());
    // substr(8) drops the eight characters "comment " and keeps the rest, trailing newline
    // included, which is the form comments() stores.
    EXPECT_EQ(longComment.substr(8), r.comments()[0]);

    EXPECT_EQ(-1, r.open(dir.path() + "/missing.ply"));
    EXPECT_EQ(E_CANTOPEN, r.error());
    // A path that exists but is a directory fails at open with the same code as a missing file.
    EXPECT_EQ(-1, r.open(dir.path()));
    EXPECT_EQ(E_CANTOPEN, r.error()) << "a directory is not a PLY file";
    // Opening a FIFO for reading would wait for a writer forever.
    const std::string fifo = dir.path() + "/fifo.ply";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(-1, r.open(fifo));
    EXPECT_EQ(E_CANTOPEN, r.error());
    // TempDir removes only files made through write(), and rmdir fails on a directory that still
    // holds a FIFO, so it is unlinked here.
    unlink(fifo.c_str());
}

// Checks every parsed header field on one header that uses alias type names, a tab after
// "comment", doubled blanks and a CRLF ending on one line.
TEST(PlyReader, HeaderStructureAndComments)
{
    TempDir dir;
    PlyReader r;
    const std::string text = "ply\nformat binary_big_endian 1.5\ncomment  two  blanks\r\n"
                             "comment\tTextureFile a.png\nelement vertex 7\nproperty float32 x\n"
                             "property list uint8 int32 idx\nelement empty 0\nend_header\n";
    ASSERT_EQ(0, r.open(dir.write("s.ply", text)));
    EXPECT_EQ(F_BINBIG, r.format());
    EXPECT_DOUBLE_EQ(1.5, r.version());
    // header() returns the raw header bytes, CRLF and all, up to and including the end_header
    // line.
    EXPECT_EQ(text, r.header());
    ASSERT_EQ(2u, r.comments().size());
    // One separator after "comment" is dropped and everything else is kept: "comment  two
    // blanks\r\n" keeps a leading blank and the "\r\n".
    EXPECT_EQ(" two  blanks\r\n", r.comments()[0]);
    EXPECT_EQ("TextureFile a.png\n", r.comments()[1]);
    ASSERT_EQ(2, r.elementCount());
    EXPECT_EQ("vertex", r.elementName(0));
    EXPECT_EQ(7, r.recordCount(0));
    EXPECT_EQ("empty", r.elementName(1));
    // An index past the last element yields an empty name rather than a failure.
    EXPECT_EQ("", r.elementName(2));
    const PlyProperty& idx = r.elements()[0].props.at(1);
    EXPECT_TRUE(idx.isList);
    // The aliases map to the plain codes: uint8 to T_UCHAR and int32 to T_INT.
    EXPECT_EQ(T_UCHAR, idx.countType);
    EXPECT_EQ(T_INT, idx.storedType);
}

// addToRead checks each request against the header alone; the element has zero records, so no data
// is needed.
TEST(PlyReader, RequestCodes)
{
    TempDir dir;
    PlyReader r;
    ASSERT_EQ(0, r.open(dir.write("r.ply", "ply\nformat ascii 1.0\nelement vertex 0\n"
                                           "property float x\nproperty list uchar int l\n"
                                           "end_header\n")));
    struct Case
    {
        const char* name;
        PropertyRequest q;
        int code;
    };
    // The stored types in a request must match the header exactly, count type included, while any
    // memory type from T_CHAR up to but not including T_MAXTYPE is accepted; a scalar and a list
    // are never interchangeable.
    const Case cases[] = {
        {"scalar", scalarRequest("vertex", "x", T_FLOAT, T_DOUBLE, 0), 0},
        {"any memory type", scalarRequest("vertex", "x", T_FLOAT, T_UCHAR, 0), 0},
        {"list", listRequest("vertex", "l", T_UCHAR, T_INT, 0, T_INT, T_SHORT, 4, 1), 0},
        {"no element", scalarRequest("face", "x", T_FLOAT, T_FLOAT, 0), E_ELEMNOTFOUND},
        {"no property", scalarRequest("vertex", "y", T_FLOAT, T_FLOAT, 0), E_PROPNOTFOUND},
        {"memory type 0", scalarRequest("vertex", "x", T_FLOAT, T_NOTYPE, 0), E_BADTYPE},
        {"memory type 9", scalarRequest("vertex", "x", T_FLOAT, T_MAXTYPE, 0), E_BADTYPE},
        {"list count memory type 0",
         listRequest("vertex", "l", T_UCHAR, T_NOTYPE, 0, T_INT, T_INT, 4, 1), E_BADTYPE},
        {"stored type differs", scalarRequest("vertex", "x", T_DOUBLE, T_FLOAT, 0),
         E_INCOMPATIBLETYPE},
        {"scalar asked as list",
         listRequest("vertex", "x", T_UCHAR, T_INT, 0, T_FLOAT, T_FLOAT, 4, 1), E_INCOMPATIBLETYPE},
        {"list asked as scalar", scalarRequest("vertex", "l", T_INT, T_INT, 0), E_INCOMPATIBLETYPE},
        {"count type differs", listRequest("vertex", "l", T_CHAR, T_INT, 0, T_INT, T_INT, 4, 1),
         E_INCOMPATIBLETYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // addToRead returns 0 or -1 like open(); the code is checked only for the failing cases.
        EXPECT_EQ(c.code == 0 ? 0 : -1, r.addToRead(c.q));
        if (c.code) {
            EXPECT_EQ(c.code, r.error());
        }
    }
}

// Every stored type read into every memory type, in the three formats.
const char* const kTypeNames[] = {"char",   "short", "int",   "uchar",
                                  "ushort", "uint",  "float", "double"};

// For each of the three formats and each of the eight memory types, one record holds one property
// of every stored type.
TEST(PlyReader, ValuesInEveryFormatAndType)
{
    // Values each stored type holds exactly.
    const double values[] = {-100, -30000, -2000000000, 200, 60000, 4000000000.0, 1.5, -2.25};
    TempDir dir;
    for (Format f : {Format::Ascii, Format::BinaryLE, Format::BinaryBE}) {
        for (int mem = T_CHAR; mem < T_MAXTYPE; ++mem) {
            SCOPED_TRACE(std::string(formatName(f)) + " into " + kTypeNames[mem - 1]);
            // One element "v" with a single empty record; the loop below adds a property and its
            // one value at a time.
            Elem e{"v", {}, {{}}};
            for (int t = 0; t < 8; ++t) {
                // An empty count type makes each property a scalar named "p" plus its type name.
                e.props.push_back({kTypeNames[t], std::string("p") + kTypeNames[t], ""});
                e.records[0].push_back({values[t]});
            }
            PlyReader r;
            ASSERT_EQ(0, r.open(dir.write("t.ply", plyFile(f, {e}))));
            // Property t goes to slot t of an array of the memory type.
            double slots[8][8] = {};
            // Stored type t + 1 follows the order of kTypeNames, and the offset of 64 bytes times
            // t puts property t at the start of row slots[t]; for example, int (t = 2) lands at
            // byte 128, which is slots[2][0].
            for (int t = 0; t < 8; ++t)
                ASSERT_EQ(0, r.addToRead(scalarRequest("v", e.props[size_t(t)].name.c_str(), t + 1,
                                                       mem, sizeof(double) * 8 * size_t(t))));
            // selectElement must come before readRecord; readRecord takes the base address that
            // the request offsets are added to.
            ASSERT_TRUE(r.selectElement(0));
            ASSERT_TRUE(r.readRecord(slots));
            for (int t = 0; t < 8; ++t) {
                // Only the leading bytes of the row are read back, as the memory type requested.
                const char* p = reinterpret_cast<const char*>(slots[t]);
                double got = 0;
                switch (mem) {
                case T_CHAR:
                    got = *reinterpret_cast<const int8_t*>(p);
                    break;
                case T_SHORT:
                    got = *reinterpret_cast<const int16_t*>(p);
                    break;
                case T_INT:
                    got = *reinterpret_cast<const int32_t*>(p);
                    break;
                case T_UCHAR:
                    got = *reinterpret_cast<const uint8_t*>(p);
                    break;
                case T_USHORT:
                    got = *reinterpret_cast<const uint16_t*>(p);
                    break;
                case T_UINT:
                    got = *reinterpret_cast<const uint32_t*>(p);
                    break;
                case T_FLOAT:
                    got = *reinterpret_cast<const float*>(p);
                    break;
                default:
                    got = *reinterpret_cast<const double*>(p);
                    break;
                }
                // The expected value: a plain C++ conversion of the stored value.
                const double v = values[t];
                double want = 0;
                const long long iv = (long long)v; // exact or truncated; in range here
                // Integer targets keep the low bits of the truncated value: stored uint 4000000000
                // into T_INT gives 4000000000 − 4294967296 = −294967296, and stored double −2.25
                // into T_UCHAR truncates to −2 and then gives 254.
                switch (mem) {
                case T_CHAR:
                    want = int8_t(iv);
                    break;
                case T_SHORT:
                    want = int16_t(iv);
                    break;
                case T_INT:
                    want = int32_t(iv);
                    break;
                case T_UCHAR:
                    want = uint8_t(iv);
                    break;
                case T_USHORT:
                    want = uint16_t(iv);
                    break;
                case T_UINT:
                    want = uint32_t(iv);
                    break;
                case T_FLOAT:
                    want = float(v);
                    break;
                default:
                    want = v;
                    break;
                }
                // Exact equality holds because every value in the values array is exact in its
                // stored type and in each conversion traced above.
                EXPECT_EQ(want, got) << "stored " << kTypeNames[t];
            }
        }
    }
}

// An ASCII token is read as a number and then cut to the width of its stored type before
// conversion to the memory type, so the file text alone decides the stored value.
TEST(PlyReader, AsciiValuesAreCutToTheStoredWidth)
{
    struct Case
    {
        const char* type;
        const char* text;
        double want; // read into a double
    };
    // Traced values: "300" as uchar is 300 − 256 = 44, "200" as char is 200 − 256 = −56, "65537"
    // as ushort is 65537 − 65536 = 1, "3.9" as int truncates toward zero to 3, and exponents and a
    // leading '+' are accepted for integer types too.
    const Case cases[] = {
        {"uchar", "300", 44},
        {"uchar", "-1", 255},
        {"char", "200", -56},
        {"ushort", "65537", 1},
        {"short", "-32769", 32767},
        {"int", "4294967295", -1},
        {"uint", "-1", 4294967295.0},
        {"int", "3.9", 3},
        {"int", "-2.5e1", -25},
        {"int", "+7", 7},
        {"float", "+1.5", 1.5},
        {"float", "1e40", INFINITY},
        {"double", "1e-400", 0},
        {"float", "0.1", double(0.1f)},
        {"double", "0.1", 0.1},
        {"int", "1e30", -1}, // saturates to the largest integer, then keeps 32 bits
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.text);
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("a.ply", "ply\nformat ascii 1.0\nelement v 1\nproperty " +
                                                   std::string(c.type) + " a\nend_header\n" +
                                                   c.text + "\n")));
        // typeFromName turns the header name into the stored type code; every case reads into a
        // double at offset 0.
        ASSERT_EQ(0, r.addToRead(scalarRequest("v", "a", typeFromName(c.type), T_DOUBLE, 0)));
        // A start value no case expects, so a record that leaves the target unwritten fails the
        // comparison.
        double got = -12345;
        ASSERT_TRUE(r.selectElement(0));
        ASSERT_TRUE(r.readRecord(&got));
        EXPECT_EQ(c.want, got);
    }
}

// Binary big-endian is left out; ASCII and little-endian reach the same conversions.
TEST(PlyReader, FloatToIntegerNeverOverflows)
{
    // NaN and huge values into integer memory types: defined results, and
    // no undefined conversion for the sanitizer to find.
    TempDir dir;
    const Elem e{"v",
                 {{"float", "a", ""}, {"double", "b", ""}, {"double", "c", ""}},
                 {{{NAN}, {1e300}, {-1e300}}}};
    for (Format f : {Format::Ascii, Format::BinaryLE}) {
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("n.ply", plyFile(f, {e}))));
        // Each slot starts at 7 so an unwritten slot shows; offsets 0, 4 and 8 are the three int32
        // slots.
        int32_t out[3] = {7, 7, 7};
        ASSERT_EQ(0, r.addToRead(scalarRequest("v", "a", T_FLOAT, T_INT, 0)));
        ASSERT_EQ(0, r.addToRead(scalarRequest("v", "b", T_DOUBLE, T_INT, 4)));
        ASSERT_EQ(0, r.addToRead(scalarRequest("v", "c", T_DOUBLE, T_INT, 8)));
        ASSERT_TRUE(r.selectElement(0));
        ASSERT_TRUE(r.readRecord(out));
        // NaN gives 0.
        EXPECT_EQ(0, out[0]);
        EXPECT_EQ(-1, out[1]); // INT64_MAX cut to 32 bits
        EXPECT_EQ(0, out[2]);  // INT64_MIN cut to 32 bits
    }
}

// The memory layout the list requests fill, placed with offsetof: a fixed array of four ints with
// its count, and a count with a pointer to an array the reader allocates; the test releases that
// array with delete[].
struct ListRecord
{
    int count;
    int fixed[4];
    short allocatedCount;
    double* allocated;
};

TEST(PlyReader, FixedAndAllocatedLists)
{
    // Three list properties over three records; "skip" is in the file but never requested, so the
    // reader must step over its uint count and float items to reach the next record, and the
    // middle record has every list empty.
    const Elem e{
        "f",
        {{"int", "fixed", "uchar"}, {"ushort", "alloc", "int"}, {"float", "skip", "uint"}},
        {{{1, 2, 3}, {10, 20, 30, 40, 50}, {1.5}}, {{}, {}, {}}, {{-4, 5, 6, 7}, {60000}, {}}}};
    TempDir dir;
    for (Format f : {Format::Ascii, Format::BinaryLE, Format::BinaryBE}) {
        SCOPED_TRACE(formatName(f));
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("l.ply", plyFile(f, {e}))));
        ASSERT_EQ(0,
                  r.addToRead(listRequest("f", "fixed", T_UCHAR, T_INT, offsetof(ListRecord, count),
                                          T_INT, T_INT, offsetof(ListRecord, fixed), 4)));
        PropertyRequest alloc =
            listRequest("f", "alloc", T_INT, T_SHORT, offsetof(ListRecord, allocatedCount),
                        T_USHORT, T_DOUBLE, offsetof(ListRecord, allocated), 0);
        // With allocList set and a limit of 0, the items go to a new array whose address is stored
        // at the pointer offset, and the count goes to the short.
        alloc.allocList = true;
        ASSERT_EQ(0, r.addToRead(alloc));
        ASSERT_TRUE(r.selectElement(0));

        // Zeroed once; the later records are read into the same struct without clearing it.
        ListRecord rec{};
        ASSERT_TRUE(r.readRecord(&rec));
        EXPECT_EQ(3, rec.count);
        EXPECT_EQ(2, rec.fixed[1]);
        ASSERT_EQ(5, rec.allocatedCount);
        EXPECT_EQ(50.0, rec.allocated[4]);
        delete[] rec.allocated;

        // Empty lists write count 0 and a null pointer, so no array is allocated for zero items.
        ASSERT_TRUE(r.readRecord(&rec));
        EXPECT_EQ(0, rec.count);
        EXPECT_EQ(0, rec.allocatedCount);
        EXPECT_EQ(nullptr, rec.allocated);

        // Four items exactly fill the fixed array, so a list at the limit is accepted.
        ASSERT_TRUE(r.readRecord(&rec));
        EXPECT_EQ(4, rec.count);
        EXPECT_EQ(-4, rec.fixed[0]);
        EXPECT_EQ(7, rec.fixed[3]);
        ASSERT_EQ(1, rec.allocatedCount);
        EXPECT_EQ(60000.0, rec.allocated[0]);
        delete[] rec.allocated;
        EXPECT_LE(r.bytesLeft(), 2) << "all data consumed but the blank and line end of ASCII";
    }
}

// A list with more items than the array limit fails the whole record and must not write past the
// limit.
TEST(PlyReader, ListLongerThanItsArrayIsRejected)
{
    const Elem e{"f", {{"int", "l", "uchar"}}, {{{1, 2, 3, 4, 5}}}};
    TempDir dir;
    for (Format f : {Format::Ascii, Format::BinaryLE}) {
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("c.ply", plyFile(f, {e}))));
        // rec[0] takes the count, rec[1] to rec[3] the items at offset 4 with a limit of 3, and
        // rec[4] is a sentinel that must stay −99 when five items arrive.
        int rec[5] = {0, 0, 0, 0, -99};
        ASSERT_EQ(0, r.addToRead(listRequest("f", "l", T_UCHAR, T_INT, 0, T_INT, T_INT, 4, 3)));
        ASSERT_TRUE(r.selectElement(0));
        EXPECT_FALSE(r.readRecord(rec));
        EXPECT_EQ(E_BADCAST, r.error());
        EXPECT_EQ(-99, rec[4]) << "nothing written past the array";
    }
}

TEST(PlyReader, NegativeListCountIsRejected)
{
    TempDir dir;
    for (Format f : {Format::Ascii, Format::BinaryLE}) {
        // One record with an empty list whose count type is char, the only signed count type here.
        const Elem e{"f", {{"int", "l", "char"}}, {{{}}}};
        std::string file = plyFile(f, {e});
        // Replace the count 0 by -1.
        if (f == Format::Ascii)
            file.replace(file.size() - 3, 1, "-1");
        else
            file.back() = char(-1);
        PlyReader r;
        // Eight zero bytes after the data keep the file long enough for the record, so the
        // negative count is the only fault.
        ASSERT_EQ(0, r.open(dir.write("n.ply", file + std::string(8, '\0'))));
        ASSERT_TRUE(r.selectElement(0));
        // No request was added and the target is null, yet the record is still parsed and the bad
        // count still found.
        EXPECT_FALSE(r.readRecord(nullptr));
        EXPECT_EQ(E_BADCAST, r.error());
    }
}

// selectElement compares the smallest size the remaining records could take with the bytes left,
// and fails with E_SHORTFILE before any record is read.
TEST(PlyReader, CountsTheFileCannotHoldFailBeforeReading)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::string text;
        int element; // selected
        bool ok;
    };
    const std::string bin = "ply\nformat binary_little_endian 1.0\n";
    const std::string asc = "ply\nformat ascii 1.0\n";
    // Traced: 2 floats need 8 bytes, so 7 fail; the second binary element needs at least 100 count
    // bytes after the 4 of the int, more than the 50 present, so selecting element 0 already
    // fails; in ASCII "1 2 3" is enough for three values with no trailing newline, while "1 2" is
    // one short.
    const Case cases[] = {
        {"binary, 8 bytes for 2 floats",
         bin + "element v 2\nproperty float x\nend_header\n" + std::string(8, '\0'), 0, true},
        {"binary, 7 bytes for 2 floats",
         bin + "element v 2\nproperty float x\nend_header\n" + std::string(7, '\0'), 0, false},
        {"binary, huge count",
         bin + "element v 2000000000\nproperty double x\nend_header\n" + std::string(64, '\0'), 0,
         false},
        {"binary, later element does not fit",
         bin +
             "element v 1\nproperty int x\nelement f 100\nproperty list uchar int i\n"
             "end_header\n" +
             std::string(50, '\0'),
         0, false},
        {"ascii, minimal separators", asc + "element v 3\nproperty int x\nend_header\n1 2 3", 0,
         true},
        {"ascii, one value short", asc + "element v 3\nproperty int x\nend_header\n1 2", 0, false},
        {"records without properties take no bytes",
         bin + "element nothing 2000000000\nend_header\n", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("c.ply", c.text)));
        EXPECT_EQ(c.ok, r.selectElement(c.element));
        if (!c.ok) {
            EXPECT_EQ(E_SHORTFILE, r.error());
        }
    }

    // An allocated list whose count exceeds the bytes left fails without
    // allocating it.
    PlyReader r;
    // The four bytes after end_header are the int count of the one list, a count the 16 bytes that
    // follow cannot hold.
    ASSERT_EQ(0, r.open(dir.write("a.ply", bin +
                                               "element s 1\nproperty list int int i\n"
                                               "end_header\n\xff\xff\xff\x7f" +
                                               std::string(16, '\0'))));
    PropertyRequest q = listRequest("s", "i", T_INT, T_INT, 0, T_INT, T_INT, 8, 0);
    q.allocList = true;
    ASSERT_EQ(0, r.addToRead(q));
    ASSERT_TRUE(r.selectElement(0));
    struct
    {
        int n;
        int* p;
    } rec{0, nullptr};
    // The read fails on the count before any array is made, so rec.p is still null.
    EXPECT_FALSE(r.readRecord(&rec));
    EXPECT_EQ(E_SHORTFILE, r.error());
    EXPECT_EQ(nullptr, rec.p);
}

TEST(PlyReader, AsciiTokensMayCrossLinesAndBufferEnds)
{
    // Enough values that the data crosses several buffer refills, with
    // irregular whitespace.
    std::string data;
    // Separators vary with k: k = 0 and k = 21 end with CRLF, k = 3 with a tab and a blank, and
    // most others with one blank.
    const int n = 300000;
    for (int k = 0; k < n; ++k)
        data += std::to_string(k) + (k % 7 == 0 ? "\r\n" : k % 3 == 0 ? "\t " : " ");
    TempDir dir;
    PlyReader r;
    ASSERT_EQ(0,
              r.open(dir.write("big.ply", "ply\nformat ascii 1.0\nelement v " + std::to_string(n) +
                                              "\nproperty int x\nend_header\n" + data)));
    ASSERT_EQ(0, r.addToRead(scalarRequest("v", "x", T_INT, T_INT, 0)));
    ASSERT_TRUE(r.selectElement(0));
    // One record at a time, checked in order, so a token split at a refill shows as a wrong value
    // at its own index.
    for (int k = 0; k < n; ++k) {
        int v = -1;
        ASSERT_TRUE(r.readRecord(&v)) << k;
        ASSERT_EQ(k, v);
    }
}

// A token that does not parse whole, like "0x", "--" or "3.5.6", is reported as E_SHORTFILE, the
// same code as missing data.
TEST(PlyReader, UnreadableAsciiValueIsAShortRead)
{
    TempDir dir;
    for (const char* text : {"1 x 3", "1 0x 3", "1 -- 3", "1 2 3.5.6"}) {
        SCOPED_TRACE(text);
        PlyReader r;
        ASSERT_EQ(0, r.open(dir.write("u.ply", std::string("ply\nformat ascii 1.0\nelement v 1\n"
                                                           "property int a\nproperty int b\n"
                                                           "property float c\nend_header\n") +
                                                   text + "\n")));
        ASSERT_TRUE(r.selectElement(0));
        EXPECT_FALSE(r.readRecord(nullptr));
        EXPECT_EQ(E_SHORTFILE, r.error());
    }
}

} // namespace

namespace {

// ASCII numbers as writers print them must read exactly as the C library
// reads them, float and double alike.
TEST(PlyReader, AsciiNumbersReadLikeStrtod)
{
    // A fixed seed makes the 6000 generated numbers the same on every run.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(-1, 1);
    // Hand-picked texts at the edges of float and double: the extremes of the float range and just
    // beyond, 16777217 and 9007199254740993 which need rounding in float and double, forms without
    // a leading or trailing digit, and more digits than either type holds.
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "1e-45",
                                      "3.4028235e38",
                                      "1e39",
                                      "1e-46",
                                      "16777217",
                                      "9007199254740993",
                                      "0.1",
                                      "2.5E+10",
                                      ".5",
                                      "5.",
                                      "-.75e1",
                                      "123456789012345678901234567890",
                                      "0.000000000000000000000000012345678901234567890"};
    const char* formats[] = {"%g", "%.9g", "%.17g", "%.3f", "%e", "%.12e"};
    for (int k = 0; k < 6000; ++k) {
        // random() % 40 − 20 spans −20 to 19, so magnitudes run from about 1e-20 to 1e19, in both
        // signs.
        const double v = unit(random) * std::pow(10.0, int(random() % 40) - 20);
        char buf[64];
        std::snprintf(buf, sizeof buf, formats[k % 6], v);
        texts.push_back(buf);
    }
    std::string data;
    for (const std::string& t : texts)
        data += t + " " + t + "\n";
    TempDir dir;
    PlyReader r;
    ASSERT_EQ(0, r.open(dir.write("n.ply", "ply\nformat ascii 1.0\nelement v " +
                                               std::to_string(texts.size()) +
                                               "\nproperty float f\nproperty double d\n"
                                               "end_header\n" +
                                               data)));
    struct
    {
        float f;
        double d;
    } rec;
    ASSERT_EQ(0, r.addToRead(scalarRequest("v", "f", T_FLOAT, T_FLOAT, 0)));
    ASSERT_EQ(0, r.addToRead(scalarRequest("v", "d", T_DOUBLE, T_DOUBLE, 8)));
    ASSERT_TRUE(r.selectElement(0));
    for (const std::string& t : texts) {
        ASSERT_TRUE(r.readRecord(&rec)) << t;
        const float wantF = std::strtof(t.c_str(), nullptr);
        const double wantD = std::strtod(t.c_str(), nullptr);
        // Comparing bytes instead of values tells −0 from 0, which an equality check would treat
        // as the same.
        ASSERT_EQ(0, std::memcmp(&wantF, &rec.f, sizeof wantF)) << t << " as float";
        ASSERT_EQ(0, std::memcmp(&wantD, &rec.d, sizeof wantD)) << t << " as double";
    }
}

} // namespace
