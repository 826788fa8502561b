// OFF import: counts line, vertex lines with optional normals, colours and
// texture coordinates, and polygon lines split into triangles (quadrilaterals
// along their better diagonal, larger polygons as fans).
#include "import_off.h"

#include "linereader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

enum OffCode
{
    OffOk = 0,
    OffCantOpen = 1,
    OffInvalid = 2,
    OffNoKeyword = 3,
    OffUnsupported = 4,
    OffHighDimension = 6,
    OffDegenerateFace = 7
};

// Load mask bits this importer reports beyond those named in cmesh.h.
constexpr int IOM_VERTTEXCOORD = 0x20;
constexpr int IOM_FACECOLOR = 0x100;

// The file as lines of tokens separated by spaces, tabs and CR. Empty lines
// and comment lines (first non-blank character '#') are skipped.
class OffTokens
{
public:
    explicit OffTokens(LineReader& lines) : _lines(lines) {}

    // Moves to the next line with tokens; false (no tokens) at the end.
    bool nextLine()
    {
        std::string_view line;
        while (_lines.next(line)) {
            textscan::split(line, _tokens);
            _k = 0;
            if (!_tokens.empty() && _tokens[0][0] != '#')
                return true;
        }
        _tokens.clear();
        _k = 0;
        return false;
    }
    // The next value, going on to the following lines when this one runs out.
    bool value(std::string_view& out)
    {
        while (_k == _tokens.size())
            if (!nextLine())
                return false;
        out = _tokens[_k++];
        return true;
    }
    bool floatValue(float& out)
    {
        std::string_view t;
        if (!value(t))
            return false;
        out = textscan::toFloat(t);
        return true;
    }
    bool intValue(int& out)
    {
        std::string_view t;
        return value(t) && textscan::parseInt(t, out);
    }
    size_t leftOnLine() const { return _tokens.size() - _k; }
    std::string_view token(size_t i) const { return _tokens[i]; }
    size_t size() const { return _tokens.size(); }
    void skip(size_t n) { _k = std::min(_tokens.size(), _k + n); }
    uint64_t bytesLeft() const { return _lines.bytesLeft(); }

private:
    LineReader& _lines;
    std::vector<std::string_view> _tokens;
    size_t _k = 0;
};

uint8_t clampByte(double v)
{
    if (!(v > 0)) // also NaN
        return 0;
    return v >= 255 ? 255 : uint8_t(v);
}

// The colour values left on a vertex line: one map index, or 3 or 4
// components, integers 0-255 or (when the first has a '.') floats 0-1.
// Values outside the range are clamped. False for any other number of values.
bool readColor(const OffTokens& t, size_t first, size_t count, std::array<uint8_t, 4>& color)
{
    if (count == 1) {
        int index = 0;
        return textscan::parseInt(t.token(first), index) && offColorMapEntry(index, color);
    }
    if (count != 3 && count != 4)
        return false;
    const bool floats = t.token(first).find('.') != std::string_view::npos;
    for (size_t i = 0; i < 4; ++i) {
        if (i == count) {
            color[3] = 255;
            break;
        }
        const std::string_view s = t.token(first + i);
        color[i] = floats ? clampByte(double(textscan::toFloat(s)) * 255.0)
                          : clampByte(double(textscan::toIntPrefix(s)));
    }
    return true;
}

using P3 = std::array<float, 3>;

std::array<double, 3> sub(const P3& a, const P3& b)
{
    return {double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]};
}
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
std::array<double, 3> normal(const P3& a, const P3& b, const P3& c)
{
    return cross(sub(b, a), sub(c, a));
}

void addTriangle(CMesh& mesh, int a, int b, int c, uint32_t flags)
{
    CFace f;
    f.v = {a, b, c};
    f.flags = flags;
    mesh.face.push_back(f);
}

uint64_t diagonalKey(int a, int b)
{
    const auto lo = uint32_t(std::min(a, b)), hi = uint32_t(std::max(a, b));
    return uint64_t(lo) << 32 | hi;
}

// Splits the quadrilateral A, B, C, D (file order) along the diagonal that
// gives the better worst triangle, keeping away from a fold of more than 90
// degrees, and never along a diagonal an earlier quadrilateral used (the
// shared diagonal would be an internal edge of two polygons at once).
void addQuad(CMesh& mesh, const int q[4], std::unordered_set<uint64_t>& usedDiagonals)
{
    const P3& A = mesh.vert[q[0]].p;
    const P3& B = mesh.vert[q[1]].p;
    const P3& C = mesh.vert[q[2]].p;
    const P3& D = mesh.vert[q[3]].p;
    const double qualityAC = std::min(triangleQuality(A, B, C), triangleQuality(A, C, D));
    const double qualityBD = std::min(triangleQuality(B, C, D), triangleQuality(B, D, A));
    // The fold exceeds 90 degrees when the two normals point apart.
    const bool foldAC = dot(normal(A, B, C), normal(A, C, D)) < 0;
    const bool foldBD = dot(normal(B, C, D), normal(B, D, A)) < 0;
    bool alongBD = qualityBD > qualityAC && !(foldBD && !foldAC);
    const uint64_t keyAC = diagonalKey(q[0], q[2]);
    const uint64_t keyBD = diagonalKey(q[1], q[3]);
    if (usedDiagonals.count(alongBD ? keyBD : keyAC))
        alongBD = !alongBD;
    usedDiagonals.insert(alongBD ? keyBD : keyAC);
    // The diagonal is edge 2 of the first triangle and edge 0 of the second.
    if (alongBD) {
        addTriangle(mesh, q[1], q[2], q[3], MeshFlags::FauxEdge2);
        addTriangle(mesh, q[1], q[3], q[0], MeshFlags::FauxEdge0);
    } else {
        addTriangle(mesh, q[0], q[1], q[2], MeshFlags::FauxEdge2);
        addTriangle(mesh, q[0], q[2], q[3], MeshFlags::FauxEdge0);
    }
}

int readOff(CMesh& mesh, LineReader& lines, int& mask)
{
    OffTokens t(lines);
    if (!t.nextLine())
        return OffNoKeyword;
    const std::string_view keyword = t.token(0);
    const size_t at = keyword.find("OFF");
    if (at == std::string_view::npos)
        return OffNoKeyword;
    bool colors = false, normals = false, texCoords = false, homogeneous = false;
    // The prefixes are read backwards from the keyword; other letters are
    // ignored.
    for (size_t i = at; i-- > 0;) {
        const char ch = keyword[i];
        if (ch == 'C')
            colors = true;
        else if (ch == 'N')
            normals = true;
        else if (ch == '4')
            homogeneous = true;
        else if (ch == 'n')
            return OffHighDimension;
        else if (ch == 'T' && i > 0 && keyword[i - 1] == 'S') {
            texCoords = true;
            --i;
        }
    }
    mask = Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX;
    if (normals)
        mask |= Mask::IOM_VERTEXNORMAL;
    if (texCoords)
        mask |= IOM_VERTTEXCOORD;
    if (colors)
        mask |= Mask::IOM_VERTEXCOLOR | IOM_FACECOLOR;

    // The counts follow the keyword on its line, or fill the next line.
    size_t first = 1;
    if (t.size() == 1) {
        if (!t.nextLine())
            return OffInvalid;
        first = 0;
    }
    if (t.size() - first < 3)
        return OffInvalid;
    int vertexCount = 0, faceCount = 0, edgeCount = 0;
    if (!textscan::parseInt(t.token(first), vertexCount) ||
        !textscan::parseInt(t.token(first + 1), faceCount) ||
        !textscan::parseInt(t.token(first + 2), edgeCount) || vertexCount < 0 || faceCount < 0)
        return OffInvalid;
    if (homogeneous)
        return OffUnsupported;

    // A vertex takes at least 5 bytes ("0 0 0") and a face 7 ("3 0 1 2"):
    // counts beyond that are not reserved for, only read until the file ends.
    const uint64_t left = t.bytesLeft();
    mesh.vert.reserve(size_t(std::min<uint64_t>(uint64_t(vertexCount), left / 5 + 1)));
    for (int i = 0; i < vertexCount; ++i) {
        if (!t.nextLine())
            return OffInvalid;
        CVertex v;
        for (int k = 0; k < 3; ++k)
            if (!t.floatValue(v.p[k]))
                return OffInvalid;
        if (normals)
            for (int k = 0; k < 3; ++k)
                if (!t.floatValue(v.n[k]))
                    return OffInvalid;
        if (colors) {
            // The colour is what is left of the line, except two texture
            // coordinates at its end.
            size_t count = t.leftOnLine();
            count = texCoords ? (count >= 2 ? count - 2 : 0) : count;
            if (count > 0) {
                if (!readColor(t, t.size() - t.leftOnLine(), count, v.c))
                    return OffInvalid;
                t.skip(count);
            }
        }
        if (texCoords) {
            float ignored;
            if (!t.floatValue(ignored) || !t.floatValue(ignored))
                return OffInvalid;
        }
        mesh.vert.push_back(v);
    }

    mesh.face.reserve(size_t(std::min<uint64_t>(uint64_t(faceCount), t.bytesLeft() / 7 + 1)));
    std::unordered_set<uint64_t> usedDiagonals;
    std::vector<int> corners;
    for (int i = 0; i < faceCount; ++i) {
        if (!t.nextLine())
            return OffInvalid;
        int n = 0;
        if (!t.intValue(n))
            return OffInvalid;
        if (n < 3)
            return OffDegenerateFace;
        corners.clear();
        for (int k = 0; k < n; ++k) {
            int index = 0;
            if (!t.intValue(index) || index < 0 || index >= vertexCount)
                return OffInvalid;
            corners.push_back(index);
        }
        if (t.leftOnLine() > 0)
            mask |= IOM_FACECOLOR; // the colour itself is not kept
        if (n == 3) {
            addTriangle(mesh, corners[0], corners[1], corners[2], 0);
            continue;
        }
        mask |= Mask::IOM_POLYGONAL;
        if (n == 4) {
            addQuad(mesh, corners.data(), usedDiagonals);
            continue;
        }
        // Fan (0, k, k+1): edge 2 is internal except on the last triangle,
        // edge 0 except on the first.
        for (int k = 1; k + 1 < n; ++k) {
            uint32_t flags = 0;
            if (k > 1)
                flags |= MeshFlags::FauxEdge0;
            if (k + 2 < n)
                flags |= MeshFlags::FauxEdge2;
            addTriangle(mesh, corners[0], corners[k], corners[k + 1], flags);
        }
    }
    return OffOk;
}

} // namespace

bool offColorMapEntry(int index, std::array<uint8_t, 4>& color)
{
    if (index < 0 || index > 255)
        return false;
    if (index < 216) {
        color = {uint8_t(index / 36 * 51), uint8_t(index / 6 % 6 * 51), uint8_t(index % 6 * 51),
                 255};
    } else {
        const auto grey = uint8_t((index - 216) * 255 / 39);
        color = {grey, grey, grey, 255};
    }
    return true;
}

double triangleQuality(const std::array<float, 3>& a, const std::array<float, 3>& b,
                       const std::array<float, 3>& c)
{
    // 2r/R = 16 area^2 / (perimeter * product of the sides), and
    // 16 area^2 = 4 |(b - a) x (c - a)|^2.
    const double ab = std::sqrt(dot(sub(b, a), sub(b, a)));
    const double bc = std::sqrt(dot(sub(c, b), sub(c, b)));
    const double ca = std::sqrt(dot(sub(a, c), sub(a, c)));
    const double denominator = (ab + bc + ca) * ab * bc * ca;
    if (!(denominator > 0) || !std::isfinite(denominator))
        return 0;
    const std::array<double, 3> n = normal(a, b, c);
    const double q = 4 * dot(n, n) / denominator;
    return std::isfinite(q) ? std::min(q, 1.0) : 0;
}

int importOff(CMesh& mesh, const std::string& fileName, int* mask)
{
    return importOff(mesh, MeshSource::file(fileName), mask);
}

int importOff(CMesh& mesh, const MeshSource& source, int* mask)
{
    mesh.clear();
    int m = 0;
    int code = OffCantOpen;
    LineReader lines(source);
    if (lines.isOpen())
        code = readOff(mesh, lines, m);
    if (mask)
        *mask = m;
    mesh.updateCounts();
    return code;
}
