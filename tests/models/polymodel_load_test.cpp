// Loading real files through the importers: PLY point clouds and meshes drawn
// as they should be, an importer error reported on the debug output and as a
// warning, and the files a mesh names found beside it with the working
// directory left alone.
#include "modeltest_common.h"

#include "gl/glcontext.h"
#include "glcontext.h"

#include "gl/technique.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

namespace {

using namespace modeltest;

QStringList s_messages;
QStringList s_warnings; // title, body, ...

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text)
{
    s_messages << text;
}

const QByteArray kPlyHeader = "ply\n"
                              "format ascii 1.0\n"
                              "element vertex 4\n"
                              "property float x\n"
                              "property float y\n"
                              "property float z\n"
                              "property uchar red\n"
                              "property uchar green\n"
                              "property uchar blue\n";
// Three red corners of a triangle facing +z, and a green vertex in front of
// it that no face uses.
const QByteArray kPlyVertices = "-1 -1 0 255 0 0\n"
                                "1 -1 0 255 0 0\n"
                                "0 1 0 255 0 0\n"
                                "0.4 -0.2 1 0 255 0\n";

class PolyModelFileTest : public DrawingTest
{
protected:
    void SetUp() override
    {
        DrawingTest::SetUp();
        ASSERT_TRUE(_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(_dir.path() + "/data"));
        _cwd = QDir::currentPath();
        s_messages.clear();
        s_warnings.clear();
        _handler = qInstallMessageHandler(captureMessage);
    }
    void TearDown() override
    {
        qInstallMessageHandler(_handler);
        DrawingTest::TearDown();
    }
    QString write(const QString& name, const QByteArray& bytes)
    {
        const QString path = _dir.path() + "/data/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Loads, checks the common outcome, draws; returns the picture.
    QImage loadAndDraw(PolyModel3D& model, const QString& path, float pointSize)
    {
        int ready = 0;
        QObject::connect(&model, &Model3D::readyToRender, [&] { ++ready; });
        QObject::connect(&model, &Model3D::warning, [&](const QString& title, const QString& body) {
            s_warnings << title << body;
        });
        EXPECT_TRUE(model.load(path));
        EXPECT_TRUE(model.waitForLoad(10000));
        EXPECT_EQ(ready, 1);
        EXPECT_EQ(QDir::currentPath(), _cwd) << "the working directory is left alone";
        model.setPointSize(pointSize);
        // The first draw lets go of the record's elements.
        if (model.mesh())
            _record = model.mesh()->mesh;
        model.render();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return picture();
    }

    QTemporaryDir _dir;
    QString _cwd;
    CMesh _record; // the last loaded model's record, as imported
    QtMessageHandler _handler = nullptr;
};

long countColor(const QImage& image, bool green)
{
    long n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            n +=
                (green ? qGreen(p) > 128 && qRed(p) < 64 : qRed(p) > 128 && qGreen(p) < 64) ? 1 : 0;
        }
    }
    return n;
}

TEST_F(PolyModelFileTest, PlyMeshesAndCloudsAreDrawnAsSuch)
{
    const QByteArray faceElement = "element face 1\nproperty list uchar int vertex_indices\n";
    struct Case
    {
        const char* name;
        QByteArray text;
        bool triangles;
    };
    const Case cases[] = {
        {"cloud.ply", kPlyHeader + "end_header\n" + kPlyVertices, false},
        {"mesh.ply", kPlyHeader + faceElement + "end_header\n" + kPlyVertices + "3 0 1 2\n", true},
        // The suffix test ignores case.
        {"MESH.PLY", kPlyHeader + faceElement + "end_header\n" + kPlyVertices + "3 0 1 2\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        PolyModel3D model;
        const QImage image = loadAndDraw(model, write(c.name, c.text), 6);
        EXPECT_TRUE(s_messages.isEmpty()) << s_messages.join("; ").toStdString();
        EXPECT_TRUE(s_warnings.isEmpty()) << s_warnings.join("; ").toStdString();
        ASSERT_NE(model.mesh(), nullptr);
        EXPECT_EQ(model.mesh()->mesh.vn, 4);
        EXPECT_EQ(model.center(), (Point3f{0, 0, 0.5f}));
        if (c.triangles) {
            // A filled triangle; the unreferenced vertex is not drawn.
            EXPECT_GT(countColor(image, false), 500);
            EXPECT_EQ(countColor(image, true), 0);
            EXPECT_EQ(_record.face[0].n, (std::array<float, 3>{0, 0, 1}))
                << "normal computed for the file's face";
        } else {
            // Four points of about six pixels; the green one is nearer the
            // eye than the box centre, so larger.
            const long red = countColor(image, false), green = countColor(image, true);
            EXPECT_GE(red, 3 * 4 * 4);
            EXPECT_LE(red, 3 * 8 * 8);
            EXPECT_GT(green, red / 3);
        }
        if (HasFailure()) {
            ADD_FAILURE() << "picture: "
                          << glsupport::saveImage(image, QString("load-") + c.name).toStdString();
            return;
        }
    }
}

TEST_F(PolyModelFileTest, ImporterErrorsGoToTheDebugOutputAndTheUser)
{
    struct Case
    {
        const char* name;
        QByteArray text;
        const char* message;
        int vertices; // what the importer read before the error stays
    };
    const Case cases[] = {
        {"garbage.ply", "hello\n", "Header not found", 0},
        {"cut.ply", kPlyHeader, "Eof in header", 0},
        // OBJ codes are looked up by half their value.
        {"bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "Bad vertex index in face", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_messages.clear();
        s_warnings.clear();
        PolyModel3D model;
        const QString path = write(c.name, c.text);
        loadAndDraw(model, path, 1);
        EXPECT_EQ(s_messages, QStringList{c.message});
        // Not passed off as a success: the user is told, with the file.
        EXPECT_EQ(s_warnings,
                  (QStringList{"Model read with errors",
                               "Error while reading the model " + path + ":\n" + c.message}));
        ASSERT_NE(model.mesh(), nullptr);
        EXPECT_EQ(model.mesh()->mesh.vn, c.vertices);
        if (c.vertices == 0) {
            EXPECT_FLOAT_EQ(model.radius(), std::sqrt(3.0f)) << "empty model";
        }
    }
}

// An OBJ names its material library and texture relative to its own folder:
// found there, wherever the working directory is, which stays as it was.
TEST_F(PolyModelFileTest, NamedFilesAreFoundBesideTheModel)
{
    write("colours.mtl", "newmtl red\nKd 1 0 0\nmap_Kd red.png\n");
    write("red.png", "a picture");
    const QString path = write("tri.obj", "mtllib colours.mtl\n"
                                          "usemtl red\n"
                                          "v -1 -1 0\nv 1 -1 0\nv 0 1 0\n"
                                          "f 1 2 3\n");
    PolyModel3D model;
    const QImage image = loadAndDraw(model, path, 1);
    EXPECT_TRUE(s_messages.isEmpty()) << s_messages.join("; ").toStdString();
    ASSERT_NE(model.mesh(), nullptr);
    ASSERT_EQ(_record.vert.size(), 3u);
    EXPECT_EQ(_record.vert[0].c, (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(
        model.mesh()->textureLocations,
        std::vector<std::string>{QFile::encodeName(_dir.path() + "/data/red.png").toStdString()});
    EXPECT_GT(countColor(image, false), 500);
}

// Once drawn, the model holds no copy of the file's elements; a context that
// shares nothing with the first one gets its buffers from the file, read
// again, and draws the same picture. A file that changed meanwhile is not
// drawn from (its record would not be the one loaded).
TEST_F(PolyModelFileTest, ANewContextReadsTheFileAgain)
{
    const QByteArray faceElement = "element face 1\nproperty list uchar int vertex_indices\n";
    struct Case
    {
        const char* name;
        QByteArray text;
    };
    const Case cases[] = {
        {"again-mesh.ply", kPlyHeader + faceElement + "end_header\n" + kPlyVertices + "3 0 1 2\n"},
        {"again-cloud.ply", kPlyHeader + "end_header\n" + kPlyVertices},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        PolyModel3D model;
        const QString path = write(c.name, c.text);
        const QImage first = loadAndDraw(model, path, 6);
        EXPECT_EQ(model.hostBytes(), 0u) << "the record and its copies are let go of";
        EXPECT_GT(model.bufferBytes(), 0u);
        EXPECT_GT(countColor(first, false), 20);
        {
            CurrentContextScope keep;
            glsupport::GlContext other;
            ASSERT_TRUE(other.ok()) << other.error().toStdString();
            glsupport::RenderTarget target(kSize, kSize);
            ASSERT_TRUE(target.complete());
            setUpView();
            model.render();
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(target.read(), first);
            EXPECT_EQ(model.hostBytes(), 0u);

            // The file now holds one vertex fewer: nothing is drawn from it.
            model.releaseGL();
            write(c.name, QByteArray(c.text)
                              .replace("element vertex 4", "element vertex 3")
                              .replace("0.4 -0.2 1 0 255 0\n", "")
                              .replace("3 0 1 2\n", "3 0 1 2\n"));
            s_messages.clear();
            clear();
            model.render();
            EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
            EXPECT_EQ(glsupport::countNot(target.read(), qRgba(0, 0, 0, 255)), 0);
            EXPECT_EQ(s_messages.size(), 1) << s_messages.join("; ").toStdString();
        }
        _target->bind();
    }
}

// The spider of the Assimp test models: five materials, each with its own
// texture, and per-corner texture coordinates. Its library names the
// pictures ".\\x.jpg" (a name only Windows finds), so the copy here names
// them "./x.jpg". Drawn unlit, a face without texture is one material
// colour; with its texture it shows the picture's many colours. Without the
// pictures beside it the model is drawn in its material colours, with the
// importer's message as before.
TEST_F(PolyModelFileTest, TexturedObjShowsItsTextures)
{
    const char* env = std::getenv("VISTREL_TEST_MESHES");
    const QString folder =
        QString(env ? env : "") + "/assimp-testmodels/usr/share/assimp/models/OBJ/";
    ASSERT_TRUE(env && QFile::exists(folder + "spider.obj"))
        << "VISTREL_TEST_MESHES must name the folder scripts/fetch-test-meshes.sh fills";
    QFile library(folder + "spider.mtl");
    ASSERT_TRUE(library.open(QIODevice::ReadOnly));
    const QByteArray slashed = library.readAll().replace('\\', '/');
    ASSERT_TRUE(QDir().mkpath(_dir.path() + "/data/bare"));
    const QString bare = _dir.path() + "/data/bare/spider.obj";
    const QString full = _dir.path() + "/data/spider.obj";
    for (const QString& obj : {bare, full}) {
        ASSERT_TRUE(QFile::copy(folder + "spider.obj", obj));
        QFile mtl(QFileInfo(obj).path() + "/spider.mtl");
        ASSERT_TRUE(mtl.open(QIODevice::WriteOnly));
        mtl.write(slashed);
    }
    for (const char* picture : {"wal67ar_small.jpg", "wal69ar_small.jpg", "SpiderTex.jpg",
                                "drkwood2.jpg", "engineflare1.jpg"})
        ASSERT_TRUE(QFile::copy(folder + picture, _dir.path() + "/data/" + picture));

    const QString shaders = QCoreApplication::applicationDirPath() + "/shaders/";
    Technique proj((shaders + "proj.vp").toLocal8Bit().constData(),
                   (shaders + "proj.fp").toLocal8Bit().constData());
    // Distinct colours of the drawn pixels, and how many pixels were drawn.
    const auto colours = [](const QImage& image) {
        QSet<QRgb> seen;
        long drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != qRgba(0, 0, 0, 255)) {
                    seen.insert(image.pixel(x, y));
                    ++drawn;
                }
        return std::make_pair(seen.size(), drawn);
    };
    struct Case
    {
        const char* name;
        bool program;
    };
    for (const Case& c : {Case{"fixed pipeline", false}, Case{"projection program", true}}) {
        SCOPED_TRACE(c.name);
        std::pair<qsizetype, long> seen[2];
        for (int textured = 0; textured < 2; ++textured) {
            s_messages.clear();
            s_warnings.clear();
            clear();
            glPushMatrix();
            glScalef(0.02f, 0.02f, 0.02f);
            glRotatef(60, 1, 0, 0);
            if (c.program) {
                ASSERT_TRUE(proj.bind());
                glUniform1i(glGetUniformLocation(proj.program(), "lightingEnabled"), 0);
                glUniform1f(glGetUniformLocation(proj.program(), "texAlpha"), 0.0f);
            }
            PolyModel3D model;
            const QImage image = loadAndDraw(model, textured ? full : bare, 1);
            glUseProgram(0);
            glPopMatrix();
            EXPECT_EQ(s_messages, textured ? QStringList() : QStringList{"Texture file not found"});
            seen[textured] = colours(image);
            if (textured) {
                EXPECT_GT(model.bufferBytes(), 5 * 64 * 64u) << "the textures count";
                if (HasFailure())
                    ADD_FAILURE() << glsupport::saveImage(image, "spider").toStdString();
            }
        }
        EXPECT_GT(seen[0].second, kSize * kSize / 16) << "the spider fills part of the view";
        EXPECT_LE(seen[0].first, 5) << "one colour a material without textures";
        EXPECT_GT(seen[1].first, 200) << "the pictures' colours with them";
        EXPECT_NEAR(double(seen[1].second), double(seen[0].second), seen[0].second * 0.02)
            << "the same shape either way";
    }
}

} // namespace
