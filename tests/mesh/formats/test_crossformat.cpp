// The same triangle soup written as binary STL, ASCII STL, OFF and OBJ
// must import to the same positions and faces.
#include "mesh/import_obj.h"
#include "mesh/import_off.h"
#include "mesh/import_stl.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// Nine significant digits read back to the same float, so the text formats can be compared with
// exact equality against the binary STL.
std::string fmt(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    return buf;
}

TEST(CrossFormat, SameSoupSameMesh)
{
    // Three vertices of their own per triangle, as STL stores them.
    std::vector<std::array<float, 3>> pts;
    // 40 triangles of 3 corners give 120 points; each triangle keeps its own three entries, so
    // corner c of triangle t is pts[3t + c] in every format.
    for (int t = 0; t < 40; ++t)
        for (int c = 0; c < 3; ++c)
            pts.push_back({float(t) * 0.5f + float(c), float(c * t) / 7.0f - 3.0f,
                           float((t * 31 + c * 17) % 13) * 0.125f});
    const int tris = int(pts.size() / 3);

    // Binary STL layout: an 80-byte header, here all spaces, then the triangle count, then per
    // triangle a normal, three corners and a 16-bit attribute word.
    std::string stlBin(80, ' ');
    putU32(stlBin, uint32_t(tris));
    std::string stlText = "solid s\n";
    // OFF header line: vertex count, face count and an edge count of 0.
    std::string off = "OFF\n" + std::to_string(pts.size()) + " " + std::to_string(tris) + " 0\n";
    std::string obj;
    for (const auto& p : pts) {
        off += fmt(p[0]) + " " + fmt(p[1]) + " " + fmt(p[2]) + "\n";
        obj += "v " + fmt(p[0]) + " " + fmt(p[1]) + " " + fmt(p[2]) + "\n";
    }
    for (int t = 0; t < tris; ++t) {
        // All normals are zero; only positions and faces are compared below.
        for (int k = 0; k < 3; ++k)
            putFloat(stlBin, 0);
        stlText += "facet normal 0 0 0\nouter loop\n";
        for (int c = 0; c < 3; ++c) {
            const auto& p = pts[size_t(3 * t + c)];
            for (float v : p)
                putFloat(stlBin, v);
            stlText += "vertex " + fmt(p[0]) + " " + fmt(p[1]) + " " + fmt(p[2]) + "\n";
        }
        putU16(stlBin, 0);
        stlText += "endloop\nendfacet\n";
        // OFF indices start at 0, so triangle t names 3t, 3t + 1 and 3t + 2.
        const std::string a = std::to_string(3 * t), b = std::to_string(3 * t + 1),
                          c = std::to_string(3 * t + 2);
        off += "3 " + a + " " + b + " " + c + "\n";
        // OBJ indices start at 1, so the same corners are 3t + 1 to 3t + 3.
        obj += "f " + std::to_string(3 * t + 1) + " " + std::to_string(3 * t + 2) + " " +
               std::to_string(3 * t + 3) + "\n";
    }
    stlText += "endsolid s\n";

    TempDir dir;
    struct Source
    {
        const char* name;
        Importer importer;
        std::string bytes;
    };
    const std::vector<Source> sources = {{"bin.stl", importStl, stlBin},
                                         {"text.stl", importStl, stlText},
                                         {"soup.off", importOff, off},
                                         {"soup.obj", importObj, obj}};
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        CMesh mesh;
        int mask = 0;
        // Every importer must return 0 on its input before anything else is compared.
        ASSERT_EQ(0, s.importer(mesh, dir.write(s.name, s.bytes), &mask));
        expectMeshSane(mesh);
        // No importer may merge the repeated corners: one vertex per corner, in file order.
        ASSERT_EQ(pts.size(), mesh.vert.size());
        ASSERT_EQ(size_t(tris), mesh.face.size());
        // Exact equality holds only because fmt writes enough digits for the text to read back to
        // the same float.
        for (size_t i = 0; i < pts.size(); ++i)
            ASSERT_EQ(pts[i], mesh.vert[i].p) << "vertex " << i;
        // Face t must be (3t, 3t + 1, 3t + 2) in all four formats, once OBJ's 1-based indices are
        // shifted down.
        for (int t = 0; t < tris; ++t)
            ASSERT_EQ((std::array<int, 3>{3 * t, 3 * t + 1, 3 * t + 2}), mesh.face[size_t(t)].v);
    }
}

} // namespace
