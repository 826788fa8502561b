// OFF import: prefixes and their masks, colours, polygon splitting flags, the
// quadrilateral diagonal choice, error codes.
#include "mesh/import_off.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Color = std::array<uint8_t, 4>;
using Tri = std::array<int, 3>;
// Faux-edge flags mark the internal diagonals of a split polygon. Edge i of a face runs from v[i]
// to v[(i+1)%3]. In face {0, 1, 2}, edge 2 is 2→0 and edge 0 is 0→1.
constexpr uint32_t F0 = MeshFlags::FauxEdge0;
constexpr uint32_t F2 = MeshFlags::FauxEdge2;
// Named mask bits that importOff reports through its mask argument.
constexpr int Coord = Mask::IOM_VERTEXCOORD, Faces = Mask::IOM_FACEINDEX;
constexpr int Normals = Mask::IOM_VERTEXNORMAL, Colors = Mask::IOM_VERTEXCOLOR;
// FaceColor and VertTex are raw bit values that sit beside the named bits. A case expecting a
// prefix's extra data must OR them in exactly.
constexpr int FaceColor = 0x100, VertTex = 0x20, Polygonal = Mask::IOM_POLYGONAL;

// Collects each face's corner indices in face order, so tests compare both the triangles and the
// order in which the import appended them.
std::vector<Tri> triangles(const CMesh& mesh)
{
    std::vector<Tri> out;
    for (const CFace& f : mesh.face)
        out.push_back(f.v);
    return out;
}

// Collects each face's flag word in face order. Used to check which edges of split polygons are
// marked faux.
std::vector<uint32_t> faceFlags(const CMesh& mesh)
{
    std::vector<uint32_t> out;
    for (const CFace& f : mesh.face)
        out.push_back(f.flags);
    return out;
}

// One import case. code is the expected return value. mask is what importOff must write. vertices
// and faces describe the mesh left behind, including the partial mesh that a failing import keeps.
struct OffCase
{
    const char* name;
    std::string text;
    int code;
    int mask;
    int vertices; // expected vertex count
    std::vector<Tri> faces;
};

// Four corners of a unit square with no header, spliced into the quadrilateral cases as vertex
// lines.
const char* const kSquare = "0 0 0\n1 0 0\n1 1 0\n0 1 0\n";

TEST(OffImport, Table)
{
    // In these cases an unrecognised header leaves mask 0, while a known header that fails later
    // reports Coord | Faces. Data read before the failure stays in the mesh. For example,
    // "missing-coordinate" keeps its one complete vertex, and "faces-missing" keeps the one face
    // it got before the file ended.
    const std::vector<OffCase> cases = {
        {"counts-next-line",
         "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         0,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        {"counts-same-line",
         "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 2 1 0\n",
         0,
         Coord | Faces,
         3,
         {{2, 1, 0}}},
        {"comments-blank-lines-crlf",
         "# made by hand\r\nOFF\r\n\r\n# counts\r\n3 1 0\r\n0 0 0\r\n  # indented comment\r\n1 0 "
         "0\r\n0 1 0\r\n\r\n3 0 1 2\r\n",
         0,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        // A vertex may continue on the next line.
        {"vertex-over-two-lines",
         "OFF\n3 1 0\n0 0\n0\n1 0 0\n0 1 0\n3 0 1 2\n",
         0,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        {"trailing-garbage",
         "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\nnot part of it 7 7\n",
         0,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        {"face-color-values",
         "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2 255 0 0\n",
         0,
         Coord | Faces | FaceColor,
         3,
         {{0, 1, 2}}},
        {"noff",
         "NOFF\n3 1 0\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n3 0 1 2\n",
         0,
         Coord | Normals | Faces,
         3,
         {{0, 1, 2}}},
        {"stoff",
         "STOFF\n3 1 0\n0 0 0 0 0\n1 0 0 1 0\n0 1 0 0 1\n3 0 1 2\n",
         0,
         Coord | Faces | VertTex,
         3,
         {{0, 1, 2}}},
        {"stcnoff",
         "STCNOFF\n3 1 0\n0 0 0 0 0 1 255 0 0 0.5 0.5\n1 0 0 0 0 1 7 0 0\n0 1 0 0 0 1 0 0\n3 0 1 "
         "2\n",
         0,
         Coord | Normals | Faces | VertTex | Colors | FaceColor,
         3,
         {{0, 1, 2}}},
        {"no-faces", "OFF\n2 0 0\n0 0 0\n1 1 1\n", 0, Coord | Faces, 2, {}},
        // Errors.
        {"missing-file-keyword", "PLY\n3 1 0\n", 3, 0, 0, {}},
        {"empty-file", "", 3, 0, 0, {}},
        {"only-comments", "# nothing\n\n", 3, 0, 0, {}},
        {"n-dimensional", "nOFF\n4\n3 1 0\n", 6, 0, 0, {}},
        {"homogeneous", "4OFF\n3 1 0\n0 0 0 1\n", 4, Coord | Faces, 0, {}},
        {"two-counts", "OFF\n3 1\n", 2, Coord | Faces, 0, {}},
        {"no-counts", "OFF\n", 2, Coord | Faces, 0, {}},
        {"count-not-a-number", "OFF\n3 x 0\n", 2, Coord | Faces, 0, {}},
        {"negative-count", "OFF\n-3 1 0\n", 2, Coord | Faces, 0, {}},
        // A count the file cannot hold is read until the file ends, never
        // reserved for.
        {"huge-vertex-count", "OFF\n2000000000 1 0\n0 0 0\n", 2, Coord | Faces, 1, {}},
        {"huge-face-count",
         "OFF\n3 2000000000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         2,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        {"missing-coordinate", "OFF\n2 0 0\n0 0 0\n1 1\n", 2, Coord | Faces, 1, {}},
        {"index-too-big", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", 2, Coord | Faces, 3, {}},
        {"index-negative", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", 2, Coord | Faces, 3, {}},
        {"index-not-a-number",
         "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 one 2\n",
         2,
         Coord | Faces,
         3,
         {}},
        {"face-of-two", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n2 0 1\n", 7, Coord | Faces, 3, {}},
        {"face-truncated", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1\n", 2, Coord | Faces, 3, {}},
        {"faces-missing",
         "OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n",
         2,
         Coord | Faces,
         3,
         {{0, 1, 2}}},
        {"color-five-values",
         "COFF\n1 0 0\n0 0 0 1 2 3 4 5\n",
         2,
         Coord | Faces | Colors | FaceColor,
         0,
         {}},
        {"color-two-values",
         "COFF\n1 0 0\n0 0 0 1 2\n",
         2,
         Coord | Faces | Colors | FaceColor,
         0,
         {}},
        {"color-index-outside-map",
         "COFF\n1 0 0\n0 0 0 256\n",
         2,
         Coord | Faces | Colors | FaceColor,
         0,
         {}},
    };
    // All cases reuse the single name "case.off" in one temporary directory, so each write
    // replaces the previous case's file.
    TempDir dir;
    for (const OffCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh mesh;
        mesh.face.resize(3); // must be emptied by the import
        // Starting at -1 means a case expecting 0 proves that the import wrote the mask, even when
        // it fails at the header.
        int mask = -1;
        EXPECT_EQ(c.code, importOff(mesh, dir.write("case.off", c.text), &mask));
        EXPECT_EQ(c.mask, mask);
        // Runs on failing cases too, so a partially read mesh must still be internally consistent.
        expectMeshSane(mesh);
        EXPECT_EQ(c.vertices, int(mesh.vert.size()));
        EXPECT_EQ(c.faces, triangles(mesh));
    }
    CMesh mesh;
    int mask = 0;
    // A file that cannot be opened returns 1, distinct from every parse failure in the table.
    EXPECT_EQ(1, importOff(mesh, dir.path("absent.off"), &mask));
}

TEST(OffImport, VertexValues)
{
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    // Vertex 0 gives an integer RGB colour and vertex 1 a float RGBA colour. The "3e2" coordinate
    // checks that exponent notation is accepted.
    ASSERT_EQ(0, importOff(mesh,
                           dir.write("v.off", "CNOFF\n2 0 0\n1.5 -2 3e2 0 1 0 255 0 0\n"
                                              "4 5 6 0 0 -1 1.0 0 0 0.5\n"),
                           &mask));
    ASSERT_EQ(2u, mesh.vert.size());
    EXPECT_EQ((std::array<float, 3>{1.5f, -2, 300}), mesh.vert[0].p);
    EXPECT_EQ((std::array<float, 3>{0, 1, 0}), mesh.vert[0].n);
    EXPECT_EQ((std::array<float, 3>{0, 0, -1}), mesh.vert[1].n);
    // Integer 255 0 0 and float 1.0 0 0 are the same red; float alpha 0.5
    // truncates to 127.
    EXPECT_EQ((Color{255, 0, 0, 255}), mesh.vert[0].c);
    EXPECT_EQ((Color{255, 0, 0, 127}), mesh.vert[1].c);
    // vn must match the number of vertex records, not only vert.size().
    EXPECT_EQ(2, mesh.vn);
}

TEST(OffImport, ColorsFromTheFile)
{
    struct ColorCase
    {
        const char* values;
        Color color;
    };
    // Integers are clamped to 0..255. Floats are multiplied by 255, truncated and clamped. For
    // example, "0.5 0.25 1 0" gives 127, 63, 255, 0, and "2.0 -1.0 0.1" gives 255, 0, 25 (0.1·255
    // = 25.5). Three values leave alpha at 255. A single value is looked up in the colour map.
    const std::vector<ColorCase> cases = {
        {"255 0 0", {255, 0, 0, 255}},
        {"1.0 0 0", {255, 0, 0, 255}},
        {"10 20 30 40", {10, 20, 30, 40}},
        {"0.5 0.25 1 0", {127, 63, 255, 0}},
        {"300 -5 0", {255, 0, 0, 255}}, // clamped
        {"2.0 -1.0 0.1", {255, 0, 25, 255}},
        {"180", {255, 0, 0, 255}}, // colour map: cube red
        {"5", {0, 0, 255, 255}},
        {"215", {255, 255, 255, 255}},
        {"216", {0, 0, 0, 255}}, // grey ramp
        {"255", {255, 255, 255, 255}},
        {"", {255, 255, 255, 255}}, // no colour: the vertex default
    };
    TempDir dir;
    for (const ColorCase& c : cases) {
        SCOPED_TRACE(c.values);
        CMesh mesh;
        int mask = 0;
        // One vertex and no faces. The case's values follow the coordinates on the same line, so
        // the empty case leaves a bare vertex.
        const std::string text = std::string("COFF\n1 0 0\n0 0 0 ") + c.values + "\n";
        ASSERT_EQ(0, importOff(mesh, dir.write("c.off", text), &mask));
        ASSERT_EQ(1u, mesh.vert.size());
        EXPECT_EQ(c.color, mesh.vert[0].c);
    }
}

TEST(OffImport, PolygonsBecomeFlaggedFans)
{
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    // A pentagon and a hexagon, both convex, which have more than four corners and so take no
    // diagonal choice.
    const std::string text = "OFF\n6 2 0\n0 0 0\n1 0 0\n2 1 0\n1 2 0\n0 2 0\n-1 1 0\n"
                             "5 0 1 2 3 4\n6 0 1 2 3 4 5\n";
    ASSERT_EQ(0, importOff(mesh, dir.write("fan.off", text), &mask));
    // Polygonal is reported once a face with more than three corners is split. The triangle-only
    // cases in the table never report it.
    EXPECT_EQ(Coord | Faces | Polygonal, mask);
    // Each polygon is fanned from its first corner into n−2 triangles: 3 for the pentagon, then 4
    // for the hexagon.
    EXPECT_EQ((std::vector<Tri>{
                  {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}}),
              triangles(mesh));
    // Inner fan triangles have two internal edges (F0 | F2). The first triangle's only internal
    // edge is edge 2 (2→0), and the last triangle's is edge 0 (0→3 or 0→4). So every fan diagonal
    // is faux on both of its triangles.
    EXPECT_EQ((std::vector<uint32_t>{F2, F0 | F2, F0, F2, F0 | F2, F0 | F2, F0}), faceFlags(mesh));
}

TEST(OffImport, QuadrilateralTakesTheBetterDiagonal)
{
    struct QuadCase
    {
        const char* name;
        const char* vertices;
        std::vector<Tri> faces;
    };
    // For corners 0 1 2 3, the A-C split gives {0,1,2},{0,2,3}. The B-D split starts at corner 1
    // and gives {1,2,3},{1,3,0}.
    const std::vector<QuadCase> cases = {
        // A rhombus long along A-C: the B-D split has the rounder triangles.
        {"long-ac", "-2 0 0\n0 1 0\n2 0 0\n0 -1 0\n", {{1, 2, 3}, {1, 3, 0}}},
        {"long-bd", "0 1 0\n-2 0 0\n0 -1 0\n2 0 0\n", {{0, 1, 2}, {0, 2, 3}}},
        // Equal quality: A-C stays.
        {"square", kSquare, {{0, 1, 2}, {0, 2, 3}}},
        // A concave quadrilateral with its notch at A: B-D has the rounder
        // triangles but folds them back onto each other, A-C does not.
        {"bd-folds", "1 0.5 0\n0 0 0\n2 0 0\n1 2 0\n", {{0, 1, 2}, {0, 2, 3}}},
        // The notch at B: A-C folds, B-D is taken.
        {"ac-folds", "0 0 0\n1 0.5 0\n2 0 0\n1 2 0\n", {{1, 2, 3}, {1, 3, 0}}},
    };
    TempDir dir;
    for (const QuadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh mesh;
        int mask = 0;
        // A single quadrilateral face over the case's four vertices.
        const std::string text = std::string("OFF\n4 1 0\n") + c.vertices + "4 0 1 2 3\n";
        ASSERT_EQ(0, importOff(mesh, dir.write("q.off", text), &mask));
        EXPECT_EQ(Coord | Faces | Polygonal, mask);
        EXPECT_EQ(c.faces, triangles(mesh));
        // The diagonal is the internal edge of both triangles.
        EXPECT_EQ((std::vector<uint32_t>{F2, F0}), faceFlags(mesh));
    }
}

TEST(OffImport, DiagonalIsNotUsedTwice)
{
    // Two rhombi long along B-D share their A-C diagonal 0-2. On its own the
    // second one is split along 0-2; after the first it must use 4-5.
    const std::string vertices = "0 1 0\n-2 0 0\n0 -1 0\n2 0 0\n-2 0 1\n2 0 1\n";
    // Quad 0 1 2 3 is long along 1-3 and so splits along 0-2. Quad 0 4 2 5 alone also prefers 0-2.
    TempDir dir;
    CMesh alone, both;
    int mask = 0;
    ASSERT_EQ(
        0, importOff(alone, dir.write("a.off", "OFF\n6 1 0\n" + vertices + "4 0 4 2 5\n"), &mask));
    EXPECT_EQ((std::vector<Tri>{{0, 4, 2}, {0, 2, 5}}), triangles(alone));
    ASSERT_EQ(0, importOff(both,
                           dir.write("b.off", "OFF\n6 2 0\n" + vertices + "4 0 1 2 3\n4 0 4 2 5\n"),
                           &mask));
    // After the first quad has used 0-2, the second takes its B-D split, starting from its second
    // corner 4.
    EXPECT_EQ((std::vector<Tri>{{0, 1, 2}, {0, 2, 3}, {4, 2, 5}, {4, 5, 0}}), triangles(both));
    // The set of used diagonals belongs to one file: importing the single
    // quadrilateral again gives the A-C split again.
    CMesh again;
    // Reimports the same single-quad file into a fresh mesh.
    ASSERT_EQ(0, importOff(again, dir.path("a.off"), &mask));
    EXPECT_EQ(triangles(alone), triangles(again));
}

TEST(OffImport, TriangleQuality)
{
    // The corner 0.8660254 approximates √3/2, so the equilateral triangle scores 1 up to the
    // tolerance.
    EXPECT_NEAR(1.0, triangleQuality({0, 0, 0}, {1, 0, 0}, {0.5f, 0.8660254f, 0}), 1e-6);
    // Collinear points score exactly 0.
    EXPECT_EQ(0.0, triangleQuality({0, 0, 0}, {1, 0, 0}, {2, 0, 0}));
    // A repeated point (a zero-length side) also scores exactly 0.
    EXPECT_EQ(0.0, triangleQuality({0, 0, 0}, {0, 0, 0}, {2, 0, 0}));
    // Right isosceles: 2r/R = 2 (sqrt2 - 1) = 0.828.
    EXPECT_NEAR(0.8284271, triangleQuality({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), 1e-6);
}

TEST(OffImport, EveryPrefix)
{
    TempDir dir;
    // Five vertices with colours in several forms (integer RGB, float RGBA, a map index, three
    // values) after a comment line. The faces are a triangle, a quadrilateral and a pentagon,
    // which fan into 1 + 2 + 3 triangles.
    const std::string text = "COFF\n# c\n5 3 0\n0 0 0 255 0 0\n1 0 0 0.0 1.0 0.0 0.5\n"
                             "1 1 0 180\n0 1 0 9 9 9\n0.5 2 0 1 1 1\n"
                             "3 0 1 2\n4 0 1 2 3\n5 0 1 4 2 3\n";
    // The callback gets the prefix length, the import's return code and the mesh it produced.
    forEachPrefix(dir, "p.off", text, importOff, [&](size_t len, int code, const CMesh& mesh) {
        if (len == text.size()) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(5, mesh.vn);
            EXPECT_EQ(1 + 2 + 3, mesh.fn);
        } else {
            // Any shorter prefix must end in success, 2 or 3, the codes the table uses for a
            // finished file, a broken body and a broken header.
            EXPECT_TRUE(code == 0 || code == 2 || code == 3) << code;
        }
    });
}

} // namespace
