// Test helper: writes the same PLY content as ASCII, binary little-endian or
// binary big-endian, so that twin files can be compared, and temporary files
// to read them from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace plytest {

// One header property; the same struct describes scalars and lists.
struct Prop
{
    std::string type;      // header type name
    std::string name;      // property name
    std::string countType; // non-empty for a list
};

// One record: one vector of values per property (a single value for a
// scalar, the items for a list).
using Record = std::vector<std::vector<double>>;

// An element as the writer emits it; the number of records becomes the count in the element line.
struct Elem
{
    std::string name;
    std::vector<Prop> props;
    std::vector<Record> records;
};

enum class Format
{
    Ascii,
    BinaryLE,
    BinaryBE
};

inline const char* formatName(Format f)
{
    return f == Format::Ascii      ? "ascii"
           : f == Format::BinaryLE ? "binary_little_endian"
                                   : "binary_big_endian";
}

// Comments go right after the format line, before any element, and the version is always 1.0.
inline std::string header(Format f, const std::vector<Elem>& elems,
                          const std::vector<std::string>& comments = {})
{
    std::string h = "ply\nformat " + std::string(formatName(f)) + " 1.0\n";
    for (const std::string& c : comments)
        h += "comment " + c + "\n";
    for (const Elem& e : elems) {
        h += "element " + e.name + " " + std::to_string(e.records.size()) + "\n";
        for (const Prop& p : e.props)
            h += p.countType.empty()
                     ? "property " + p.type + " " + p.name + "\n"
                     : "property list " + p.countType + " " + p.type + " " + p.name + "\n";
    }
    return h + "end_header\n";
}

// Copies the host bytes of v and reverses them when bigEndian is set; otherwise the host order is
// written as is.
template <typename T> void putRaw(std::string& out, T v, bool bigEndian)
{
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (bigEndian)
        for (size_t i = 0; i < sizeof(T) / 2; ++i)
            std::swap(b[i], b[sizeof(T) - 1 - i]);
    out.append(b, sizeof(T));
}

inline void putValue(std::string& out, const std::string& type, double v, Format f)
{
    if (f == Format::Ascii) {
        char buf[64];
        // Nine significant digits for float and seventeen for double are enough for a value to
        // read back unchanged; integer types print through long long so the fraction is dropped.
        if (type == "float" || type == "float32")
            std::snprintf(buf, sizeof buf, "%.9g ", v);
        else if (type == "double" || type == "float64")
            std::snprintf(buf, sizeof buf, "%.17g ", v);
        else
            std::snprintf(buf, sizeof buf, "%lld ", (long long)v);
        // Every ASCII value is followed by a blank, the trailing one included.
        out += buf;
        return;
    }
    // Any binary type name not matched below is written as a double.
    const bool be = f == Format::BinaryBE;
    if (type == "char" || type == "int8")
        putRaw(out, int8_t(v), be);
    else if (type == "uchar" || type == "uint8")
        putRaw(out, uint8_t(v), be);
    else if (type == "short" || type == "int16")
        putRaw(out, int16_t(v), be);
    else if (type == "ushort" || type == "uint16")
        putRaw(out, uint16_t(v), be);
    else if (type == "int" || type == "int32")
        putRaw(out, int32_t(v), be);
    else if (type == "uint" || type == "uint32")
        putRaw(out, uint32_t(v), be);
    else if (type == "float" || type == "float32")
        putRaw(out, float(v), be);
    else
        putRaw(out, double(v), be);
}

inline std::string body(Format f, const std::vector<Elem>& elems)
{
    std::string out;
    for (const Elem& e : elems) {
        for (const Record& r : e.records) {
            for (size_t p = 0; p < e.props.size(); ++p) {
                const Prop& prop = e.props[p];
                // A list writes its item count in the count type first, then each item in the item
                // type.
                if (!prop.countType.empty())
                    putValue(out, prop.countType, double(r[p].size()), f);
                for (double v : r[p])
                    putValue(out, prop.type, v, f);
            }
            // An ASCII record ends with a newline after the trailing blank, for example "0 \n" for
            // a record holding one empty list.
            if (f == Format::Ascii)
                out += "\n";
        }
    }
    return out;
}

inline std::string plyFile(Format f, const std::vector<Elem>& elems,
                           const std::vector<std::string>& comments = {})
{
    return header(f, elems, comments) + body(f, elems);
}

// A private temporary directory, removed with its files at destruction.
class TempDir
{
public:
    TempDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used when set and non-empty, /tmp otherwise; mkdtemp replaces the six X
        // characters in place, so the pattern is copied into a writable, NUL-terminated buffer.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vistrel-ply-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        // On failure _path stays empty, and the destructor then skips rmdir.
        if (mkdtemp(buf.data()))
            _path = buf.data();
    }
    ~TempDir()
    {
        // Only paths recorded by write() are removed; a path written twice is removed once and the
        // second remove finds nothing.
        for (const std::string& f : _files)
            std::remove(f.c_str());
        if (!_path.empty())
            rmdir(_path.c_str());
    }
    // Copying is deleted so no two objects remove the same files and directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes bytes to <dir>/<name> and returns the path.
    std::string write(const std::string& name, const std::string& bytes)
    {
        const std::string path = _path + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        // The path is recorded whether or not the file could be opened.
        _files.push_back(path);
        return path;
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
    std::vector<std::string> _files;
};

} // namespace plytest
