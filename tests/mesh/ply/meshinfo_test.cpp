// vistrel-tool mesh-info, run as a program: the JSON schema, one mesh in every
// format giving the same counts and box, the dump, and the exit status.
#include "plywriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

using namespace plytest;

namespace {

// Outcome of one run: exit status, stdout, and stdout parsed as a JSON object.
struct ToolRun
{
    // Stays -1 if popen fails or the program ends without a normal exit, e.g. by a signal.
    int status = -1;
    QJsonObject json;
    std::string out;
};

// Runs the tool through the shell with stderr discarded, first changing to cwd when one is given.
// args is pasted in unquoted, so callers wrap paths in single quotes themselves.
ToolRun meshInfo(const std::string& args, const std::string& cwd = "")
{
    const std::string cmd = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + "'" +
                            VISTREL_TOOL_PATH + "' mesh-info " + args + " 2>/dev/null";
    ToolRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    // Reads stdout to end of file before pclose, which then waits for the child and returns its
    // wait status.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Output that is not a JSON object, such as the text mode, leaves json empty.
    r.json = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
    return r;
}

// Nine significant digits are enough for any float to read back as the same float, so the OFF and
// OBJ texts give exactly the coordinates the binary formats store and the boxes can be compared
// with equality.
std::string num(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    return buf;
}

// Appends the object's bytes as they lie in memory, in host byte order.
void putLE(std::string& out, const void* p, size_t n)
{
    out.append(static_cast<const char*>(p), n);
}

TEST(MeshInfo, SameMeshInEveryFormat)
{
    // A triangle soup (three vertices per triangle), the one mesh every
    // format can hold with the same vertex count.
    std::vector<std::array<float, 3>> pts;
    // 12 triangles of three fresh points each, 36 vertices with none shared.
    for (int t = 0; t < 12; ++t)
        for (int c = 0; c < 3; ++c)
            pts.push_back({float(t) * 0.25f + float(c), float(c * t) / 3.0f - 1.0f,
                           float((t * 7 + c * 5) % 11) * 0.5f - 2.0f});
    const int tris = int(pts.size() / 3);

    Elem v{"vertex", {{"float", "x", ""}, {"float", "y", ""}, {"float", "z", ""}}, {}};
    Elem f{"face", {{"int", "vertex_indices", "uchar"}}, {}};
    // Binary STL: an 80-byte header, a 32-bit triangle count, then per triangle a 12-byte normal,
    // three 12-byte corners and a 2-byte attribute field, 50 bytes each.
    std::string stl(80, ' ');
    const uint32_t count = uint32_t(tris);
    putLE(stl, &count, 4);
    // OFF header: vertex count, face count and an edge count of 0.
    std::string off = "OFF\n" + std::to_string(pts.size()) + " " + std::to_string(tris) + " 0\n";
    std::string obj;
    for (const auto& p : pts) {
        v.records.push_back({{p[0]}, {p[1]}, {p[2]}});
        off += num(p[0]) + " " + num(p[1]) + " " + num(p[2]) + "\n";
        obj += "v " + num(p[0]) + " " + num(p[1]) + " " + num(p[2]) + "\n";
    }
    for (int t = 0; t < tris; ++t) {
        f.records.push_back({{double(3 * t), double(3 * t + 1), double(3 * t + 2)}});
        const float normal[3] = {0, 0, 1};
        putLE(stl, normal, 12);
        for (int c = 0; c < 3; ++c)
            putLE(stl, pts[size_t(3 * t + c)].data(), 12);
        stl.append(2, '\0');
        off += "3 " + std::to_string(3 * t) + " " + std::to_string(3 * t + 1) + " " +
               std::to_string(3 * t + 2) + "\n";
        // OBJ indices start at 1, so triangle t uses 3t+1 to 3t+3 where the other formats use 3t
        // to 3t+2.
        obj += "f " + std::to_string(3 * t + 1) + " " + std::to_string(3 * t + 2) + " " +
               std::to_string(3 * t + 3) + "\n";
    }

    TempDir dir;
    // Each file is paired with the "kind" the tool must report; both PLY encodings share 1, and
    // the upper-case ".PLY" extension must still be recognised.
    const std::vector<std::pair<std::string, int>> files = {
        {dir.write("soup.ply", plyFile(Format::Ascii, {v, f})), 1},
        {dir.write("soup_be.PLY", plyFile(Format::BinaryBE, {v, f})), 1},
        {dir.write("soup.stl", stl), 2},
        {dir.write("soup.off", off), 3},
        {dir.write("soup.obj", obj), 4}};
    QJsonValue box;
    for (const auto& [path, kind] : files) {
        SCOPED_TRACE(path);
        const ToolRun r = meshInfo("'" + path + "' --json");
        ASSERT_EQ(0, r.status) << r.out;
        const QJsonObject& o = r.json;
        // These keys appear in every JSON result; "vertices" appears only with --dump.
        for (const char* key :
             {"kind", "code", "message", "mask", "vn", "fn", "bbox", "textures", "camera"})
            EXPECT_TRUE(o.contains(QLatin1String(key))) << key;
        EXPECT_FALSE(o.contains(QLatin1String("vertices")));
        EXPECT_EQ(kind, o.value(QLatin1String("kind")).toInt());
        EXPECT_EQ(0, o.value(QLatin1String("code")).toInt());
        EXPECT_EQ(QLatin1String("No errors"), o.value(QLatin1String("message")).toString());
        EXPECT_EQ(int(pts.size()), o.value(QLatin1String("vn")).toInt());
        EXPECT_EQ(tris, o.value(QLatin1String("fn")).toInt());
        EXPECT_TRUE(o.value(QLatin1String("camera")).isNull());
        EXPECT_TRUE(o.value(QLatin1String("textures")).toArray().isEmpty());
        // The first file's box is the reference, and every file must match it exactly.
        if (path == files.front().first)
            box = o.value(QLatin1String("bbox"));
        EXPECT_EQ(box, o.value(QLatin1String("bbox")));
    }
    const QJsonArray b = box.toArray();
    ASSERT_EQ(2, b.size());
    // bbox is [min, max] of [x, y, z]. Minimum z: (7t + 5c) mod 11 is 0 at t = c = 0, giving 0 ·
    // 0.5 − 2 = −2. Maximum x: t = 11, c = 2 gives 0.25 · 11 + 2 = 4.75.
    EXPECT_DOUBLE_EQ(-2.0, b[0].toArray()[2].toDouble());
    EXPECT_DOUBLE_EQ(2.75 + 2.0, b[1].toArray()[0].toDouble());
}

TEST(MeshInfo, DumpListsLiveElements)
{
    // Vertex 1 is deleted; the dump renumbers face corners over the live
    // vertices and marks the corner on the deleted one -1.
    const Elem v{"vertex",
                 {{"float", "x", ""},
                  {"float", "y", ""},
                  {"float", "z", ""},
                  {"int", "flags", ""},
                  {"uchar", "red", ""},
                  {"uchar", "green", ""},
                  {"uchar", "blue", ""}},
                 {{{0}, {0}, {0}, {0}, {1}, {2}, {3}},
                  {{9}, {9}, {9}, {1}, {0}, {0}, {0}},
                  {{1}, {0}, {0}, {0}, {4}, {5}, {6}},
                  {{0}, {1}, {0}, {0}, {7}, {8}, {9}}}};
    const Elem f{
        "face",
        {{"int", "vertex_indices", "uchar"}, {"float", "texcoord", "uchar"}, {"int", "flags", ""}},
        {{{0, 2, 3}, {0, 0, 1, 0, 0, 1}, {0}},
         {{0, 1, 2}, {0, 0, 0, 0, 0, 0}, {0}},
         {{3, 2, 0}, {0, 0, 0, 0, 0, 0}, {1}}}};
    TempDir dir;
    const ToolRun r =
        meshInfo("'" + dir.write("d.ply", plyFile(Format::BinaryLE, {v, f})) + "' --json --dump");
    ASSERT_EQ(0, r.status) << r.out;
    // Vertex record 1 and face record 2 both carry flags 1 and are left out, so vn is 3 and fn 2.
    EXPECT_EQ(3, r.json.value(QLatin1String("vn")).toInt());
    EXPECT_EQ(2, r.json.value(QLatin1String("fn")).toInt());
    const QJsonArray verts = r.json.value(QLatin1String("vertices")).toArray();
    ASSERT_EQ(3, verts.size());
    // Colours gain alpha 255; verts[2] is file record 3 because record 1 is not listed.
    EXPECT_EQ(QJsonArray({7, 8, 9, 255}), verts[2].toObject().value(QLatin1String("c")).toArray());
    EXPECT_EQ(QJsonArray({1, 0, 0}), verts[1].toObject().value(QLatin1String("p")).toArray());
    const QJsonArray faces = r.json.value(QLatin1String("faces")).toArray();
    ASSERT_EQ(2, faces.size());
    // Face 0's corners {0, 2, 3} become {0, 1, 2} once vertex 1 drops out of the numbering.
    EXPECT_EQ(QJsonArray({0, 1, 2}), faces[0].toObject().value(QLatin1String("v")).toArray());
    // Face record 1 is {0, 1, 2}: 0 stays 0, the deleted 1 becomes -1 and 2 becomes 1.
    EXPECT_EQ(QJsonArray({0, -1, 1}), faces[1].toObject().value(QLatin1String("v")).toArray());
    const QJsonArray wt = faces[0].toObject().value(QLatin1String("wt")).toArray();
    ASSERT_EQ(3, wt.size());
    // Each wedge is listed as [u, v, n]; corner 1's texcoord pair is (1, 0), and n is 0 since
    // there is no texnumber property.
    EXPECT_EQ(QJsonArray({1, 0, 0}), wt[1].toArray());
    EXPECT_EQ(4, faces[0].toObject().size()); // v, n, flags, wt
}

TEST(MeshInfo, NamesResolveBesideTheFileAndFailuresExitOne)
{
    TempDir dir;
    // ToolRun from elsewhere: the material library and "<this>" resolve beside
    // the file, as in the viewer.
    dir.write("m.mtl", "newmtl red\nKd 1 0 0\n");
    const std::string obj =
        dir.write("lib.obj", "mtllib m.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\n");
    // Running from the root directory keeps relative names from resolving against the working
    // directory.
    const ToolRun o = meshInfo("'" + obj + "' --json", "/");
    EXPECT_EQ(0, o.status) << o.out;
    EXPECT_EQ(0, o.json.value(QLatin1String("code")).toInt()) << o.out;

    const std::string ply = dir.write(
        "Scan.ply", "ply\nformat ascii 1.0\ncomment TextureFile <this>.png\nelement vertex 1\n"
                    "property float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n");
    const ToolRun t = meshInfo("'" + ply + "' --json", "/");
    EXPECT_EQ(0, t.status);
    // "<this>" is replaced by the file's base name with its case kept, "Scan", and the extension
    // dropped.
    EXPECT_EQ(QJsonArray({QLatin1String("Scan.png")}),
              t.json.value(QLatin1String("textures")).toArray());
    // With a single vertex the box's minimum and maximum are the same point.
    EXPECT_EQ(QJsonArray({QJsonArray({1, 2, 3}), QJsonArray({1, 2, 3})}),
              t.json.value(QLatin1String("bbox")).toArray());

    const ToolRun bad = meshInfo("'" +
                                 dir.write("bad.ply", "ply\nformat ascii 1.0\nelement vertex 2\n"
                                                      "property int x\nend_header\n1\n2\n") +
                                 "' --json");
    // A file that fails to import exits 1 but still prints JSON with the importer's code and
    // message, and no bbox.
    EXPECT_EQ(1, bad.status);
    EXPECT_EQ(14, bad.json.value(QLatin1String("code")).toInt());
    EXPECT_EQ(QLatin1String("No vertex field found"),
              bad.json.value(QLatin1String("message")).toString());
    EXPECT_TRUE(bad.json.value(QLatin1String("bbox")).isNull());

    const ToolRun unknown = meshInfo("'" + dir.write("mesh.xyz", "1 2 3\n") + "' --json");
    EXPECT_EQ(1, unknown.status);
    // An extension no importer claims gives kind 0 and exit status 1.
    EXPECT_EQ(0, unknown.json.value(QLatin1String("kind")).toInt());
    EXPECT_EQ(QLatin1String("Unknown type"),
              unknown.json.value(QLatin1String("message")).toString());

    const ToolRun text = meshInfo("'" + ply + "'");
    EXPECT_EQ(0, text.status);
    // Without --json the output is text with "vn:" lines, which the JSON parse leaves empty.
    EXPECT_NE(std::string::npos, text.out.find("vn: 1")) << text.out;

    // A missing file or no file argument exits 2, kept apart from the 1 of an import failure.
    EXPECT_EQ(2, meshInfo("'" + dir.path() + "/absent.ply'").status);
    EXPECT_EQ(2, meshInfo("").status);
}

} // namespace
