// The streamed model drawn for real under Xvfb: full detail against the
// polygon model of the same mesh, crack-free intermediate cuts, budgets that
// hold once the chain settles, HTTP, removal mid-stream, a corrupt patch, and
// indexes that cannot be read.
#include <GL/glew.h>

#include "delayproxy.h"
#include "gl/glcontext.h"
#include "glsupport.h"
#include "io/networksource.h"
#include "models/polymodel3d.h"
#include "models/vortanmodel3d.h"
#include "multires/vcontroller.h"
#include "multires/vortan.h"
#include "nginxserver.h"
#include "vtnfixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using namespace vtnfixture;

constexpr int kSize = 128;
const QRgb kBlack = qRgba(0, 0, 0, 255);

class VtnModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _target = std::make_unique<glsupport::RenderTarget>(kSize, kSize);
        ASSERT_TRUE(_target->complete());
        _target->bind();
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glFrustum(-0.5, 0.5, -0.5, 0.5, 1, 20);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glTranslatef(0, 0, -4);
        glRotatef(25, 1, 0.5f, 0);
        glEnable(GL_DEPTH_TEST);
        glClearColor(0, 0, 0, 1);
        _controller = std::make_unique<vor::VortanController>();
        _controller->shareContext(currentGlContext());
        ASSERT_TRUE(_controller->sharedContext());
        _controller->start();
    }
    void TearDown() override
    {
        _controller.reset();
        _target.reset();
        glDisable(GL_DEPTH_TEST);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    QString path(const QString& name) const { return _dir.filePath(name); }
    QString makeFile(const CMesh& mesh, const QString& name, unsigned patchFaces, bool compress)
    {
        std::string error;
        const QString p = path(name);
        EXPECT_TRUE(build(mesh, p.toStdString(), patchFaces, compress, error)) << error;
        return p;
    }

    // Waits (running the event loop) until the model announced itself.
    static bool waitReady(VortanModel3D& model, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        QSignalSpy ready(&model, &Model3D::readyToRender);
        while (ready.isEmpty() && t.elapsed() < ms) {
            QCoreApplication::processEvents();
            QThread::msleep(2);
        }
        return !ready.isEmpty();
    }

    QImage draw(const std::function<void()>& render)
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        render();
        return _target->read();
    }

    // Renders frames until the model is drawn at its target (or in full)
    // and no patch was read for quietMs; returns the last picture.
    bool settle(VortanModel3D& model, QImage& picture, int ms = 30000, int quietMs = 300)
    {
        QElapsedTimer t, quiet;
        t.start();
        quiet.start();
        std::uint64_t reads = _controller->ramCache()->reads();
        while (t.elapsed() < ms) {
            picture = draw([&] { model.render(); });
            QCoreApplication::processEvents();
            const std::uint64_t now = _controller->ramCache()->reads();
            if (now != reads) {
                reads = now;
                quiet.restart();
            }
            if (model.atTargetError() && quiet.elapsed() > quietMs)
                return true;
            QThread::msleep(5);
        }
        return false;
    }

    QTemporaryDir _dir;
    std::unique_ptr<glsupport::RenderTarget> _target;
    std::unique_ptr<vor::VortanController> _controller;
};

struct GlState
{
    GLint array = 0, element = 0;
    GLboolean vertex = 0, normal = 0, colour = 0;
    GLfloat pointSize = 0;
    static GlState now()
    {
        GlState s;
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array);
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &s.element);
        s.vertex = glIsEnabled(GL_VERTEX_ARRAY);
        s.normal = glIsEnabled(GL_NORMAL_ARRAY);
        s.colour = glIsEnabled(GL_COLOR_ARRAY);
        glGetFloatv(GL_POINT_SIZE, &s.pointSize);
        return s;
    }
    bool operator==(const GlState& o) const
    {
        return array == o.array && element == o.element && vertex == o.vertex &&
               normal == o.normal && colour == o.colour && pointSize == o.pointSize;
    }
};

TEST_F(VtnModelTest, FullDetailLooksLikeThePolygonModelAndLeavesGlStateAlone)
{
    const CMesh mesh = grid(48, 3);
    PolyModel3D poly;
    poly.setMesh(mesh);
    const QImage reference = draw([&] { poly.render(); });
    ASSERT_GT(glsupport::countNot(reference, kBlack), kSize * kSize / 10);

    struct Case
    {
        const char* name;
        bool compress;
        long noisyPixels; // compressed positions snap to a grid: edges move
    };
    for (const Case& c : {Case{"raw", false, 4}, Case{"compressed", true, kSize * kSize / 100}}) {
        SCOPED_TRACE(c.name);
        const QString file = makeFile(mesh, QString(c.name) + ".vtn", 128, c.compress);
        VortanModel3D model(_controller.get());
        EXPECT_EQ(model.radius(), 1.0f);
        ASSERT_TRUE(model.load(file));
        const int frame = _controller->frame();
        // Not ready: nothing, and no frame. The index comes in one read and
        // may be in already: then there is nothing to see here.
        const bool loadedBefore = model.vortan()->isLoaded();
        model.render();
        if (!loadedBefore && !model.vortan()->isLoaded()) {
            EXPECT_EQ(_controller->frame(), frame);
        }
        ASSERT_TRUE(waitReady(model));
        EXPECT_NEAR(model.radius(), std::sqrt(2.0f), 0.2f);

        _controller->renderer().targetError = 0; // everything, down to full detail
        QImage ours;
        ASSERT_TRUE(settle(model, ours));
        EXPECT_TRUE(_controller->renderer().exhausted);

        // Some caller state to keep: a bound buffer, an enabled array, a
        // point size.
        GLuint mine = 0;
        glGenBuffers(1, &mine);
        glBindBuffer(GL_ARRAY_BUFFER, mine);
        glEnableClientState(GL_NORMAL_ARRAY);
        glPointSize(3);
        const GlState before = GlState::now();
        draw([&] { model.render(); });
        EXPECT_TRUE(GlState::now() == before);
        glDisableClientState(GL_NORMAL_ARRAY);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glDeleteBuffers(1, &mine);
        glPointSize(1);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

        const glsupport::ImageDifference d = glsupport::compareImages(ours, reference, 1);
        EXPECT_LE(d.pixelsOver, c.noisyPixels) << "largest channel difference " << d.maxChannel;
        if (d.pixelsOver > c.noisyPixels)
            ADD_FAILURE() << glsupport::saveImage(ours, QString(c.name) + "-vtn").toStdString()
                          << " " << glsupport::saveImage(reference, "polygon").toStdString();
        _controller->renderer().targetError = 4;
    }
}

// The mean difference of two pictures over the pixels either one draws: per
// channel, in grey levels (0..255).
double meanDifference(const QImage& a, const QImage& b)
{
    double sum = 0;
    long pixels = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (p == kBlack && q == kBlack)
                continue;
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
                   std::abs(qBlue(p) - qBlue(q));
            ++pixels;
        }
    return pixels > 0 ? sum / (3.0 * double(pixels)) : 0;
}

// A 48 x 48 cell sheet over [-1, 1]^2 with a smooth picture on it, as an OBJ
// and as a PLY: the left half shows u from 0 to 0.5, the right half from
// 0.25 to 0.75, so the middle column is a seam whose vertices have two
// texture coordinates.
void writeTexturedSheet(const QString& folder)
{
    QImage picture(128, 128, QImage::Format_RGB32);
    const double tau = 6.283185307179586;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) {
            const double u = (x + 0.5) / 128, v = 1 - (y + 0.5) / 128; // top row: v near 1
            picture.setPixel(x, y,
                             qRgb(int(127.5 + 127 * std::sin(tau * u)),
                                  int(127.5 + 127 * std::cos(tau * v)),
                                  int(127.5 + 127 * std::sin(tau * (u + v)))));
        }
    ASSERT_TRUE(picture.save(folder + "/sheet.png"));
    QByteArray obj = "mtllib sheet.mtl\nusemtl painted\n";
    const int k = 48;
    for (int y = 0; y <= k; ++y)
        for (int x = 0; x <= k; ++x) {
            const float fx = 2.0f * float(x) / k - 1, fy = 2.0f * float(y) / k - 1;
            obj += QByteArray("v ") + QByteArray::number(fx) + " " + QByteArray::number(fy) + " " +
                   QByteArray::number(0.1 * std::sin(3.0 * fx) * std::cos(2.0 * fy)) + "\n";
        }
    // Two texture coordinates a vertex: the left half's and the right half's.
    for (int y = 0; y <= k; ++y)
        for (int x = 0; x <= k; ++x) {
            const double u = 0.5 * x / k, v = double(y) / k;
            obj += "vt " + QByteArray::number(u) + " " + QByteArray::number(v) + "\n";
            obj += "vt " + QByteArray::number(u - 0.25) + " " + QByteArray::number(v) + "\n";
        }
    auto corner = [&](int x, int y, bool right) {
        const int v = y * (k + 1) + x;
        return QByteArray::number(v + 1) + "/" + QByteArray::number(2 * v + 1 + (right ? 1 : 0));
    };
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
            const bool right = x >= k / 2;
            obj += "f " + corner(x, y, right) + " " + corner(x + 1, y, right) + " " +
                   corner(x + 1, y + 1, right) + "\n";
            obj += "f " + corner(x, y, right) + " " + corner(x + 1, y + 1, right) + " " +
                   corner(x, y + 1, right) + "\n";
        }
    ASSERT_TRUE(writeFile(folder + "/sheet.obj", obj));
    // The same sheet as a PLY: texture coordinates per face corner, the
    // picture named by a comment.
    QByteArray ply = "ply\nformat ascii 1.0\ncomment TextureFile sheet.png\nelement vertex " +
                     QByteArray::number((k + 1) * (k + 1)) +
                     "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                     QByteArray::number(2 * k * k) +
                     "\nproperty list uchar int vertex_indices\nproperty list uchar float "
                     "texcoord\nend_header\n";
    for (const QByteArray& line : obj.split('\n'))
        if (line.startsWith("v "))
            ply += line.mid(2) + "\n";
    auto plyFace = [&](std::array<std::array<int, 2>, 3> corners, bool right) {
        QByteArray indices = "3", coords = " 6";
        for (const auto& c : corners) {
            indices += " " + QByteArray::number(c[1] * (k + 1) + c[0]);
            coords += " " + QByteArray::number(0.5 * c[0] / k - (right ? 0.25 : 0.0)) + " " +
                      QByteArray::number(double(c[1]) / k);
        }
        ply += indices + coords + "\n";
    };
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
            const bool right = x >= k / 2;
            plyFace({{{x, y}, {x + 1, y}, {x + 1, y + 1}}}, right);
            plyFace({{{x, y}, {x + 1, y + 1}, {x, y + 1}}}, right);
        }
    ASSERT_TRUE(writeFile(folder + "/sheet.ply", ply));
    ASSERT_TRUE(writeFile(folder + "/sheet.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd sheet.png\n"));
}

// A textured mesh built into a vtn carries its textures as vertex colours:
// at full detail it looks close to the textured polygon model, and much
// closer than the same vtn without them (the material colours alone).
TEST_F(VtnModelTest, TexturedMeshKeepsItsLookWhenStreamed)
{
    writeTexturedSheet(_dir.path());
    const char* env = std::getenv("VISTREL_TEST_MESHES");
    const QString assimp =
        QString(env ? env : "") + "/assimp-testmodels/usr/share/assimp/models/OBJ/";
    ASSERT_TRUE(env && QFile::exists(assimp + "spider.obj"))
        << "VISTREL_TEST_MESHES must name the folder scripts/fetch-test-meshes.sh fills";
    // The spider's library names its pictures ".\x.jpg", a name only
    // Windows finds: the copy names them "./x.jpg".
    ASSERT_TRUE(QFile::copy(assimp + "spider.obj", path("spider.obj")));
    ASSERT_TRUE(writeFile(path("spider.mtl"), readFile(assimp + "spider.mtl").replace('\\', '/')));
    for (const char* picture : {"wal67ar_small.jpg", "wal69ar_small.jpg", "SpiderTex.jpg",
                                "drkwood2.jpg", "engineflare1.jpg"})
        ASSERT_TRUE(QFile::copy(assimp + picture, path(picture)));

    struct Case
    {
        const char* name;
        const char* file;
        float tilt;       // degrees about x, to see the model from above
        double threshold; // mean difference allowed, grey levels
    };
    for (const Case& c : {Case{"generated sheet", "sheet.obj", 0, 4.0},
                          Case{"generated sheet as a PLY", "sheet.ply", 0, 4.0},
                          Case{"Assimp spider", "spider.obj", 60, 16.0}}) {
        SCOPED_TRACE(c.name);
        PolyModel3D poly;
        ASSERT_TRUE(poly.load(path(c.file)));
        ASSERT_TRUE(poly.waitForLoad(10000));
        // The model fills the view whatever its size.
        const Point3f centre = poly.center();
        const float scale = 1.8f / poly.radius();
        glPushMatrix();
        glRotatef(c.tilt, 1, 0, 0);
        glScalef(scale, scale, scale);
        glTranslatef(-centre[0], -centre[1], -centre[2]);
        const QImage reference = draw([&] { poly.render(); });
        ASSERT_GT(glsupport::countNot(reference, kBlack), kSize * kSize / 20);

        double difference[2] = {0, 0};
        for (int baked = 0; baked < 2; ++baked) {
            const QString file = path(QString(c.file) + (baked ? ".baked.vtn" : ".plain.vtn"));
            std::string error;
            ASSERT_TRUE(
                buildFile(path(c.file).toStdString(), file.toStdString(), 128, baked, error))
                << error;
            VortanModel3D model(_controller.get());
            ASSERT_TRUE(model.load(file));
            ASSERT_TRUE(waitReady(model));
            _controller->renderer().targetError = 0;
            QImage ours;
            ASSERT_TRUE(settle(model, ours));
            _controller->renderer().targetError = 4;
            difference[baked] = meanDifference(ours, reference);
            if (baked && difference[1] > c.threshold)
                ADD_FAILURE() << glsupport::saveImage(ours, QString(c.file) + "-vtn").toStdString()
                              << " " << glsupport::saveImage(reference, c.file).toStdString();
        }
        glPopMatrix();
        std::printf("%s: mean colour difference %.2f grey levels with the textures baked, %.2f "
                    "without\n",
                    c.name, difference[1], difference[0]);
        EXPECT_LE(difference[1], c.threshold);
        EXPECT_LT(difference[1], difference[0] / 4) << "the textures make the difference";
    }
}

TEST_F(VtnModelTest, EveryIntermediateCutIsCrackFree)
{
    const CMesh mesh = grid(128, 5);
    const QString file = makeFile(mesh, "cracks.vtn", 256, true);
    // Close enough that the surface covers the whole view: any crack shows
    // the black background.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glFrustum(-0.3, 0.3, -0.3, 0.3, 1, 20);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glTranslatef(0, 0, -2);
    VortanModel3D model(_controller.get());
    ASSERT_TRUE(model.load(file));
    ASSERT_TRUE(waitReady(model));
    int previous = -1;
    int coarsest = 0, finest = 0;
    for (float target : {1000.f, 64.f, 32.f, 16.f, 8.f, 4.f, 2.f, 1.f}) {
        SCOPED_TRACE(target);
        _controller->renderer().targetError = target;
        QImage picture;
        ASSERT_TRUE(settle(model, picture));
        const int drawn = _controller->renderer().primitives;
        EXPECT_GE(drawn, previous);
        previous = drawn;
        if (target == 1000.f)
            coarsest = drawn;
        finest = drawn;
        const long holes = long(kSize) * kSize - glsupport::countNot(picture, kBlack);
        EXPECT_EQ(holes, 0);
        if (holes)
            ADD_FAILURE()
                << glsupport::saveImage(picture, QString("cracks-%1").arg(target)).toStdString();
    }
    EXPECT_LT(coarsest * 4, finest) << "the cuts must differ";
    _controller->renderer().targetError = 4;
}

TEST_F(VtnModelTest, EqualBudgetsHoldOnceSettledAndNothingIsReadAgain)
{
    const CMesh mesh = grid(128, 7);
    const QString file = makeFile(mesh, "budget.vtn", 256, false);
    const std::int64_t budget = 300000;
    _controller->setRamBudget(budget);
    _controller->setGpuBudget(budget);
    _controller->renderer().targetError = 0.5f;
    VortanModel3D model(_controller.get());
    ASSERT_TRUE(model.load(file));
    ASSERT_TRUE(waitReady(model));
    // The full model does not fit: the chain settles short of full detail.
    QElapsedTimer t;
    t.start();
    QElapsedTimer quiet;
    quiet.start();
    std::uint64_t reads = 0;
    while (quiet.elapsed() < 1000 && t.elapsed() < 60000) {
        draw([&] { model.render(); });
        QCoreApplication::processEvents();
        if (_controller->ramCache()->reads() != reads) {
            reads = _controller->ramCache()->reads();
            quiet.restart();
        }
        QThread::msleep(5);
    }
    ASSERT_LT(t.elapsed(), 60000) << "the chain never settled";
    EXPECT_GT(reads, 0u);
    for (int frame = 0; frame < 100; ++frame) {
        const QImage picture = draw([&] { model.render(); });
        QCoreApplication::processEvents();
        QThread::msleep(5);
        EXPECT_LE(_controller->ramCache()->used(), std::uint64_t(budget));
        EXPECT_LE(_controller->gpuCache()->used(), std::uint64_t(budget));
        if (frame == 99) {
            EXPECT_GT(glsupport::countNot(picture, kBlack), kSize * kSize / 10);
        }
    }
    EXPECT_EQ(_controller->ramCache()->reads(), reads) << "a settled chain reads nothing";
    EXPECT_GT(_controller->gpuCache()->used(), 0u);
    _controller->renderer().targetError = 4;
}

// Views that depend on what the model draws (the active photo's occlusion
// map) hear of refinement through generation(): it rises while patches
// arrive and stands still once the model has settled.
TEST_F(VtnModelTest, GenerationRisesWhileRefiningAndStandsWhenSettled)
{
    const CMesh mesh = grid(128, 7);
    const QString file = makeFile(mesh, "generation.vtn", 256, false);
    VortanModel3D model(_controller.get());
    ASSERT_TRUE(model.load(file));
    ASSERT_TRUE(waitReady(model));
    const quint64 start = model.generation();
    // Refine, then keep drawing a little over a second, the longest a
    // refinement waits to be told, from the last patch read: the patches
    // read ahead of the target may still be arriving when it is reached.
    QElapsedTimer t;
    t.start();
    QElapsedTimer settled;
    std::uint64_t reads = _controller->ramCache()->reads();
    while (t.elapsed() < 60000) {
        draw([&] { model.render(); });
        QCoreApplication::processEvents();
        const std::uint64_t now = _controller->ramCache()->reads();
        if (model.atTargetError() && (!settled.isValid() || now != reads))
            settled.start();
        reads = now;
        if (settled.isValid() && settled.elapsed() > 1500)
            break;
        QThread::msleep(5);
    }
    ASSERT_TRUE(model.atTargetError());
    const quint64 refined = model.generation();
    EXPECT_GT(refined, start);
    t.restart();
    while (t.elapsed() < 1500) {
        draw([&] { model.render(); });
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_EQ(refined, model.generation()) << "a settled model does not ask for new maps";
}

TEST_F(VtnModelTest, OverHttpRefinesToFullDetail)
{
    const CMesh mesh = grid(48, 3);
    const QString file = makeFile(mesh, "web.vtn", 128, true);
    NginxServer server;
    ASSERT_TRUE(server.start(_dir.path())) << server.errorText().toStdString();
    _controller->renderer().targetError = 0;
    QImage local, web;
    {
        VortanModel3D model(_controller.get());
        ASSERT_TRUE(model.load(file));
        ASSERT_TRUE(waitReady(model));
        ASSERT_TRUE(settle(model, local));
    }
    {
        VortanModel3D model(_controller.get());
        ASSERT_TRUE(model.load(server.url("/web.vtn")));
        ASSERT_TRUE(waitReady(model));
        ASSERT_TRUE(settle(model, web, 60000));
        EXPECT_TRUE(_controller->renderer().exhausted);
    }
    EXPECT_EQ(glsupport::compareImages(local, web, 0).pixelsChanged, 0);
    _controller->renderer().targetError = 4;
}

// Drawing only at the target: after the first frame that shows something,
// the frames of coarser cuts draw nothing (their passes still ask for what
// the view needs), and the frame at the target is the picture a model
// drawing every frame settles on.
TEST_F(VtnModelTest, DrawingOnlyAtTheTargetLeavesOutTheCoarserFrames)
{
    const CMesh mesh = grid(48, 3);
    const QString file = makeFile(mesh, "slow.vtn", 128, true);
    NginxServer server;
    ASSERT_TRUE(server.start(_dir.path())) << server.errorText().toStdString();
    DelayProxy proxy;
    DelayProxy::Options slow;
    slow.delayMs = 30;
    slow.megabitsPerSecond = 1;
    ASSERT_TRUE(proxy.start(server.port(), slow)) << proxy.errorText().toStdString();
    QImage reference;
    {
        VortanModel3D model(_controller.get());
        model.setFixedTarget(0);
        ASSERT_TRUE(model.load(file));
        ASSERT_TRUE(waitReady(model));
        ASSERT_TRUE(settle(model, reference));
    }
    VortanModel3D model(_controller.get());
    model.setFixedTarget(0);
    model.setDrawOnlyAtTarget(true);
    ASSERT_TRUE(model.load(proxy.url(QStringLiteral("/slow.vtn"))));
    ASSERT_TRUE(waitReady(model));
    bool shown = false;
    int left = 0;
    QImage picture;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
        picture = draw([&] { model.render(); });
        const int primitives = _controller->renderer().primitives;
        if (model.atTargetError())
            break;
        if (shown) {
            ++left;
            EXPECT_EQ(0, primitives);
            EXPECT_EQ(0, glsupport::countNot(picture, kBlack));
        }
        shown = shown || primitives > 0;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    ASSERT_TRUE(model.atTargetError());
    EXPECT_GT(left, 0) << "the model reached its target before a coarser frame came";
    EXPECT_EQ(glsupport::compareImages(reference, picture, 0).pixelsChanged, 0);
}

// A model in a folder whose name, like its own, holds characters outside
// ASCII: on disk, and over http and https with the URL raw or percent-encoded
// and the scheme in any letter case, it is drawn the same.
TEST_F(VtnModelTest, NamesOutsideAsciiAndSchemesInAnyCase)
{
    ASSERT_TRUE(QDir(_dir.path()).mkpath(QStringLiteral("H\u00f6he")));
    const QString file =
        makeFile(grid(48, 3), QStringLiteral("H\u00f6he/mod\u00e8le.vtn"), 128, true);
    NginxServer server, tls;
    ASSERT_TRUE(server.start(_dir.path())) << server.errorText().toStdString();
    ASSERT_TRUE(tls.start(_dir.path(), NginxServer::Scheme::Https))
        << tls.errorText().toStdString();
    ASSERT_TRUE(tls.trustCertificate());
    const QStringList locations{
        file,
        server.url(QStringLiteral("/H\u00f6he/mod\u00e8le.vtn")),
        QStringLiteral("HTTP://127.0.0.1:%1/H%C3%B6he/mod%C3%A8le.vtn").arg(server.port()),
        QStringLiteral("Https://127.0.0.1:%1/H\u00f6he/mod%C3%A8le.vtn").arg(tls.port()),
    };
    QImage first;
    for (const QString& location : locations) {
        SCOPED_TRACE(location.toStdString());
        VortanModel3D model(_controller.get());
        QSignalSpy errors(&model, &Model3D::error);
        ASSERT_TRUE(model.load(location));
        ASSERT_TRUE(waitReady(model))
            << (errors.isEmpty() ? QString() : errors[0][1].toString()).toStdString();
        QImage picture;
        ASSERT_TRUE(settle(model, picture));
        if (first.isNull())
            first = picture;
        EXPECT_EQ(glsupport::compareImages(first, picture, 0).pixelsChanged, 0);
    }
}

TEST_F(VtnModelTest, RemovedMidStreamLeavesNothingBehind)
{
    const CMesh mesh = grid(160, 9);
    const QString file = makeFile(mesh, "slow.vtn", 256, false);
    NginxOptions options;
    options.limitRate = 200000; // bytes per second: streams for a while
    NginxServer server;
    ASSERT_TRUE(server.start(_dir.path(), options)) << server.errorText().toStdString();
    _controller->renderer().targetError = 0;
    std::vector<GLuint> buffers;
    {
        VortanModel3D model(_controller.get());
        ASSERT_TRUE(model.load(server.url("/slow.vtn")));
        ASSERT_TRUE(waitReady(model, 20000));
        QElapsedTimer t;
        t.start();
        while (_controller->gpuCache()->used() == 0 && t.elapsed() < 20000) {
            draw([&] { model.render(); });
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        ASSERT_GT(_controller->gpuCache()->used(), 0u);
        draw([&] { model.render(); });
        EXPECT_FALSE(model.atTargetError()) << "still streaming";
        _controller->chain().pause();
        for (const auto& token : model.vortan()->tokens)
            if (token && token->vbo)
                buffers.push_back(token->vbo), buffers.push_back(token->ibo);
        _controller->chain().resume();
        ASSERT_FALSE(buffers.empty());
    }
    EXPECT_EQ(_controller->ramCache()->used(), 0u);
    EXPECT_EQ(_controller->gpuCache()->used(), 0u);
    EXPECT_EQ(_controller->ramCache()->heapSize(), 0u);
    EXPECT_EQ(_controller->gpuCache()->heapSize(), 0u);
    EXPECT_EQ(_controller->chain().getProvider().heapSize(), 0u);
    EXPECT_TRUE(_controller->chain().pendingTokens().empty());
    for (GLuint b : buffers)
        EXPECT_FALSE(b != 0 && glIsBuffer(b)) << "buffer " << b;
    QElapsedTimer t;
    t.start();
    while (_controller->network()->inFlight() > 0 && t.elapsed() < 5000)
        QThread::msleep(5);
    EXPECT_EQ(_controller->network()->inFlight(), 0);
    _controller->renderer().targetError = 4;
}

// A patch that fails its checks is marked bad after its own read: it is not
// fetched again and again, and the view keeps its coarser parent.
TEST_F(VtnModelTest, CorruptPatchIsMarkedBadAndNotReadAgain)
{
    const CMesh mesh = grid(48, 3);
    const QString file = makeFile(mesh, "corrupt.vtn", 128, false);
    const QByteArray good = readFile(file);
    // Patch 0's triangles name vertices that do not exist.
    uint64_t at = 0;
    uint32_t vertexSize = 0;
    {
        vor::Vortan probe;
        ASSERT_TRUE(probe.open(file.toStdString(), false));
        ASSERT_TRUE(probe.isLoaded());
        at = probe.patches[0].offset();
        vertexSize = probe.header.vertexSignature.size();
    }
    uint16_t nvert = 0;
    std::memcpy(&nvert, good.constData() + at, 2);
    const qint64 triangles = qint64(at + 4 + uint64_t(nvert) * vertexSize);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(triangles));
    ASSERT_EQ(f.write(QByteArray(6, '\xff')), 6);
    f.flush();

    _controller->renderer().targetError = 0;
    VortanModel3D model(_controller.get());
    ASSERT_TRUE(model.load(file));
    ASSERT_TRUE(waitReady(model));
    QImage picture;
    EXPECT_FALSE(settle(model, picture, 1500));
    const uint64_t failures = _controller->ramCache()->failures();
    // Once from the file's first read (read again on its own before it is
    // judged), once on its own.
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 2u);
    EXPECT_FALSE(model.atTargetError());
    ASSERT_NE(nullptr, model.vortan());
    const vor::VorToken* token = model.vortan()->getToken(0);
    ASSERT_NE(nullptr, token);
    EXPECT_TRUE(token->bad.load());

    // More frames, even with the file mended: the patch stays bad and is not
    // asked for again.
    ASSERT_TRUE(f.seek(triangles));
    ASSERT_EQ(f.write(good.mid(triangles, 6)), 6);
    f.close();
    EXPECT_FALSE(settle(model, picture, 1000));
    EXPECT_EQ(failures, _controller->ramCache()->failures());
    _controller->renderer().targetError = 4;
}

TEST_F(VtnModelTest, UnreadableIndexIsAWrongModelWithinSeconds)
{
    NginxServer server;
    ASSERT_TRUE(server.start(_dir.path())) << server.errorText().toStdString();
    NginxServer gone;
    ASSERT_TRUE(gone.start(_dir.path()));
    const QString refused = gone.url("/model.vtn");
    gone.stop();
    ASSERT_TRUE(writeFile(path("zeros.vtn"), QByteArray(4096, '\0')));
    ASSERT_TRUE(writeFile(path("short.vtn"), QByteArray("vtn")));

    // A server that does not answer is otherwise waited for until the load is
    // cancelled; here it is a failure like the others.
    const io::RetryPolicy before = io::Loader::defaultRetryPolicy();
    io::Loader::setDefaultRetryPolicy(io::RetryPolicy::never());
    struct Restore
    {
        io::RetryPolicy policy;
        ~Restore() { io::Loader::setDefaultRetryPolicy(policy); }
    } restore{before};
    for (const QString& name : {server.url("/missing.vtn"), refused, path("zeros.vtn"),
                                path("short.vtn"), "file://" + path("zeros.vtn")}) {
        SCOPED_TRACE(name.toStdString());
        VortanModel3D model(_controller.get());
        QSignalSpy errors(&model, &Model3D::error);
        QSignalSpy ready(&model, &Model3D::readyToRender);
        ASSERT_TRUE(model.load(name));
        QElapsedTimer t;
        t.start();
        while (errors.isEmpty() && t.elapsed() < 5000) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
        ASSERT_EQ(errors.size(), 1);
        EXPECT_TRUE(ready.isEmpty());
        EXPECT_EQ(errors[0][0].toString(), "Wrong model");
        EXPECT_TRUE(errors[0][1].toString().contains(name));
    }
    VortanModel3D missing(_controller.get());
    EXPECT_FALSE(missing.load(path("nothing-here.vtn")));
}

// With a still target the model refines on once the view has stood still for
// a moment and goes back to the moving target when the view moves; a pass
// from another camera (a photo's depth map) is no move.
TEST_F(VtnModelTest, RefinesToTheStillTargetOnceTheViewStandsStill)
{
    const CMesh mesh = grid(64, 5);
    const QString file = makeFile(mesh, "still.vtn", 256, false);
    VortanModel3D model(_controller.get());
    ASSERT_TRUE(model.load(file));
    ASSERT_TRUE(waitReady(model));
    model.setStillTarget(0.5f);
    auto standStill = [&] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < VortanModel3D::stillAfterMs + 100) {
            draw([&] { model.render(); });
            QThread::msleep(5);
        }
        draw([&] { model.render(); });
    };
    draw([&] { model.render(); });
    EXPECT_EQ(VortanModel3D::movingTarget, model.targetError());
    standStill();
    EXPECT_EQ(0.5f, model.targetError());

    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glTranslatef(0.05f, 0, 0);
    model.setOffView(true);
    draw([&] { model.render(); });
    model.setOffView(false);
    glPopMatrix();
    draw([&] { model.render(); });
    EXPECT_EQ(0.5f, model.targetError()) << "a depth pass is no move";

    glPushMatrix();
    glTranslatef(0.05f, 0, 0);
    draw([&] { model.render(); });
    EXPECT_EQ(VortanModel3D::movingTarget, model.targetError());
    standStill();
    EXPECT_EQ(0.5f, model.targetError());
    glPopMatrix();
    _controller->renderer().targetError = 4;
}

} // namespace
