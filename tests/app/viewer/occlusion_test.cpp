// The active photo paints only what its camera saw: a box standing in front
// of a wall, photographed from the front (a plain green photo) and looked at
// from the side through the scene document itself, in a real GL context.
// The wall behind the box must keep its own colour with "hide occluded
// surfaces" on and show the photo's ghost with it off; the depth map is
// drawn once per shot, redrawn when the shot or the model's refinement
// changes, and freed with the dataset.
#include <GL/glew.h>

#include "glsupport.h"
#include "models/model3d.h"
#include "photos/caches.h"
#include "scene/document.h"
#include "scene/imagecollection.h"
#include "scene/settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using V3 = std::array<float, 3>;

V3 sub(V3 a, V3 b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
V3 cross3(V3 a, V3 b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
V3 unit(V3 a)
{
    const float l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return {a[0] / l, a[1] / l, a[2] / l};
}

// Colours of the scene, exact because the index turns lighting off.
const QRgb wallColour = qRgb(51, 102, 204);
const QRgb boxColour = qRgb(204, 76, 51);
const QRgb photoColour = qRgb(0, 255, 0);
const QRgb background = qRgb(0, 0, 0);

// A camera element looking from eye at target: 400 x 300 pixels with a
// 90-degree horizontal field.
QString cameraXml(V3 eye, V3 target)
{
    const V3 back = unit(sub(eye, target));
    const V3 right = unit(cross3({0, 1, 0}, back));
    const V3 up = cross3(back, right);
    QString rot;
    for (const V3& row : {right, up, back})
        rot += QStringLiteral("%1 %2 %3 0 ").arg(row[0]).arg(row[1]).arg(row[2]);
    rot += QStringLiteral("0 0 0 1");
    return QStringLiteral("<TarnelCamera TranslationVector=\"%1 %2 %3 1\" RotationMatrix=\"%4\" "
                          "FocalMm=\"20\" ViewportPx=\"400 300\" CenterPx=\"200 150\" "
                          "PixelSizeMm=\"0.1 0.1\" LensDistortion=\"0 0\"/>")
        .arg(-eye[0])
        .arg(-eye[1])
        .arg(-eye[2])
        .arg(rot);
}

// Shots of the scene: 0 from the front outside the model's bounding sphere
// (centre (0, 2, 2), radius about 4.9), 1 from the front inside it, 2 from
// the side (the view the tests look through), 3 from the front at the
// wall's right half, where the box hides nothing.
const V3 shotEye[4] = {{0, 1, 12}, {0, 1, 6}, {8, 2, 9}, {2.5f, 2, 5}};
const V3 shotTarget[4] = {{0, 1, 0}, {0, 1, 0}, {0, 1, 1.5f}, {2.5f, 2, 0}};

// Writes the PLY (wall and box, two triangles a face, vertex colours), the
// photo and the index into dir; returns the index path.
QString writeScene(const QTemporaryDir& dir)
{
    QByteArray vertices, faces;
    int nv = 0, nf = 0;
    auto quad = [&](V3 a, V3 b, V3 c, V3 d, QRgb colour) {
        for (const V3& p : {a, b, c, d})
            vertices += QByteArray::number(p[0]) + ' ' + QByteArray::number(p[1]) + ' ' +
                        QByteArray::number(p[2]) + ' ' + QByteArray::number(qRed(colour)) + ' ' +
                        QByteArray::number(qGreen(colour)) + ' ' +
                        QByteArray::number(qBlue(colour)) + '\n';
        faces += "3 " + QByteArray::number(nv) + ' ' + QByteArray::number(nv + 1) + ' ' +
                 QByteArray::number(nv + 2) + '\n';
        faces += "3 " + QByteArray::number(nv) + ' ' + QByteArray::number(nv + 2) + ' ' +
                 QByteArray::number(nv + 3) + '\n';
        nv += 4;
        nf += 2;
    };
    // The wall: x -4..4, y 0..4, z 0.
    quad({-4, 0, 0}, {4, 0, 0}, {4, 4, 0}, {-4, 4, 0}, wallColour);
    // The box: x -1..1, y 0..2, z 2..4 (front, back, sides, top).
    quad({-1, 0, 4}, {1, 0, 4}, {1, 2, 4}, {-1, 2, 4}, boxColour);
    quad({1, 0, 2}, {-1, 0, 2}, {-1, 2, 2}, {1, 2, 2}, boxColour);
    quad({1, 0, 4}, {1, 0, 2}, {1, 2, 2}, {1, 2, 4}, boxColour);
    quad({-1, 0, 2}, {-1, 0, 4}, {-1, 2, 4}, {-1, 2, 2}, boxColour);
    quad({-1, 2, 4}, {1, 2, 4}, {1, 2, 2}, {-1, 2, 2}, boxColour);
    QFile ply(dir.filePath(QStringLiteral("scene.ply")));
    EXPECT_TRUE(ply.open(QIODevice::WriteOnly));
    ply.write("ply\nformat ascii 1.0\nelement vertex " + QByteArray::number(nv) +
              "\nproperty float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\n"
              "element face " +
              QByteArray::number(nf) + "\nproperty list uchar int vertex_indices\nend_header\n" +
              vertices + faces);
    ply.close();

    QImage photo(400, 300, QImage::Format_RGB888);
    photo.fill(photoColour);
    EXPECT_TRUE(photo.save(dir.filePath(QStringLiteral("photo.png"))));

    QString shots;
    for (int i = 0; i < 4; ++i)
        shots += QStringLiteral("<shot id=\"%1\" sem=\"0\" colormap=\"./photo.png\" "
                                "thumbnail=\"./photo.png\" projectable=\"true\" depth=\"10\">%2"
                                "</shot>\n")
                     .arg(i)
                     .arg(cameraXml(shotEye[i], shotTarget[i]));
    const QString index =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                       "<scene name=\"box and wall\" updirection=\"0 1 0\">\n"
                       "<model filename=\"./scene.ply\"/>\n<camera>%1<physic speed=\"1\"/>"
                       "</camera>\n<background rgb=\"0 0 0\"/>\n<lighting enabled=\"false\"/>\n"
                       "<collection name=\"Front\" thumbnailBar=\"bottom\" shotColor=\"1 1 1\" "
                       "frameletsScale=\"1\" projectionReliability=\"1\">\n%2</collection>\n"
                       "</scene>\n")
            .arg(cameraXml(shotEye[2], shotTarget[2])
                     .replace(QStringLiteral("TarnelCamera"), QStringLiteral("StartCam")))
            .arg(shots);
    const QString path = dir.filePath(QStringLiteral("scene.vsx"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(index.toUtf8());
    return path;
}

class Occlusion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        Settings::instance().hideOccluded = true;
        path = writeScene(dir);
        doc = std::make_unique<Document>();
        doc->setStreaming(false);
        doc->initGL(400, 300, nullptr);
        ASSERT_TRUE(open());
        target = std::make_unique<glsupport::RenderTarget>(400, 300);
        ASSERT_TRUE(target->complete());
        // Through the side camera.
        ImageCollection* c = doc->collection(0);
        ASSERT_NE(nullptr, c);
        ASSERT_EQ(4, c->count());
        doc->navigation().start(c->viewpoint(2));
        doc->setViewCamera(c->camera(2));
        doc->setCurrentCollection(0);
        doc->setPhotoOpacity(1.f);
        ImageToken* photo = c->hiRes(0);
        ASSERT_TRUE(photo->loadRam());
        ASSERT_TRUE(photo->loadGpu());
        // Every shot shows the same photo; the token of each is loaded.
        for (int i = 1; i < 4; ++i)
            ASSERT_TRUE(c->hiRes(i)->loadRam() && c->hiRes(i)->loadGpu());
    }
    void TearDown() override
    {
        Settings::instance().hideOccluded = true;
        if (!doc)
            return;
        if (ImageCollection* c = doc->collection(0))
            for (int i = 0; i < c->count(); ++i) {
                c->hiRes(i)->dropGpu();
                c->hiRes(i)->dropRam();
            }
        target.reset();
        doc->releaseGL();
        doc.reset();
    }
    bool open()
    {
        QEventLoop loop;
        bool loaded = false, failed = false;
        QObject::connect(doc.get(), &Document::loaded, &loop, [&] {
            loaded = true;
            loop.quit();
        });
        QObject::connect(doc.get(), &Document::error, &loop, [&] {
            failed = true;
            loop.quit();
        });
        doc->open(path);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        if (!loaded && !failed)
            loop.exec();
        return loaded;
    }
    QImage frame()
    {
        target->bind();
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        doc->render();
        EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
        return target->read();
    }
    // The side view's pixel of a world point.
    QRgb at(const QImage& image, V3 p) const
    {
        const std::optional<vistrel::Mat4> m =
            doc->collection(0)->camera(2).projectionTextureMatrix(1, 100);
        EXPECT_TRUE(m.has_value());
        const vistrel::Mat4& t = *m;
        auto row = [&](int r) {
            return t[size_t(4 * r)] * p[0] + t[size_t(4 * r + 1)] * p[1] +
                   t[size_t(4 * r + 2)] * p[2] + t[size_t(4 * r + 3)];
        };
        const float w = row(3);
        const int x = int(row(0) / w * float(image.width()));
        const int y = int(row(1) / w * float(image.height()));
        EXPECT_TRUE(image.rect().contains(x, y)) << x << "," << y;
        return image.pixel(std::clamp(x, 0, image.width() - 1),
                           std::clamp(y, 0, image.height() - 1));
    }
    void activate(int id) { doc->collection(0)->setActive(id); }

    QTemporaryDir dir;
    QString path;
    std::unique_ptr<Document> doc;
    std::unique_ptr<glsupport::RenderTarget> target;
};

// Points of the scene, all in view from the side.
const V3 wallBehindBox{0, 1, 0};        // hidden from the front shots by the box
const V3 boxFront{0.3f, 1, 4};          // seen by every front shot
const V3 wallBesideBox{3.5f, 3, 0};     // seen by every front shot
const V3 wallLeftOfBox{-3.5f, 3.5f, 0}; // seen by shot 0, outside shot 3's photo

TEST_F(Occlusion, SideViewShowsThePhotoOnlyWhereItsCameraSaw)
{
    struct Case
    {
        const char* name;
        int shot;
        bool hide;
        QRgb wallBehind, front, wallBeside;
    };
    const Case cases[] = {
        {"outside the bounding sphere, on", 0, true, wallColour, photoColour, photoColour},
        {"outside the bounding sphere, off", 0, false, photoColour, photoColour, photoColour},
        {"inside the bounding sphere, on", 1, true, wallColour, photoColour, photoColour},
        {"inside the bounding sphere, off", 1, false, photoColour, photoColour, photoColour},
    };
    activate(-1);
    const QImage bare = frame();
    EXPECT_EQ(wallColour, at(bare, wallBehindBox));
    EXPECT_EQ(boxColour, at(bare, boxFront));
    EXPECT_EQ(wallColour, at(bare, wallBesideBox));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings::instance().hideOccluded = c.hide;
        activate(c.shot);
        const QImage image = frame();
        EXPECT_EQ(c.wallBehind, at(image, wallBehindBox));
        EXPECT_EQ(c.front, at(image, boxFront));
        EXPECT_EQ(c.wallBeside, at(image, wallBesideBox));
        // Where the photo does not reach (the back of the box, the floor
        // of nothing) both settings agree with the bare model; wherever they
        // differ, the hidden version is the bare model.
        if (c.hide) {
            Settings::instance().hideOccluded = false;
            const QImage ghost = frame();
            Settings::instance().hideOccluded = true;
            long differ = 0, notBare = 0;
            QImage mask(image.size(), QImage::Format_RGB888);
            mask.fill(Qt::black);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != ghost.pixel(x, y)) {
                        ++differ;
                        mask.setPixel(x, y, qRgb(80, 80, 80));
                        if (image.pixel(x, y) != bare.pixel(x, y)) {
                            ++notBare;
                            mask.setPixel(x, y, qRgb(255, 255, 255));
                        }
                    }
            EXPECT_GT(differ, 1000);
            // Only where the filter mixes may a hidden surface hold part of
            // the photo: the edge of a shadow, and the box's side, which the
            // camera saw edge-on (one texel of the map), next to its front.
            EXPECT_LT(notBare, differ / 6) << differ;
            if (HasFailure()) {
                glsupport::saveImage(image, QStringLiteral("occlusion_on_%1").arg(c.shot));
                glsupport::saveImage(ghost, QStringLiteral("occlusion_off_%1").arg(c.shot));
                glsupport::saveImage(mask, QStringLiteral("occlusion_mask_%1").arg(c.shot));
            }
        }
    }
}

// The map follows the active shot at the very next frame, even when the
// last one was drawn a frame ago; it is not drawn again while nothing
// changed.
TEST_F(Occlusion, ChangingTheShotRedrawsTheMapAtOnce)
{
    activate(3);
    QImage image = frame();
    const int passes = doc->occlusionPasses();
    EXPECT_EQ(photoColour, at(image, wallBesideBox));
    EXPECT_EQ(wallColour, at(image, wallLeftOfBox)); // outside shot 3's photo
    image = frame();
    EXPECT_EQ(passes, doc->occlusionPasses());

    activate(0);
    image = frame();
    EXPECT_EQ(passes + 1, doc->occlusionPasses());
    EXPECT_EQ(wallColour, at(image, wallBehindBox));
    EXPECT_EQ(photoColour, at(image, wallLeftOfBox));
    activate(3);
    image = frame();
    EXPECT_EQ(passes + 2, doc->occlusionPasses());
    EXPECT_EQ(photoColour, at(image, wallBesideBox));
    EXPECT_EQ(wallColour, at(image, wallLeftOfBox));
    // The photo shows no sign of shot 0's map, and the map is the photo's
    // shape (400 x 300).
    EXPECT_EQ(400, doc->occlusionWidth());
    EXPECT_EQ(300, doc->occlusionHeight());
}

// A model that reports a refinement gets its map drawn again. The map is
// spoiled by hand first (every texel at the near plane, which hides
// everything): without a refinement the spoiled map stays in use, so the
// photo disappears; after one, the photo is back.
TEST_F(Occlusion, RefinedModelGetsItsMapRedrawn)
{
    activate(0);
    QImage image = frame();
    EXPECT_EQ(photoColour, at(image, boxFront));
    const GLuint tex = doc->occlusionTexture();
    ASSERT_NE(0u, tex);
    std::vector<GLuint> zeros(size_t(doc->occlusionWidth() * doc->occlusionHeight()), 0u);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, doc->occlusionWidth(), doc->occlusionHeight(),
                    GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, zeros.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    image = frame();
    EXPECT_EQ(boxColour, at(image, boxFront));
    doc->model()->markGeometryChanged();
    image = frame();
    EXPECT_EQ(photoColour, at(image, boxFront));
    EXPECT_EQ(wallColour, at(image, wallBehindBox));
}

// The depth texture goes with the dataset (another one opened) and with the
// view's context (releaseGL).
TEST_F(Occlusion, MapIsFreedWhenTheDatasetCloses)
{
    activate(0);
    frame();
    GLuint tex = doc->occlusionTexture();
    ASSERT_NE(0u, tex);
    EXPECT_TRUE(glIsTexture(tex));
    for (int i = 0; i < 4; ++i) {
        doc->collection(0)->hiRes(i)->dropGpu();
        doc->collection(0)->hiRes(i)->dropRam();
    }
    ASSERT_TRUE(open());
    EXPECT_EQ(0u, doc->occlusionTexture());
    EXPECT_FALSE(glIsTexture(tex));

    ImageCollection* c = doc->collection(0);
    doc->setCurrentCollection(0);
    ASSERT_TRUE(c->hiRes(0)->loadRam() && c->hiRes(0)->loadGpu());
    activate(0);
    frame();
    tex = doc->occlusionTexture();
    ASSERT_NE(0u, tex);
    c->hiRes(0)->dropGpu();
    c->hiRes(0)->dropRam();
    doc->releaseGL();
    EXPECT_EQ(0u, doc->occlusionTexture());
    EXPECT_FALSE(glIsTexture(tex));
    doc->initGL(400, 300, nullptr);
}

// A frame that draws the map leaves the GL state as it found it: the
// framebuffer the caller draws into, viewport, matrices, program, texture
// units and the switches the pass changes.
TEST_F(Occlusion, DepthPassLeavesTheStateAsFound)
{
    activate(0);
    target->bind();
    glViewport(3, 4, 300, 200);
    glActiveTexture(GL_TEXTURE2);
    glEnable(GL_CULL_FACE);
    glDepthFunc(GL_GREATER);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
    struct State
    {
        GLint fbo, viewport[4], mode, active, tex0, tex1, program, depthFunc, drawBuffer;
        GLboolean cull, offset, mask[4];
        GLfloat modelview[16], projection[16];
        bool operator==(const State& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
    };
    auto read = [] {
        State s;
        std::memset(&s, 0, sizeof s);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.fbo);
        glGetIntegerv(GL_VIEWPORT, s.viewport);
        glGetIntegerv(GL_MATRIX_MODE, &s.mode);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.active);
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.tex0);
        glActiveTexture(GL_TEXTURE1);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.tex1);
        glActiveTexture(GLenum(s.active));
        glGetIntegerv(GL_CURRENT_PROGRAM, &s.program);
        glGetIntegerv(GL_DEPTH_FUNC, &s.depthFunc);
        glGetIntegerv(GL_DRAW_BUFFER, &s.drawBuffer);
        s.cull = glIsEnabled(GL_CULL_FACE);
        s.offset = glIsEnabled(GL_POLYGON_OFFSET_FILL);
        glGetBooleanv(GL_COLOR_WRITEMASK, s.mask);
        glGetFloatv(GL_MODELVIEW_MATRIX, s.modelview);
        glGetFloatv(GL_PROJECTION_MATRIX, s.projection);
        return s;
    };
    const State before = read();
    const int passes = doc->occlusionPasses();
    doc->render();
    EXPECT_EQ(passes + 1, doc->occlusionPasses());
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    const State after = read();
    EXPECT_TRUE(before == after);
    EXPECT_EQ(before.fbo, after.fbo);
    EXPECT_EQ(before.drawBuffer, after.drawBuffer);
    EXPECT_EQ(before.active, after.active);
    EXPECT_EQ(before.tex1, after.tex1);
    EXPECT_EQ(before.viewport[2], after.viewport[2]);
    glActiveTexture(GL_TEXTURE0);
    glDisable(GL_CULL_FACE);
    glDepthFunc(GL_LESS);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

} // namespace
