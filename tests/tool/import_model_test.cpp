// vistrel-tool import with a dense model: a mesh above two million triangles
// becomes a compressed multiresolution file the index names, smaller ones are
// copied with the material libraries and textures an OBJ names, and
// --multires forces either way. The datasets pass check --files.
#include "gridply.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Both folders come from build-time macros.
const QString kFixture = QStringLiteral(VISTREL_SFM_DATA "/colmap_demo/sparse_bin");
const QString kPhotos = QStringLiteral(VISTREL_DEMO_DIR "/photos");

// --json lets callers read the model path the tool chose; the timeout allows up to ten minutes.
ToolRun importWith(const QString& out, const QString& model, const QStringList& more = {})
{
    return runTool(QStringList{QStringLiteral("import"), kFixture, QStringLiteral("-o"), out,
                               QStringLiteral("--images"), kPhotos, QStringLiteral("--model"),
                               model, QStringLiteral("--thumb-width"), QStringLiteral("64"),
                               QStringLiteral("--json")} +
                       more,
                   600000);
}

void expectDatasetPassesCheck(const QString& out)
{
    const ToolRun check = runTool(
        {QStringLiteral("check"), QStringLiteral("--files"), out + QStringLiteral("/index.vsx")},
        300000);
    EXPECT_EQ(0, check.status) << check.out.toStdString() << check.err.toStdString();
}

void write(const QString& path, const QByteArray& bytes)
{
    // Parent folders are created first. An ASSERT failing here returns only from this helper, and
    // the test goes on.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A generated mesh of 3 001 250 triangles in the reconstruction's frame.
TEST(ImportModel, BigMeshBecomesACompressedVtn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString mesh = dir.filePath(QStringLiteral("dense.ply"));
    const float origin[3] = {-2, -2, 0}, size[2] = {4, 4};
    // The count checked below, 3 001 250, equals 2 × 1225 × 1225.
    ASSERT_TRUE(writeGridPly(mesh, 1225, origin, size));
    const QString out = dir.filePath(QStringLiteral("dataset"));
    const ToolRun r = importWith(out, mesh);
    ASSERT_EQ(0, r.status) << r.err.toStdString();
    const QString vtn = out + QStringLiteral("/model.vtn");
    EXPECT_EQ(vtn, r.json()[QStringLiteral("model")].toString());
    // The source mesh must not appear in the output folder.
    EXPECT_FALSE(QFile::exists(out + QStringLiteral("/dense.ply"))) << "built, not copied";
    QFile index(out + QStringLiteral("/index.vsx"));
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_TRUE(index.readAll().contains("model.vtn"));

    const ToolRun info = runTool(
        {QStringLiteral("vtn-info"), vtn, QStringLiteral("--check"), QStringLiteral("--json")},
        300000);
    ASSERT_EQ(0, info.status) << info.out.toStdString() << info.err.toStdString();
    EXPECT_EQ(3001250, info.json()[QStringLiteral("trianglesFull")].toInteger());
    EXPECT_TRUE(info.json()[QStringLiteral("compressed")].toBool());
    expectDatasetPassesCheck(out);
}

// Small meshes: copied as they are unless --multires on; an OBJ brings its
// libraries and their textures along, at the same places relative to it.
TEST(ImportModel, SmallMeshesAreCopiedWithTheirCompanions)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString src = dir.filePath(QStringLiteral("src"));
    // The reconstruction's own sparse points, as the corners of an OBJ's
    // triangles: a mesh the photos' cameras see.
    const QString sparse = dir.filePath(QStringLiteral("sparse"));
    // A first import without --model writes points.ply, whose vertices come from the
    // reconstruction.
    ASSERT_EQ(0, runTool({QStringLiteral("import"), kFixture, QStringLiteral("-o"), sparse,
                          QStringLiteral("--images"), kPhotos},
                         300000)
                     .status);
    QFile points(sparse + QStringLiteral("/points.ply"));
    ASSERT_TRUE(points.open(QIODevice::ReadOnly));
    const QByteArray ply = points.readAll();
    // 11 is the length of "end_header\n"; a missing marker gives -1 + 11 = 10, which fails the
    // ASSERT below.
    const qsizetype body = ply.indexOf("end_header\n") + 11;
    ASSERT_GT(body, 11);
    QByteArray obj = "mtllib lib/look.mtl\nusemtl red\n";
    int count = 0;
    // Records are 15 bytes; only the first 12, three floats in host byte order, are read and the
    // rest are skipped. The bound keeps every record read whole.
    for (qsizetype at = body; at + 15 <= ply.size(); at += 15, ++count) {
        float p[3];
        std::memcpy(p, ply.constData() + at, sizeof p);
        obj += QByteArray("v ") + QByteArray::number(p[0]) + " " + QByteArray::number(p[1]) + " " +
               QByteArray::number(p[2]) + "\n";
    }
    // At least four points, so at least one face is written.
    ASSERT_GT(count, 3);
    obj += "vt 0 0\nvt 1 0\nvt 0 1\n";
    // OBJ indices start at 1 and each face takes three consecutive vertices; with 7 points the
    // faces are 1-2-3 and 4-5-6, and vertex 7 goes unused.
    for (int k = 1; k + 2 <= count; k += 3)
        obj += QByteArray("f ") + QByteArray::number(k) + "/1 " + QByteArray::number(k + 1) +
               "/2 " + QByteArray::number(k + 2) + "/3\n";
    write(src + QStringLiteral("/mesh.obj"), obj);
    // From lib/, "../tex/red.png" resolves to src/tex/red.png, inside the model's folder, so it is
    // copied; far's absolute path lies outside and yields the warning checked below.
    write(src + QStringLiteral("/lib/look.mtl"), "newmtl red\nKd 1 0 0\nmap_Kd ../tex/red.png\n"
                                                 "newmtl far\nmap_Kd /elsewhere/far.png\n");
    // The bytes are not an image, yet every case below passes with them.
    write(src + QStringLiteral("/tex/red.png"), "not looked at");

    struct Case
    {
        const char* name;
        const char* multires; // nullptr: the default, auto
        bool vtn;
    };
    // Auto and off both copy this small mesh; only on builds a vtn.
    for (const Case& c :
         {Case{"auto", nullptr, false}, Case{"off", "off", false}, Case{"on", "on", true}}) {
        SCOPED_TRACE(c.name);
        const QString out = dir.filePath(QStringLiteral("out-") + QLatin1String(c.name));
        const ToolRun r = importWith(
            out, src + QStringLiteral("/mesh.obj"),
            c.multires ? QStringList{QStringLiteral("--multires"), QLatin1String(c.multires)}
                       : QStringList{});
        ASSERT_EQ(0, r.status) << r.err.toStdString();
        const QString model = r.json()[QStringLiteral("model")].toString();
        if (c.vtn) {
            EXPECT_EQ(out + QStringLiteral("/model.vtn"), model);
            // When a vtn is built, the OBJ is not copied beside it.
            EXPECT_FALSE(QFile::exists(out + QStringLiteral("/mesh.obj")));
        } else {
            EXPECT_EQ(out + QStringLiteral("/mesh.obj"), model);
            EXPECT_TRUE(QFile::exists(out + QStringLiteral("/lib/look.mtl")));
            EXPECT_TRUE(QFile::exists(out + QStringLiteral("/tex/red.png")));
            EXPECT_TRUE(r.json()[QStringLiteral("warnings")].toArray().contains(
                QStringLiteral("/elsewhere/far.png: outside the model's folder, not copied")))
                << r.out.toStdString();
        }
        expectDatasetPassesCheck(out);
    }

    const ToolRun usage =
        importWith(dir.filePath(QStringLiteral("out-bad")), src + QStringLiteral("/mesh.obj"),
                   {QStringLiteral("--multires"), QStringLiteral("sometimes")});
    // An unknown --multires value is a usage error, exit status 2.
    EXPECT_EQ(2, usage.status);
}

} // namespace
