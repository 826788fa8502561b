// The polygon model without drawing: bounding box, centre and radius,
// nearFar, readyToRender(), and load() with its messages.
#include "modeltest_common.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>

namespace {

using namespace modeltest;

// Each case sets a mesh and compares the centre and radius with the box of its vertices; e.g. the
// box spans x -1..3, y 0..2, z 2..6, so the centre is (1, 1, 4) and the radius is half the
// diagonal, 0.5 * sqrt(16 + 4 + 16) = 3. An empty mesh gives the origin and sqrt(3), and a lone
// vertex gives radius 0.
TEST(PolyModelBounds, CentreAndRadiusFollowTheLiveVertices)
{
    struct Case
    {
        const char* name;
        CMesh mesh;
        Point3f centre;
        float radius;
    };
    CMesh box;
    box.vert = {vertex(-1, 0, 2), vertex(3, 2, 2), vertex(1, 1, 6)};
    CMesh withDeleted = box;
    withDeleted.vert.push_back(vertex(100, 100, 100));
    // A vertex flagged Deleted far outside the box must not move the centre or radius, so this
    // case expects the same values as "box".
    withDeleted.vert.back().flags |= MeshFlags::Deleted;
    CMesh single;
    single.vert = {vertex(5, -5, 1)};
    const Case cases[] = {
        {"empty", CMesh(), {0, 0, 0}, std::sqrt(3.0f)},
        {"box", box, {1, 1, 4}, 0.5f * std::sqrt(16.0f + 4 + 16)},
        {"deleted vertex ignored", withDeleted, {1, 1, 4}, 0.5f * std::sqrt(16.0f + 4 + 16)},
        {"single vertex", single, {5, -5, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolyModel3D model;
        model.setMesh(c.mesh);
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(model.center()[k], c.centre[k]) << k;
        EXPECT_FLOAT_EQ(model.radius(), c.radius);
    }
}

// nearFar maps the box through a column-major 4x4 matrix and only widens the given range; e.g.
// "translated" moves z from -3..-1 to -13..-11, so a start of 0..0 becomes -13..0, and w = 2
// halves -3 to -1.5.
TEST(PolyModelBounds, NearFarWidensToTheTransformedBox)
{
    CMesh m;
    m.vert = {vertex(-1, -1, -3), vertex(1, 1, -1)};
    PolyModel3D model;
    model.setMesh(m);

    // Column-major: translation in elements 12-14.
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float shifted[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, -10, 1};
    // z also scaled by 0.5 through w = 2.
    float homogeneous[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    // Depth taken from x: a transposed matrix would read the translation.
    float xToDepth[16] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1};
    const struct
    {
        const char* name;
        float* matrix;
        float nearIn, farIn, nearOut, farOut;
    } cases[] = {
        {"range already encloses", identity, -5, 0, -5, 0},
        {"widened", identity, -2, -2, -3, -1},
        {"translated", shifted, 0, 0, -13, 0},
        {"divided by w", homogeneous, 0, 0, -1.5f, 0},
        {"depth from x", xToDepth, 0, 0, -1, 1},
    };
    // One model serves every case, since nearFar writes only to the two planes passed in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float nearPlane = c.nearIn, farPlane = c.farIn;
        model.nearFar(c.matrix, nearPlane, farPlane);
        EXPECT_FLOAT_EQ(nearPlane, c.nearOut);
        EXPECT_FLOAT_EQ(farPlane, c.farOut);
    }
}

// setMesh emits readyToRender before returning, so the count can be read straight after the call.
TEST(PolyModelSignals, SetMeshAnnouncesReadiness)
{
    PolyModel3D model;
    int ready = 0;
    QObject::connect(&model, &Model3D::readyToRender, [&] { ++ready; });
    EXPECT_EQ(model.mesh(), nullptr);
    model.setMesh(wavyGrid(2, 1));
    EXPECT_EQ(ready, 1);
    ASSERT_NE(model.mesh(), nullptr);
    EXPECT_EQ(model.mesh()->mesh.fn, 8);
}

// Captures Qt debug messages while alive.
class DebugCapture
{
public:
    // The handler is a capture-less lambda, so that it converts to a QtMessageHandler function
    // pointer; that is why the list is static rather than a member.
    DebugCapture()
    {
        s_messages.clear();
        _previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { s_messages << text; });
    }
    // Restoring the previous handler keeps later tests from writing into this list.
    ~DebugCapture() { qInstallMessageHandler(_previous); }
    static QStringList s_messages;

private:
    QtMessageHandler _previous;
};
QStringList DebugCapture::s_messages;

// Each test gets its own temporary directory with a "sub" folder, and write() places files
// relative to it.
class PolyModelLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(_dir.path() + "/sub"));
    }
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = _dir.path() + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QTemporaryDir _dir;
};

// A missing file is refused by load() itself: no signal, no mesh and no debug message.
TEST_F(PolyModelLoadTest, MissingFileIsRefusedQuietly)
{
    PolyModel3D model;
    int ready = 0;
    QObject::connect(&model, &Model3D::readyToRender, [&] { ++ready; });
    DebugCapture capture;
    EXPECT_FALSE(model.load(_dir.path() + "/none.ply"));
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(model.mesh(), nullptr);
    EXPECT_TRUE(DebugCapture::s_messages.isEmpty());
}

// An unknown suffix still counts as a load. It emits readyToRender once and reports one debug
// message plus a warning naming the endings read. It leaves an empty mesh, whose centre and radius
// match the empty case above.
TEST_F(PolyModelLoadTest, UnknownSuffixGivesAnEmptyReadyModel)
{
    const QString path = write("sub/model.xyz", "1 2 3\n");
    const QString cwd = QDir::currentPath();
    PolyModel3D model;
    int ready = 0;
    QStringList warnings;
    QObject::connect(&model, &Model3D::readyToRender, [&] { ++ready; });
    QObject::connect(&model, &Model3D::warning,
                     [&](const QString& title, const QString& body) { warnings << title << body; });
    DebugCapture capture;
    EXPECT_TRUE(model.load(path));
    EXPECT_TRUE(model.waitForLoad(10000));
    EXPECT_EQ(DebugCapture::s_messages, QStringList{"Unknown type"});
    EXPECT_EQ(ready, 1);
    // The user is told which endings are read.
    EXPECT_EQ(
        warnings,
        (QStringList{"Model read with errors",
                     "Error while reading the model " + path +
                         ":\nUnknown type: the model endings read are ply, stl, off, obj, vmi"}));
    ASSERT_NE(model.mesh(), nullptr);
    EXPECT_TRUE(model.mesh()->mesh.vert.empty());
    EXPECT_EQ(model.center(), (Point3f{0, 0, 0}));
    EXPECT_FLOAT_EQ(model.radius(), std::sqrt(3.0f));
    // The file lies in a subfolder, so a load that changed into the model's folder would show up
    // here.
    EXPECT_EQ(QDir::currentPath(), cwd);
}

} // namespace
