// Imports of mesh files written by other programs (the Debian packages
// assimp-testmodels and libcgal-demo, fetched as data by
// scripts/fetch-test-meshes.sh into the folder named by VISTREL_TEST_MESHES).
// Each import is compared with what an independent plain scanner reads from
// the same file: vertex count and positions, colours where the file has
// them, the triangles each polygon becomes, and the load mask.
#include "mesh/meshimport.h"
#include "meshscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

const char* const kAssimp = "assimp-testmodels/usr/share/assimp/models/";
const char* const kCgal = "libcgal-demo/data/";

// The cache folder, or empty after recording why it is unusable.
std::string cacheFolder()
{
    const char* env = std::getenv("VISTREL_TEST_MESHES");
    std::string dir = env ? env : "";
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir + "/" + kAssimp, ec) ||
        !std::filesystem::is_directory(dir + "/" + kCgal + "meshes", ec)) {
        ADD_FAILURE() << "VISTREL_TEST_MESHES is " << (env ? "'" + dir + "'" : "unset")
                      << " and does not hold the test meshes: run scripts/fetch-test-meshes.sh "
                         "<folder> and set VISTREL_TEST_MESHES=<folder> (scripts/test.sh does "
                         "both)";
        return std::string();
    }
    return dir + "/";
}

class RealFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _dir = cacheFolder();
        ASSERT_FALSE(_dir.empty());
    }
    std::string path(const std::string& relative) const { return _dir + relative; }

private:
    std::string _dir;
};

enum class Format
{
    Ply,
    StlBinary,
    StlAscii,
    Off,
    Obj
};

ScannedMesh scan(Format f, const std::string& path)
{
    switch (f) {
    case Format::Ply:
        return scanPly(path);
    case Format::StlBinary:
        return scanStlBinary(path);
    case Format::StlAscii:
        return scanStlAscii(path);
    case Format::Off:
        return scanOff(path);
    case Format::Obj:
        return scanObj(path);
    }
    return ScannedMesh();
}

int kindOf(Format f)
{
    switch (f) {
    case Format::Ply:
        return ImporterPly;
    case Format::StlBinary:
    case Format::StlAscii:
        return ImporterStl;
    case Format::Off:
        return ImporterOff;
    case Format::Obj:
        return ImporterObj;
    }
    return ImporterUnknown;
}

// Decimal text read by two correct parsers, or through double first, may
// differ in the last place; a misread digit is far larger.
bool near(float a, float b)
{
    return std::fabs(a - b) <= 4e-7f * std::max(std::fabs(a), std::fabs(b));
}

::testing::AssertionResult samePosition(const std::array<float, 3>& a,
                                        const std::array<float, 3>& b)
{
    for (int k = 0; k < 3; ++k)
        if (!near(a[size_t(k)], b[size_t(k)]))
            return ::testing::AssertionFailure()
                   << "(" << a[0] << " " << a[1] << " " << a[2] << ") != (" << b[0] << " " << b[1]
                   << " " << b[2] << ")";
    return ::testing::AssertionSuccess();
}

// Compares an import with the scan of the same file.
void expectMatchesScan(const CMesh& mesh, const ScannedMesh& s)
{
    ASSERT_EQ(size_t(mesh.vn), s.positions.size());
    ASSERT_EQ(mesh.fn, s.triangles());
    ASSERT_EQ(mesh.vert.size(), size_t(mesh.vn)); // importers delete nothing
    ASSERT_EQ(mesh.face.size(), size_t(mesh.fn));

    for (size_t i = 0; i < s.positions.size(); ++i)
        ASSERT_TRUE(samePosition(mesh.vert[i].p, s.positions[i])) << "vertex " << i;
    // As numbers, so that a failure prints them readably.
    const auto rgba = [](const std::array<uint8_t, 4>& c) {
        return std::array<int, 4>{c[0], c[1], c[2], c[3]};
    };
    for (size_t i = 0; i < s.colors.size(); ++i)
        ASSERT_EQ(rgba(mesh.vert[i].c), rgba(s.colors[i])) << "colour of vertex " << i;

    // Polygon k becomes the next n - 2 triangles, made of its own corners
    // only; a triangle stays as it is.
    size_t t = 0;
    for (size_t k = 0; k < s.polygons.size(); ++k) {
        const std::vector<int>& poly = s.polygons[k];
        for (size_t j = 0; j + 2 < poly.size(); ++j, ++t) {
            const std::array<int, 3>& v = mesh.face[t].v;
            if (poly.size() == 3) {
                ASSERT_EQ(v, (std::array<int, 3>{poly[0], poly[1], poly[2]}))
                    << "triangle " << t << " from polygon " << k;
                continue;
            }
            for (int c : v)
                ASSERT_NE(std::find(poly.begin(), poly.end(), c), poly.end())
                    << "triangle " << t << " uses corner " << c << " outside polygon " << k;
        }
    }

    for (const CVertex& v : mesh.vert)
        for (float x : v.p)
            ASSERT_TRUE(std::isfinite(x)) << "bounding box is not finite";
}

struct LoadCase
{
    const char* folder;
    const char* file;
    Format format;
    int code;        // 0, or the OBJ warning the file earns
    const char* why; // what the file shows
};

const LoadCase kLoads[] = {
    // PLY
    {kAssimp, "PLY/cube.ply", Format::Ply, 0,
     "ASCII quads; blanks after header words; float32/uint8/int32 names; vertex_index"},
    {kAssimp, "PLY/cube_binary.ply", Format::Ply, 0, "binary little-endian triangles"},
    {kCgal, "meshes/sphere.ply", Format::Ply, 0, "ASCII with double coordinates"},
    {kCgal, "meshes/colored_tetra.ply", Format::Ply, 0,
     "ASCII doubles, normals, colours, extra face properties and an edge element"},
    {kCgal, "points_3/spheres.ply", Format::Ply, 0,
     "binary point cloud of doubles with double normals"},
    {kCgal, "points_3/b9_training.ply", Format::Ply, 0,
     "binary point cloud with colours and an int label"},
    // STL
    {kAssimp, "STL/Spider_ascii.stl", Format::StlAscii, 0, "ASCII"},
    {kAssimp, "STL/Spider_binary.stl", Format::StlBinary, 0, "binary, text header"},
    {kAssimp, "STL/sphereWithHole.stl", Format::StlAscii, 0, "ASCII"},
    {kAssimp, "STL/triangle_with_two_solids.stl", Format::StlAscii, 0, "two solids in one file"},
    {kAssimp, "STL/3DSMaxExport.STL", Format::StlBinary, 0, "binary; ending in capitals"},
    {kAssimp, "STL/Wuson.stl", Format::StlBinary, 0, "binary, header naming its writer"},
    {kCgal, "meshes/pig.stl", Format::StlBinary, 0, "binary, header of blanks"},
    {kCgal, "meshes/sphere.stl", Format::StlBinary, 0, "binary, header saying binary"},
    // OFF
    {kAssimp, "OFF/Cube.off", Format::Off, 0, "quadrilaterals"},
    {kAssimp, "OFF/Wuson.off", Format::Off, 0, "triangles"},
    {kCgal, "meshes/double-torus-example.off", Format::Off, 0, "polygons of 4 to 7 corners"},
    {kCgal, "meshes/mpi.off", Format::Off, 0, "polygons of 3 to 10 corners"},
    {kCgal, "meshes/sphere966.off", Format::Off, 0, "comment lines before the keyword"},
    {kCgal, "meshes/prim.off", Format::Off, 0, "a line after the last face"},
    {kCgal, "meshes/cactus.off", Format::Off, 0, "COFF, integer RGBA"},
    {kCgal, "meshes/dino.off", Format::Off, 0, "COFF, integer RGBA"},
    // OBJ. Warnings: 7 = a texture of the library is missing, 5 = a material
    // the file uses is not defined.
    {kAssimp, "OBJ/spider.obj", Format::Obj, 7,
     "MTL with textures named .\\x.jpg, a name that exists only on Windows"},
    {kAssimp, "OBJ/regr01.obj", Format::Obj, 0,
     "MTL materials selected between vertex lines colour those vertices"},
    {kAssimp, "OBJ/cube_usemtl.obj", Format::Obj, 5, "uses mtl3, which its MTL lacks"},
    {kAssimp, "OBJ/box_mat_with_spaces.obj", Format::Obj, 0,
     "material names with blanks; quadrilaterals"},
    {kAssimp, "OBJ/WusonOBJ.obj", Format::Obj, 0, "v//vn corners; fewer normals than vertices"},
    {kAssimp, "OBJ/concave_polygon.obj", Format::Obj, 0,
     "one concave polygon of 66 corners, tesselated"},
    {kAssimp, "OBJ/regr_3429812.obj", Format::Obj, 0, "last line without a line end"},
    {kAssimp, "OBJ/cube_with_vertexcolors.obj", Format::Obj, 0, "colours in the v lines"},
};

TEST_F(RealFiles, ImportMatchesIndependentScan)
{
    for (const LoadCase& c : kLoads) {
        const std::string file = path(std::string(c.folder) + c.file);
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        const ScannedMesh s = scan(c.format, file);
        ASSERT_EQ(s.error, "");

        CMesh mesh;
        const MeshImportResult r = importMesh(mesh, file);
        EXPECT_EQ(r.kind, kindOf(c.format));
        EXPECT_EQ(r.code, c.code) << importerMessage(r.kind, r.code);
        EXPECT_TRUE(importSucceeded(r.kind, r.code));
        EXPECT_EQ(r.mask, s.mask) << std::hex << "mask 0x" << r.mask << ", scan 0x" << s.mask;
        if (c.format == Format::Obj) {
            EXPECT_EQ(mesh.textures, s.textures);
        }
        expectMatchesScan(mesh, s);
    }
}

// Files that the import must reject, each with the code its text earns.
struct RejectCase
{
    const char* file;
    int code;
    const char* why;
};

const RejectCase kRejects[] = {
    {"PLY/Wuson.ply", 5, "a header line 'Created by ...' without the comment keyword"},
    {"PLY/issue623.ply", 16, "vertex records declare a list that the lines do not hold"},
    {"PLY/pond.0.ply", 16, "binary data 69 bytes short of the 70051 declared vertices"},
    {"OFF/invalid.off", 2, "counts line '3 4' with two counts"},
    {"invalid/OutOfMemory.off", 2, "353535235358 vertices declared, 8 present"},
    {"invalid/empty.ply", 3, "empty file"},
    {"invalid/empty.off", 3, "empty file"},
    {"invalid/empty.obj", 16, "empty file"},
    {"OBJ/box_UTF16BE.obj", 16, "UTF-16 text: no line starts with 'v '"},
    {"invalid/malformed.obj", 28, "face 'f 4 12 2 1' with 8 vertices"},
    {"invalid/malformed2.obj", 26, "face line 'f' without corners"},
};

TEST_F(RealFiles, BrokenFilesAreRejected)
{
    for (const RejectCase& c : kRejects) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.why);
        CMesh mesh;
        const MeshImportResult r = importMesh(mesh, path(std::string(kAssimp) + c.file));
        EXPECT_EQ(r.code, c.code) << importerMessage(r.kind, r.code);
        EXPECT_FALSE(importSucceeded(r.kind, r.code));
        // What is left must still be a consistent mesh.
        for (const CFace& f : mesh.face)
            for (int v : f.v)
                ASSERT_TRUE(v >= 0 && size_t(v) < mesh.vert.size());
    }
}

// The same model written twice by other programs.
enum class Match
{
    InOrder, // face k of one has the corner positions of face k of the other
    AsSet    // the same triangles in any order, corners in any order
};

struct TwinCase
{
    const char* folderA;
    const char* a;
    const char* folderB;
    const char* b;
    Match match;
    float tolerance; // on positions: 0 when both hold the same binary values
    const char* why;
};

const TwinCase kTwins[] = {
    {kAssimp, "PLY/cube.ply", kAssimp, "PLY/cube_binary.ply", Match::InOrder, 0,
     "ASCII quadrilaterals and the binary triangles of their split"},
    {kAssimp, "STL/Spider_ascii.stl", kAssimp, "STL/Spider_binary.stl", Match::InOrder, 1e-6f,
     "ASCII with six decimals and binary floats"},
    {kAssimp, "OBJ/WusonOBJ.obj", kAssimp, "STL/Wuson.stl", Match::InOrder, 0,
     "OBJ and binary STL from one exporter"},
    {kAssimp, "OFF/Wuson.off", kAssimp, "STL/Wuson.stl", Match::AsSet, 0,
     "OFF and binary STL, faces reordered and turned"},
    {kCgal, "meshes/sphere.ply", kCgal, "meshes/sphere.stl", Match::AsSet, 0,
     "ASCII PLY of doubles and binary STL, faces reordered"},
};

using Triangle = std::array<std::array<float, 3>, 3>;

std::vector<Triangle> triangles(const CMesh& mesh)
{
    std::vector<Triangle> out;
    for (const CFace& f : mesh.face)
        out.push_back({mesh.vert[size_t(f.v[0])].p, mesh.vert[size_t(f.v[1])].p,
                       mesh.vert[size_t(f.v[2])].p});
    return out;
}

TEST_F(RealFiles, TwinsGiveTheSameMesh)
{
    for (const TwinCase& c : kTwins) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + ": " + c.why);
        CMesh a, b;
        const MeshImportResult ra = importMesh(a, path(std::string(c.folderA) + c.a));
        const MeshImportResult rb = importMesh(b, path(std::string(c.folderB) + c.b));
        ASSERT_TRUE(importSucceeded(ra.kind, ra.code)) << importerMessage(ra.kind, ra.code);
        ASSERT_TRUE(importSucceeded(rb.kind, rb.code)) << importerMessage(rb.kind, rb.code);
        ASSERT_EQ(a.fn, b.fn);
        std::vector<Triangle> ta = triangles(a), tb = triangles(b);
        if (c.match == Match::AsSet) {
            for (std::vector<Triangle>* t : {&ta, &tb}) {
                for (Triangle& tri : *t)
                    std::sort(tri.begin(), tri.end());
                std::sort(t->begin(), t->end());
            }
        }
        for (size_t k = 0; k < ta.size(); ++k)
            for (size_t c3 = 0; c3 < 3; ++c3)
                for (size_t x = 0; x < 3; ++x)
                    ASSERT_LE(std::fabs(ta[k][c3][x] - tb[k][c3][x]), c.tolerance)
                        << "triangle " << k << " corner " << c3;
        // Identical meshes when both share their vertices the same way.
        if (a.vn == b.vn && c.match == Match::InOrder) {
            for (size_t k = 0; k < a.face.size(); ++k)
                ASSERT_EQ(a.face[k].v, b.face[k].v) << "triangle " << k;
        }
    }
}

} // namespace
