// OBJ import: a counting pass for the load mask, then a filling pass with
// materials from MTL libraries; faces are built at the end, when every "vt"
// and "vn" statement of the file is known.
#include "import_obj.h"

#include "hugepages.h"
#include "lineblocks.h"
#include "linereader.h"

#include <GL/glu.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

enum ObjCode
{
    ObjOk = 0,
    ObjWarnLibrary = 3,
    ObjWarnMaterial = 5,
    ObjWarnTexture = 7,
    ObjWarnIdentical = 9,
    ObjCantOpen = 10,
    ObjNoVertex = 16,
    ObjShortVertex = 20,
    ObjShortTexCoord = 22,
    ObjBadNormal = 24,
    ObjBadFace = 26,
    ObjBadVertexIndex = 28,
    ObjBadTexIndex = 30
};

struct Material
{
    std::string name;
    std::array<float, 3> ambient{0.2f, 0.2f, 0.2f};
    std::array<float, 3> diffuse{1, 1, 1};
    std::array<float, 3> specular{0, 0, 0};
    float alpha = 1;
    float shininess = 0;
    int illumination = 0;
    int texture = -1; // index into CMesh::textures
};

// Splits at spaces, tabs and CR; a token starting with '#' ends the line.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens)
{
    tokens.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    for (;;) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            ++p;
        if (p == end || *p == '#')
            return;
        const char* start = p;
        while (p < end && *p != ' ' && *p != '\t' && *p != '\r')
            ++p;
        tokens.emplace_back(start, size_t(p - start));
    }
}

// The rest of a line after its keyword, without surrounding blanks or a
// trailing comment.
std::string restOfLine(std::string_view line, std::string_view keyword)
{
    size_t at = line.find(keyword);
    at = at == std::string_view::npos ? line.size() : at + keyword.size();
    std::string_view rest = line.substr(at);
    for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && textscan::isBlank(rest[i - 1])) {
            rest = rest.substr(0, i);
            break;
        }
    }
    while (!rest.empty() && textscan::isBlank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && textscan::isBlank(rest.back()))
        rest.remove_suffix(1);
    return std::string(rest);
}

std::string folderOf(const std::string& fileName)
{
    return FolderResolver::folderOf(fileName);
}

// A name relative to the library or model that names it, made relative to
// the model's folder (where the resolver starts); absolute names stay.
std::string resolve(const std::string& folder, const std::string& name)
{
    return !name.empty() && name[0] == '/' ? name : folder + name;
}

uint8_t toByte(float v)
{
    if (!(v > 0)) // also NaN
        return 0;
    return v >= 255 ? 255 : uint8_t(v);
}

std::array<uint8_t, 4> materialColor(const Material& m)
{
    return {toByte(m.diffuse[0] * 255), toByte(m.diffuse[1] * 255), toByte(m.diffuse[2] * 255),
            toByte(m.alpha * 255)};
}

struct LibraryResult
{
    bool ok = false;
    bool textureMissing = false;
};

// Reads one MTL file (path relative to the model's folder) into materials
// (appended only when the whole library is valid) and adds its texture names
// to the mesh.
LibraryResult readLibrary(MeshResolver& resolver, const std::string& path,
                          std::vector<Material>& materials, CMesh& mesh)
{
    LibraryResult result;
    std::vector<char> bytes;
    if (!resolver.read(path, bytes))
        return result;
    LineReader lines(MeshSource::memory(bytes.data(), bytes.size(), path));
    if (!lines.isOpen())
        return result;
    const std::string folder = folderOf(path);
    std::vector<Material> found;
    std::vector<std::string> textures; // texture names of this library
    std::vector<std::string_view> t;
    std::string_view line;
    while (lines.next(line)) {
        tokenize(line, t);
        if (t.empty())
            continue;
        const std::string_view key = t[0];
        if (key == "newmtl") {
            found.emplace_back();
            found.back().name = t.size() > 1 ? std::string(t[1]) : std::string();
            continue;
        }
        const bool colorLine = key == "Ka" || key == "Kd" || key == "Ks";
        if (colorLine && t.size() < 4)
            return result; // the whole library is invalid
        if (found.empty())
            continue; // statements before the first material have no owner
        Material& m = found.back();
        if (colorLine) {
            std::array<float, 3>& c = key == "Ka"   ? m.ambient
                                      : key == "Kd" ? m.diffuse
                                                    : m.specular;
            for (int i = 0; i < 3; ++i)
                c[i] = textscan::toFloat(t[1 + i]);
        } else if ((key == "d" || key == "Tr") && t.size() > 1) {
            m.alpha = textscan::toFloat(t[1]);
        } else if (key == "Ns" && t.size() > 1) {
            m.shininess = textscan::toFloat(t[1]);
        } else if (key == "illum" && t.size() > 1) {
            m.illumination = textscan::toIntPrefix(t[1]);
        } else if ((key == "map_Kd" || key == "map_Ka") && t.size() > 1) {
            // Options such as "-s 1 1 1" come before the name: then the name
            // is the last word.
            const std::string name = t[1][0] == '-' ? std::string(t.back()) : restOfLine(line, key);
            auto at = std::find(textures.begin(), textures.end(), name);
            if (at == textures.end())
                at = textures.insert(textures.end(), name);
            m.texture = int(at - textures.begin()); // local for now
            if (!resolver.exists(resolve(folder, name)))
                result.textureMissing = true;
        }
    }
    // Valid: texture indices become indices into the mesh's list. The list
    // is bounded by the 16-bit corner texture index.
    std::vector<int> global(textures.size(), -1);
    for (size_t i = 0; i < textures.size(); ++i) {
        auto at = std::find(mesh.textures.begin(), mesh.textures.end(), textures[i]);
        if (at != mesh.textures.end()) {
            global[i] = int(at - mesh.textures.begin());
        } else if (mesh.textures.size() < size_t(INT16_MAX)) {
            global[i] = int(mesh.textures.size());
            mesh.textures.push_back(textures[i]);
            mesh.texturePaths.push_back(resolve(folder, textures[i]));
        }
    }
    for (Material& m : found) {
        if (m.texture >= 0)
            m.texture = global[size_t(m.texture)];
        materials.push_back(std::move(m));
    }
    result.ok = true;
    return result;
}

// Triangulation of polygons of five or more corners with the GLU tesselator.
// Corner numbers travel through the tesselator as vertex data (number + 1, so
// that no corner is a null pointer); the combine callback maps a new
// intersection point to the corner of largest weight, so every triangle uses
// corners of the polygon only.
class Tesselator
{
public:
    Tesselator() : _tess(gluNewTess())
    {
        if (!_tess)
            return;
        gluTessCallback(_tess, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(&begin));
        gluTessCallback(_tess, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(&vertex));
        // An edge flag callback makes the tesselator emit plain triangles
        // (no fans or strips).
        gluTessCallback(_tess, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(&edgeFlag));
        gluTessCallback(_tess, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(&combine));
        gluTessCallback(_tess, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(&error));
    }
    ~Tesselator()
    {
        if (_tess)
            gluDeleteTess(_tess);
    }
    Tesselator(const Tesselator&) = delete;
    Tesselator& operator=(const Tesselator&) = delete;

    // Triangles as corner numbers; false when the tesselator failed.
    bool run(const std::vector<std::array<double, 3>>& positions, std::vector<int>& triangles)
    {
        if (!_tess)
            return false;
        _corners.clear();
        _failed = false;
        gluTessBeginPolygon(_tess, this);
        gluTessBeginContour(_tess);
        for (size_t i = 0; i < positions.size(); ++i) {
            gluTessVertex(_tess, const_cast<GLdouble*>(positions[i].data()),
                          reinterpret_cast<void*>(uintptr_t(i + 1)));
        }
        gluTessEndContour(_tess);
        gluTessEndPolygon(_tess);
        if (_failed || _corners.size() % 3 != 0)
            return false;
        for (int c : _corners)
            if (c < 0 || size_t(c) >= positions.size())
                return false;
        triangles.swap(_corners);
        return true;
    }

private:
    static void GLAPIENTRY begin(GLenum, void*) {}
    static void GLAPIENTRY edgeFlag(GLboolean, void*) {}
    static void GLAPIENTRY vertex(void* data, void* self)
    {
        static_cast<Tesselator*>(self)->_corners.push_back(int(uintptr_t(data)) - 1);
    }
    static void GLAPIENTRY combine(GLdouble*, void* data[4], GLfloat weight[4], void** out,
                                   void* self)
    {
        void* best = nullptr;
        float bestWeight = -1;
        for (int i = 0; i < 4; ++i) {
            if (data[i] && weight[i] > bestWeight) {
                best = data[i];
                bestWeight = weight[i];
            }
        }
        if (!best)
            static_cast<Tesselator*>(self)->_failed = true;
        *out = best ? best : reinterpret_cast<void*>(uintptr_t(1));
    }
    static void GLAPIENTRY error(GLenum, void* self)
    {
        static_cast<Tesselator*>(self)->_failed = true;
    }

    GLUtesselator* _tess;
    std::vector<int> _corners;
    bool _failed = false;
};

struct Counts
{
    int64_t vertices = 0, texCoords = 0, normals = 0, faces = 0;
    bool vertexColors = false;
};

// The first pass: statement counts (the same classification as the second
// pass, so that the counts bound what that pass can meet).
void countStatement(std::string_view line, Counts& counts)
{
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.size() < 3)
        return;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
    if (i + 1 >= line.size())
        return;
    const char a = line[i], b = line[i + 1];
    const auto blankAt = [&](size_t k) {
        return k >= line.size() || line[k] == ' ' || line[k] == '\t' || line[k] == '\r';
    };
    if (a == 'v' && blankAt(i + 1)) {
        ++counts.vertices;
        if (line.size() >= 7)
            counts.vertexColors = true;
    } else if (a == 'v' && b == 't' && blankAt(i + 2)) {
        ++counts.texCoords;
    } else if (a == 'v' && b == 'n' && blankAt(i + 2)) {
        ++counts.normals;
    } else if ((a == 'f' || a == 'q') && blankAt(i + 1)) {
        ++counts.faces;
    }
}

// The statements of [p, end), whole lines.
void countStatements(const char* p, const char* end, Counts& counts)
{
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        countStatement(std::string_view(p, size_t(nl - p)), counts);
        p = nl + 1;
    }
}

bool countStatements(const MeshSource& source, Counts& counts, lineblocks::PairRunner& runner)
{
    LineReader lines(source);
    if (!lines.isOpen())
        return false;
    // Counts add up in any order: blocks of lines are counted on two
    // threads, and what is left (a last line without a line end, or lines
    // too long for a block) one line at a time.
    while (source.threads > 1) {
        size_t size = 0;
        const char* data = lines.peek(lineblocks::kBlockBytes, &size);
        lineblocks::Block b;
        if (!lineblocks::split(data, size, SIZE_MAX, b))
            break;
        Counts halves[2];
        runner.run([&] { countStatements(b.begin, b.cut, halves[0]); },
                   [&] { countStatements(b.cut, b.end, halves[1]); });
        for (const Counts& h : halves) {
            counts.vertices += h.vertices;
            counts.texCoords += h.texCoords;
            counts.normals += h.normals;
            counts.faces += h.faces;
            counts.vertexColors = counts.vertexColors || h.vertexColors;
        }
        lines.skip(b.bytes());
    }
    std::string_view line;
    while (lines.next(line))
        countStatement(line, counts);
    return true;
}

struct Corner
{
    int vertex;   // 0-based
    int texCoord; // 0-based, -1 when absent
    int normal;   // 0-based, -1 when absent or not a "vn" of the file
};

// Resolves a 1-based (or negative, counted back from count) index; -1 when it
// does not lead to one of count elements.
int resolveIndex(int64_t i, int64_t count)
{
    const int64_t r = i > 0 ? i - 1 : count + i;
    return i != 0 && r >= 0 && r < count ? int(r) : -1;
}

int resolveIndex(std::string_view text, int64_t count)
{
    return resolveIndex(textscan::toIntPrefix(text), count);
}

// A corner as written: its vertex index not yet resolved (that needs the
// number of vertices before the face), the others resolved against the
// file's counts.
struct RawCorner
{
    int vertex;   // as written: 1-based, or negative
    int texCoord; // 0-based; -1 when absent, kBadTexCoord when it names no "vt"
    int normal;   // 0-based, -1 when absent or not a "vn" of the file
};
constexpr int kBadTexCoord = -2;

RawCorner readCorner(std::string_view tok, const Counts& counts)
{
    const size_t s1 = tok.find('/');
    RawCorner c{textscan::toIntPrefix(tok.substr(0, s1)), -1, -1};
    if (s1 == std::string_view::npos)
        return c;
    const std::string_view rest = tok.substr(s1 + 1);
    const size_t s2 = rest.find('/');
    const std::string_view tex = rest.substr(0, s2);
    if (!tex.empty()) {
        c.texCoord = resolveIndex(tex, counts.texCoords);
        if (c.texCoord < 0)
            c.texCoord = kBadTexCoord;
    }
    if (s2 != std::string_view::npos && s2 + 1 < rest.size())
        c.normal = resolveIndex(rest.substr(s2 + 1), counts.normals);
    return c;
}

// A "v" statement's vertex; `color` is the material's, for a vertex without
// a colour of its own.
CVertex readVertex(const std::vector<std::string_view>& t, const std::array<uint8_t, 4>& color)
{
    CVertex v;
    v.p = {textscan::toFloat(t[1]), textscan::toFloat(t[2]), textscan::toFloat(t[3])};
    if (t.size() >= 7) {
        float c[4] = {textscan::toFloat(t[4]), textscan::toFloat(t[5]), textscan::toFloat(t[6]),
                      255};
        const bool unit = c[0] <= 1 && c[1] <= 1 && c[2] <= 1;
        if (t.size() >= 8)
            c[3] = textscan::toFloat(t[7]) * (unit ? 255 : 1);
        for (int i = 0; i < 4; ++i)
            v.c[i] = toByte(i < 3 && unit ? c[i] * 255 : c[i]);
    } else {
        v.c = color;
    }
    return v;
}

// Face flags of triangle (a, b, c) of a polygon of n corners: an edge between
// corners that are not neighbours around the polygon is inside it.
uint32_t innerEdgeFlags(const int* corners, size_t n)
{
    uint32_t flags = 0;
    for (int e = 0; e < 3; ++e) {
        const int d = std::abs(corners[e] - corners[(e + 1) % 3]);
        if (d != 1 && d != int(n) - 1)
            flags |= MeshFlags::FauxEdge0 << e;
    }
    return flags;
}

class ObjReader
{
public:
    ObjReader(CMesh& mesh, const MeshSource& source, MeshResolver& resolver, const Counts& counts,
              int& mask, lineblocks::PairRunner& runner)
        : _mesh(mesh), _source(source), _resolver(resolver), _counts(counts), _mask(mask),
          _runner(runner)
    {
        _materials.emplace_back(); // the default white material
    }

    int run()
    {
        LineReader lines(_source);
        if (!lines.isOpen())
            return ObjCantOpen;
        _mesh.vert.reserve(size_t(_counts.vertices));
        _mesh.face.reserve(size_t(_counts.faces));
        preferHugePages(_mesh.vert);
        preferHugePages(_mesh.face);
        _texCoords.reserve(size_t(_counts.texCoords));
        if (_mask & Mask::IOM_VERTEXNORMAL)
            _normals.reserve(size_t(_counts.normals));
        std::string_view line;
        // After a block that could not be taken, its lines are read one at a
        // time before the next block is tried.
        size_t lineByLine = 0;
        for (;;) {
            if (_source.threads > 1 && lineByLine == 0 && lines.bytesLeft() >= kMinBlockBytes) {
                if (readBlock(lines, lineByLine))
                    continue;
            }
            if (!lines.next(line))
                break;
            if (lineByLine > 0)
                --lineByLine;
            tokenize(line, _t);
            if (_t.empty())
                continue;
            const int code = statement(line);
            if (code != ObjOk)
                return code;
        }
        buildFaces();
        return _warning;
    }

private:
    // Less input than this left: one thread.
    static constexpr uint64_t kMinBlockBytes = uint64_t(1) << 20;

    // A face as read on a block's thread: its vertex indices are resolved
    // once the vertices before its half are counted.
    struct RawFace
    {
        int before; // vertices of its half before it
        int n;      // corners, 3 or 4
        std::array<RawCorner, 4> corners;
    };
    // What one half of a block holds, in file order.
    struct Half
    {
        std::vector<CVertex> verts;
        std::vector<std::array<float, 2>> texCoords;
        std::vector<std::array<float, 3>> normals;
        std::vector<RawFace> faces;
        size_t triangles = 0;
        bool polygonal = false;
        bool identical = false; // a triangle uses one vertex twice
        bool ok = false;

        void clear()
        {
            verts.clear();
            texCoords.clear();
            normals.clear();
            faces.clear();
            triangles = 0;
            polygonal = identical = ok = false;
        }
    };

    // The next block of whole lines, parsed on two threads (see
    // lineblocks.h): vertices, texture coordinates, normals and faces of up
    // to four corners, comments and the statements that are ignored. A
    // block with anything else (materials, libraries, larger polygons) or a
    // fault is left unread and the mesh as it was; false, with
    // *lineByLine set to its lines, so that those are read one at a time
    // and any fault is reported as reading alone reports it.
    bool readBlock(LineReader& lines, size_t& lineByLine)
    {
        size_t size = 0;
        const char* data = lines.peek(lineblocks::kBlockBytes, &size);
        lineblocks::Block b;
        if (!lineblocks::split(data, size, SIZE_MAX, b))
            return false;
        _halves[0].clear();
        _halves[1].clear();
        _runner.run([&] { _halves[0].ok = parseHalf(b.begin, b.cut, _halves[0]); },
                    [&] { _halves[1].ok = parseHalf(b.cut, b.end, _halves[1]); });
        Half &h0 = _halves[0], &h1 = _halves[1];
        const size_t verts = _mesh.vert.size(), faces = _mesh.face.size();
        const size_t texCoords = _texCoords.size(), normals = _normals.size();
        const bool fits = verts + h0.verts.size() + h1.verts.size() < size_t(INT_MAX);
        bool ok = h0.ok && h1.ok && fits;
        if (ok) {
            _mesh.vert.resize(verts + h0.verts.size() + h1.verts.size());
            _mesh.face.resize(faces + h0.triangles + h1.triangles);
            _texCoords.resize(texCoords + h0.texCoords.size() + h1.texCoords.size());
            _normals.resize(normals + h0.normals.size() + h1.normals.size());
            if (_keepCorners) {
                _faceTex.resize(3 * _mesh.face.size());
                _faceNormal.resize(3 * _mesh.face.size());
            }
            bool placed[2] = {false, false};
            _runner.run([&] { placed[0] = placeHalf(h0, verts, faces, texCoords, normals); },
                        [&] {
                            placed[1] = placeHalf(h1, verts + h0.verts.size(), faces + h0.triangles,
                                                  texCoords + h0.texCoords.size(),
                                                  normals + h0.normals.size());
                        });
            ok = placed[0] && placed[1];
        }
        if (!ok) {
            _mesh.vert.resize(verts);
            _mesh.face.resize(faces);
            _texCoords.resize(texCoords);
            _normals.resize(normals);
            if (_keepCorners) {
                _faceTex.resize(3 * faces);
                _faceNormal.resize(3 * faces);
            }
            lineByLine = b.lines();
            return false;
        }
        if (h0.polygonal || h1.polygonal)
            _mask |= Mask::IOM_POLYGONAL;
        if (h0.identical || h1.identical)
            warn(ObjWarnIdentical); // the only warning a block can give
        lines.skip(b.bytes());
        return true;
    }

    // Reads the statements of [p, end), whole lines, into h; false at the
    // first line the block does not take.
    bool parseHalf(const char* p, const char* end, Half& h) const
    {
        std::vector<std::string_view> t;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const std::string_view line(p, size_t(nl - p));
            p = nl + 1;
            tokenize(line, t);
            if (t.empty())
                continue;
            const std::string_view key = t[0];
            if (key == "v") {
                if (t.size() < 4)
                    return false;
                h.verts.push_back(readVertex(t, _color));
            } else if (key == "vt") {
                if (t.size() < 3)
                    return false;
                h.texCoords.push_back({textscan::toFloat(t[1]), textscan::toFloat(t[2])});
            } else if (key == "vn") {
                if (t.size() != 4)
                    return false;
                h.normals.push_back(
                    {textscan::toFloat(t[1]), textscan::toFloat(t[2]), textscan::toFloat(t[3])});
            } else if (key == "f" || key == "q") {
                const size_t n = t.size() - 1;
                if (n < 3 || n > 4 || (key == "q" && n != 4))
                    return false;
                RawFace& f = h.faces.emplace_back();
                f.before = int(h.verts.size());
                f.n = int(n);
                for (size_t i = 0; i < n; ++i) {
                    f.corners[i] = readCorner(t[i + 1], _counts);
                    if (f.corners[i].texCoord == kBadTexCoord)
                        return false;
                }
                h.triangles += n - 2;
                h.polygonal = h.polygonal || n > 3;
            } else if (key == "mtllib" || key == "usemtl") {
                return false;
            }
        }
        return true;
    }

    // Writes a parsed half at its place in the arrays (sized already): its
    // vertices from vert on, its triangles from face on, and so on. False
    // when a vertex index leads to no vertex read before its face.
    bool placeHalf(Half& h, size_t vert, size_t face, size_t texCoord, size_t normal)
    {
        std::copy(h.verts.begin(), h.verts.end(), _mesh.vert.begin() + ptrdiff_t(vert));
        std::copy(h.texCoords.begin(), h.texCoords.end(), _texCoords.begin() + ptrdiff_t(texCoord));
        std::copy(h.normals.begin(), h.normals.end(), _normals.begin() + ptrdiff_t(normal));
        const int16_t texture = int16_t(_materials[size_t(_material)].texture);
        for (const RawFace& f : h.faces) {
            const int64_t before = int64_t(vert) + f.before;
            int v[4];
            for (int c = 0; c < f.n; ++c) {
                v[c] = resolveIndex(f.corners[size_t(c)].vertex, before);
                if (v[c] < 0)
                    return false;
            }
            for (int k = 1; k + 1 < f.n; ++k, ++face) {
                const int tri[3] = {0, k, k + 1};
                CFace& out = _mesh.face[face];
                out.v = {v[0], v[k], v[k + 1]};
                for (CWedgeTex& w : out.wt)
                    w.n = texture;
                out.flags = innerEdgeFlags(tri, size_t(f.n));
                h.identical = h.identical || out.v[0] == out.v[1] || out.v[1] == out.v[2] ||
                              out.v[2] == out.v[0];
                if (_keepCorners) {
                    for (int e = 0; e < 3; ++e) {
                        _faceTex[3 * face + size_t(e)] = f.corners[size_t(tri[e])].texCoord;
                        _faceNormal[3 * face + size_t(e)] = f.corners[size_t(tri[e])].normal;
                    }
                }
            }
        }
        return true;
    }

    void warn(int code)
    {
        if (_warning == ObjOk)
            _warning = code;
    }

    int statement(std::string_view line)
    {
        const std::string_view key = _t[0];
        if (key == "v")
            return vertex();
        if (key == "vt") {
            if (_t.size() < 3)
                return ObjShortTexCoord;
            _texCoords.push_back({textscan::toFloat(_t[1]), textscan::toFloat(_t[2])});
            return ObjOk;
        }
        if (key == "vn") {
            if (_t.size() != 4)
                return ObjBadNormal;
            _normals.push_back(
                {textscan::toFloat(_t[1]), textscan::toFloat(_t[2]), textscan::toFloat(_t[3])});
            return ObjOk;
        }
        if (key == "f" || key == "q") {
            const size_t corners = _t.size() - 1;
            if (corners < 3 || (key == "q" && corners != 4))
                return ObjBadFace;
            return face();
        }
        if (key == "mtllib") {
            library(line);
            return ObjOk;
        }
        if (key == "usemtl") {
            useMaterial(_t.size() > 1 ? _t[1] : std::string_view());
            return ObjOk;
        }
        return ObjOk;
    }

    int vertex()
    {
        if (_t.size() < 4)
            return ObjShortVertex;
        if (_mesh.vert.size() >= size_t(INT_MAX))
            return ObjBadVertexIndex; // more vertices than an index can name
        _mesh.vert.push_back(readVertex(_t, _color));
        return ObjOk;
    }

    void library(std::string_view line)
    {
        const std::string rest = restOfLine(line, "mtllib");
        std::vector<std::string> names;
        if (_t.size() <= 2 || _resolver.exists(rest)) {
            names.push_back(rest);
        } else {
            for (size_t i = 1; i < _t.size(); ++i)
                names.emplace_back(_t[i]);
        }
        for (const std::string& name : names) {
            const LibraryResult r = readLibrary(_resolver, name, _materials, _mesh);
            if (!r.ok)
                warn(ObjWarnLibrary);
            else if (r.textureMissing)
                warn(ObjWarnTexture);
        }
        _byName.clear();
        for (size_t i = _materials.size(); i-- > 1;)
            _byName[_materials[i].name] = int(i); // the first definition wins
    }

    void useMaterial(std::string_view name)
    {
        const auto at = _byName.find(std::string(name));
        if (at == _byName.end()) {
            warn(ObjWarnMaterial);
            _material = 0;
        } else {
            _material = at->second;
        }
        _color = materialColor(_materials[size_t(_material)]);
    }

    int face()
    {
        const size_t n = _t.size() - 1;
        _corners.clear();
        for (size_t i = 1; i <= n; ++i) {
            const RawCorner raw = readCorner(_t[i], _counts);
            const Corner c{resolveIndex(raw.vertex, int64_t(_mesh.vert.size())), raw.texCoord,
                           raw.normal};
            if (c.vertex < 0)
                return ObjBadVertexIndex;
            if (c.texCoord == kBadTexCoord)
                return ObjBadTexIndex;
            _corners.push_back(c);
        }

        _triangles.clear();
        if (n <= 4) {
            for (size_t k = 1; k + 1 < n; ++k)
                _triangles.insert(_triangles.end(), {0, int(k), int(k + 1)});
        } else {
            triangulate();
        }
        if (n > 3)
            _mask |= Mask::IOM_POLYGONAL;
        if (_triangles.size() / 3 != n - 2)
            reportDegenerate();

        const Material& material = _materials[size_t(_material)];
        for (size_t t = 0; t + 2 < _triangles.size(); t += 3) {
            CFace f;
            for (int e = 0; e < 3; ++e) {
                f.v[e] = _corners[size_t(_triangles[t + e])].vertex;
                f.wt[e].n = int16_t(material.texture);
            }
            f.flags = innerEdgeFlags(&_triangles[t], n);
            if (f.v[0] == f.v[1] || f.v[1] == f.v[2] || f.v[2] == f.v[0])
                warn(ObjWarnIdentical);
            _mesh.face.push_back(f);
            if (_keepCorners) {
                for (int e = 0; e < 3; ++e) {
                    const Corner& c = _corners[size_t(_triangles[t + e])];
                    _faceTex.push_back(c.texCoord);
                    _faceNormal.push_back(c.normal);
                }
            }
        }
        return ObjOk;
    }

    void triangulate()
    {
        _positions.clear();
        bool finite = true;
        for (const Corner& c : _corners) {
            const std::array<float, 3>& p = _mesh.vert[size_t(c.vertex)].p;
            finite = finite && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            _positions.push_back({p[0], p[1], p[2]});
        }
        // Non-finite coordinates break the tesselator's ordering of points.
        if (finite && _tesselator.run(_positions, _triangles))
            return;
        _triangles.clear();
        for (size_t k = 1; k + 1 < _corners.size(); ++k)
            _triangles.insert(_triangles.end(), {0, int(k), int(k + 1)});
    }

    void reportDegenerate()
    {
        std::fprintf(stderr,
                     "Warning there is a degenerate poligon of %i verteces that was triangulated "
                     "into %i triangles\n",
                     int(_corners.size()), int(_triangles.size() / 3));
        for (const Corner& c : _corners) {
            const std::array<float, 3>& p = _mesh.vert[size_t(c.vertex)].p;
            std::fprintf(stderr, "      (%f %f %f)\n", double(p[0]), double(p[1]), double(p[2]));
        }
        for (size_t i = 1; i < _t.size(); ++i)
            std::fprintf(stderr, "<%.*s>", int(_t[i].size()), _t[i].data());
        std::fprintf(stderr, "\n");
    }

    // Corner texture coordinates and vertex normals, now that every "vt" and
    // "vn" of the file has been read.
    void buildFaces()
    {
        if (!_keepCorners)
            return;
        const bool wedgeTex = _mask & Mask::IOM_WEDGETEXCOORD;
        const bool normals = _mask & Mask::IOM_VERTEXNORMAL;
        for (size_t i = 0; i < _mesh.face.size(); ++i) {
            CFace& f = _mesh.face[i];
            for (int c = 0; c < 3; ++c) {
                const size_t k = 3 * i + size_t(c);
                const int t = _faceTex[k];
                if (wedgeTex && t >= 0 && size_t(t) < _texCoords.size()) {
                    f.wt[c].u = _texCoords[size_t(t)][0];
                    f.wt[c].v = _texCoords[size_t(t)][1];
                }
                const int n = _faceNormal[k];
                if (normals && n >= 0 && size_t(n) < _normals.size())
                    _mesh.vert[size_t(f.v[c])].n = _normals[size_t(n)];
            }
        }
    }

    CMesh& _mesh;
    const MeshSource& _source;
    MeshResolver& _resolver;
    const Counts& _counts;
    int& _mask;
    lineblocks::PairRunner& _runner;
    int _warning = ObjOk;
    // Corner texture and normal indices are only kept when the mask says
    // they will be used.
    const bool _keepCorners = (_mask & (Mask::IOM_WEDGETEXCOORD | Mask::IOM_VERTEXNORMAL)) != 0;
    std::vector<Material> _materials;
    std::unordered_map<std::string, int> _byName;
    int _material = 0;
    std::array<uint8_t, 4> _color{192, 192, 192, 255}; // before any material
    std::vector<std::array<float, 2>> _texCoords;
    std::vector<std::array<float, 3>> _normals;
    std::vector<int> _faceTex, _faceNormal; // three per face
    std::vector<std::string_view> _t;
    std::vector<Corner> _corners;
    std::vector<int> _triangles;
    std::vector<std::array<double, 3>> _positions;
    Tesselator _tesselator;
    Half _halves[2];
};

int readObj(CMesh& mesh, const MeshSource& whole, int& mask)
{
    // Two passes over the input, for the progress.
    MeshSource source = whole;
    source.passes = 2;
    Counts counts;
    lineblocks::PairRunner runner; // both passes' second thread
    if (!countStatements(source, counts, runner))
        return ObjCantOpen;
    source.pass = 1;
    mask = Mask::IOM_VERTEXCOORD;
    if (counts.faces > 0)
        mask |= Mask::IOM_FACEINDEX;
    if (counts.vertexColors)
        mask |= Mask::IOM_VERTEXCOLOR;
    if (counts.texCoords > 0)
        mask |= Mask::IOM_WEDGETEXCOORD;
    if (counts.normals > 0 && counts.normals == counts.vertices)
        mask |= Mask::IOM_VERTEXNORMAL;
    if (counts.vertices == 0)
        return ObjNoVertex;
    FolderResolver beside(folderOf(source.name));
    MeshResolver& resolver = source.resolver ? *source.resolver : beside;
    ObjReader reader(mesh, source, resolver, counts, mask, runner);
    const int code = reader.run();
    if (code % 2 == 0 && code != ObjOk)
        mesh.face.clear();
    return code;
}

} // namespace

int importObj(CMesh& mesh, const std::string& fileName, int* mask)
{
    return importObj(mesh, MeshSource::file(fileName), mask);
}

int importObj(CMesh& mesh, const MeshSource& source, int* mask)
{
    mesh.clear();
    int m = 0;
    const int code = readObj(mesh, source, m);
    if (mask)
        *mask = m;
    mesh.updateCounts();
    return code;
}
