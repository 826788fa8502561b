// vistrel-tool mesh-info: imports a mesh file the way the viewer's polygon
// model does (from the file's own directory, by its bare name, so that
// material and texture names resolve alike) and reports what came out.
#include "camerajson.h"
#include "command.h"
#include "mesh/meshimport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Indexes names by the importer kind, so the table's order must follow the kind numbering up to
// ImporterVmi. A negative or larger kind prints "unknown".
const char* kindName(int kind)
{
    static const char* const names[] = {"unknown", "PLY", "STL", "OFF", "OBJ", "VMI"};
    return kind >= 0 && kind <= ImporterVmi ? names[kind] : "unknown";
}

// Pairs one import-mask bit with the name printed for it.
struct MaskBit
{
    int bit;
    const char* name;
};
// The order of this table is the order in which set bits are named in the text output.
const MaskBit kMaskBits[] = {
    {Mask::IOM_VERTEXCOORD, "VERTEXCOORD"},     {Mask::IOM_VERTEXFLAGS, "VERTEXFLAGS"},
    {Mask::IOM_VERTEXCOLOR, "VERTEXCOLOR"},     {Mask::IOM_VERTEXNORMAL, "VERTEXNORMAL"},
    {Mask::IOM_FACEINDEX, "FACEINDEX"},         {Mask::IOM_FACEFLAGS, "FACEFLAGS"},
    {Mask::IOM_WEDGECOLOR, "WEDGECOLOR"},       {Mask::IOM_WEDGETEXCOORD, "WEDGETEXCOORD"},
    {Mask::IOM_WEDGETEXMULTI, "WEDGETEXMULTI"}, {Mask::IOM_CAMERA, "CAMERA"},
    {Mask::IOM_POLYGONAL, "POLYGONAL"},         {Mask::IOM_EDGEINDEX, "EDGEINDEX"}};

// Corner coordinates as min and max per axis, taken from the vertex positions.
struct Box
{
    std::array<float, 3> min, max;
};

// The box of the vertices that are not deleted, grown point by point as the
// polygon model computes it; empty when there is none.
std::optional<Box> liveBox(const CMesh& mesh)
{
    // Stays empty until the first live vertex, which seeds both corners. This keeps a default
    // value such as the origin out of the box.
    std::optional<Box> box;
    for (const CVertex& v : mesh.vert) {
        if (v.isDeleted())
            continue;
        if (!box) {
            box = Box{v.p, v.p};
            continue;
        }
        // Grows each axis independently. For example, the points (1,5,0) and (3,2,4) give min
        // (1,2,0) and max (3,5,4).
        for (int c = 0; c < 3; ++c) {
            box->min[size_t(c)] = std::min(box->min[size_t(c)], v.p[size_t(c)]);
            box->max[size_t(c)] = std::max(box->max[size_t(c)], v.p[size_t(c)]);
        }
    }
    return box;
}

// Keeps the mesh together with the importer's kind, code and mask, which the output functions read
// side by side.
struct Imported
{
    CMesh mesh;
    MeshImportResult result;
};

// As the polygon model loads a local file: by its full path, the files it
// names found in its folder.
Imported importLikeTheViewer(const QFileInfo& file)
{
    Imported out;
    // absoluteFilePath resolves a relative argument against the current directory before the
    // importer sees it.
    out.result = importMesh(out.mesh, QFile::encodeName(file.absoluteFilePath()).toStdString());
    return out;
}

// Turns a brace list of ints into a JSON array. It is used for the four colour channels of a
// vertex.
QJsonArray ints(std::initializer_list<int> v)
{
    QJsonArray a;
    for (int x : v)
        a.append(x);
    return a;
}

// Always writes the importer result, counts, box, textures and camera. The dump flag adds the live
// vertices and faces.
QJsonObject meshJson(const Imported& im, bool dump)
{
    const CMesh& m = im.mesh;
    const MeshImportResult& r = im.result;
    QJsonObject o;
    o.insert(QStringLiteral("kind"), r.kind);
    o.insert(QStringLiteral("code"), r.code);
    o.insert(QStringLiteral("message"), QString::fromStdString(importerMessage(r.kind, r.code)));
    o.insert(QStringLiteral("mask"), r.mask);
    o.insert(QStringLiteral("vn"), m.vn);
    o.insert(QStringLiteral("fn"), m.fn);
    // The box is null when every vertex is deleted or there are none.
    if (const auto box = liveBox(m))
        o.insert(QStringLiteral("bbox"),
                 QJsonArray{jsonFloats(box->min.data(), 3), jsonFloats(box->max.data(), 3)});
    else
        o.insert(QStringLiteral("bbox"), QJsonValue::Null);
    QJsonArray textures;
    for (const std::string& t : m.textures)
        textures.append(QString::fromStdString(t));
    o.insert(QStringLiteral("textures"), textures);
    // The camera is written only when the importer set IOM_CAMERA in the mask. Otherwise it is
    // null, even though the mesh holds a camera field.
    o.insert(QStringLiteral("camera"), r.mask & Mask::IOM_CAMERA ? QJsonValue(cameraJson(m.camera))
                                                                 : QJsonValue(QJsonValue::Null));
    if (!dump)
        return o;

    // Live elements only; face corners are numbered in the dumped vertex
    // list, and a corner on a deleted vertex is -1.
    std::vector<int> dumpIndex(m.vert.size(), -1);
    QJsonArray vertices;
    for (size_t i = 0; i < m.vert.size(); ++i) {
        const CVertex& v = m.vert[i];
        if (v.isDeleted())
            continue;
        // Records where the vertex lands in the dumped list. For example, with vertex 1 of 0..2
        // deleted, vertex 2 is dumped as index 1.
        dumpIndex[i] = int(vertices.size());
        QJsonObject vo;
        vo.insert(QStringLiteral("p"), jsonFloats(v.p.data(), 3));
        vo.insert(QStringLiteral("n"), jsonFloats(v.n.data(), 3));
        vo.insert(QStringLiteral("c"), ints({v.c[0], v.c[1], v.c[2], v.c[3]}));
        vo.insert(QStringLiteral("flags"), qint64(v.flags));
        vertices.append(vo);
    }
    QJsonArray faces;
    for (const CFace& f : m.face) {
        if (f.isDeleted())
            continue;
        QJsonArray corners;
        for (int k : f.v)
            corners.append(k >= 0 && size_t(k) < dumpIndex.size() ? dumpIndex[size_t(k)] : -1);
        QJsonArray wt;
        for (const CWedgeTex& t : f.wt)
            wt.append(QJsonArray{jsonFloat(t.u), jsonFloat(t.v), t.n});
        QJsonObject fo;
        fo.insert(QStringLiteral("v"), corners);
        fo.insert(QStringLiteral("n"), jsonFloats(f.n.data(), 3));
        fo.insert(QStringLiteral("flags"), qint64(f.flags));
        fo.insert(QStringLiteral("wt"), wt);
        faces.append(fo);
    }
    o.insert(QStringLiteral("vertices"), vertices);
    o.insert(QStringLiteral("faces"), faces);
    return o;
}

// Prints the same summary as meshJson in readable lines, without the per-element dump.
void printText(const Imported& im)
{
    const CMesh& m = im.mesh;
    const MeshImportResult& r = im.result;
    std::printf("importer: %s (kind %d)\n", kindName(r.kind), r.kind);
    std::printf("code: %d (%s)\n", r.code, importerMessage(r.kind, r.code).c_str());
    // The mask is printed in hex, followed by the names of its known set bits joined by " | " in
    // parentheses, for example "(VERTEXCOORD | FACEINDEX)".
    std::printf("mask: 0x%x", unsigned(r.mask));
    const char* sep = " (";
    for (const MaskBit& b : kMaskBits)
        if (r.mask & b.bit) {
            std::printf("%s%s", sep, b.name);
            sep = " | ";
        }
    // A zero mask prints the bare hex value with no parentheses.
    std::printf("%s\n", r.mask ? ")" : "");
    std::printf("vn: %d\nfn: %d\n", m.vn, m.fn);
    if (const auto box = liveBox(m))
        std::printf("bbox: (%g, %g, %g) - (%g, %g, %g)\n", box->min[0], box->min[1], box->min[2],
                    box->max[0], box->max[1], box->max[2]);
    else
        std::printf("bbox: none\n");
    for (const std::string& t : m.textures)
        std::printf("texture: %s\n", t.c_str());
    // As in the JSON output, the camera line appears only when the importer reported a camera.
    if (r.mask & Mask::IOM_CAMERA) {
        const TarnelCamera& c = m.camera;
        std::printf("camera: viewpoint (%g, %g, %g), focal %g mm, viewport %d x %d px, pixel "
                    "%g x %g mm, centre (%g, %g) px\n",
                    c.viewpoint[0], c.viewpoint[1], c.viewpoint[2], c.FocalMm, c.ViewportPx[0],
                    c.ViewportPx[1], c.PixelSizeMm[0], c.PixelSizeMm[1], c.CenterPx[0],
                    c.CenterPx[1]);
    }
}

// Exits with toolUsageError for bad arguments or a missing file. Otherwise it exits 0 or 1
// according to whether the import succeeded, whatever the output format.
int runMeshInfo(int argc, char** argv)
{
    QString path;
    bool json = false, dump = false, usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--dump"))
            dump = true;
        else if (path.isNull() && !a.startsWith(QLatin1String("--")))
            path = a;
        else
            usage = true;
    }
    // Any unknown option, or a second path, ends up here.
    if (usage || path.isEmpty()) {
        std::fprintf(stderr, "usage: vistrel-tool mesh-info <file> [--json] [--dump]\n");
        return toolUsageError;
    }
    const QFileInfo file(path);
    // The polygon model does not import a file that does not exist.
    if (!file.exists() || file.isDir()) {
        std::fprintf(stderr, "mesh-info: no such file: %s\n", qPrintable(path));
        return toolUsageError;
    }
    // The text or JSON is printed even when the import fails, so the code and message explain the
    // failure.
    const Imported im = importLikeTheViewer(file);
    // A dump of a real mesh runs to millions of lines when indented.
    if (json || dump)
        std::fputs(QJsonDocument(meshJson(im, dump))
                       .toJson(dump ? QJsonDocument::Compact : QJsonDocument::Indented)
                       .constData(),
                   stdout);
    else
        printText(im);
    // The exit status depends only on importSucceeded, so a mesh with zero faces can still exit 0.
    return importSucceeded(im.result.kind, im.result.code) ? 0 : 1;
}

// Registered without the extra flag that import passes, since this command writes no photos.
const ToolCommand meshInfo("mesh-info", "mesh-info <file> [--json] [--dump]", runMeshInfo);

} // namespace
