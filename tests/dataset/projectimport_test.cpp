// Plenar project files read through the index reader.
#include "dataset/vistrelindexread.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

struct Imported
{
    bool ok = false;
    QStringList errors;
    VistrelIndex index;
};

Imported importBytes(const QByteArray& xml, const QString& base = QStringLiteral("/data/proj"))
{
    // The XML is copied into a heap buffer of exactly its length, which the reader parses against
    // the base "/data/proj".
    char* data = new char[size_t(xml.size())];
    std::memcpy(data, xml.constData(), size_t(xml.size()));
    VistrelIndexRead reader;
    Imported r;
    QObject::connect(&reader, &VistrelIndexRead::error,
                     [&](const QString& t, const QString& m) { r.errors << t + ": " + m; });
    r.ok = reader.parse(data, int(xml.size()), base);
    r.index = reader;
    return r;
}

// The translation is (-1, -2, -3), and the reader turns it into a viewpoint whose third coordinate
// is 3.
const char* const rasterCamera =
    "<TarnelCamera TranslationVector=\"-1 -2 -3 1\" RotationMatrix=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 "
    "0 1\" FocalMm=\"20\" ViewportPx=\"800 600\" CenterPx=\"400 300\" PixelSizeMm=\"0.02 0.02\" "
    "LensDistortion=\"0 0\"/>";

} // namespace

TEST(ProjectImport, RastersAndMeshes)
{
    // Both raster groups feed one collection of three shots, and the unknown Other element between
    // them is skipped.
    const QByteArray xml = QByteArray("<PlenarProject>"
                                      "<MeshGroup><PLMesh filename=\"./mesh/a.ply\"/>"
                                      "<PLMesh filename=\"./mesh/b.ply\"/></MeshGroup>"
                                      "<RasterGroup><PLRaster>") +
                           rasterCamera +
                           "<Plane fileName=\"./img/p1.jpg\"/></PLRaster>"
                           "<PLRaster><Plane fileName=\"p2.jpg\"/></PLRaster></RasterGroup>"
                           "<Other/>"
                           "<RasterGroup><PLRaster><Plane fileName=\"./img/p3.jpg\"/>"
                           "<Plane fileName=\"./img/p3b.jpg\"/></PLRaster></RasterGroup>"
                           "</PlenarProject>";
    const Imported r = importBytes(xml);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.errors.isEmpty());
    const VistrelIndex& x = r.index;
    // Of the two meshes in the group, the first one becomes the model, resolved against the base.
    EXPECT_EQ(QStringLiteral("/data/proj/mesh/a.ply"), x.modelFile());
    EXPECT_EQ(BackgroundKind::OrthoPlane, x.backgroundKind());
    EXPECT_EQ(QString(), x.name());
    // These defaults come from the importer, since a project file has no name, speed, lighting or
    // background.
    EXPECT_FLOAT_EQ(1, x.speed());
    EXPECT_FALSE(x.lighting());
    ASSERT_EQ(1, x.collectionCount());
    const IndexCollection& c = x.collection(0);
    EXPECT_EQ(0, c.thumbnailBar());
    EXPECT_EQ((std::array<float, 4>{0.9f, 0.9f, 0.9f, 1}), c.shotColor());
    ASSERT_EQ(3, c.imageCount());
    EXPECT_EQ((QVector<int>{0, 1, 2}), c.positionOfId());
    // The shots are numbered from 1 in the order they were read, while their positions run from 0.
    EXPECT_EQ((QVector<int>{1, 2, 3}), c.sems());
    EXPECT_EQ(QStringLiteral("/data/proj/img/p1.jpg"), c.colormap(0));
    EXPECT_EQ(c.colormap(0), c.thumbnail(0));
    // The bare name "p2.jpg" comes back as "unrecognized source" instead of being resolved against
    // the base.
    EXPECT_EQ(QStringLiteral("unrecognized source"), c.colormap(1));
    EXPECT_EQ(QStringLiteral("/data/proj/img/p3b.jpg"), c.colormap(2)); // the later Plane wins
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(c.isProjectable(k));
        // Every imported shot is projectable and gets a depth of 1000.
        EXPECT_FLOAT_EQ(1000, c.depth(k));
    }
    EXPECT_FLOAT_EQ(20, c.camera(0).FocalMm);
    EXPECT_FLOAT_EQ(3, c.camera(0).viewpoint[2]);
    // No camera element: construction values.
    EXPECT_EQ(0, c.camera(1).FocalMm);
    EXPECT_FALSE(c.camera(1).isValid());
}

TEST(ProjectImport, MeshGroups)
{
    struct Case
    {
        const char* name;
        QByteArray body;
        QString model;
    };
    const Case cases[] = {
        {"no meshes", "", QString()},
        {"a mesh without filename ends its group, a later group still counts",
         "<MeshGroup><PLMesh fileName=\"./x.ply\"/><PLMesh filename=\"./y.ply\"/></MeshGroup>"
         "<MeshGroup><PLMesh filename=\"./z.ply\"/></MeshGroup>",
         "/data/proj/z.ply"},
        {"absolute file name", "<MeshGroup><PLMesh filename=\"/m/a.off\"/></MeshGroup>",
         "/m/a.off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Imported r = importBytes("<PlenarProject>" + c.body + "</PlenarProject>");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(c.model, r.index.modelFile());
        // Always one collection, even without rasters.
        ASSERT_EQ(1, r.index.collectionCount());
        EXPECT_EQ(0, r.index.collection(0).imageCount());
    }
}

TEST(ProjectImport, ShortRotationIsRejected)
{
    // Both a RotationMatrix of six numbers and a missing one fail with the same message, so a
    // rotation must always have 16 numbers.
    for (const QByteArray& camera :
         {QByteArray("<TarnelCamera FocalMm=\"20\" RotationMatrix=\"1 0 0 0 0 1\"/>"),
          QByteArray("<TarnelCamera FocalMm=\"20\"/>")}) {
        const Imported r = importBytes("<PlenarProject><RasterGroup><PLRaster>" + camera +
                                       "</PLRaster></RasterGroup></PlenarProject>");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(QStringList{QStringLiteral("Wrong index file format: Expected 16 numbers in "
                                             "\"RotationMatrix\" attribute of tag "
                                             "\"TarnelCamera\"!")},
                  r.errors);
    }
}
