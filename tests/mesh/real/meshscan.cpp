// Independent readers for the real-file tests: whole file in memory, plain
// standard-library parsing, no shortcuts shared with the importers.
#include "meshscan.h"

#include "mesh/cmesh.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Opens in binary mode so PLY and STL bodies keep every byte with no line-end translation; returns
// false only when the file cannot be opened, leaving out untouched.
bool readAll(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Splits at any run of whitespace, so leading, trailing and repeated blanks give no empty words; a
// blank line gives an empty vector, which every caller skips.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream s(line);
    std::vector<std::string> w;
    for (std::string t; s >> t;)
        w.push_back(t);
    return w;
}

// getline drops the '\n' but keeps the '\r' of a CRLF line; words() treats it as whitespace, so
// callers still see the same tokens. A last line without a line end is still returned.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

// For "  a b \r" this returns "a b": inner blanks stay, which keeps library and texture names with
// spaces whole. An all-blank string gives an empty string.
std::string trimmed(const std::string& s)
{
    const char* blank = " \t\r\n";
    const size_t b = s.find_first_not_of(blank);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

// Clamps to 0..255 and truncates rather than rounds: 0.5 * 255 = 127.5 gives 127, 1.2 * 255 gives
// 255, -0.1 * 255 gives 0.
uint8_t truncatedByte(float v)
{
    return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v);
}

// Decides IOM_POLYGONAL: true only when some polygon has more than three corners, so a file of
// triangles or without faces leaves the bit clear.
bool anyPolygonAbove3(const ScannedMesh& m)
{
    return std::any_of(m.polygons.begin(), m.polygons.end(),
                       [](const std::vector<int>& p) { return p.size() > 3; });
}

// Only error is set, so positions, polygons and mask stay empty or zero.
ScannedMesh failed(const std::string& why)
{
    ScannedMesh m;
    m.error = why;
    return m;
}

// --- PLY ---------------------------------------------------------------

struct PlyProp
{
    // "property float x" gives name x, type float; "property list uchar int vertex_indices" gives
    // name vertex_indices, type int for each entry and countType uchar for the length prefix.
    std::string name, type, countType; // countType empty for scalars
};

struct PlyElem
{
    std::string name;
    long long count = 0;
    std::vector<PlyProp> props;
    // Matches only scalar properties with exactly this type name, so a red declared as uint8
    // instead of uchar, or a list named nx, does not count; the mask bits in scanPly depend on
    // this.
    bool has(const std::string& n, const std::string& type) const
    {
        for (const PlyProp& p : props)
            if (p.name == n && p.countType.empty() && p.type == type)
                return true;
        return false;
    }
};

// Byte size under both the old and the sized type names; 0 for any other name, which makes a
// binary read of that type fail.
int typeSize(const std::string& t)
{
    static const std::map<std::string, int> sizes = {
        {"char", 1},   {"int8", 1},    {"uchar", 1},  {"uint8", 1},  {"short", 2}, {"int16", 2},
        {"ushort", 2}, {"uint16", 2},  {"int", 4},    {"int32", 4},  {"uint", 4},  {"uint32", 4},
        {"float", 4},  {"float32", 4}, {"double", 8}, {"float64", 8}};
    const auto at = sizes.find(t);
    return at == sizes.end() ? 0 : at->second;
}

// Reads values of the body one at a time, as ASCII tokens or as
// little-endian binary of the declared type.
class PlyBody
{
public:
    // Holds a reference to the data, so that string must outlive the body; at is the first byte
    // after the header.
    PlyBody(const std::string& data, size_t at, bool ascii) : _d(data), _at(at), _ascii(ascii) {}

    // In ASCII mode type is ignored and the next whitespace-separated token is parsed, so "255"
    // and "0.5" both work; false means no token is left. In binary mode it consumes typeSize(type)
    // bytes and fails when fewer remain or the type is unknown.
    bool next(const std::string& type, double& v)
    {
        if (_ascii) {
            while (_at < _d.size() && std::strchr(" \t\r\n", _d[_at]))
                ++_at;
            const size_t start = _at;
            while (_at < _d.size() && !std::strchr(" \t\r\n", _d[_at]))
                ++_at;
            if (start == _at)
                return false;
            // strtod of a copy of the token; a token that is not a number yields 0, not a failure.
            v = std::strtod(_d.substr(start, _at - start).c_str(), nullptr);
            return true;
        }
        const int n = typeSize(type);
        // Compares the bytes remaining rather than _at + n; _at only advances after this check, so
        // it never passes the size.
        if (n == 0 || _d.size() - _at < size_t(n))
            return false;
        const char* p = _d.data() + _at;
        _at += size_t(n);
        if (type == "float" || type == "float32") {
            float f;
            std::memcpy(&f, p, 4);
            v = f;
        } else if (type == "double" || type == "float64") {
            std::memcpy(&v, p, 8);
        } else {
            // The integer is read into zeroed 64 bits, then signed types are sign-extended by
            // hand: an int16 of bytes ff ff gives u = 65535, its top bit is set, so v = 65535 -
            // 65536 = -1.
            uint64_t u = 0;
            std::memcpy(&u, p, size_t(n)); // the program runs little-endian
            const bool isSigned = type == "char" || type == "int8" || type == "short" ||
                                  type == "int16" || type == "int" || type == "int32";
            if (isSigned && (u >> (8 * n - 1)))
                v = double(int64_t(u) - (int64_t(1) << (8 * n)));
            else
                v = double(u);
        }
        return true;
    }

private:
    const std::string& _d;
    size_t _at;
    bool _ascii;
};

} // namespace

// Sums n - 2 per polygon, e.g. a quadrilateral and a triangle give 2 + 1 = 3.
int ScannedMesh::triangles() const
{
    int n = 0;
    for (const std::vector<int>& p : polygons)
        n += int(p.size()) - 2;
    return n;
}

// Two passes: the header becomes a list of elements, then the body is read element by element in
// declared order, each record reading every property in order, so elements the mesh ignores still
// advance the position.
ScannedMesh scanPly(const std::string& path)
{
    std::string data;
    if (!readAll(path, data))
        return failed("cannot read " + path);
    // The header ends at the first "end_header\n"; the body starts right after that newline, where
    // a binary file's first data byte lies.
    const size_t end = data.find("end_header\n");
    if (end == std::string::npos)
        return failed("no end_header");
    bool ascii = false;
    std::vector<PlyElem> elems;
    for (const std::string& line : lines(data.substr(0, end))) {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0] == "ply" || w[0] == "comment" || w[0] == "obj_info")
            continue;
        if (w[0] == "format" && w.size() >= 2) {
            if (w[1] != "ascii" && w[1] != "binary_little_endian")
                return failed("format " + w[1]);
            ascii = w[1] == "ascii";
        } else if (w[0] == "element" && w.size() == 3) {
            // "element vertex 8" gives name vertex and count 8; atoll gives 0 for a count that is
            // not a number.
            elems.push_back({w[1], std::atoll(w[2].c_str()), {}});
        } else if (w[0] == "property" && w.size() == 3 && !elems.empty()) {
            elems.back().props.push_back({w[2], w[1], ""});
        } else if (w[0] == "property" && w.size() == 5 && w[1] == "list" && !elems.empty()) {
            elems.back().props.push_back({w[4], w[3], w[2]});
        } else {
            // Any other header line stops the scan, such as a text line lacking the comment
            // keyword.
            return failed("header line: " + line);
        }
    }

    ScannedMesh m;
    // Coordinates are taken as always present; normals, colours, edges and face indices add their
    // bits only when declared.
    m.mask = Mask::IOM_VERTEXCOORD;
    PlyBody body(data, end + std::strlen("end_header\n"), ascii);
    for (const PlyElem& e : elems) {
        const bool vertex = e.name == "vertex", face = e.name == "face";
        if (vertex) {
            if (e.has("nx", "float") || e.has("nx", "double"))
                m.mask |= Mask::IOM_VERTEXNORMAL;
            if (e.has("red", "uchar") || e.has("diffuse_red", "uchar"))
                m.mask |= Mask::IOM_VERTEXCOLOR;
        }
        if (e.name == "edge" && e.has("vertex1", "int") && e.has("vertex2", "int"))
            m.mask |= Mask::IOM_EDGEINDEX;
        for (long long r = 0; r < e.count; ++r) {
            std::map<std::string, double> scalar;
            std::vector<int> indices;
            for (const PlyProp& p : e.props) {
                double v;
                if (p.countType.empty()) {
                    if (!body.next(p.type, v))
                        return failed("data ends in element " + e.name);
                    scalar[p.name] = v;
                    continue;
                }
                double count;
                if (!body.next(p.countType, count))
                    return failed("data ends in element " + e.name);
                // The length is read with countType, then that many entries of type; only face
                // index lists are kept, other lists are read just to move past them.
                for (long long k = 0; k < (long long)count; ++k) {
                    if (!body.next(p.type, v))
                        return failed("data ends in element " + e.name);
                    if (face && (p.name == "vertex_indices" || p.name == "vertex_index"))
                        indices.push_back(int(v));
                }
            }
            if (vertex) {
                // operator[] yields 0 for a coordinate the element does not declare.
                m.positions.push_back({float(scalar["x"]), float(scalar["y"]), float(scalar["z"])});
                // Colour comes from red or diffuse_red with its green and blue; the cast
                // truncates, and alpha is always 255 here whatever the file holds.
                for (const char* prefix : {"", "diffuse_"}) {
                    const std::string red = std::string(prefix) + "red";
                    if (scalar.count(red))
                        m.colors.push_back({uint8_t(scalar[red]),
                                            uint8_t(scalar[std::string(prefix) + "green"]),
                                            uint8_t(scalar[std::string(prefix) + "blue"]), 255});
                }
            }
            if (face)
                m.polygons.push_back(indices);
        }
        // IOM_FACEINDEX follows the declaration of an index list, so it is set even when the face
        // count is zero.
        if (face)
            for (const PlyProp& p : e.props)
                if (!p.countType.empty() &&
                    (p.name == "vertex_indices" || p.name == "vertex_index"))
                    m.mask |= Mask::IOM_FACEINDEX;
    }
    if (anyPolygonAbove3(m))
        m.mask |= Mask::IOM_POLYGONAL;
    return m;
}

// --- STL ---------------------------------------------------------------

ScannedMesh scanStlBinary(const std::string& path)
{
    // Binary STL layout: 80-byte header, little-endian uint32 facet count at offset 80, then
    // 50-byte records of a 12-byte normal, three 12-byte corners and a 2-byte attribute. The
    // header text is never looked at.
    std::string data;
    if (!readAll(path, data))
        return failed("cannot read " + path);
    uint32_t count = 0;
    if (data.size() < 84)
        return failed("shorter than a binary STL header");
    std::memcpy(&count, data.data() + 80, 4);
    // Computed in size_t so that 50 * count cannot wrap; 1000 facets need 50084 bytes. Extra
    // trailing bytes are allowed.
    if (data.size() < 84 + 50 * size_t(count))
        return failed("fewer facets than the count at offset 80");
    ScannedMesh m;
    m.mask = Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX;
    // Corners are not shared: each facet adds three new vertices, so the vertex count is three
    // times the facet count.
    for (uint32_t f = 0; f < count; ++f) {
        const char* rec = data.data() + 84 + 50 * size_t(f);
        std::vector<int> tri;
        for (int c = 0; c < 3; ++c) {
            std::array<float, 3> p;
            std::memcpy(p.data(), rec + 12 + 12 * c, 12); // after the normal
            tri.push_back(int(m.positions.size()));
            m.positions.push_back(p);
        }
        m.polygons.push_back(tri);
    }
    return m;
}

// Counts "facet normal" lines and collects every "vertex x y z" line in order, ignoring solid and
// endsolid, so several solids in one file just follow each other; facet k then uses vertices 3k to
// 3k + 2.
ScannedMesh scanStlAscii(const std::string& path)
{
    std::string data;
    if (!readAll(path, data))
        return failed("cannot read " + path);
    ScannedMesh m;
    m.mask = Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX;
    size_t facets = 0;
    for (const std::string& line : lines(data)) {
        const std::vector<std::string> w = words(line);
        if (w.size() >= 2 && w[0] == "facet" && w[1] == "normal") {
            ++facets;
        } else if (w.size() == 4 && w[0] == "vertex") {
            m.positions.push_back({std::strtof(w[1].c_str(), nullptr),
                                   std::strtof(w[2].c_str(), nullptr),
                                   std::strtof(w[3].c_str(), nullptr)});
        }
    }
    if (m.positions.size() != 3 * facets)
        return failed("vertex lines are not three per facet");
    for (size_t f = 0; f < facets; ++f)
        m.polygons.push_back({int(3 * f), int(3 * f + 1), int(3 * f + 2)});
    return m;
}

// --- OFF ---------------------------------------------------------------

ScannedMesh scanOff(const std::string& path)
{
    std::string data;
    if (!readAll(path, data))
        return failed("cannot read " + path);
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines(data)) {
        std::vector<std::string> w = words(line);
        // A '#' starts a comment only as the first character of a line's first word.
        if (!w.empty() && w[0][0] != '#')
            rows.push_back(std::move(w));
    }
    if (rows.empty() || (rows[0][0] != "OFF" && rows[0][0] != "COFF"))
        return failed("keyword is not OFF or COFF");
    const bool colored = rows[0][0] == "COFF";
    size_t row = 1;
    // Counts on the keyword line, as in "OFF 8 6 12", are taken from there; otherwise the next row
    // holds them.
    std::vector<std::string> counts(rows[0].begin() + 1, rows[0].end());
    if (counts.empty() && rows.size() > 1)
        counts = rows[row++];
    // Three counts are needed: vertices, faces and edges; the edge count is never used, and "3 4"
    // fails here.
    if (counts.size() < 3)
        return failed("counts line");
    const long nv = std::atol(counts[0].c_str()), nf = std::atol(counts[1].c_str());
    // Each vertex and each face takes exactly one row; rows after the last face are ignored.
    if (rows.size() < row + size_t(nv + nf))
        return failed("fewer lines than the counts say");

    ScannedMesh m;
    m.mask = Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX;
    if (colored)
        m.mask |= Mask::IOM_VERTEXCOLOR | 0x100; // 0x100: face colour
    for (long i = 0; i < nv; ++i) {
        const std::vector<std::string>& w = rows[row++];
        if (w.size() < 3)
            return failed("vertex line with fewer than three values");
        m.positions.push_back({std::strtof(w[0].c_str(), nullptr),
                               std::strtof(w[1].c_str(), nullptr),
                               std::strtof(w[2].c_str(), nullptr)});
        if (!colored)
            continue;
        if (w.size() != 6 && w.size() != 7)
            return failed("colour of other than 3 or 4 values");
        // The scale is chosen by the first colour value alone: with a '.' all values are 0..1
        // floats scaled and truncated (0.5 gives 127), otherwise integers taken as bytes. A fourth
        // value sets alpha, else it stays 255.
        const bool unit = w[3].find('.') != std::string::npos;
        std::array<uint8_t, 4> c{0, 0, 0, 255};
        for (size_t k = 3; k < w.size(); ++k)
            c[k - 3] = unit ? truncatedByte(std::strtof(w[k].c_str(), nullptr) * 255)
                            : uint8_t(std::atoi(w[k].c_str()));
        m.colors.push_back(c);
    }
    for (long i = 0; i < nf; ++i) {
        const std::vector<std::string>& w = rows[row++];
        // The first word is the corner count; fewer than three corners or fewer indices than the
        // count fail, and extra words after the indices are ignored.
        const size_t n = size_t(std::atoi(w[0].c_str()));
        if (n < 3 || w.size() < n + 1)
            return failed("face line");
        std::vector<int> poly;
        for (size_t k = 1; k <= n; ++k)
            poly.push_back(std::atoi(w[k].c_str()));
        m.polygons.push_back(poly);
    }
    if (anyPolygonAbove3(m))
        m.mask |= Mask::IOM_POLYGONAL;
    return m;
}

// --- OBJ ---------------------------------------------------------------

namespace {

struct ObjMaterial
{
    // White and opaque by default, which is also what usemtl of an undefined name yields.
    std::array<float, 3> diffuse{1, 1, 1};
    float alpha = 1;
};

std::array<uint8_t, 4> colorOf(const ObjMaterial& m)
{
    return {truncatedByte(m.diffuse[0] * 255), truncatedByte(m.diffuse[1] * 255),
            truncatedByte(m.diffuse[2] * 255), truncatedByte(m.alpha * 255)};
}

// Everything up to and including the last '/', so library names resolve beside the OBJ; no slash
// gives an empty prefix.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The text after a statement's keyword.
std::string argument(const std::string& line, const std::string& keyword)
{
    // The whole rest of the line after the keyword, so a name with blanks stays one name.
    return trimmed(line.substr(line.find(keyword) + keyword.size()));
}

// Fills materials by name and appends texture names in first-seen order without duplicates, across
// all libraries of the file; false when the file cannot be read or a Kd line has fewer than three
// values.
bool readMtl(const std::string& path, std::map<std::string, ObjMaterial>& materials,
             std::vector<std::string>& textures)
{
    std::string data;
    if (!readAll(path, data))
        return false;
    ObjMaterial* current = nullptr;
    for (const std::string& line : lines(data)) {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "newmtl") {
            // Names are the first word, as statements are split at blanks.
            current = &materials[w.size() > 1 ? w[1] : std::string()];
        } else if (w[0] == "Kd" && current) {
            if (w.size() < 4)
                return false;
            for (int k = 0; k < 3; ++k)
                current->diffuse[size_t(k)] = std::strtof(w[size_t(k) + 1].c_str(), nullptr);
        } else if ((w[0] == "d" || w[0] == "Tr") && w.size() > 1 && current) {
            current->alpha = std::strtof(w[1].c_str(), nullptr);
        } else if (w[0] == "map_Kd" || w[0] == "map_Ka") {
            const std::string name = argument(line, w[0]);
            if (std::find(textures.begin(), textures.end(), name) == textures.end())
                textures.push_back(name);
        }
    }
    return true;
}

} // namespace

// One pass in file order: a usemtl changes the colour given to every later v line, so a vertex's
// colour depends on which material statement last came before it.
ScannedMesh scanObj(const std::string& path)
{
    std::string data;
    if (!readAll(path, data))
        return failed("cannot read " + path);
    ScannedMesh m;
    std::map<std::string, ObjMaterial> materials;
    std::array<uint8_t, 4> color{192, 192, 192, 255}; // before any material
    size_t texCoords = 0, normals = 0;
    for (const std::string& line : lines(data)) {
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        if (w[0] == "v") {
            if (w.size() < 4)
                return failed("short v line");
            m.positions.push_back({std::strtof(w[1].c_str(), nullptr),
                                   std::strtof(w[2].c_str(), nullptr),
                                   std::strtof(w[3].c_str(), nullptr)});
            std::array<uint8_t, 4> c = color;
            // Colours after the position are taken as 0..1 when all three are at most 1 and scaled
            // by 255, else as bytes: "v 0 0 0 1 0.5 0" gives 255, 127, 0.
            if (w.size() >= 7) {
                float rgb[3];
                for (int k = 0; k < 3; ++k)
                    rgb[k] = std::strtof(w[size_t(k) + 4].c_str(), nullptr);
                const float scale = rgb[0] <= 1 && rgb[1] <= 1 && rgb[2] <= 1 ? 255 : 1;
                c = {truncatedByte(rgb[0] * scale), truncatedByte(rgb[1] * scale),
                     truncatedByte(rgb[2] * scale), 255};
            }
            m.colors.push_back(c);
        } else if (w[0] == "vt") {
            ++texCoords;
        } else if (w[0] == "vn") {
            ++normals;
        } else if (w[0] == "f" || w[0] == "q") {
            std::vector<int> poly;
            for (size_t k = 1; k < w.size(); ++k) {
                // "12/3/4" parses as 12. Positive indices are 1-based; negative ones count back
                // from the vertices read so far, so with 8 vertices -1 becomes 7.
                const int i = std::atoi(w[k].c_str()); // stops at the first '/'
                poly.push_back(i < 0 ? int(m.positions.size()) + i : i - 1);
            }
            m.polygons.push_back(poly);
        } else if (w[0] == "mtllib") {
            // A library that cannot be read fails the whole scan.
            if (!readMtl(folderOf(path) + argument(line, "mtllib"), materials, m.textures))
                return failed("material library of " + path);
        } else if (w[0] == "usemtl") {
            // Only the first word of the name is looked up, matching how newmtl stores names.
            const auto at = materials.find(w.size() > 1 ? w[1] : std::string());
            color = colorOf(at == materials.end() ? ObjMaterial() : at->second);
        }
    }
    // Colour is always reported because every v line pushes a colour.
    m.mask = Mask::IOM_VERTEXCOORD | Mask::IOM_VERTEXCOLOR;
    if (!m.polygons.empty())
        m.mask |= Mask::IOM_FACEINDEX;
    if (texCoords > 0)
        m.mask |= Mask::IOM_WEDGETEXCOORD;
    // Normals count only when there are exactly as many vn lines as vertices; fewer, as in
    // WusonOBJ, leave the bit clear.
    if (normals == m.positions.size())
        m.mask |= Mask::IOM_VERTEXNORMAL;
    if (anyPolygonAbove3(m))
        m.mask |= Mask::IOM_POLYGONAL;
    return m;
}
