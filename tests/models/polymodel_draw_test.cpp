// The polygon model drawn for real: the buffer-object picture against the
// plain immediate-mode drawing of the same mesh, flat shading, computed face
// normals, point attenuation (also through the projection program), and the
// GL state render() leaves behind.
#include "modeltest_common.h"

#include "gl/technique.h"
#include "glcontext.h"
#include "mesh/meshimport.h"

#include <QCoreApplication>

#include <cmath>
#include <functional>

namespace {

using namespace modeltest;

std::unique_ptr<Technique> projectionProgram()
{
    const QString dir = QCoreApplication::applicationDirPath() + "/shaders/";
    return std::make_unique<Technique>((dir + "proj.vp").toLocal8Bit().constData(),
                                       (dir + "proj.fp").toLocal8Bit().constData());
}

enum class Light
{
    Off,
    FixedFunction,
    Program
};

class PolyModelDrawTest : public DrawingTest
{
protected:
    // Sets up the lighting of a case; returns the program to bind, if any.
    void applyLight(Light light)
    {
        if (light == Light::FixedFunction)
            fixedLighting();
        if (light == Light::Program) {
            if (!_program)
                _program = projectionProgram();
            ASSERT_TRUE(_program->bind());
            glUniform1i(glGetUniformLocation(_program->program(), "lightingEnabled"), 1);
            glUniform1f(glGetUniformLocation(_program->program(), "texAlpha"), 0.0f);
        }
    }
    void endLight()
    {
        glUseProgram(0);
        glDisable(GL_LIGHTING);
        glDisable(GL_LIGHT0);
        glDisable(GL_COLOR_MATERIAL);
    }
    std::unique_ptr<Technique> _program;
};

// The demo's model, moved and scaled into [-1.6, 1.6]^3 so that it fills the
// view; its file has no normals.
CMesh demoMesh()
{
    CMesh m;
    const MeshImportResult r = importMesh(m, std::string(VISTREL_DEMO_DIR) + "/demo.ply");
    EXPECT_EQ(r.code, 0);
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const CVertex& v : m.vert)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v.p[size_t(k)]);
            hi[k] = std::max(hi[k], v.p[size_t(k)]);
        }
    const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6f});
    for (CVertex& v : m.vert)
        for (int k = 0; k < 3; ++k)
            v.p[size_t(k)] = (v.p[size_t(k)] - 0.5f * (lo[k] + hi[k])) * 3.2f / extent;
    return m;
}

// A wavy grid whose every third face carries a normal of its own, tilted
// away from its plane (as a file with face normals may have them).
CMesh gridWithOwnNormals(unsigned seed)
{
    CMesh m = wavyGrid(24, seed);
    for (size_t i = 0; i < m.face.size(); i += 3)
        m.face[i].n = {0.6f, 0.0f, 0.8f};
    return m;
}

// Rasterisation noise allowance: the two paths feed the same floats to the
// same pipeline, so pictures are expected to be identical; allow one level
// per channel and a handful of edge pixels for drivers that order work
// differently.
constexpr int kChannelTolerance = 1;
constexpr long kNoisyPixels = 4;

TEST_F(PolyModelDrawTest, BufferPictureMatchesImmediateModePicture)
{
    struct Case
    {
        const char* name;
        std::function<CMesh()> mesh;
        Light light;
        float pointSize;
        size_t verticesPerBuffer;
    };
    const auto gridWithHoles = [] {
        CMesh m = wavyGrid(24, 7);
        for (size_t i = 0; i < m.face.size(); i += 7)
            m.face[i].flags |= MeshFlags::Deleted;
        m.vert.push_back(vertex(0.2f, 0.2f, 1.5f, {0, 255, 0, 255})); // referenced by none
        m.updateCounts();
        return m;
    };
    const auto cloudWithDeleted = [] {
        CMesh m = cloud(3000, 11);
        for (size_t i = 0; i < m.vert.size(); i += 5)
            m.vert[i].flags |= MeshFlags::Deleted;
        m.updateCounts();
        return m;
    };
    const size_t whole = size_t(1) << 22;
    const Case cases[] = {
        {"grid-unlit", [] { return wavyGrid(24, 1); }, Light::Off, 1, whole},
        {"grid-fixed-light", [] { return wavyGrid(24, 2); }, Light::FixedFunction, 1, whole},
        {"grid-program-light", [] { return wavyGrid(24, 3); }, Light::Program, 1, whole},
        {"grid-holes-unreferenced", gridWithHoles, Light::FixedFunction, 1, whole},
        // 10 triangles per buffer: the mesh spans many buffers and draws.
        {"grid-split-buffers", [] { return wavyGrid(24, 4); }, Light::FixedFunction, 1, 31},
        {"grid-program-split-buffers", [] { return wavyGrid(24, 4); }, Light::Program, 1, 31},
        // Shared vertices lit by their face's plane against the face normal
        // on every corner: the picture before the vertices were shared.
        {"demo-program-light", demoMesh, Light::Program, 1, whole},
        {"demo-fixed-light", demoMesh, Light::FixedFunction, 1, whole},
        {"demo-unlit", demoMesh, Light::Off, 1, whole},
        {"own-normals-program", [] { return gridWithOwnNormals(12); }, Light::Program, 1, whole},
        {"own-normals-fixed", [] { return gridWithOwnNormals(13); }, Light::FixedFunction, 1,
         whole},
        {"points", [] { return cloud(3000, 5); }, Light::Off, 3, whole},
        {"points-deleted", cloudWithDeleted, Light::Off, 3, whole},
        {"points-fixed-light", [] { return cloud(3000, 6); }, Light::FixedFunction, 2, whole},
        {"points-program", [] { return cloud(3000, 8); }, Light::Program, 3, whole},
        {"points-split-buffers", [] { return cloud(3000, 9); }, Light::Off, 3, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolyModel3D::setMaxVerticesPerBuffer(c.verticesPerBuffer);
        PolyModel3D model;
        model.setMesh(c.mesh());
        // The record with the normals the model computed, as it was before
        // the first draw let go of it.
        const CMesh record = model.mesh()->mesh;
        model.setPointSize(c.pointSize);
        glRotatef(25, 1, 0.5f, 0);

        clear();
        applyLight(c.light);
        model.render();
        endLight();
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const QImage ours = picture();

        clear();
        applyLight(c.light);
        glsupport::referenceDraw(record, c.pointSize);
        endLight();
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const QImage reference = picture();
        glLoadIdentity();
        glTranslatef(0, 0, -4);

        EXPECT_GT(glsupport::countNot(reference, qRgba(0, 0, 0, 255)), kSize * kSize / 20)
            << "the case must draw something";
        const glsupport::ImageDifference d =
            glsupport::compareImages(ours, reference, kChannelTolerance);
        EXPECT_LE(d.pixelsOver, kNoisyPixels) << "largest channel difference " << d.maxChannel;

        if (d.pixelsOver > kNoisyPixels) {
            ADD_FAILURE()
                << "pictures: "
                << glsupport::saveImage(ours, QString(c.name) + "-buffers").toStdString() << " "
                << glsupport::saveImage(reference, QString(c.name) + "-immediate").toStdString();
        }
    }
}

// Two triangles folded like a roof, the same colour at every corner, lit by a
// light along the view axis; a vertex no face uses sits in front of them.
TEST_F(PolyModelDrawTest, TrianglesAreFlatShadedAndUnreferencedVerticesInvisible)
{
    CMesh m;
    const std::array<uint8_t, 4> grey{200, 200, 200, 255};
    m.vert = {vertex(-1, -1, 0, grey),
              vertex(0, -1, 1.5f, grey),
              vertex(0, 1, 1.5f, grey),
              vertex(-1, 1, 0, grey),
              vertex(1, -1, 0, grey),
              vertex(1, 1, 0, grey),
              vertex(0.5f, 0, 1.2f, {0, 255, 0, 255})};
    m.face = {face(0, 1, 2), face(0, 2, 3), face(1, 4, 5), face(1, 5, 2)};
    PolyModel3D model;
    model.setMesh(m);
    model.setPointSize(12);

    fixedLighting();
    model.render();
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_COLOR_MATERIAL);
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const QImage image = picture();

    // Both slopes face the light at the same angle: one flat shade each, the
    // same on both, neither ambient-dark nor fully lit.
    const QRgb left = image.pixel(kSize / 2 - 16, kSize / 2);
    for (int y : {kSize / 2 - 20, kSize / 2, kSize / 2 + 20}) {
        for (int x : {kSize / 2 - 24, kSize / 2 - 16, kSize / 2 - 8})
            EXPECT_EQ(image.pixel(x, y), left) << x << "," << y;
    }
    EXPECT_EQ(image.pixel(kSize / 2 + 16, kSize / 2), left);
    EXPECT_GT(qRed(left), 100);
    EXPECT_LT(qRed(left), 190);
    EXPECT_EQ(qGreen(left), qRed(left)) << "nothing of the green vertex";
    // The unreferenced vertex (projected right of the ridge) shows nowhere.
    long green = 0;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const QRgb p = image.pixel(x, y);
            green += qGreen(p) > qRed(p) + 20 ? 1 : 0;
        }
    }
    EXPECT_EQ(green, 0);
    if (HasFailure())
        ADD_FAILURE() << "picture: " << glsupport::saveImage(image, "flat-roof").toStdString();
}

// Importers leave face normals at zero; the model computes them from the
// corners (counter-clockwise is the front) and keeps normals it was given.
TEST(PolyModelNormals, MissingFaceNormalsAreComputed)
{
    struct Case
    {
        const char* name;
        std::array<std::array<float, 3>, 3> corners;
        std::array<float, 3> given;
        std::array<float, 3> expected;
    };
    const Case cases[] = {
        {"counter-clockwise in xy", {{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}}, {0, 0, 0}, {0, 0, 1}},
        {"clockwise in xy", {{{0, 0, 0}, {0, 3, 0}, {2, 0, 0}}}, {0, 0, 0}, {0, 0, -1}},
        {"tilted", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}}, {0, 0, 0}, {0, -0.70710678f, 0.70710678f}},
        {"normal from the file kept", {{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}}}, {1, 0, 0}, {1, 0, 0}},
        {"degenerate stays zero", {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMesh m;
        for (const auto& p : c.corners)
            m.vert.push_back(vertex(p[0], p[1], p[2]));
        m.face.push_back(face(0, 1, 2));
        m.face[0].n = c.given;
        PolyModel3D model;
        model.setMesh(m);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(model.mesh()->mesh.face[0].n[k], c.expected[k], 1e-6) << k;
    }
}

// The fault this mends: with zero normals a lit mesh showed ambient light only.
TEST_F(PolyModelDrawTest, LitMeshWithoutFileNormalsIsLitNotAmbient)
{
    CMesh m;
    const std::array<uint8_t, 4> white{255, 255, 255, 255};
    m.vert = {vertex(-1, -1, 0, white), vertex(1, -1, 0, white), vertex(1, 1, 0, white),
              vertex(-1, 1, 0, white)};
    m.face = {face(0, 1, 2), face(0, 2, 3)};
    PolyModel3D model;
    model.setMesh(m);
    fixedLighting();
    model.render();
    glDisable(GL_LIGHTING);
    glDisable(GL_LIGHT0);
    glDisable(GL_COLOR_MATERIAL);
    const QRgb centre = picture().pixel(kSize / 2, kSize / 2);
    // Facing the light: diffuse 0.8 + ambient 0.2 of white.
    EXPECT_GE(qRed(centre), 250);
}

// Points at the distance of the box centre keep the point size; nearer ones
// grow and farther ones shrink, with or without the projection program.
TEST_F(PolyModelDrawTest, PointsAreAttenuatedWithDistance)
{
    CMesh m;
    // Eye at the origin (modelview identity here): the near point is 2 units
    // away, the far one 6, the box centre about 4.
    m.vert = {vertex(-0.4f, 0, -2, {255, 0, 0, 255}), vertex(1.6f, 0, -6, {0, 0, 255, 255})};
    PolyModel3D model;
    model.setMesh(m);
    model.setPointSize(4);
    glLoadIdentity();

    const auto sizes = [&](bool program) {
        clear();
        std::unique_ptr<Technique> proj;
        if (program) {
            proj = projectionProgram();
            EXPECT_TRUE(proj->bind());
            glUniform1i(glGetUniformLocation(proj->program(), "lightingEnabled"), 0);
            glUniform1f(glGetUniformLocation(proj->program(), "texAlpha"), 0.0f);
        }
        model.render();
        glUseProgram(0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const QImage image = picture();
        long red = 0, blue = 0;
        for (int y = 0; y < kSize; ++y) {
            for (int x = 0; x < kSize; ++x) {
                red += qRed(image.pixel(x, y)) > 128 ? 1 : 0;
                blue += qBlue(image.pixel(x, y)) > 128 ? 1 : 0;
            }
        }
        return std::make_pair(red, blue);
    };
    const auto fixed = sizes(false);
    // Sizes about 4 x 4.0 / 2.0 = 8 and 4 x 4.0 / 6.2 = 2.6 pixels.
    EXPECT_GE(fixed.first, 7 * 7);
    EXPECT_LE(fixed.first, 9 * 9);
    EXPECT_GE(fixed.second, 2 * 2);
    EXPECT_LE(fixed.second, 3 * 3);
    EXPECT_EQ(sizes(true), fixed) << "the program keeps the attenuation";

    // A new point size shows at the next draw, without a new load.
    model.setPointSize(8);
    const auto bigger = sizes(false);
    EXPECT_GE(bigger.first, 15 * 15);
    EXPECT_GT(bigger.second, fixed.second);
}

TEST_F(PolyModelDrawTest, RenderLeavesStateAsFoundAndFollowsNewMeshes)
{
    PolyModel3D model;
    model.render(); // no mesh yet: nothing drawn, nothing changed
    EXPECT_EQ(glsupport::countNot(picture(), qRgba(0, 0, 0, 255)), 0);

    CMesh red;
    red.vert = {vertex(-1, -1, 0, {255, 0, 0, 255}), vertex(1, -1, 0, {255, 0, 0, 255}),
                vertex(0, 1, 0, {255, 0, 0, 255})};
    red.face = {face(0, 1, 2)};
    model.setMesh(red);

    glColor4f(0.1f, 0.2f, 0.3f, 0.4f);
    glNormal3f(0, 1, 0);
    glPointSize(5);
    GLfloat before[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, before);
    for (int pass = 0; pass < 2; ++pass)
        model.render();
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    GLfloat color[4], normal[3], after[16], pointSize = 0;
    glGetFloatv(GL_CURRENT_COLOR, color);
    glGetFloatv(GL_CURRENT_NORMAL, normal);
    glGetFloatv(GL_MODELVIEW_MATRIX, after);
    glGetFloatv(GL_POINT_SIZE, &pointSize);
    GLint arrayBuffer = -1;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
    EXPECT_FLOAT_EQ(color[0], 0.1f);
    EXPECT_FLOAT_EQ(color[3], 0.4f);
    EXPECT_FLOAT_EQ(normal[1], 1.0f);
    EXPECT_FLOAT_EQ(pointSize, 5.0f);
    EXPECT_EQ(arrayBuffer, 0);
    EXPECT_FALSE(glIsEnabled(GL_NORMALIZE));
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
    EXPECT_FALSE(glIsEnabled(GL_VERTEX_PROGRAM_POINT_SIZE));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(after[i], before[i]) << i;
    QRgb centre = picture().pixel(kSize / 2, kSize / 2);
    EXPECT_EQ(centre, qRgba(255, 0, 0, 255));

    // A second mesh replaces the buffers of the first.
    CMesh blue = red;
    for (CVertex& v : blue.vert)
        v.c = {0, 0, 255, 255};
    model.setMesh(blue);
    clear();
    model.render();
    centre = picture().pixel(kSize / 2, kSize / 2);
    EXPECT_EQ(centre, qRgba(0, 0, 255, 255));

    // Without buffers (freed by their owner) the next draw builds them again.
    model.releaseGL();
    clear();
    model.render();
    EXPECT_EQ(picture().pixel(kSize / 2, kSize / 2), qRgba(0, 0, 255, 255));
    glPointSize(1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A view whose context is recreated draws the model from buffers of the new
// context: names from the old one mean nothing there.
TEST_F(PolyModelDrawTest, AnotherContextGetsItsOwnBuffers)
{
    CMesh m;
    const std::array<uint8_t, 4> red{255, 0, 0, 255};
    m.vert = {vertex(-1, -1, 0, red), vertex(1, -1, 0, red), vertex(0, 1, 0, red)};
    m.face = {face(0, 1, 2)};
    PolyModel3D model;
    model.setMesh(m);
    model.render();
    ASSERT_EQ(picture().pixel(kSize / 2, kSize / 2), qRgba(255, 0, 0, 255));
    {
        CurrentContextScope keep;
        glsupport::GlContext other; // not sharing with the test's context; now current
        ASSERT_TRUE(other.ok()) << other.error().toStdString();
        glsupport::RenderTarget target(kSize, kSize);
        ASSERT_TRUE(target.complete());
        setUpView();
        // Names the first context gave out exist here too, for other data.
        GLuint decoy = 0;
        glGenBuffers(1, &decoy);
        glBindBuffer(GL_ARRAY_BUFFER, decoy);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        model.render();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        EXPECT_EQ(target.read().pixel(kSize / 2, kSize / 2), qRgba(255, 0, 0, 255));
        EXPECT_TRUE(glIsBuffer(decoy)) << "another context's buffer was deleted";
        glDeleteBuffers(1, &decoy);
    }
    // Back in the first context, whose buffers were let go of.
    _target->bind();
    clear();
    model.render();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(picture().pixel(kSize / 2, kSize / 2), qRgba(255, 0, 0, 255));
}

// A mesh whose faces are all deleted draws nothing (it is not a point cloud).
TEST_F(PolyModelDrawTest, MeshWithOnlyDeletedFacesDrawsNothing)
{
    CMesh m = wavyGrid(4, 1);
    for (CFace& f : m.face)
        f.flags |= MeshFlags::Deleted;
    PolyModel3D model;
    model.setMesh(m);
    model.setPointSize(10);
    model.render();
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(glsupport::countNot(picture(), qRgba(0, 0, 0, 255)), 0);
}

} // namespace
