// STL import: binary/ASCII twins, the size rule, the lost last facet, broken
// and truncated files.
#include "mesh/import_stl.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Tri = std::array<float, 9>;

const std::vector<Tri> kTris = {
    {0, 0, 0, 1, 0, 0, 0, 1, 0},
    {1, 0, 0, 1, 1, 0, 0, 1, 0},
    {-2.5f, 3, 1e-3f, 4, -5, 6, 7.25f, 8, -9},
};

// header: the 80 header bytes (padded with spaces), count as written.
std::string binaryStl(const std::vector<Tri>& tris, const std::string& header, uint32_t count)
{
    std::string out = header;
    out.resize(80, ' ');
    putU32(out, count);
    for (const Tri& t : tris) {
        for (int i = 0; i < 3; ++i)
            putFloat(out, 0.5f); // normal: ignored
        for (float v : t)
            putFloat(out, v);
        putU16(out, 0x1234);
    }
    return out;
}

std::string asciiStl(const std::vector<Tri>& tris, const char* lineEnd = "\n", bool endsolid = true)
{
    std::string out = std::string("solid test") + lineEnd;
    char buf[200];
    for (const Tri& t : tris) {
        out += std::string("  facet normal 0 0 1") + lineEnd + "    outer loop" + lineEnd;
        for (int c = 0; c < 3; ++c) {
            std::snprintf(buf, sizeof buf, "      vertex %.9g %.9g %.9g%s", t[3 * c], t[3 * c + 1],
                          t[3 * c + 2], lineEnd);
            out += buf;
        }
        out += std::string("    endloop") + lineEnd + "  endfacet" + lineEnd;
    }
    if (endsolid)
        out += std::string("endsolid test") + lineEnd;
    return out;
}

std::string withoutFirstLine(const std::string& text)
{
    return text.substr(text.find('\n') + 1);
}

void expectTriangles(const CMesh& mesh, const std::vector<Tri>& tris)
{
    expectMeshSane(mesh);
    ASSERT_EQ(tris.size(), mesh.face.size());
    ASSERT_EQ(3 * tris.size(), mesh.vert.size());
    EXPECT_EQ(int(tris.size()), mesh.fn);
    EXPECT_EQ(int(3 * tris.size()), mesh.vn);
    for (size_t i = 0; i < tris.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            // Vertices are not shared: facet i owns vertices 3i .. 3i+2.
            EXPECT_EQ(int(3 * i) + c, mesh.face[i].v[c]);
            const CVertex& v = mesh.vert[mesh.face[i].v[c]];
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(tris[i][3 * c + k], v.p[k]) << "facet " << i << " corner " << c;
        }
        EXPECT_EQ((std::array<float, 3>{0, 0, 0}), mesh.face[i].n);
    }
}

struct StlCase
{
    const char* name;
    std::string bytes;
    int code;
    std::vector<Tri> tris; // the facets the mesh must hold afterwards
};

TEST(StlImport, Table)
{
    std::vector<Tri> negative = {{-1, -2, -3, 1, 0, 0, 0, 1, 0}};
    std::vector<Tri> twoFirst(kTris.begin(), kTris.begin() + 2);
    std::string lostLastNoNewline = asciiStl(kTris, "\n", false);
    lostLastNoNewline.pop_back(); // ends right after "endfacet"
    const std::string garbage = "\xff\xfe garbage after the facets";
    const std::vector<StlCase> cases = {
        // A plain-text header is still binary when the size matches the count.
        {"binary-text-header", binaryStl(kTris, "solid looks like ascii", 3), 0, kTris},
        {"binary-empty", binaryStl({}, "solid nothing", 0), 0, {}},
        // Size does not match, but a negative coordinate puts a high bit in
        // the probed bytes: binary, and the trailing bytes are ignored.
        {"binary-trailing-garbage", binaryStl(negative, "solid x", 1) + garbage, 0, negative},
        // A count the file cannot hold: the complete facets are kept.
        {"binary-count-too-big", binaryStl(negative, "bin", 5), 2, negative},
        {"binary-huge-count", binaryStl(negative, "bin", 0xffffffffu), 2, negative},
        {"ascii", asciiStl(kTris), 0, kTris},
        {"ascii-crlf", asciiStl(kTris, "\r\n"), 0, kTris},
        // Without "endsolid" the last facet is lost, newline or not.
        {"ascii-no-endsolid", asciiStl(kTris, "\n", false), 0, twoFirst},
        {"ascii-ends-at-endfacet", lostLastNoNewline, 0, twoFirst},
        {"ascii-trailing-garbage", asciiStl(kTris) + "garbage 1 2\n", 0, kTris},
        {"ascii-header-only", "solid empty\nendsolid empty\n", 0, {}},
        {"empty-file", "", 0, {}},
        // Lines that are not a facet start are skipped until one matches,
        // whatever their number of words: several solids in one file.
        {"ascii-junk-between",
         "solid j\njunk line here\n" + withoutFirstLine(asciiStl({kTris[0]})) +
             "solid second part\n" + withoutFirstLine(asciiStl({kTris[1]})),
         0,
         {kTris[0], kTris[1]}},
        {"ascii-two-word-junk",
         "solid j\njunk line\n" + withoutFirstLine(asciiStl({kTris[0]})),
         0,
         {kTris[0]}},
        {"ascii-vertex-missing",
         "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\n"
         "endfacet\nendsolid\n",
         2,
         {}},
        {"ascii-vertex-not-a-number",
         "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 x 0\nvertex 0 1 "
         "0\nendloop\nendfacet\nendsolid\n",
         2,
         {}},
    };
    TempDir dir;
    for (const StlCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh mesh;
        mesh.vert.resize(7); // must be emptied by the import
        mesh.color = {1, 2, 3, 4};
        int mask = 0;
        EXPECT_EQ(c.code, importStl(mesh, dir.write("case.stl", c.bytes), &mask));
        EXPECT_EQ(Mask::IOM_VERTEXCOORD | Mask::IOM_FACEINDEX, mask);
        EXPECT_EQ((std::array<uint8_t, 4>{128, 128, 128, 255}), mesh.color);
        expectTriangles(mesh, c.tris);
    }
}

TEST(StlImport, MissingFile)
{
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    EXPECT_EQ(1, importStl(mesh, dir.path("absent.stl"), &mask));
    EXPECT_EQ(0, mesh.vn);
}

TEST(StlImport, BinaryAndAsciiTwinsGiveTheSameMesh)
{
    TempDir dir;
    CMesh a, b;
    int mask = 0;
    ASSERT_EQ(0, importStl(a, dir.write("a.stl", binaryStl(kTris, "", 3)), &mask));
    ASSERT_EQ(0, importStl(b, dir.write("b.stl", asciiStl(kTris)), &mask));
    ASSERT_EQ(a.vert.size(), b.vert.size());
    for (size_t i = 0; i < a.vert.size(); ++i)
        EXPECT_EQ(a.vert[i].p, b.vert[i].p);
    ASSERT_EQ(a.face.size(), b.face.size());
    for (size_t i = 0; i < a.face.size(); ++i)
        EXPECT_EQ(a.face[i].v, b.face[i].v);
}

TEST(StlImport, LargeBinaryCrossesReadChunks)
{
    std::vector<Tri> many;
    for (int i = 0; i < 20000; ++i)
        many.push_back({float(i), 0, 0, 0, float(i), 0, 0, 0, float(-i)});
    TempDir dir;
    CMesh mesh;
    int mask = 0;
    ASSERT_EQ(0, importStl(mesh, dir.write("big.stl", binaryStl(many, "", 20000)), &mask));
    expectTriangles(mesh, many);
}

TEST(StlImport, EveryPrefixOfBinary)
{
    TempDir dir;
    const std::string bytes = binaryStl(kTris, "solid header text", 3);
    forEachPrefix(dir, "p.stl", bytes, importStl, [&](size_t len, int code, const CMesh& mesh) {
        if (len == bytes.size()) {
            EXPECT_EQ(0, code);
            EXPECT_EQ(3, mesh.fn);
        } else if (len >= 84 + 12 + 128) {
            // High bits from the negative coordinates make it binary: the
            // count is then more than the file holds.
            EXPECT_EQ(2, code);
            EXPECT_EQ(int((len - 84) / 50), mesh.fn);
        } else {
            EXPECT_TRUE(code == 0 || code == 2) << code;
        }
    });
}

TEST(StlImport, EveryPrefixOfAscii)
{
    TempDir dir;
    const std::string bytes = asciiStl(kTris);
    forEachPrefix(dir, "p.stl", bytes, importStl, [&](size_t, int code, const CMesh& mesh) {
        EXPECT_TRUE(code == 0 || code == 2) << code;
        EXPECT_LE(mesh.fn, 3);
    });
}

} // namespace
