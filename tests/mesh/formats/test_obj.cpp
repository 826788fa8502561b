// OBJ import: statements and their error codes, negative indices, colours,
// materials and textures, polygon triangulation and its flags.
#include "mesh/import_obj.h"
#include "mesh/meshimport.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Color = std::array<uint8_t, 4>;
using Tri = std::array<int, 3>;
// Short names for the mask bits the importer reports, so the expected masks in the tables stay
// readable.
constexpr int Coord = Mask::IOM_VERTEXCOORD, Faces = Mask::IOM_FACEINDEX;
constexpr int VColor = Mask::IOM_VERTEXCOLOR, Normals = Mask::IOM_VERTEXNORMAL;
constexpr int WedgeTex = Mask::IOM_WEDGETEXCOORD, Polygonal = Mask::IOM_POLYGONAL;

// Each face's corner triple in face order, for comparing with an expected list.
std::vector<Tri> triangles(const CMesh& mesh)
{
    std::vector<Tri> out;
    for (const CFace& f : mesh.face)
        out.push_back(f.v);
    return out;
}

const char* const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// What one OBJ text must give: the return code, the reported mask, the vertex count and the
// triangles.
struct ObjCase
{
    const char* name;
    std::string text;
    int code;
    int mask;
    int vertices;
    std::vector<Tri> faces;
};

TEST(ObjImport, Table)
{
    const std::string tri = kTriangle;
    // As the rows show, VColor appears as soon as a v statement is met, even a bad one
    // (vertex-two-coords), Faces once an f or q statement is met even with no vertices, and
    // WedgeTex once a vt line is met; quads are cut into a fan from their first corner, so 1 2 4 3
    // becomes (0, 1, 3) and (0, 3, 2).
    const std::vector<ObjCase> cases = {
        {"triangle", tri + "f 1 2 3\n", 0, Coord | Faces | VColor, 3, {{0, 1, 2}}},
        // Short vertex lines do not mark colours.
        {"short-lines",
         "v 0 0\t0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
         0,
         Coord | Faces | VColor,
         3,
         {{0, 1, 2}}},
        {"negative-indices", tri + "f -3 -2 -1\n", 0, Coord | Faces | VColor, 3, {{0, 1, 2}}},
        // Negative indices count back from the last vertex read so far.
        {"negative-before-more-vertices",
         tri + "f -1 -2 -3\nv 5 5 5\nf -1 -2 -3\n",
         0,
         Coord | Faces | VColor,
         4,
         {{2, 1, 0}, {3, 2, 1}}},
        {"slashes", tri + "f 1// 2//\t3//\n", 0, Coord | Faces | VColor, 3, {{0, 1, 2}}},
        {"crlf-comments",
         "# a comment\r\nv 0 0 0\r\nv 1 0 0\r\nv 0 1 0 # no colour\r\nf 1 2 3 # c\r\n",
         0,
         Coord | Faces | VColor,
         3,
         {{0, 1, 2}}},
        {"quad-fan",
         tri + "v 1 1 0\nf 1 2 4 3\n",
         0,
         Coord | Faces | VColor | Polygonal,
         4,
         {{0, 1, 3}, {0, 3, 2}}},
        {"q-statement",
         tri + "v 1 1 0\nq 1 2 4 3\n",
         0,
         Coord | Faces | VColor | Polygonal,
         4,
         {{0, 1, 3}, {0, 3, 2}}},
        {"points-only", tri, 0, Coord | VColor, 3, {}},
        {"unknown-statements",
         tri + "o thing\ng group\ns off\nl 1 2\nf 1 2 3\n\x01\xff\n",
         0,
         Coord | Faces | VColor,
         3,
         {{0, 1, 2}}},
        {"identical-indices",
         tri + "f 1 1 2\nf 1 2 3\n",
         9,
         Coord | Faces | VColor,
         3,
         {{0, 0, 1}, {0, 1, 2}}},
        // Errors: the vertices read so far stay, faces do not.
        {"empty", "", 16, Coord, 0, {}},
        {"no-vertices", "f 1 2 3\n", 16, Coord | Faces, 0, {}},
        {"vertex-two-coords",
         "v 0 0\nv 1 0 0 0 0 0 0\nf 1 2 3\n",
         20,
         Coord | Faces | VColor,
         0,
         {}},
        {"texcoord-one-value",
         tri + "vt 0.5\nf 1 2 3\n",
         22,
         Coord | Faces | VColor | WedgeTex,
         3,
         {}},
        {"normal-two-values", tri + "vn 0 0\nf 1 2 3\n", 24, Coord | Faces | VColor, 3, {}},
        {"normal-four-values", tri + "vn 0 0 1 0\nf 1 2 3\n", 24, Coord | Faces | VColor, 3, {}},
        {"face-two-corners", tri + "f 1 2\n", 26, Coord | Faces | VColor, 3, {}},
        {"q-three-corners", tri + "q 1 2 3\n", 26, Coord | Faces | VColor, 3, {}},
        {"q-five-corners",
         tri + "v 1 1 0\nv 2 2 0\nq 1 2 3 4 5\n",
         26,
         Coord | Faces | VColor,
         5,
         {}},
        {"vertex-index-zero", tri + "f 0 1 2\n", 28, Coord | Faces | VColor, 3, {}},
        {"vertex-index-past-end", tri + "f 1 2 4\n", 28, Coord | Faces | VColor, 3, {}},
        {"vertex-index-not-read-yet",
         "v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n",
         28,
         Coord | Faces | VColor,
         2,
         {}},
        {"vertex-index-too-negative", tri + "f -1 -2 -4\n", 28, Coord | Faces | VColor, 3, {}},
        {"vertex-index-huge",
         tri + "f 1 2 99999999999999999999\n",
         28,
         Coord | Faces | VColor,
         3,
         {}},
        {"vertex-index-text", tri + "f a b c\n", 28, Coord | Faces | VColor, 3, {}},
        {"texture-index-none-in-file", tri + "f 1/1 2/1 3/1\n", 30, Coord | Faces | VColor, 3, {}},
        {"texture-index-zero",
         tri + "vt 0 0\nf 1/0 2/1 3/1\n",
         30,
         Coord | Faces | VColor | WedgeTex,
         3,
         {}},
        {"texture-index-past-end",
         tri + "vt 0 0\nf 1/1 2/2 3/1\n",
         30,
         Coord | Faces | VColor | WedgeTex,
         3,
         {}},
        {"texture-index-too-negative",
         tri + "vt 0 0\nf 1/-2 2/1 3/1\n",
         30,
         Coord | Faces | VColor | WedgeTex,
         3,
         {}},
    };
    TempDir dir;
    for (const ObjCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh mesh;
        // A stale texture name is left in the mesh, so the empty check below shows the import
        // clears what the mesh held.
        mesh.textures = {"stale"};
        // Starting from -1 means every bit the case does not expect must be cleared by the
        // importer.
        int mask = -1;
        EXPECT_EQ(c.code, importObj(mesh, dir.write("case.obj", c.text), &mask));
        EXPECT_EQ(c.mask, mask);
        expectMeshSane(mesh);
        EXPECT_EQ(c.vertices, int(mesh.vert.size()));
        EXPECT_EQ(c.faces, triangles(mesh));
        EXPECT_TRUE(mesh.textures.empty());
    }
    CMesh mesh;
    int mask = 0;
    // A path that does not exist gives 10, a different code from the empty file's 16.
    EXPECT_EQ(10, importObj(mesh, dir.path("absent.obj"), &mask));
}

TEST(ObjImport, VertexColors)
{
    struct ColorCase
    {
        const char* line;
        Color color;
    };
    // As the rows show, values all within 0 to 1 are scaled by 255 and truncated (0.25 to 63),
    // rows with larger values are taken as 0 to 255 and clamped (300 to 255, -4 to 0), a fourth
    // colour value is alpha, and one extra value or none keeps the default grey.
    const std::vector<ColorCase> cases = {
        {"v 0 0 0 0.5 0.5 0.5", {127, 127, 127, 255}}, // 127.5 truncated
        {"v 0 0 0 1 0 0", {255, 0, 0, 255}},
        {"v 0 0 0 255 0 0", {255, 0, 0, 255}},
        {"v 0 0 0 10 20 30 40", {10, 20, 30, 40}},
        {"v 0 0 0 0.5 0.25 1 0.5", {127, 63, 255, 127}},
        {"v 0 0 0 300 -4 2", {255, 0, 2, 255}}, // clamped
        {"v 0 0 0 1", {192, 192, 192, 255}},    // homogeneous w, no colour
        {"v 0 0 0", {192, 192, 192, 255}},
    };
    TempDir dir;
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.line);
        CMesh mesh;
        int mask = 0;
        ASSERT_EQ(0, importObj(mesh, dir.write("c.obj", std::string(c.line) + "\n"), &mask));
        ASSERT_EQ(1u, mesh.vert.size());
        EXPECT_EQ(c.color, mesh.vert[0].c);
        // The colour values must not move the position.
        EXPECT_EQ((std::array<float, 3>{0, 0, 0}), mesh.vert[0].p);
    }
}

TEST(ObjImport, MaterialsAndTextures)
{
    TempDir dir;
    // The picture only has to exist as a file; its bytes are never decoded here.
    dir.write("wood.png", "not really a picture");
    // red has Kd 1 0 0 and d 0.5, giving alpha 127; wood is grey with a texture; wood2 names the
    // same texture after a -s option whose three numbers must be skipped.
    dir.write("lib.mtl", "# library\n"
                         "newmtl red\nKa 0.1 0.1 0.1\nKd 1 0 0\nKs 0 0 0\nd 0.5\nNs 10\nillum 2\n"
                         "newmtl wood\nKd 0.5 0.5 0.5\nmap_Kd wood.png\n"
                         "newmtl wood2\nmap_Kd -s 1 1 1 wood.png\n");
    // A vertex takes the colour of the material in use when its v line is read: vertex 0 comes
    // before any usemtl, vertex 1 under red, vertex 2 under wood.
    const std::string obj = "mtllib lib.mtl\n"
                            "v 0 0 0\n"
                            "usemtl red\nv 1 0 0\n"
                            "usemtl wood\nv 0 1 0\n"
                            "vt 0.25 0.75\nvt 1 0\n"
                            "usemtl red\nf 1 2 3\n"
                            "usemtl wood\nf 1/1 2/2 3/-1\n"
                            "usemtl wood2\nf 3 2 1\n";
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importObj(mesh, dir.write("m.obj", obj), &mask));
    EXPECT_EQ(Coord | Faces | VColor | WedgeTex, mask);
    // wood and wood2 name the same file, which is listed once, so both faces use texture 0.
    EXPECT_EQ((std::vector<std::string>{"wood.png"}), mesh.textures);
    ASSERT_EQ(3u, mesh.vert.size());
    EXPECT_EQ((Color{192, 192, 192, 255}), mesh.vert[0].c);
    EXPECT_EQ((Color{255, 0, 0, 127}), mesh.vert[1].c);
    EXPECT_EQ((Color{127, 127, 127, 255}), mesh.vert[2].c);
    ASSERT_EQ(3u, mesh.face.size());
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(-1, mesh.face[0].wt[c].n); // "red" has no texture
        EXPECT_EQ(0, mesh.face[1].wt[c].n);
        EXPECT_EQ(0, mesh.face[2].wt[c].n);
    }
    // The u and v values follow each corner's vt index: 1 gives (0.25, 0.75), 2 gives (1, 0).
    EXPECT_EQ(0.25f, mesh.face[1].wt[0].u);
    EXPECT_EQ(0.75f, mesh.face[1].wt[0].v);
    EXPECT_EQ(1.0f, mesh.face[1].wt[1].u);
    EXPECT_EQ(0.0f, mesh.face[1].wt[1].v);
    EXPECT_EQ(1.0f, mesh.face[1].wt[2].u); // -1: the last "vt"
    EXPECT_EQ(0.0f, mesh.face[0].wt[0].u); // no "vt" index: (0, 0)
}

TEST(ObjImport, NegativeTextureIndexCountsFromTheLastOfTheFile)
{
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    const std::string obj =
        std::string(kTriangle) + "vt 0.1 0\nf 1/-1 2/-2 3/-3\nvt 0.2 0\nvt 0.3 0\n";
    ASSERT_EQ(0, importObj(mesh, dir.write("t.obj", obj), &mask));
    ASSERT_EQ(1u, mesh.face.size());
    // -1 gives the third vt (0.3), though only one had been read when the face was met; vertex
    // indices, in contrast, count back from the vertices read so far.
    EXPECT_EQ(0.3f, mesh.face[0].wt[0].u);
    EXPECT_EQ(0.2f, mesh.face[0].wt[1].u);
    EXPECT_EQ(0.1f, mesh.face[0].wt[2].u);
}

TEST(ObjImport, MaterialWarnings)
{
    struct WarningCase
    {
        const char* name;
        const char* library; // written as lib.mtl when not null
        const char* obj;
        int code;
        Color color; // of the vertex after the "usemtl"
    };
    // All codes here are odd, so the vertices still load. The vertex stays white when its material
    // cannot be found, and takes the Kd colour when only the texture is missing.
    const std::vector<WarningCase> cases = {
        {"missing-library",
         nullptr,
         "mtllib lib.mtl\nusemtl a\nv 0 0 0\n",
         3,
         {255, 255, 255, 255}},
        {"invalid-library",
         "newmtl a\nKd 1 0\n",
         "mtllib lib.mtl\nusemtl a\nv 0 0 0\n",
         3,
         {255, 255, 255, 255}},
        {"unknown-material",
         "newmtl a\nKd 0 0 1\n",
         "mtllib lib.mtl\nusemtl b\nv 0 0 0\n",
         5,
         {255, 255, 255, 255}},
        {"no-library", nullptr, "usemtl a\nv 0 0 0\n", 5, {255, 255, 255, 255}},
        {"missing-texture",
         "newmtl a\nKd 0 0 1\nmap_Kd gone.png\n",
         "mtllib lib.mtl\nusemtl a\nv 0 0 0\n",
         7,
         {0, 0, 255, 255}},
        // The first warning is the one returned.
        {"first-warning-wins",
         "newmtl a\nKd 0 1 0\n",
         "mtllib lib.mtl\nusemtl zz\nv 0 0 0\nv 1 0 0\nf 1 1 2\n",
         5,
         {255, 255, 255, 255}},
        {"library-name-with-spaces",
         "newmtl a\nKd 0 1 0\n",
         "mtllib lib.mtl  # trailing comment\nusemtl a\nv 0 0 0\n",
         0,
         {0, 255, 0, 255}},
        {"library-path-is-a-device",
         nullptr,
         "mtllib /dev/zero\nusemtl a\nv 0 0 0\n",
         3,
         {255, 255, 255, 255}},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so one case's lib.mtl cannot be found by the next.
        TempDir dir;
        if (c.library)
            dir.write("lib.mtl", c.library);
        CMesh mesh;
        int mask = 0;
        // In first-warning-wins the unknown material gives 5 before the repeated corner would give
        // 9, and 5 is returned.
        EXPECT_EQ(c.code, importObj(mesh, dir.write("w.obj", c.obj), &mask));
        ASSERT_FALSE(mesh.vert.empty());
        EXPECT_EQ(c.color, mesh.vert[0].c);
    }
}

TEST(ObjImport, SeveralLibrariesOnOneLine)
{
    TempDir dir;
    // Both libraries name the same t.png.
    dir.write("a.mtl", "newmtl a\nKd 1 0 0\nmap_Kd t.png\n");
    dir.write("b.mtl", "newmtl b\nKd 0 1 0\nmap_Kd t.png\n");
    dir.write("t.png", "x");
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(
        0, importObj(mesh, dir.write("l.obj", "mtllib a.mtl b.mtl\nusemtl b\nv 0 0 0\n"), &mask));
    // b is only in the second library, so green shows that both words of the mtllib line were
    // read; the shared texture is listed once.
    EXPECT_EQ((Color{0, 255, 0, 255}), mesh.vert[0].c);
    EXPECT_EQ((std::vector<std::string>{"t.png"}), mesh.textures);
}

TEST(ObjImport, VertexNormals)
{
    TempDir dir;
    const std::string obj =
        std::string(kTriangle) + "vn 0 0 1\nvn 0 1 0\nvn 1 0 0\n" + "f 1//3 2//2 3//1\n";
    // Each corner's normal index sets that vertex's normal: vertex 1 takes vn 3, which is (1, 0,
    // 0).
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importObj(mesh, dir.write("n.obj", obj), &mask));
    EXPECT_EQ(Coord | Faces | VColor | Normals, mask);
    EXPECT_EQ((std::array<float, 3>{1, 0, 0}), mesh.vert[0].n);
    EXPECT_EQ((std::array<float, 3>{0, 1, 0}), mesh.vert[1].n);
    EXPECT_EQ((std::array<float, 3>{0, 0, 1}), mesh.vert[2].n);

    // Fewer normals than vertices: not stored, and a bad normal index is
    // harmless.
    ASSERT_EQ(
        0, importObj(mesh,
                     dir.write("n2.obj", std::string(kTriangle) + "vn 0 0 1\nf 1//1 2//7 3//-9\n"),
                     &mask));
    // With a single vn for three vertices the Normals bit is not reported.
    EXPECT_EQ(Coord | Faces | VColor, mask);
    // The same mesh is reused, so a zero normal shows the earlier normals were not kept.
    EXPECT_EQ((std::array<float, 3>{0, 0, 0}), mesh.vert[0].n);
}

// Half the z part of (b - a) x (c - a) from x and y alone; positive for counter-clockwise corners,
// e.g. (0,0), (1,0), (0,1) gives 0.5.
double signedArea2d(const CMesh& mesh, const CFace& f)
{
    const auto& a = mesh.vert[f.v[0]].p;
    const auto& b = mesh.vert[f.v[1]].p;
    const auto& c = mesh.vert[f.v[2]].p;
    return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// Checks a triangulated planar polygon (z = 0, counter-clockwise, corners
// 0..n-1 in file order): n - 2 triangles, all facing the same way (none flipped), covering
// the polygon's area, with exactly the non-polygon edges flagged internal.
void expectPolygonTriangulated(const CMesh& mesh, int n, double area)
{
    // A polygon of n corners must become exactly n - 2 triangles.
    ASSERT_EQ(size_t(n - 2), mesh.face.size());
    double sum = 0;
    for (const CFace& f : mesh.face) {
        const double a = signedArea2d(mesh, f);
        // Collinear corners may give a zero-area sliver, never a flipped one.
        EXPECT_GE(a, 0) << f.v[0] << " " << f.v[1] << " " << f.v[2];
        sum += a;
        for (int e = 0; e < 3; ++e) {
            // Corners are numbered in file order, so an outline edge joins neighbours (d = 1) or
            // the last and first corner (d = n - 1); any other edge is a diagonal added by
            // triangulation and must carry its FauxEdge bit.
            const int d = std::abs(f.v[e] - f.v[(e + 1) % 3]);
            const bool polygonEdge = d == 1 || d == n - 1;
            // FauxEdge0 shifted by e selects the bit for the edge from corner e to corner e + 1.
            EXPECT_EQ(!polygonEdge, bool(f.flags & (MeshFlags::FauxEdge0 << e)))
                << "edge " << f.v[e] << "-" << f.v[(e + 1) % 3];
        }
    }
    EXPECT_NEAR(area, sum, 1e-6);
}

TEST(ObjImport, LargePolygonsUseTheTesselator)
{
    struct PolyCase
    {
        const char* name;
        const char* vertices;
        int corners;
        double area;
    };
    // The areas are each outline's shoelace sum, e.g. the pentagon's (0 + 2 + 8 + 4 + 0) / 2 = 7;
    // in star-notch corner (2, 1) points inward.
    const std::vector<PolyCase> cases = {
        {"convex-pentagon", "v 0 0 0\nv 2 0 0\nv 3 1 0\nv 1 3 0\nv -1 1 0\n", 5, 7},
        // An L shape: a fan from corner 0 would leave the polygon.
        {"concave-hexagon", "v 1 1 0\nv 1 2 0\nv 0 2 0\nv 0 0 0\nv 2 0 0\nv 2 1 0\n", 6, 3},
        {"star-notch", "v 0 0 0\nv 4 0 0\nv 4 4 0\nv 2 1 0\nv 0 4 0\n", 5, 10},
    };
    TempDir dir;
    for (const PolyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string obj = c.vertices;
        obj += "f";
        for (int i = 1; i <= c.corners; ++i)
            obj += " " + std::to_string(i);
        obj += "\n";
        CMesh mesh;
        int mask = 0;
        ASSERT_EQ(0, importObj(mesh, dir.write("p.obj", obj), &mask));
        EXPECT_TRUE(mask & Polygonal);
        expectPolygonTriangulated(mesh, c.corners, c.area);
    }
}

TEST(ObjImport, BigFileWithAVeryLongFace)
{
    // More than a read chunk of vertex lines, then one polygon of 5000
    // corners on a circle: one line far longer than the reader's buffer.
    const int corners = 5000;
    const double pi = std::acos(-1.0);
    std::string obj;
    // The 40000 vertex lines come first so the long face starts well into the file; z = i keeps
    // them apart.
    for (int i = 0; i < 40000; ++i)
        obj += "v 0.000000 0.000000 " + std::to_string(i) + ".000000\n";
    std::string face = "f";
    for (int i = 0; i < corners; ++i) {
        const double a = 2 * pi * i / corners;
        char buf[80];
        std::snprintf(buf, sizeof buf, "v %.9f %.9f 0\n", std::cos(a), std::sin(a));
        obj += buf;
        // Circle corner i is vertex 40001 + i in OBJ's 1-based numbering, and its vt index
        // alternates between 1 and 2.
        face += " " + std::to_string(40001 + i) + "/" + std::to_string(i % 2 + 1);
    }
    obj += "vt 0 0\nvt 1 1\n" + face + "\n";
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importObj(mesh, dir.write("big.obj", obj), &mask));
    EXPECT_EQ(40000 + corners, mesh.vn);
    ASSERT_EQ(corners - 2, mesh.fn);
    double area = 0;
    for (const CFace& f : mesh.face) {
        // The corners index 0-based, so f.v[c] - 40000 is the circle corner i whose parity chose
        // the vt.
        area += signedArea2d(mesh, f);
        for (int c = 0; c < 3; ++c) // even corners use "vt" 1 (0, 0), odd ones "vt" 2 (1, 1)
            ASSERT_EQ(float((f.v[c] - 40000) % 2), f.wt[c].u);
    }
    // A regular 5000-gon of radius 1 has area n sin(2 pi / n) / 2, just under pi, so any missing
    // or flipped triangle shows.
    EXPECT_NEAR(corners * std::sin(2 * pi / corners) / 2, area, 1e-6);
}

TEST(ObjImport, DegeneratePolygonIsReported)
{
    TempDir dir;
    // All five corners lie on the x axis, so the polygon has no area; "2/" has an empty texture
    // slot.
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 3 0 0\nv 4 0 0\nf 1 2/ 3 4 5\n";
    CMesh mesh;
    int mask = 0;
    // The capture functions are from gtest's internal namespace.
    testing::internal::CaptureStderr();
    const int code = importObj(mesh, dir.write("d.obj", obj), &mask);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, code);
    expectMeshSane(mesh);
    // The message must open the stderr output, with the triangle count whatever the import
    // produced.
    const std::string head = "Warning there is a degenerate poligon of 5 verteces that was "
                             "triangulated into " +
                             std::to_string(mesh.face.size()) + " triangles\n";
    EXPECT_EQ(0u, err.find(head)) << err;
    // Each corner is printed with six decimals; this is the third.
    EXPECT_NE(std::string::npos, err.find("      (2.000000 0.000000 0.000000)\n")) << err;
    // The corners are echoed as written in the face, "2/" included.
    EXPECT_NE(std::string::npos, err.find("<1><2/><3><4><5>")) << err;
}

TEST(ObjImport, NonFinitePolygonFallsBackToAFan)
{
    TempDir dir;
    // With NaN and infinity among the corners the result is a plain fan from corner 0, (0, i, i +
    // 1).
    const std::string obj = "v 0 0 0\nv 1 0 0\nv nan 1 0\nv inf 2 0\nv 0 1 0\nf 1 2 3 4 5\n";
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importObj(mesh, dir.write("nan.obj", obj), &mask));
    EXPECT_EQ((std::vector<Tri>{{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}), triangles(mesh));
}

TEST(ObjImport, EveryPrefix)
{
    TempDir dir;
    dir.write("lib.mtl", "newmtl a\nKd 1 0 0\nmap_Kd t.png\n");
    dir.write("t.png", "x");
    // Once whole, the file has 5 vertices and 1 + 2 + 3 faces: a triangle, a quad as two, a
    // pentagon as three.
    const std::string text = "mtllib lib.mtl\nv 0 0 0\nv 1 0 0 0.5 0.5 0.5\nv 1 1 0\nv 0 1 0\n"
                             "v 0.5 1.5 0\nvt 0 0\nvt 1 1\nvn 0 0 1\nusemtl a\n"
                             "f 1/1/1 2/2/1 3/1/1\nf -4 -3 -2 -1\nf 1 2 3 5 4\n";
    // Each prefix may stop inside a statement; the mesh invariants are checked by forEachPrefix
    // first.
    forEachPrefix(dir, "p.obj", text, importObj, [&](size_t len, int code, const CMesh& mesh) {
        if (len == text.size()) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(5, mesh.vn);
            EXPECT_EQ(1 + 2 + 3, mesh.fn);
        }
        // Any code must be 0, an odd warning, or one of the error codes the table uses.
        EXPECT_TRUE(code % 2 == 1 || code == 0 || code == 16 || code == 20 || code == 22 ||
                    code == 24 || code == 26 || code == 28)
            << code;
    });
}

// Long files are parsed on two threads in blocks of whole lines. Whatever the
// lines hold (vertices and faces interleaved, negative indices reaching back
// across a block's halves, materials, large polygons) and wherever a fault
// lies, the import gives what one thread gives.
TEST(ObjImport, BlocksGiveTheOneThreadResult)
{
    // A grid of 200 x 150 vertices, each row followed by the faces that
    // close it: 3 MB, more than one block.
    const int w = 200, rows = 150;
    // Rows are separated by comment and group lines, which must be skipped wherever a block falls.
    std::string grid;
    char line[160];
    for (int r = 0; r < rows; ++r) {
        grid += "# row " + std::to_string(r) + "\ng row\n";
        for (int j = 0; j < w; ++j) {
            // Each vertex has a vt and a vn; every third row adds colour values to the v line.
            std::snprintf(line, sizeof line, "v %.9g %.9g %.9g%s\nvt %.9g %.9g\nvn 0 0 1\n",
                          j * 0.1, r * 0.1, std::sin(j * 0.3) * 0.05,
                          r % 3 == 0 ? " 0.25 0.5 1" : "", j / double(w), r / double(rows));
            grid += line;
        }
        // count lets the faces below be written with negative indices.
        const int count = (r + 1) * w; // vertices read so far
        for (int j = 0; r > 0 && j + 1 < w; ++j) {
            // 1-based indices of one grid cell: a and b on the previous row, c and d below them.
            const int a = (r - 1) * w + j + 1, b = a + 1, c = a + w, d = c + 1;
            // Three forms are mixed: every seventh cell a quad, other even cells two triangles
            // written v/vt/vn and v//vn, odd cells a triangle with negative vertex indices plus a
            // q quad. a - count - 1 names a: with count 400 and a = 1 it gives -400.
            if (j % 7 == 3)
                std::snprintf(line, sizeof line, "f %d %d %d %d\n", a, b, d, c);
            else if (j % 2 == 0)
                std::snprintf(line, sizeof line,
                              "f %d/%d/%d %d/%d/%d %d/%d/%d\nf %d//%d %d//%d %d//%d\n", a, a, a, b,
                              b, b, d, d, d, a, a, d, d, c, c);
            else // counted back from the last vertex read
                std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d\nq %d %d %d %d\n",
                              a - count - 1, a, b - count - 1, b, d - count - 1, d, a, b, d, c);
            grid += line;
        }
    }
    // Text inserted at the start of the line nearest a fraction of the file.
    const auto insertAt = [&grid](double fraction, const std::string& text) {
        std::string s = grid;
        // The text goes in right after the first newline at or past the fraction, so whole lines
        // stay whole.
        const size_t at = s.find('\n', size_t(fraction * double(s.size()))) + 1;
        return s.insert(at, text);
    };
    const auto verticesBefore = [&grid](double fraction) {
        const size_t at = grid.find('\n', size_t(fraction * double(grid.size()))) + 1;
        // Counts v statements ending before the inserted text: one for a v at the very start, plus
        // each "\nv "; vt and vn lines do not match that pattern.
        int n = grid.compare(0, 2, "v ") == 0 ? 1 : 0;
        for (size_t p = grid.find("\nv "); p < at - 1; p = grid.find("\nv ", p + 1))
            ++n;
        return n;
    };
    struct Case
    {
        const char* name;
        std::string text;
        int code;
        int vertices; // -1: all of them
    };
    // Two positions, so the faults land at different depths in the file.
    const double early = 0.1, late = 0.8;
    const std::vector<Case> cases = {
        {"clean", grid, 0, -1},
        {"unknown material", insertAt(late, "usemtl none\n"), 5, -1},
        {"pentagon", insertAt(late, "f 1 2 202 403 201\n"), 0, -1},
        {"vertex used twice", insertAt(late, "f 1 1 2\n"), 9, -1},
        {"first warning wins", insertAt(early, "usemtl none\n") + "f 1 1 2\n", 5, -1},
        {"index past the vertices read, late", insertAt(late, "f 1 2 999999\n"), 28,
         verticesBefore(late)},
        {"negative index before the first, early", insertAt(early, "f -999999 1 2\n"), 28,
         verticesBefore(early)},
        {"texture index past the file's", insertAt(late, "f 1/999999 2 3\n"), 30,
         verticesBefore(late)},
        {"short vertex", insertAt(late, "v 1 2\n"), 20, verticesBefore(late)},
        {"face of two corners", insertAt(early, "f 1 2\n"), 26, verticesBefore(early)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshSource source = MeshSource::file(dir.write("blocks.obj", c.text));
        CMesh two, one;
        int twoMask = 0, oneMask = 0;
        // First with the source as MeshSource::file makes it, then with threads set to 1; code and
        // mask must agree.
        const int code = importObj(two, source, &twoMask);
        source.threads = 1;
        EXPECT_EQ(code, importObj(one, source, &oneMask));
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(oneMask, twoMask);
        expectMeshSane(two);
        // After an error only the vertices read before the inserted line remain.
        EXPECT_EQ(c.vertices < 0 ? w * rows : c.vertices, int(two.vert.size()));
        // Even non-zero codes are errors and must leave no faces.
        if (c.code % 2 == 0 && c.code != 0) {
            EXPECT_TRUE(two.face.empty());
        }
        ASSERT_EQ(one.vert.size(), two.vert.size());
        for (size_t i = 0; i < one.vert.size(); ++i) {
            ASSERT_EQ(one.vert[i].p, two.vert[i].p) << i;
            ASSERT_EQ(one.vert[i].n, two.vert[i].n) << i;
            ASSERT_EQ(one.vert[i].c, two.vert[i].c) << i;
        }
        ASSERT_EQ(one.face.size(), two.face.size());
        for (size_t i = 0; i < one.face.size(); ++i) {
            ASSERT_EQ(one.face[i].v, two.face[i].v) << i;
            ASSERT_EQ(one.face[i].flags, two.face[i].flags) << i;
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(one.face[i].wt[k].u, two.face[i].wt[k].u) << i;
                ASSERT_EQ(one.face[i].wt[k].v, two.face[i].wt[k].v) << i;
                ASSERT_EQ(one.face[i].wt[k].n, two.face[i].wt[k].n) << i;
            }
        }
    }
}

} // namespace
