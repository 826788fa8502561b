// vistrel-tool check --files: a small sound dataset passes; each kind of
// fault, made in a copy of it, gives its one line naming the collection and
// image, and exit status 1 for errors.
#include "dataset/vistrelindexwrite.h"
#include "nginxserver.h"
#include "smalldataset.h"
#include "toolrun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

// With --files the tool also reads every file the index names; the summaries below count them.
ToolRun check(const QStringList& args)
{
    return runTool(QStringList{QStringLiteral("check"), QStringLiteral("--files")} + args);
}

// A cube of eight points around the origin, two photos looking at it from
// +z and from +x, and a start view from +z far off.
struct Dataset
{
    // All paths in the index are absolute under dir, which is why expected messages substitute %1
    // with this folder.
    QString dir;
    VistrelIndex index;

    // Only the index is built here; writeFiles and writeIndex put things on disk, separately, so
    // faults can be made in between.
    explicit Dataset(const QString& d) : dir(d)
    {
        index.setName(QStringLiteral("Cube"));
        index.setModelFile(dir + QStringLiteral("/cube.ply"));
        index.setStartCamera(camera({0, 0, 9}, {1, 0, 0}, {0, 0, 1}));
        index.setBackgroundKind(BackgroundKind::Sphere);
        // Both vertices keep every colour component within 0 .. 1; one case swaps them for a bad
        // vertex.
        index.appendSphereVertex({0.2f, 0.3f, 0.4f, -1});
        index.appendSphereVertex({0.8f, 0.9f, 1, 1});
        IndexCollection c;
        c.setName(QStringLiteral("Ring"));
        // Both shots take depth 5; changeShot passes the same 0 and true when it rebuilds them.
        c.appendShot(dir + QStringLiteral("/photos/a.jpg"), dir + QStringLiteral("/thumbs/a.jpg"),
                     0, true, camera({0, 0, 5}, {1, 0, 0}, {0, 0, 1}), 5);
        c.appendShot(dir + QStringLiteral("/photos/b.jpg"), dir + QStringLiteral("/thumbs/b.jpg"),
                     0, true, camera({5, 0, 0}, {0, 0, -1}, {1, 0, 0}), 5);
        // Identity order: id 0 is at position 0 and id 1 at position 1.
        c.setPositionOfId({0, 1});
        index.appendCollection(c);
    }

    bool writeFiles() const
    {
        // Stops at the first failed write. Photos are 64 x 48, the ViewportPx the mismatch
        // messages report for the cameras, and thumbnails 32 x 24.
        return writeFile(dir + QStringLiteral("/cube.ply"), cubePly()) &&
               writeImage(dir + QStringLiteral("/photos/a.jpg"), 64, 48) &&
               writeImage(dir + QStringLiteral("/photos/b.jpg"), 64, 48) &&
               writeImage(dir + QStringLiteral("/thumbs/a.jpg"), 32, 24) &&
               writeImage(dir + QStringLiteral("/thumbs/b.jpg"), 32, 24);
    }
    bool writeIndex() const
    {
        QString error;
        // The error text is dropped; callers only assert the result.
        return vistrel::writeIndexFile(index, dir + QStringLiteral("/index.vsx"), &error);
    }
    // Must name the same file writeIndex writes.
    QString indexPath() const { return dir + QStringLiteral("/index.vsx"); }
};

// Rebuilds the one collection with shot k's camera (or depth) changed.
void changeShot(VistrelIndex& x, int k, const std::function<void(TarnelCamera&, float&)>& f)
{
    // A fresh index takes copies of the dataset-level settings and sphere vertices, then a rebuilt
    // collection replaces the old ones.
    VistrelIndex y;
    y.setName(x.name());
    y.setModelFile(x.modelFile());
    y.setStartCamera(x.startCamera());
    y.setBackgroundKind(x.backgroundKind());
    for (const SphereVertex& v : x.sphereVertices())
        y.appendSphereVertex(v);
    const IndexCollection& c = x.collection(0);
    IndexCollection d;
    d.setName(c.name());
    // Every shot is copied; only shot k goes through f, which may change its camera, its depth or
    // both.
    for (int i = 0; i < c.imageCount(); ++i) {
        TarnelCamera cam = c.camera(i);
        float depth = c.depth(i);
        if (i == k)
            f(cam, depth);
        d.appendShot(c.colormap(i), c.thumbnail(i), 0, true, cam, depth);
    }
    // Ids keep their positions, as in Dataset's constructor.
    d.setPositionOfId(c.positionOfId());
    y.appendCollection(d);
    // Only collection 0 is carried over, which covers Dataset's single collection.
    x = y;
}

TEST(ToolCheckFiles, SoundDatasetPasses)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    Dataset d(tmp.path());
    ASSERT_TRUE(d.writeFiles());
    ASSERT_TRUE(d.writeIndex());
    const ToolRun r = check({d.indexPath()});
    EXPECT_EQ(0, r.status) << r.out.toStdString() << r.err.toStdString();
    // Five files: the model, two photos and two thumbnails.
    EXPECT_TRUE(r.out.contains(", 5 file(s) read, 0 problem(s)\n")) << r.out.toStdString();
}

TEST(ToolCheckFiles, EachFaultHasItsLine)
{
    struct Case
    {
        const char* name;
        // Runs after writeFiles and before writeIndex, so it can damage a file or edit the index.
        std::function<void(Dataset&)> spoil; // after the sound files are written
        int status;
        const char* line; // %1 is the dataset folder
    };
    // Cases with status 0 raise only a warning; every other case raises one error.
    const Case cases[] = {
        {"missing photo",
         [](Dataset& d) { QFile::remove(d.dir + QStringLiteral("/photos/b.jpg")); }, 1,
         "error: collection 0 \"Ring\", image 1: photo: %1/photos/b.jpg does not exist"},
        {"photo that does not decode",
         [](Dataset& d) { writeFile(d.dir + QStringLiteral("/photos/a.jpg"), "not a jpeg"); }, 1,
         "error: collection 0 \"Ring\", image 0: photo: %1/photos/a.jpg does not decode as an "
         "image: "},
        {"missing thumbnail",
         [](Dataset& d) { QFile::remove(d.dir + QStringLiteral("/thumbs/a.jpg")); }, 1,
         "error: collection 0 \"Ring\", image 0: thumbnail: %1/thumbs/a.jpg does not exist"},
        {"photo of another shape",
         [](Dataset& d) { writeImage(d.dir + QStringLiteral("/photos/b.jpg"), 64, 64); }, 1,
         "error: collection 0 \"Ring\", image 1: the photo is 64 x 64 pixels, but its camera's "
         "ViewportPx is 64 x 48: the projection is stretched"},
        {"photo scaled down",
         [](Dataset& d) { writeImage(d.dir + QStringLiteral("/photos/b.jpg"), 32, 24); }, 0,
         "warning: collection 0 \"Ring\", image 1: the photo is 32 x 24 pixels, but its camera's "
         "ViewportPx is 64 x 48 (same shape, so it still fits)"},
        {"zero focal length",
         [](Dataset& d) { changeShot(d.index, 1, [](TarnelCamera& c, float&) { c.FocalMm = 0; }); },
         1, "error: collection 0 \"Ring\", image 1: camera: the focal length 0 is not positive"},
        {"negative pixel size",
         [](Dataset& d) {
             // Only the second component is changed; the message prints both, the first as the
             // camera helper set it.
             changeShot(d.index, 0, [](TarnelCamera& c, float&) { c.PixelSizeMm[1] = -1; });
         },
         1,
         "error: collection 0 \"Ring\", image 0: camera: the pixel size 0.5625 x -1 is not "
         "positive"},
        {"rotation not orthonormal",
         [](Dataset& d) {
             // The reported deviation 0.0201 equals 1.01² − 1.
             changeShot(d.index, 0, [](TarnelCamera& c, float&) { c.rotation[0] = 1.01f; });
         },
         1,
         "error: collection 0 \"Ring\", image 0: camera: the rotation is not orthonormal (off "
         "by 0.0201"},
        {"mirrored rotation",
         [](Dataset& d) {
             // With -1 the matrix is still orthonormal but its determinant is -1, so the one
             // problem line the loop demands is the reflection.
             changeShot(d.index, 0, [](TarnelCamera& c, float&) { c.rotation[0] = -1; });
         },
         1,
         "error: collection 0 \"Ring\", image 0: camera: the rotation is a reflection "
         "(determinant -1)"},
        {"camera looking away",
         [](Dataset& d) {
             // Shot 1 keeps its orientation but moves to (5, 0, 30), which leaves the cube out of
             // view: an error, where the far-away case only warns.
             changeShot(d.index, 1, [](TarnelCamera& c, float&) { c.viewpoint = {5, 0, 30}; });
         },
         1, "error: collection 0 \"Ring\", image 1: the camera sees none of the model"},
        {"camera far away",
         [](Dataset& d) {
             // Along the same axis the cube stays in view, so a distant viewpoint is only a
             // warning and the exit status stays 0.
             changeShot(d.index, 0, [](TarnelCamera& c, float&) { c.viewpoint = {0, 0, 500}; });
         },
         0,
         "warning: collection 0 \"Ring\", image 0: the viewpoint is 289 model radii from the "
         "model"},
        {"zero depth",
         [](Dataset& d) { changeShot(d.index, 1, [](TarnelCamera&, float& depth) { depth = 0; }); },
         1, "error: collection 0 \"Ring\", image 1: the depth 0 is not positive"},
        {"missing model", [](Dataset& d) { QFile::remove(d.dir + QStringLiteral("/cube.ply")); }, 1,
         "error: dataset: model: %1/cube.ply does not exist"},
        {"model that does not decode",
         [](Dataset& d) { writeFile(d.dir + QStringLiteral("/cube.ply"), "ply\ngarbage\n"); }, 1,
         "error: dataset: model: %1/cube.ply does not decode: "},
        {"start camera looking away",
         [](Dataset& d) {
             // Flipping both vectors passed to the constructor's start camera turns the view away
             // from the model.
             d.index.setStartCamera(camera({0, 0, 9}, {-1, 0, 0}, {0, 0, -1}));
         },
         1, "error: dataset: start camera: it sees none of the model"},
        {"sphere colour out of range",
         [](Dataset& d) {
             // Cleared first so that the bad vertex is vertex 0, as the message expects.
             d.index.clearSphereVertices();
             d.index.appendSphereVertex({2, 0, 0, 0});
         },
         0, "warning: dataset: background sphere vertex 0: a colour component outside 0 .. 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's damage out of the next.
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        Dataset d(tmp.path());
        ASSERT_TRUE(d.writeFiles());
        // The order matters: after writeFiles, so file damage is not overwritten, and before
        // writeIndex, so index edits reach the file.
        c.spoil(d);
        ASSERT_TRUE(d.writeIndex());
        const ToolRun r = check({d.indexPath()});
        EXPECT_EQ(c.status, r.status) << r.out.toStdString() << r.err.toStdString();
        const QString expected = QString::fromUtf8(c.line).replace(QLatin1String("%1"), tmp.path());
        const QStringList lines = QString::fromUtf8(r.out).split(QLatin1Char('\n'));
        // Exactly one problem line, the expected one.
        int problems = 0;
        bool found = false;
        for (const QString& l : lines) {
            if (l.startsWith(QLatin1String("error: ")) || l.startsWith(QLatin1String("warning: ")))
                ++problems;
            // A prefix match, since some messages end in text not predicted here, such as decoder
            // output or further digits.
            if (l.startsWith(expected))
                found = true;
        }
        EXPECT_TRUE(found) << "expected: " << expected.toStdString() << "\n" << r.out.toStdString();
        // Exactly one error or warning line, so a fault must not set off other problems.
        EXPECT_EQ(1, problems) << r.out.toStdString();
    }
}

TEST(ToolCheckFiles, JsonNamesCollectionAndImage)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    Dataset d(tmp.path());
    ASSERT_TRUE(d.writeFiles());
    // Only the thumbnail file is removed; the index still names it.
    QFile::remove(tmp.filePath(QStringLiteral("thumbs/b.jpg")));
    ASSERT_TRUE(d.writeIndex());
    const ToolRun r = check({d.indexPath(), QStringLiteral("--json")});
    EXPECT_EQ(1, r.status);
    const QJsonObject o = QJsonDocument::fromJson(r.out).object();
    EXPECT_FALSE(o[QStringLiteral("ok")].toBool());
    const QJsonObject files = o[QStringLiteral("files")].toObject();
    EXPECT_EQ(1, files[QStringLiteral("errors")].toInt());
    // Four of the five files could be read; the missing thumbnail is the one error.
    EXPECT_EQ(4, files[QStringLiteral("read")].toInt());
    const QJsonArray problems = files[QStringLiteral("problems")].toArray();
    ASSERT_EQ(1, problems.size());
    const QJsonObject p = problems[0].toObject();
    EXPECT_EQ(QStringLiteral("error"), p[QStringLiteral("severity")].toString());
    // Collection and image are given as numbers, with the collection's name in its own field.
    EXPECT_EQ(0, p[QStringLiteral("collection")].toInt());
    EXPECT_EQ(QStringLiteral("Ring"), p[QStringLiteral("collectionName")].toString());
    EXPECT_EQ(1, p[QStringLiteral("image")].toInt());
    EXPECT_EQ(QStringLiteral("thumbnail: %1/thumbs/b.jpg does not exist").arg(tmp.path()),
              p[QStringLiteral("message")].toString());
}

// Over HTTP the same files are fetched from the server, the model through a
// temporary copy; a missing photo is found the same way.
TEST(ToolCheckFiles, DatasetServedOverHttp)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // The dataset sits in "set" under the served root, so its URLs begin with /set/.
    Dataset d(tmp.filePath(QStringLiteral("set")));
    ASSERT_TRUE(d.writeFiles());
    ASSERT_TRUE(d.writeIndex());
    NginxServer server;
    ASSERT_TRUE(server.start(tmp.path())) << server.errorText().toStdString();
    const QString url = server.url(QStringLiteral("/set/index.vsx"));
    const ToolRun good = check({url});
    EXPECT_EQ(0, good.status) << good.out.toStdString() << good.err.toStdString();
    EXPECT_TRUE(good.out.contains(", 5 file(s) read, 0 problem(s)\n")) << good.out.toStdString();

    // The server keeps running; the next request finds the photo gone.
    QFile::remove(d.dir + QStringLiteral("/photos/b.jpg"));
    const ToolRun bad = check({url});
    EXPECT_EQ(1, bad.status);
    // Over HTTP the message names the URL and says "cannot be read", not "does not exist".
    EXPECT_TRUE(bad.out.contains(
        QStringLiteral("error: collection 0 \"Ring\", image 1: photo: %1 cannot be read\n")
            .arg(server.url(QStringLiteral("/set/photos/b.jpg")))
            .toUtf8()))
        << bad.out.toStdString();
}

} // namespace
