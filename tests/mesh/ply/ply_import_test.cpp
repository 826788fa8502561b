// The PLY importer: twin files in the three formats, every face source, the
// error codes, and robustness against truncated, padded and lying files.
#include "mesh/import_ply.h"
#include "mesh/plylib.h"
#include "plywriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>

using namespace plytest;

// The largest single allocation since the last reset: files that claim more
// records than they hold must fail before allocating for them.
namespace {
// Peak single allocation seen by the global operator new below; ClaimedCountsDoNotAllocate resets
// it before each import.
std::atomic<size_t> largestAllocation{0};
}

// Replaces the global allocator for the whole test binary so every allocation size is recorded.
// malloc(0) may return null, so a zero request asks for one byte to keep new's non-null result.
void* operator new(size_t n)
{
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen; the loop stops once the stored peak is at
    // least n or the store succeeds. Relaxed order is enough because only the maximum value is
    // needed.
    while (n > seen && !largestAllocation.compare_exchange_weak(seen, n))
        ;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Array allocations go through the same recording path.
void* operator new[](size_t n)
{
    return operator new(n);
}
// Every delete form frees with free to match the malloc above; the sized forms ignore the size.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

// Outcome of one import: the return code (-1 until set), the mask and the mesh.
struct Result
{
    int code = -1;
    int mask = 0;
    CMesh mesh;
};

Result importBytes(TempDir& dir, const std::string& bytes, const std::string& name = "m.ply")
{
    Result r;
    r.code = importPly(r.mesh, dir.write(name, bytes), &r.mask);
    return r;
}

const std::string kAscii = "ply\nformat ascii 1.0\n";

// Every face refers to a vertex of the mesh, whatever the import returned.
void expectConsistent(const CMesh& m)
{
    // ASSERT_TRUE only leaves this helper, so callers that must stop on it wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    for (const CFace& f : m.face)
        for (int v : f.v)
            ASSERT_TRUE(v >= 0 && size_t(v) < m.vert.size()) << v;
    // vn and fn must equal the number of records not flagged deleted.
    int vn = 0, fn = 0;
    for (const CVertex& v : m.vert)
        vn += !v.isDeleted();
    for (const CFace& f : m.face)
        fn += !f.isDeleted();
    EXPECT_EQ(vn, m.vn);
    EXPECT_EQ(fn, m.fn);
}

// Field-by-field comparison of two imports: vertices, face corners, flags and wedges, the live
// counts, texture names, most camera fields and the mesh colour.
void expectSameMesh(const CMesh& a, const CMesh& b)
{
    ASSERT_EQ(a.vert.size(), b.vert.size());
    for (size_t i = 0; i < a.vert.size(); ++i) {
        SCOPED_TRACE("vertex " + std::to_string(i));
        EXPECT_EQ(a.vert[i].p, b.vert[i].p);
        EXPECT_EQ(a.vert[i].n, b.vert[i].n);
        EXPECT_EQ(a.vert[i].flags, b.vert[i].flags);
        EXPECT_EQ(a.vert[i].c, b.vert[i].c);
    }
    ASSERT_EQ(a.face.size(), b.face.size());
    for (size_t i = 0; i < a.face.size(); ++i) {
        SCOPED_TRACE("face " + std::to_string(i));
        EXPECT_EQ(a.face[i].v, b.face[i].v);
        EXPECT_EQ(a.face[i].flags, b.face[i].flags);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(a.face[i].wt[c].u, b.face[i].wt[c].u);
            EXPECT_EQ(a.face[i].wt[c].v, b.face[i].wt[c].v);
            EXPECT_EQ(a.face[i].wt[c].n, b.face[i].wt[c].n);
        }
    }
    EXPECT_EQ(a.vn, b.vn);
    EXPECT_EQ(a.fn, b.fn);
    EXPECT_EQ(a.textures, b.textures);
    EXPECT_EQ(a.camera.viewpoint, b.camera.viewpoint);
    EXPECT_EQ(a.camera.rotation, b.camera.rotation);
    EXPECT_EQ(a.camera.FocalMm, b.camera.FocalMm);
    EXPECT_EQ(a.camera.ViewportPx, b.camera.ViewportPx);
    EXPECT_EQ(a.camera.k, b.camera.k);
    EXPECT_EQ(a.color, b.color);
}

Elem cameraElem()
{
    // One camera record; properties are added below in the 23-name order.
    Elem c{"camera", {}, {{}}};
    const char* names[] = {"view_px",   "view_py", "view_pz", "x_axisx", "x_axisy", "x_axisz",
                           "y_axisx",   "y_axisy", "y_axisz", "z_axisx", "z_axisy", "z_axisz",
                           "focal",     "scalex",  "scaley",  "centerx", "centery", "viewportx",
                           "viewporty", "k1",      "k2",      "k3",      "k4"};
    for (int k = 0; k < 23; ++k) {
        // viewportx and viewporty are ints holding 640 and 480; each other property k holds
        // 0.5·(k+1), so view_px is 0.5, x_axisx (k = 3) is 2.0, focal (k = 12) is 6.5 and k4 (k =
        // 22) is 11.5.
        c.props.push_back({k == 17 || k == 18 ? "int" : "float", names[k], ""});
        c.records[0].push_back({k == 17 ? 640.0 : k == 18 ? 480.0 : 0.5 * (k + 1)});
    }
    return c;
}

// Five vertices with normals, colours and flags, a triangle and a
// quadrilateral, a camera, edges and elements nobody reads.
std::vector<Elem> richMesh()
{
    Elem v{"vertex",
           {{"float", "x", ""},
            {"float", "y", ""},
            {"float", "z", ""},
            {"float", "nx", ""},
            {"float", "ny", ""},
            {"float", "nz", ""},
            {"uchar", "red", ""},
            {"uchar", "green", ""},
            {"uchar", "blue", ""},
            {"int", "flags", ""},
            {"double", "quality", ""}},
           {}};
    // Vertex k sits at (0.25k, −1.5k, k²/8), its normal is (0,1,0) for odd k and (0,0,1) for even
    // k, and only vertex 4 carries flags 1.
    for (int k = 0; k < 5; ++k)
        v.records.push_back({{0.25 * k},
                             {-1.5 * k},
                             {k * k * 0.125},
                             {0},
                             {k % 2 ? 1.0 : 0.0},
                             {k % 2 ? 0.0 : 1.0},
                             {double(10 * k)},
                             {double(200 + k)},
                             {7},
                             {k == 4 ? 1.0 : 0.0},
                             {k * 3.5}});
    // An element no one reads, with a list counted by uint that is empty in its second record.
    Elem misc{"material",
              {{"ushort", "id", ""}, {"float", "weights", "uint"}},
              {{{3}, {1, 2, 3}}, {{4}, {}}}};
    // A triangle with flags 0x10 and a two-entry extra list, then a quadrilateral with an empty
    // extra list; the quad becomes two triangles.
    Elem f{"face",
           {{"int", "vertex_indices", "uchar"}, {"int", "flags", ""}, {"short", "extra", "int"}},
           {{{0, 1, 2}, {0x10}, {9, 9}}, {{0, 2, 3, 1}, {0}, {}}}};
    Elem e{"edge", {{"int", "vertex1", ""}, {"int", "vertex2", ""}}, {{{0}, {1}}, {{1}, {2}}}};
    // Fixed-size records nobody reads: skipped whole.
    Elem fixed{"extra", {{"short", "a", ""}, {"double", "b", ""}}, {{{-7}, {0.5}}, {{8}, {1e10}}}};
    // Unread elements sit between vertex and face, so the reader must skip them to reach the
    // faces; the camera comes last.
    return {v, misc, fixed, f, e, cameraElem()};
}

TEST(PlyImport, TwinsInEveryFormatGiveTheSameMesh)
{
    TempDir dir;
    const std::vector<Elem> mesh = richMesh();
    const Result a = importBytes(dir, plyFile(Format::Ascii, mesh));
    ASSERT_EQ(0, a.code);
    // The vertex quality property adds no bit; IOM_POLYGONAL comes from the quad and IOM_EDGEINDEX
    // from the edge element.
    EXPECT_EQ(Mask::IOM_VERTEXCOORD | Mask::IOM_VERTEXNORMAL | Mask::IOM_VERTEXCOLOR |
                  Mask::IOM_VERTEXFLAGS | Mask::IOM_FACEINDEX | Mask::IOM_FACEFLAGS |
                  Mask::IOM_POLYGONAL | Mask::IOM_EDGEINDEX | Mask::IOM_CAMERA,
              a.mask);
    ASSERT_EQ(5u, a.mesh.vert.size());
    EXPECT_EQ(4, a.mesh.vn) << "vertex 4 is flagged deleted";
    const CVertex& v3 = a.mesh.vert[3];
    // Vertex 3: (0.75, −4.5, 9/8); odd, so its normal is (0,1,0).
    EXPECT_EQ((std::array<float, 3>{0.75f, -4.5f, 1.125f}), v3.p);
    EXPECT_EQ((std::array<float, 3>{0, 1, 0}), v3.n);
    // Red 10·3, green 200+3, blue 7; alpha, absent from the file, is 255.
    EXPECT_EQ((std::array<uint8_t, 4>{30, 203, 7, 255}), v3.c);
    ASSERT_EQ(3u, a.mesh.face.size());
    EXPECT_EQ((std::array<int, 3>{0, 1, 2}), a.mesh.face[0].v);
    EXPECT_EQ(0x10u, a.mesh.face[0].flags);
    // The quad {0,2,3,1} is fanned from its first corner into (0,2,3) and (0,3,1). Their shared
    // edge 0–3 is edge 2 of the first and edge 0 of the second, hence FauxEdge2 and FauxEdge0 in
    // place of the file's flags 0.
    EXPECT_EQ((std::array<int, 3>{0, 2, 3}), a.mesh.face[1].v);
    EXPECT_EQ((std::array<int, 3>{0, 3, 1}), a.mesh.face[2].v);
    EXPECT_EQ(MeshFlags::FauxEdge2, a.mesh.face[1].flags);
    EXPECT_EQ(MeshFlags::FauxEdge0, a.mesh.face[2].flags);
    // The file sets no mesh colour, and the result is this mid grey.
    EXPECT_EQ((std::array<uint8_t, 4>{128, 128, 128, 255}), a.mesh.color);

    const TarnelCamera& cam = a.mesh.camera;
    // view_px, view_py and view_pz are 0.5, 1.0 and 1.5 from cameraElem.
    EXPECT_EQ((std::array<float, 3>{0.5f, 1.0f, 1.5f}), cam.viewpoint);
    EXPECT_EQ(2.0f, cam.rotation[0]);  // x_axisx
    EXPECT_EQ(3.0f, cam.rotation[2]);  // x_axisz
    EXPECT_EQ(3.5f, cam.rotation[4]);  // y_axisx
    EXPECT_EQ(6.0f, cam.rotation[10]); // z_axisz
    // Entry 15 is 1 although no property supplies it.
    EXPECT_EQ(1.0f, cam.rotation[15]);
    EXPECT_EQ(6.5f, cam.FocalMm);
    EXPECT_EQ((std::array<float, 2>{7.0f, 7.5f}), cam.PixelSizeMm);
    EXPECT_EQ((std::array<float, 2>{8.0f, 8.5f}), cam.CenterPx);
    EXPECT_EQ((std::array<int, 2>{640, 480}), cam.ViewportPx);
    EXPECT_EQ((std::array<float, 4>{10.0f, 10.5f, 11.0f, 11.5f}), cam.k);
    expectConsistent(a.mesh);

    // Both binary byte orders must give the same mask and mesh as the ASCII file.
    for (Format f : {Format::BinaryLE, Format::BinaryBE}) {
        SCOPED_TRACE(formatName(f));
        const Result b = importBytes(dir, plyFile(f, mesh));
        ASSERT_EQ(0, b.code);
        EXPECT_EQ(a.mask, b.mask);
        expectSameMesh(a.mesh, b.mesh);
    }
}

TEST(PlyImport, EveryFaceIndexAlternative)
{
    struct Case
    {
        const char* prop;
        const char* countType;
        const char* indexType;
        bool faces; // false: read as a point cloud
    };
    // With "vertex_indices", counts of uchar, char or int and indices of int, uint, short or char
    // make faces; "vertex_index" makes faces here only with int indices. A ushort count, uint
    // indices under "vertex_index" or any other property name leave a point cloud with code 0.
    const Case cases[] = {
        {"vertex_indices", "uchar", "int", true},   {"vertex_index", "uchar", "int", true},
        {"vertex_index", "char", "int", true},      {"vertex_index", "int", "int", true},
        {"vertex_indices", "char", "int", true},    {"vertex_indices", "int", "int", true},
        {"vertex_indices", "uchar", "uint", true},  {"vertex_indices", "char", "uint", true},
        {"vertex_indices", "int", "uint", true},    {"vertex_indices", "char", "short", true},
        {"vertex_indices", "uchar", "short", true}, {"vertex_indices", "int", "short", true},
        {"vertex_indices", "uchar", "char", true},  {"vertex_indices", "ushort", "int", false},
        {"vertex_index", "uchar", "uint", false},   {"indices", "uchar", "int", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prop) + " " + c.countType + " " + c.indexType);
        const Elem v{"vertex",
                     {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}},
                     {{{0}, {0}, {0}}, {{1}, {0}, {0}}, {{0}, {1}, {0}}}};
        // One face with reversed corners {2,1,0}, so corner order must be kept.
        const Elem f{"face", {{c.indexType, c.prop, c.countType}}, {{{2, 1, 0}}}};
        for (Format fmt : {Format::Ascii, Format::BinaryBE}) {
            const Result r = importBytes(dir, plyFile(fmt, {v, f}));
            ASSERT_EQ(0, r.code);
            EXPECT_EQ(c.faces, (r.mask & Mask::IOM_FACEINDEX) != 0);
            // Files read as point clouds still return code 0 and simply have no faces.
            ASSERT_EQ(c.faces ? 1u : 0u, r.mesh.face.size());
            if (c.faces) {
                EXPECT_EQ((std::array<int, 3>{2, 1, 0}), r.mesh.face[0].v);
            }
        }
    }
}

TEST(PlyImport, PolygonsAreSplitAsFans)
{
    TempDir dir;
    // Two polygons: a quad {0,1,2,3} and a pentagon {0,1,2,3,4}.
    const Result r = importBytes(dir, kAscii + "element vertex 6\nproperty float x\nproperty "
                                               "float y\nproperty float z\nelement face 2\n"
                                               "property list uchar int vertex_indices\n"
                                               "end_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n"
                                               "0 2 0\n1 2 0\n4 0 1 2 3\n5 0 1 2 3 4\n");
    ASSERT_EQ(0, r.code);
    EXPECT_TRUE(r.mask & Mask::IOM_POLYGONAL);
    // Polygons are fanned from their first corner, and each diagonal is marked faux on both
    // triangles it borders. The pentagon's middle triangle (0,2,3) borders two diagonals, 0–2 as
    // edge 0 and 3–0 as edge 2, so it carries both flags.
    const uint32_t e0 = MeshFlags::FauxEdge0, e2 = MeshFlags::FauxEdge2;
    const std::vector<std::pair<std::array<int, 3>, uint32_t>> want = {
        {{0, 1, 2}, e2},
        {{0, 2, 3}, e0}, // quadrilateral
        {{0, 1, 2}, e2},
        {{0, 2, 3}, e0 | e2},
        {{0, 3, 4}, e0}}; // pentagon
    ASSERT_EQ(want.size(), r.mesh.face.size());
    for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(want[k].first, r.mesh.face[k].v) << k;
        EXPECT_EQ(want[k].second, r.mesh.face[k].flags) << k;
    }
    // fn counts triangles: 2 from the quad and 3 from the pentagon.
    EXPECT_EQ(5, r.mesh.fn);
}

TEST(PlyImport, WedgeTexCoordsAndTextureNames)
{
    TempDir dir;
    const Elem v{"vertex",
                 {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}},
                 {{{0}, {0}, {0}}, {{1}, {0}, {0}}, {{0}, {1}, {0}}}};
    const Elem f{"face",
                 {{"int", "vertex_indices", "uchar"},
                  {"float", "texcoord", "uchar"},
                  {"int", "texnumber", ""},
                  {"float", "color", "uchar"}},
                 {{{0, 1, 2}, {0.5, 0.25, 1, 0, 0, 1}, {2}, {1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 1}}}};
    for (Format fmt : {Format::Ascii, Format::BinaryLE}) {
        const Result r = importBytes(
            dir, plyFile(fmt, {v, f}, {"TextureFile <this>_tex.png", "TextureFile  b c.JPG"}),
            "Scan.PLY");
        ASSERT_EQ(0, r.code);
        // texnumber adds IOM_WEDGETEXMULTI and the colour list adds IOM_WEDGECOLOR beside the
        // coordinates.
        EXPECT_EQ(Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX | Mask::IOM_WEDGETEXCOORD |
                      Mask::IOM_WEDGETEXMULTI | Mask::IOM_WEDGECOLOR,
                  r.mask);
        ASSERT_EQ(1u, r.mesh.face.size());
        const CFace& face = r.mesh.face[0];
        EXPECT_EQ(0.5f, face.wt[0].u);
        EXPECT_EQ(0.25f, face.wt[0].v);
        EXPECT_EQ(1.0f, face.wt[1].u);
        EXPECT_EQ(1.0f, face.wt[2].v);
        EXPECT_EQ(2, face.wt[2].n);
        // "<this>" becomes the base name of Scan.PLY without its extension, and "b c.JPG" loses
        // its inner space.
        EXPECT_EQ((std::vector<std::string>{"Scan_tex.png", "bc.JPG"}), r.mesh.textures);
    }
}

TEST(PlyImport, TextureNameFromComment)
{
    struct Case
    {
        const char* comment;
        const char* file;
        const char* want;
    };
    // "<this>" matches in any case and may repeat; '/' and '\\' both separate directories; only
    // the last extension is dropped (a.b.ply gives a.b), and a name without one is used whole;
    // whitespace after the keyword, trailing whitespace with CR, and characters such as '~', '}'
    // and non-ASCII bytes are removed; the bare keyword gives an empty name, and an unclosed
    // "<this" stays literal.
    const Case cases[] = {
        {"TextureFile <this>_tex.png\n", "/some/dir/Scan.PLY", "Scan_tex.png"},
        {"TextureFile <THIS>.jpg\r\n", "C:\\scans\\a.b.ply", "a.b.jpg"},
        {"TextureFile <this>-<This>.png", "noply", "noply-noply.png"},
        {"TextureFile\ttab.png\n", "m.ply", "tab.png"},
        {"TextureFile \t x~y}z\xc3\xa9.png \n", "m.ply", "xyz.png"},
        {"TextureFile", "m.ply", ""},
        {"TextureFile <this", "m.ply", "<this"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, ply::textureNameFromComment(c.comment, c.file)) << c.comment;
}

TEST(PlyImport, TriangleStrips)
{
    struct Case
    {
        const char* strip;
        std::vector<std::array<int, 3>> faces;
        int code;
    };
    // Triangles alternate orientation along a strip, so 0 1 2 3 gives (0,1,2) then (2,1,3); -1
    // starts a new strip, and fewer than three indices give nothing. Out-of-range indices, or a -1
    // after a single index, return 18 and keep no triangle of the strip.
    const Case cases[] = {
        {"4 0 1 2 3", {{0, 1, 2}, {2, 1, 3}}, 0},
        {"7 0 1 2 -1 3 4 5", {{0, 1, 2}, {3, 4, 5}}, 0},
        {"8 0 1 -1 2 3 4 5 0", {{2, 3, 4}, {4, 3, 5}, {4, 5, 0}}, 0},
        {"5 0 1 2 3 4", {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}, 0},
        {"2 0 1", {}, 0},
        {"0", {}, 0},
        {"4 0 1 6 3", {}, 18},
        {"4 -2 1 2 3", {}, 18},
        {"4 0 -1 2 3", {}, 18},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strip);
        const Result r =
            importBytes(dir, kAscii +
                                 "element vertex 6\nproperty float x\nproperty float y\n"
                                 "property float z\nelement tristrips 1\nproperty list int int "
                                 "vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 2 0\n"
                                 "1 2 0\n" +
                                 c.strip + "\n");
        EXPECT_EQ(c.code, r.code);
        // The face bit is set even when a strip yields no triangle or fails.
        EXPECT_TRUE(r.mask & Mask::IOM_FACEINDEX);
        ASSERT_EQ(c.faces.size(), r.mesh.face.size());
        for (size_t k = 0; k < c.faces.size(); ++k)
            EXPECT_EQ(c.faces[k], r.mesh.face[k].v) << k;
        expectConsistent(r.mesh);
    }
}

TEST(PlyImport, RangeGrids)
{
    struct Case
    {
        const char* name;
        const char* comments;
        int vertices;
        const char* cells;
        std::vector<std::array<int, 3>> faces;
        uint32_t flags; // of every face
        int code;
    };
    // Cells are listed row by row; a cell's list names its vertex, only the first index counting,
    // and "0" marks an empty cell. For a full 2×2 grid with vertices V0..V3 the triangles are
    // (V3,V2,V0) and (V0,V1,V3), whose shared edge V0–V3 is edge 2 of both, hence FauxEdge2; with
    // one corner empty, the other three give a single triangle without faux flags.
    const Case cases[] = {
        {"full cell",
         "num_cols 2\nnum_rows 2\n",
         4,
         "1 0\n1 1\n1 2\n1 3\n",
         {{3, 2, 0}, {0, 1, 3}},
         MeshFlags::FauxEdge2,
         0},
        {"V3 missing", "num_cols 2\nnum_rows 2\n", 3, "1 0\n1 1\n1 2\n0\n", {{2, 0, 1}}, 0, 0},
        {"V0 missing", "num_cols 2\nnum_rows 2\n", 3, "0\n1 0\n1 1\n1 2\n", {{0, 2, 1}}, 0, 0},
        {"V1 missing", "num_cols 2\nnum_rows 2\n", 3, "1 0\n0\n1 1\n1 2\n", {{2, 1, 0}}, 0, 0},
        {"only the first index counts",
         "num_cols 2\nnum_rows 2\n",
         4,
         "2 0 9\n1 1\n1 2\n3 3 7 7\n",
         {{3, 2, 0}, {0, 1, 3}},
         MeshFlags::FauxEdge2,
         0},
        {"more cells than vertices",
         "num_cols 3\nnum_rows 2\n",
         4,
         "1 0\n1 1\n0\n1 2\n1 3\n0\n",
         {{3, 2, 0}, {0, 1, 3}},
         MeshFlags::FauxEdge2,
         0},
        {"no num_cols", "num_rows 2\n", 4, "1 0\n1 1\n1 2\n1 3\n", {}, 0, 15},
        {"no num_rows", "num_cols 4\n", 4, "1 0\n1 1\n1 2\n1 3\n", {}, 0, 15},
        {"fewer cells than vertices",
         "num_cols 2\nnum_rows 2\n",
         5,
         "1 0\n1 1\n1 2\n1 3\n",
         {},
         0,
         15},
        {"records differ from cells",
         "num_cols 1\nnum_rows 2\n",
         2,
         "1 0\n1 1\n1 2\n1 3\n",
         {},
         0,
         15},
        {"zero columns", "num_cols 0\nnum_rows 2\n", 0, "1 0\n1 1\n1 2\n1 3\n", {}, 0, 15},
        {"index past the vertices",
         "num_cols 2\nnum_rows 2\n",
         4,
         "1 0\n1 1\n1 2\n1 4\n",
         {},
         0,
         18},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kAscii;
        // Each entry of comments becomes a header comment line; every entry ends in '\n', which
        // the loop needs to find the line end.
        for (const char* p = c.comments; *p;) {
            const char* nl = std::strchr(p, '\n');
            text += "comment " + std::string(p, nl + 1);
            p = nl + 1;
        }
        text += "element vertex " + std::to_string(c.vertices) +
                "\nproperty float x\nproperty float y\nproperty float z\n"
                "element range_grid " +
                std::to_string(std::count(c.cells, c.cells + std::strlen(c.cells), '\n')) +
                "\nproperty list uchar int vertex_indices\nend_header\n";
        // Vertex k is at (k,0,0), so every vertex is distinct.
        for (int k = 0; k < c.vertices; ++k)
            text += std::to_string(k) + " 0 0\n";
        const Result r = importBytes(dir, text + c.cells);
        EXPECT_EQ(c.code, r.code);
        ASSERT_EQ(c.faces.size(), r.mesh.face.size());
        for (size_t k = 0; k < c.faces.size(); ++k) {
            EXPECT_EQ(c.faces[k], r.mesh.face[k].v) << k;
            EXPECT_EQ(c.flags, r.mesh.face[k].flags) << k;
        }
        expectConsistent(r.mesh);
    }
}

TEST(PlyImport, VertexAttributes)
{
    struct Case
    {
        const char* name;
        const char* props; // after x, y, z
        const char* values;
        int mask; // besides IOM_VERTEXCOORD
        std::array<uint8_t, 4> color;
        std::array<float, 3> normal;
    };
    const std::array<uint8_t, 4> white{255, 255, 255, 255};
    const std::array<float, 3> none{0, 0, 0};
    // Colours count only as uchar, named red or diffuse_red, and missing channels stay 255. A
    // float intensity sets all three channels to value × 255 cut to the low eight bits: 0.5 gives
    // 127.5, kept as 127; 2 gives 510, low byte 254; −1 gives −255, low byte 1; NaN gives 0.
    // Intensity overrides an earlier red.
    const Case cases[] = {
        {"red as float is ignored",
         "property float red\nproperty float green\nproperty float blue\n", "0.5 0.5 0.5", 0, white,
         none},
        {"diffuse colours",
         "property uchar diffuse_red\nproperty uchar diffuse_green\n"
         "property uchar diffuse_blue\n",
         "1 2 3",
         Mask::IOM_VERTEXCOLOR,
         {1, 2, 3, 255},
         none},
        {"red alone", "property uchar red\n", "9", Mask::IOM_VERTEXCOLOR, {9, 255, 255, 255}, none},
        {"intensity",
         "property float intensity\n",
         "0.5",
         Mask::IOM_VERTEXCOLOR,
         {127, 127, 127, 255},
         none},
        {"intensity above one keeps the low bits",
         "property float intensity\n",
         "2",
         Mask::IOM_VERTEXCOLOR,
         {254, 254, 254, 255},
         none},
        {"intensity overrides red",
         "property uchar red\nproperty float intensity\n",
         "10 -1",
         Mask::IOM_VERTEXCOLOR,
         {1, 1, 1, 255},
         none},
        {"intensity nan",
         "property float intensity\n",
         "nan",
         Mask::IOM_VERTEXCOLOR,
         {0, 0, 0, 255},
         none},
        {"double normals",
         "property double nx\nproperty double ny\nproperty double nz\n",
         "0.5 0.25 1",
         Mask::IOM_VERTEXNORMAL,
         white,
         {0.5f, 0.25f, 1}},
        {"mixed normals are none", "property float nx\nproperty double ny\nproperty float nz\n",
         "0.5 0.25 1", 0, white, none},
        {"flags as uint are ignored", "property uint flags\n", "1", 0, white, none},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // y is a double between float x and z, so coordinates need not share one type, unlike the
        // mixed normals case.
        const Result r = importBytes(dir, kAscii +
                                              "element vertex 1\nproperty float x\n"
                                              "property double y\nproperty float z\n" +
                                              c.props + "end_header\n1 2 3 " + c.values + "\n");
        ASSERT_EQ(0, r.code);
        EXPECT_EQ(Mask::IOM_VERTEXCOORD | c.mask, r.mask);
        ASSERT_EQ(1u, r.mesh.vert.size());
        EXPECT_EQ((std::array<float, 3>{1, 2, 3}), r.mesh.vert[0].p);
        EXPECT_EQ(c.color, r.mesh.vert[0].c);
        EXPECT_EQ(c.normal, r.mesh.vert[0].n);
        EXPECT_EQ(1, r.mesh.vn);
        EXPECT_EQ(0, r.mesh.fn);
    }
}

TEST(PlyImport, ErrorCodes)
{
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    const std::string tri = "element vertex 3\n" + xyz;
    const std::string triData = "0 0 0\n1 0 0\n0 1 0\n";
    const std::string faces = "property list uchar int vertex_indices\n";
    // A 255-corner face is fanned into 253 triangles even though every corner is vertex 0.
    std::string bigFace = "255";
    for (int k = 0; k < 255; ++k)
        bigFace += " 0";
    // 513 corners, with an int count that can state that many.
    std::string bigIntFace = "513";
    for (int k = 0; k < 513; ++k)
        bigIntFace += " " + std::to_string(k % 3);
    // Lists of 34 texture coordinates and of 33 colour values, lengths the importer rejects with
    // 18.
    std::string t34 = "34", c33 = "33";
    for (int k = 0; k < 34; ++k)
        t34 += " 0";
    for (int k = 0; k < 33; ++k)
        c33 += " 0";
    struct Case
    {
        const char* name;
        std::string text;
        int code;
        size_t vertices, faces; // left in the mesh
    };
    // Codes seen here: 5 for an unknown header line; 14 when x, y, z are missing or not float or
    // no vertex element exists; 16 when data ends early, is not a number or claims more than the
    // file holds; 17 for a polygon with per-corner data; 18 for bad face indices or corner counts;
    // 19 for a texcoord list of other than six values. Records read before a face error stay in
    // the mesh.
    const Case cases[] = {
        {"unknown header line", "hello\n", 5, 0, 0},
        {"x as int",
         "element vertex 1\nproperty int x\nproperty float y\nproperty float z\n"
         "end_header\n1 2 3\n",
         14, 0, 0},
        {"no z", "element vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n", 14, 0,
         0},
        {"no vertex element", "element point 1\n" + xyz + "end_header\n1 2 3\n", 14, 0, 0},
        {"index past the vertices",
         tri + "element face 1\n" + faces + "end_header\n" + triData + "3 0 1 3\n", 18, 3, 0},
        {"negative index",
         tri + "element face 1\n" + faces + "end_header\n" + triData + "3 0 -1 2\n", 18, 3, 0},
        {"bad fourth index",
         tri + "element face 2\n" + faces + "end_header\n" + triData + "3 0 1 2\n4 0 1 2 3\n", 18,
         3, 1},
        {"face with two indices",
         tri + "element face 1\n" + faces + "end_header\n" + triData + "2 0 1\n", 18, 3, 0},
        {"empty face", tri + "element face 1\n" + faces + "end_header\n" + triData + "0\n", 18, 3,
         0},
        {"face with 513 indices",
         tri +
             "element face 1\nproperty list int int vertex_indices\n"
             "end_header\n" +
             triData + bigIntFace + "\n",
         18, 3, 0},
        {"face with 255 indices is fine",
         tri + "element face 1\n" + faces + "end_header\n" + triData + bigFace + "\n", 0, 3, 253},
        {"34 texture coordinates",
         tri + "element face 1\n" + faces + "property list uchar float texcoord\nend_header\n" +
             triData + "3 0 1 2 " + t34 + "\n",
         18, 3, 0},
        {"33 colour values",
         tri + "element face 1\n" + faces + "property list uchar float color\nend_header\n" +
             triData + "3 0 1 2 " + c33 + "\n",
         18, 3, 0},
        {"quadrilateral with texture coordinates",
         "element vertex 4\n" + xyz + "element face 1\n" + faces +
             "property list uchar float texcoord\nend_header\n" + triData +
             "1 1 0\n4 0 1 2 3 8 0 0 0 0 0 0 0 0\n",
         17, 4, 0},
        {"quadrilateral with corner colours",
         "element vertex 4\n" + xyz + "element face 1\n" + faces +
             "property list uchar float color\nend_header\n" + triData + "1 1 0\n4 0 1 2 3 0\n",
         17, 4, 0},
        {"four texture coordinates",
         tri + "element face 1\n" + faces + "property list uchar float texcoord\nend_header\n" +
             triData + "3 0 1 2 4 0 0 0 0\n",
         19, 3, 0},
        {"vertex data ends early", tri + "end_header\n0 0 0\n1 0 0\n0 1\n", 16, 0, 0},
        {"vertex value not a number", tri + "end_header\n0 0 0\n1 0 0\n0 one 0\n", 16, 2, 0},
        {"face data ends early",
         tri + "element face 2\n" + faces + "end_header\n" + triData + "3 0 1 2\n3 0 1\n", 16, 3,
         1},
        {"face before vertices",
         "element face 1\n" + faces + tri + "end_header\n3 0 1 2\n" + triData, 18, 0, 0},
        {"negative count in an unread list",
         tri +
             "element stuff 1\n"
             "property list char int s\nend_header\n" +
             triData + "-1\n",
         16, 3, 0},
        {"two billion faces claimed",
         tri + "element face 2000000000\n" + faces + "end_header\n" + triData + "3 0 1 2\n", 16, 0,
         0},
        {"edge element",
         tri +
             "element edge 1\nproperty int vertex1\nproperty int vertex2\n"
             "end_header\n" +
             triData + "0 7\n",
         0, 3, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case also runs through expectConsistent, so a partial mesh must never point past
        // its vertices.
        const Result r = importBytes(dir, kAscii + c.text);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.vertices, r.mesh.vert.size());
        EXPECT_EQ(c.faces, r.mesh.face.size());
        expectConsistent(r.mesh);
    }
}

TEST(PlyImport, PointCloudAndOddElements)
{
    TempDir dir;
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    // No face element: a point cloud. A second "vertex" element and a face
    // element without records are read and dropped.
    const Result r =
        importBytes(dir, kAscii + "element vertex 2\n" + xyz +
                             "element face 0\nproperty list uchar int "
                             "vertex_indices\nelement vertex 1\n" +
                             xyz + "element nothing 1000000\nend_header\n1 2 3\n4 5 6\n7 8 9\n");
    ASSERT_EQ(0, r.code);
    EXPECT_EQ(2, r.mesh.vn);
    EXPECT_EQ(0, r.mesh.fn);
    // vert[1] comes from the first vertex element; the second element's 7 8 9 is read and dropped.
    EXPECT_EQ((std::array<float, 3>{4, 5, 6}), r.mesh.vert[1].p);

    const Result cloud =
        importBytes(dir, kAscii + "element vertex 1\n" + xyz + "end_header\n1 2 3\n");
    ASSERT_EQ(0, cloud.code);
    EXPECT_EQ(Mask::IOM_VERTEXCOORD, cloud.mask);
    EXPECT_EQ(1, cloud.mesh.vn);
    EXPECT_TRUE(cloud.mesh.face.empty());

    CMesh m;
    int mask = -1;
    // A missing file returns 1 and resets the mask to 0.
    EXPECT_EQ(1, importPly(m, dir.path() + "/absent.ply", &mask));
    EXPECT_EQ(0, mask);
}

// Every prefix of a valid file, each in its own file: the reader's buffer is
// sized to the file, so the address sanitizer sees any read past its end.
TEST(PlyImport, EveryTruncatedPrefix)
{
    TempDir dir;
    const std::vector<Elem> mesh = richMesh();
    for (Format f : {Format::BinaryLE, Format::BinaryBE, Format::Ascii}) {
        SCOPED_TRACE(formatName(f));
        const std::string file = plyFile(f, mesh);
        // header() gives the header bytes alone, to tell cuts in the header from cuts in the data.
        const size_t headerSize = header(f, mesh).size();
        for (size_t n = 0; n < file.size(); ++n) {
            const Result r = importBytes(dir, file.substr(0, n));
            ASSERT_NO_FATAL_FAILURE(expectConsistent(r.mesh)) << n;
            // In ASCII a cut inside the last number still reads a number, and
            // a cut line end loses nothing.
            if (f != Format::Ascii || n + 8 < file.size()) {
                EXPECT_NE(0, r.code) << n;
            }
            // A cut before the header's last byte must return a code from 2 to 7.
            if (n + 1 < headerSize) {
                EXPECT_TRUE(r.code >= 2 && r.code <= 7) << n << " code " << r.code;
            }
        }
    }
}

TEST(PlyImport, TrailingGarbageIsIgnored)
{
    TempDir dir;
    // Fixed seed, so the same 300 garbage bytes every run.
    std::mt19937 random(7);
    std::string garbage;
    for (int k = 0; k < 300; ++k)
        garbage += char(random());
    const std::vector<Elem> mesh = richMesh();
    for (Format f : {Format::BinaryLE, Format::BinaryBE, Format::Ascii}) {
        SCOPED_TRACE(formatName(f));
        const Result clean = importBytes(dir, plyFile(f, mesh));
        const Result padded = importBytes(dir, plyFile(f, mesh) + garbage);
        // Bytes after the last declared record are ignored in all three formats.
        ASSERT_EQ(0, padded.code);
        EXPECT_EQ(clean.mask, padded.mask);
        expectSameMesh(clean.mesh, padded.mesh);
    }
}

TEST(PlyImport, ClaimedCountsDoNotAllocate)
{
    TempDir dir;
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    const std::string bin = "ply\nformat binary_little_endian 1.0\n";
    // 256 bytes, far fewer than any of the claimed counts need.
    const std::string small(256, '\x01');
    struct Case
    {
        const char* name;
        std::string text;
    };
    // In the strip case the 12 zero bytes fill the one vertex's three floats, so the four bytes
    // after them are read as the strip's 32-bit index count.
    const Case cases[] = {
        {"vertices", bin + "element vertex 2000000000\n" + xyz + "end_header\n" + small},
        {"faces", bin + "element vertex 1\n" + xyz +
                      "element face 1500000000\nproperty list "
                      "uchar int vertex_indices\nend_header\n" +
                      small},
        {"strip length", bin + "element vertex 1\n" + xyz +
                             "element tristrips 1\nproperty "
                             "list int int vertex_indices\n"
                             "end_header\n" +
                             std::string(12, '\0') + "\xf0\xff\xff\x7f" + small},
        {"ascii vertices", kAscii + "element vertex 100000000\n" + xyz + "end_header\n1 2 3\n"},
        {"ascii grid", kAscii +
                           "comment num_cols 2000000000\ncomment num_rows 2000000000\n"
                           "element vertex 1\n" +
                           xyz +
                           "element range_grid 4\nproperty list uchar int vertex_indices\n"
                           "end_header\n1 2 3\n1 0\n1 0\n1 0\n1 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("claim.ply", c.text);
        CMesh m;
        int mask = 0;
        // The peak is reset so only this import's allocations count; any single block of 1 MiB or
        // more fails the check.
        largestAllocation = 0;
        const int code = importPly(m, path, &mask);
        // 16 when the data cannot hold the claimed records, 15 for the grid whose columns × rows
        // disagree with its records.
        EXPECT_TRUE(code == 16 || code == 15) << code;
        EXPECT_LT(largestAllocation.load(), size_t(1) << 20);
    }
}

} // namespace

namespace {

// The fuzzer's seeds are valid files of every kind; they must stay so, or
// the fuzzer starts from nothing.
TEST(PlyImport, FuzzSeedsImport)
{
    using namespace Mask;
    struct Case
    {
        const char* file;
        int vn, fn, mask;
    };
    const int rich = IOM_VERTEXCOORD | IOM_VERTEXNORMAL | IOM_VERTEXCOLOR | IOM_VERTEXFLAGS |
                     IOM_FACEINDEX | IOM_FACEFLAGS | IOM_POLYGONAL;
    const Case cases[] = {
        {"ascii.ply", 5, 3, rich},
        {"binary_le.ply", 5, 3, rich},
        {"binary_be.ply", 5, 3, rich},
        {"tristrips.ply", 5, 3, IOM_VERTEXCOORD | IOM_FACEINDEX},
        {"range_grid.ply", 4, 2, IOM_VERTEXCOORD | IOM_VERTEXCOLOR | IOM_FACEINDEX},
        {"camera.ply", 3, 1, IOM_VERTEXCOORD | IOM_FACEINDEX | IOM_CAMERA},
        {"texcoords.ply", 3, 1,
         IOM_VERTEXCOORD | IOM_FACEINDEX | IOM_WEDGETEXCOORD | IOM_WEDGETEXMULTI | IOM_WEDGECOLOR},
        {"pointcloud_edges_crlf.ply", 3, 0, IOM_VERTEXCOORD | IOM_VERTEXCOLOR | IOM_EDGEINDEX},
    };
    CMesh first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CMesh m;
        int mask = 0;
        // Seeds are read from VISTREL_PLY_CORPUS, so changing a seed file changes these
        // expectations.
        ASSERT_EQ(0, importPly(m, std::string(VISTREL_PLY_CORPUS) + "/" + c.file, &mask));
        EXPECT_EQ(c.vn, m.vn);
        EXPECT_EQ(c.fn, m.fn);
        EXPECT_EQ(c.mask, mask);
        // ascii.ply is the reference, and every later file with the rich mask must give the same
        // mesh.
        if (c.file == std::string("ascii.ply"))
            first = m;
        else if (c.mask == rich)
            expectSameMesh(first, m);
        if (c.file == std::string("texcoords.ply")) {
            EXPECT_EQ((std::vector<std::string>{"texcoords_tex.png", "second.jpg"}), m.textures);
        }
        if (c.file == std::string("camera.ply")) {
            EXPECT_EQ(35.0f, m.camera.FocalMm);
        }
    }
}

} // namespace

namespace {

// A mesh larger than the reader's buffer, so that records straddle refills,
// with a vertex layout that needs copies, byte swaps, conversions and skips.
TEST(PlyImport, LargeTwinsAcrossBufferRefills)
{
    Elem v{"vertex",
           {{"float", "x", ""},
            {"double", "y", ""},
            {"float", "z", ""},
            {"uchar", "quality", ""},
            {"float", "nx", ""},
            {"float", "ny", ""},
            {"float", "nz", ""},
            {"uchar", "red", ""},
            {"uchar", "green", ""},
            {"uchar", "blue", ""}},
           {}};
    const int n = 40001; // 1.3 MB of binary vertices: more than one buffer
    // y is written as a double, and an unread uchar quality sits between z and the normals, so
    // each record mixes conversions and skips.
    for (int k = 0; k < n; ++k)
        v.records.push_back({{k * 0.5},
                             {-k * 0.25},
                             {double(k % 1000)},
                             {double(k % 256)},
                             {0.5},
                             {-0.5},
                             {0.125},
                             {double(k % 256)},
                             {double((k / 256) % 256)},
                             {3}});
    Elem f{"face", {{"int", "vertex_indices", "uchar"}}, {}};
    // Faces start at every even k, and when k is a multiple of 10 (even and k % 5 == 0) the face
    // is a quad: k runs 0..39996, giving 19999 records, 4000 of them quads.
    for (int k = 0; k + 3 < n; k += 2)
        f.records.push_back(
            {k % 5 ? std::vector<double>{double(k), double(k + 1), double(k + 2)}
                   : std::vector<double>{double(k), double(k + 1), double(k + 2), double(k + 3)}});
    TempDir dir;
    const Result le = importBytes(dir, plyFile(Format::BinaryLE, {v, f}));
    ASSERT_EQ(0, le.code);
    ASSERT_EQ(size_t(n), le.mesh.vert.size());
    for (int k : {0, 1, 4567, n - 1}) {
        const CVertex& x = le.mesh.vert[size_t(k)];
        // y goes from double to float; the uchar quality is not read into the vertex.
        EXPECT_EQ((std::array<float, 3>{k * 0.5f, -k * 0.25f, float(k % 1000)}), x.p) << k;
        EXPECT_EQ((std::array<float, 3>{0.5f, -0.5f, 0.125f}), x.n) << k;
        // Blue is the constant 3, and alpha, absent from the file, is 255.
        EXPECT_EQ((std::array<uint8_t, 4>{uint8_t(k % 256), uint8_t((k / 256) % 256), 3, 255}), x.c)
            << k;
    }
    // Each quad adds one triangle: 19999 + 3999 + 1 = 23999, the +1 because records/5 rounds the
    // 4000 quads down to 3999.
    EXPECT_EQ(f.records.size() + f.records.size() / 5 + 1, le.mesh.face.size());
    for (Format fmt : {Format::BinaryBE, Format::Ascii}) {
        SCOPED_TRACE(formatName(fmt));
        const Result other = importBytes(dir, plyFile(fmt, {v, f}));
        ASSERT_EQ(0, other.code);
        EXPECT_EQ(le.mask, other.mask);
        expectSameMesh(le.mesh, other.mesh);
    }
}

// Binary triangle lists take a faster way than other faces; whatever the
// index type and byte order, a bad index among them, or a polygon or a
// too-short list between them, gives what the general reading gives.
TEST(PlyImport, BinaryTriangleListsCheckEveryIndex)
{
    const Elem v{"vertex",
                 {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}},
                 {{{0}, {0}, {0}}, {{1}, {0}, {0}}, {{0}, {1}, {0}}, {{1}, {1}, {0}}}};
    using Faces = std::vector<std::vector<double>>;
    struct Case
    {
        const char* name;
        const char* indexType;
        Faces faces;
        int code;
        size_t faceCount; // read before the error, or all
    };
    // faceCount counts triangles, so a quad adds two and "a quad between" gives 4; on an error
    // only the triangles before the bad record remain.
    const Case cases[] = {
        {"triangles", "int", {{0, 1, 2}, {1, 3, 2}}, 0, 2},
        {"a quad between", "uint", {{0, 1, 2}, {0, 1, 3, 2}, {1, 3, 2}}, 0, 4},
        {"index past the vertices", "int", {{0, 1, 2}, {1, 4, 2}, {0, 1, 2}}, 18, 1},
        {"negative index", "int", {{0, 1, 2}, {-1, 1, 2}}, 18, 1},
        {"unsigned index past int", "uint", {{0, 1, 2}, {4294967295.0, 1, 2}}, 18, 1},
        {"two indices", "int", {{0, 1, 2}, {0, 1}}, 18, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        for (Format fmt : {Format::BinaryLE, Format::BinaryBE, Format::Ascii}) {
            SCOPED_TRACE(std::string(c.name) + ", " + formatName(fmt));
            Elem f{"face", {{c.indexType, "vertex_indices", "uchar"}}, {}};
            for (const auto& face : c.faces)
                f.records.push_back({face});
            // All three formats must agree, whether the binary fast way or the general reading is
            // taken.
            const Result r = importBytes(dir, plyFile(fmt, {v, f}));
            EXPECT_EQ(c.code, r.code);
            EXPECT_EQ(c.faceCount, r.mesh.face.size());
        }
    }
}

// Long ASCII elements are parsed on two threads in blocks of whole lines.
// Whatever a line holds, and wherever in a block (either thread's half) a
// fault lies, the import must give what one thread gives, and that is the
// binary twin's mesh, or the code with the records before the fault.
TEST(PlyImport, AsciiBlocksGiveTheOneRecordResult)
{
    const int n = 40000; // above the record count that takes two threads
    Elem v{"vertex",
           {{"float", "x", ""},
            {"float", "y", ""},
            {"float", "z", ""},
            {"uchar", "red", ""},
            {"uchar", "green", ""},
            {"uchar", "blue", ""}},
           {}};
    for (int k = 0; k < n; ++k)
        v.records.push_back(
            {{k * 0.25}, {-k / 3.0}, {double(k % 977)}, {double(k % 256)}, {7}, {9}});
    Elem f{"face", {{"int", "vertex_indices", "uchar"}}, {}};
    for (int k = 0; k < n; ++k)
        f.records.push_back({{double(k), double((k + 1) % n), double((k + 7) % n)}});
    // Line `line` of the data (0: the first vertex) starts at the result.
    const auto lineAt = [](const std::string& s, int line) {
        // 11 is the length of "end_header\n".
        size_t at = s.find("end_header\n") + 11;
        for (int k = 0; k < line; ++k)
            at = s.find('\n', at) + 1;
        return at;
    };
    const auto replaceLine = [&](std::string s, int line, const std::string& text) {
        const size_t at = lineAt(s, line);
        // Only the line's text is replaced; its '\n' stays.
        return s.replace(at, s.find('\n', at) - at, text);
    };
    enum What
    {
        SameAsBinary,
        Fault
    };
    struct Case
    {
        const char* name;
        std::function<std::string(std::string)> edit; // of the ASCII twin
        std::vector<Record> faceEdit;                 // replaces face 30000 in both twins
        What what;
        int code;
        size_t vertices, faces; // kept, for a fault
    };
    const int late = 30000, early = 100;
    const Case cases[] = {
        {"clean", [](std::string s) { return s; }, {}, SameAsBinary, 0, 0, 0},
        {"CRLF line ends",
         [](std::string s) {
             std::string out;
             // Only the data after the header gets CRLF line ends; the header keeps plain '\n'.
             for (char c : s.substr(s.find("end_header\n") + 11))
                 out += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return s.substr(0, s.find("end_header\n") + 11) + out;
         },
         {},
         SameAsBinary,
         0,
         0,
         0},
        {"blank line among vertices",
         [&](std::string s) { return s.insert(lineAt(s, late), "\n"); },
         {},
         SameAsBinary,
         0,
         0,
         0},
        {"vertex over two lines",
         [&](std::string s) {
             const size_t at = lineAt(s, late);
             // The second space of the line becomes '\n', so x and y stay on one line and z and
             // the colour move to the next.
             s[s.find(' ', s.find(' ', at) + 1)] = '\n';
             return s;
         },
         {},
         SameAsBinary,
         0,
         0,
         0},
        {"two records on one line",
         [&](std::string s) {
             const size_t at = lineAt(s, n + late);
             s[s.find('\n', at)] = ' ';
             return s;
         },
         {},
         SameAsBinary,
         0,
         0,
         0},
        {"a quad among triangles",
         [](std::string s) { return s; },
         {{{1, 2, 3, 4}}},
         SameAsBinary,
         0,
         0,
         0},
        {"vertex value not a number, late",
         [&](std::string s) { return replaceLine(s, late, "1 2 3x 4 5 6"); },
         {},
         Fault,
         16,
         late,
         0},
        {"vertex value not a number, early",
         [&](std::string s) { return replaceLine(s, early, "1 2 3 4 five 6"); },
         {},
         Fault,
         16,
         early,
         0},
        {"face index past the vertices, late",
         [&](std::string s) { return replaceLine(s, n + late, "3 0 1 40000"); },
         {},
         Fault,
         18,
         size_t(n),
         late},
        {"negative face index, early",
         [&](std::string s) { return replaceLine(s, n + early, "3 0 -1 2"); },
         {},
         Fault,
         18,
         size_t(n),
         early},
        {"face of two indices",
         [&](std::string s) { return replaceLine(s, n + late, "2 0 1"); },
         {},
         Fault,
         18,
         size_t(n),
         late},
        {"data ends inside a face",
         [&](std::string s) { return s.substr(0, lineAt(s, n + late) + 4); },
         {},
         Fault,
         16,
         size_t(n),
         late},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The binary twin gets the same face edit, so both files hold the same mesh before the
        // ASCII text is altered.
        Elem faces = f;
        if (!c.faceEdit.empty())
            faces.records[size_t(late)] = c.faceEdit[0];
        const Result binary = importBytes(dir, plyFile(Format::BinaryLE, {v, faces}));
        ASSERT_EQ(0, binary.code);
        const std::string path = dir.write("m.ply", c.edit(plyFile(Format::Ascii, {v, faces})));
        Result ascii, oneThread;
        // The same source is imported twice, the second time limited to one thread, whose result
        // is the reference.
        MeshSource source = MeshSource::file(path);
        ascii.code = importPly(ascii.mesh, source, &ascii.mask);
        source.threads = 1;
        oneThread.code = importPly(oneThread.mesh, source, &oneThread.mask);
        EXPECT_EQ(oneThread.code, ascii.code);
        EXPECT_EQ(oneThread.mask, ascii.mask);
        expectSameMesh(oneThread.mesh, ascii.mesh);
        // Text-only changes such as CRLF, blank lines or records split or joined across lines must
        // leave the mesh equal to the binary twin's.
        if (c.what == SameAsBinary) {
            ASSERT_EQ(0, ascii.code);
            EXPECT_EQ(binary.mask, ascii.mask);
            expectSameMesh(binary.mesh, ascii.mesh);
            continue;
        }
        EXPECT_EQ(c.code, ascii.code);
        ASSERT_EQ(c.vertices, ascii.mesh.vert.size());
        ASSERT_EQ(c.faces, ascii.mesh.face.size());
        expectConsistent(ascii.mesh);
        // The records kept before a fault must match the binary twin's first records.
        for (size_t k = 0; k < c.vertices; ++k)
            ASSERT_EQ(binary.mesh.vert[k].p, ascii.mesh.vert[k].p) << k;
        for (size_t k = 0; k < c.faces; ++k)
            ASSERT_EQ(binary.mesh.face[k].v, ascii.mesh.face[k].v) << k;
    }
}

} // namespace
