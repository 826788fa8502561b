// The shipped GLSL programs drawn for real: the projection program's colour,
// lighting and photo blending (never behind the photo's camera), and the
// framelet program passing pick colours through unchanged.
#include "gl/technique.h"
#include "glsupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// Loads a pair of shader files from the "shaders" directory beside the test executable; callers
// check bind() to learn whether the program built.
std::unique_ptr<Technique> shipped(const char* vertex, const char* fragment)
{
    const QString dir = QCoreApplication::applicationDirPath() + "/shaders/";
    return std::make_unique<Technique>((dir + vertex).toLocal8Bit().constData(),
                                       (dir + fragment).toLocal8Bit().constData());
}

// An axis-aligned quad at depth z in immediate mode, so each vertex takes the colour and normal
// that are current when it is drawn.
void quad(float x0, float x1, float y0, float y1, float z)
{
    glBegin(GL_QUADS);
    glVertex3f(x0, y0, z);
    glVertex3f(x1, y0, z);
    glVertex3f(x1, y1, z);
    glVertex3f(x0, y1, z);
    glEnd();
}

// Pixel of the 64 x 64 target at world (x, y) under the orthographic view
// (-2..2 on both axes).
QRgb at(const QImage& image, float x, float y)
{
    // Maps world to pixel with the y axis flipped, because QImage row 0 is the top: on 64 pixels,
    // x = -1.5 gives (0.5 / 4) * 64 = 8 and y = 0 gives row 32.
    const int px = int((x + 2) / 4 * image.width());
    const int py = int((2 - y) / 4 * image.height());
    return image.pixel(px, py);
}

// Compares each colour channel within the tolerance; alpha is not compared here.
void expectColor(QRgb got, int r, int g, int b, int tolerance, const char* what)
{
    EXPECT_LE(std::abs(qRed(got) - r), tolerance) << what << " red " << qRed(got);
    EXPECT_LE(std::abs(qGreen(got) - g), tolerance) << what << " green " << qGreen(got);
    EXPECT_LE(std::abs(qBlue(got) - b), tolerance) << what << " blue " << qBlue(got);
}

class ShaderPictureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _target = std::make_unique<glsupport::RenderTarget>(64, 64);
        ASSERT_TRUE(_target->complete());
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // The same -2..2 square that at() assumes; near and far at -10..10 keep quads at z = -2..2
        // inside the view.
        glOrtho(-2, 2, -2, 2, -10, 10);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glClearColor(0, 0, 0, 1);
        // Opaque black, so any pixel a quad leaves untouched cannot be mistaken for a shaded one.
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    void TearDown() override
    {
        // Unbinds the program and deletes the photo only if bindPhoto made one; the target is
        // released before the final error check.
        glUseProgram(0);
        if (_tex)
            glDeleteTextures(1, &_tex);
        _target.reset();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }

    // A 4 x 4 photo of one colour on texture unit 0.
    void bindPhoto(uint8_t r, uint8_t g, uint8_t b)
    {
        // Every texel is the same colour; with nearest filtering and clamping, even coordinates
        // outside 0..1 sample that colour, so an "outside" pixel that stays blue must come from
        // the shader.
        std::vector<uint8_t> texels(4 * 4 * 4);
        for (size_t i = 0; i < texels.size(); i += 4) {
            texels[i] = r;
            texels[i + 1] = g;
            texels[i + 2] = b;
            texels[i + 3] = 255;
        }
        glActiveTexture(GL_TEXTURE0);
        glGenTextures(1, &_tex);
        glBindTexture(GL_TEXTURE_2D, _tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    }

    std::unique_ptr<glsupport::RenderTarget> _target;
    GLuint _tex = 0;
};

TEST_F(ShaderPictureTest, ProjectionLightsIncomingColourOnlyWhenEnabled)
{
    auto proj = shipped("proj.vp", "proj.fp");
    ASSERT_TRUE(proj->bind());
    const GLuint p = proj->program();
    // With texAlpha at 0 the photo contributes nothing, leaving only the incoming colour and
    // lighting.
    glUniform1f(glGetUniformLocation(p, "texAlpha"), 0.0f);
    struct Case
    {
        int lighting;
        float normal[3];
        float x; // quad centre
    };
    // sqrt(3) / 2 is about 0.866; the normal (0, 0.866, 0.5) is of unit length and sits 60 degrees
    // from +z, since cos 60 = 0.5.
    const float s60 = std::sqrt(3.0f) / 2;
    const Case cases[] = {
        {0, {0, 0, 1}, -1.5f},
        {0, {0, s60, 0.5f}, -0.5f}, // unlit: colour as given
        {1, {0, 0, 1}, 0.5f},
        {1, {0, s60, 0.5f}, 1.5f}, // lit: facing, tilted by 60 degrees
    };
    // One colour for all four quads; only the lighting flag and the normal change from one quad to
    // the next.
    glColor4ub(200, 120, 40, 255);
    for (const Case& c : cases) {
        glUniform1i(glGetUniformLocation(p, "lightingEnabled"), c.lighting);
        glNormal3fv(c.normal);
        quad(c.x - 0.4f, c.x + 0.4f, -1, 1, 0);
    }
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const QImage image = _target->read();
    expectColor(at(image, -1.5f, 0), 200, 120, 40, 1, "unlit facing");
    expectColor(at(image, -0.5f, 0), 200, 120, 40, 1, "unlit tilted");
    expectColor(at(image, 0.5f, 0), 200, 120, 40, 1, "lit facing the viewer");
    // Tilted away from the light: darker, but not down to ambient only.
    const QRgb tilted = at(image, 1.5f, 0);
    // Between 30% and 90% of 200, that is between 60 and 180.
    EXPECT_LT(qRed(tilted), 200 * 0.9) << qRed(tilted);
    EXPECT_GT(qRed(tilted), 200 * 0.3) << qRed(tilted);
    // Green over red stays at 120 / 200 = 0.6, within 0.02, so lighting scales all channels by the
    // same factor.
    EXPECT_NEAR(double(qGreen(tilted)) / qRed(tilted), 120.0 / 200, 0.02) << "hue kept";
    if (HasFailure())
        ADD_FAILURE() << "picture: " << glsupport::saveImage(image, "proj-lighting").toStdString();
}

// The photo's camera sits at the origin looking down -z (90 degree field).
// Drawn with an orthographic view from +z: a quad in front of it inside the
// photo, one behind it where the division by q would mirror the photo, and
// one in front but outside the photo.
TEST_F(ShaderPictureTest, ProjectionBlendsPhotoOnlyInsideAndInFront)
{
    // The photo is red and the quads blue, so red shows how much of the photo a pixel takes.
    bindPhoto(255, 0, 0);
    auto proj = shipped("proj.vp", "proj.fp");
    ASSERT_TRUE(proj->bind());
    const GLuint p = proj->program();
    // Texture matrix = bias * frustum(-1, 1, -1, 1, 1, 10), rows 0, 1 and 3.
    glUniform4f(glGetUniformLocation(p, "s"), 0.5f, 0, -0.5f, 0);
    glUniform4f(glGetUniformLocation(p, "t"), 0, -0.5f, -0.5f, 0);
    // q is -z, the distance in front of the camera. Front quad (-1.2, 0, -2): s = 0.4, t = 1, q =
    // 2, giving (0.2, 0.5), inside. Behind quad (1.2, 0, 2): s = -0.4, t = -1, q = -2 also gives
    // (0.2, 0.5), so only the sign of q can reject it. Outside quad (0, 1.4, -0.5): t = -0.45 over
    // q = 0.5 gives -0.9, outside the photo.
    glUniform4f(glGetUniformLocation(p, "q"), 0, 0, -1, 0);
    glUniform1i(glGetUniformLocation(p, "color_tex"), 0);
    glUniform1i(glGetUniformLocation(p, "lightingEnabled"), 0);

    // The front pixel takes alpha of the photo: red is alpha * 255 and blue is the rest, with 0.5
    // giving about 128 of each.
    const struct
    {
        float alpha;
        int frontRed, frontBlue;
    } cases[] = {{0.0f, 0, 255}, {0.5f, 128, 128}, {1.0f, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alpha);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUniform1f(glGetUniformLocation(p, "texAlpha"), c.alpha);
        glColor4ub(0, 0, 255, 255);
        quad(-1.8f, -0.6f, -0.5f, 0.5f, -2);  // in front, inside
        quad(0.6f, 1.8f, -0.5f, 0.5f, 2);     // behind the camera
        quad(-0.4f, 0.4f, 1.0f, 1.8f, -0.5f); // in front, outside
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const QImage image = _target->read();
        expectColor(at(image, -1.2f, 0), c.frontRed, 0, c.frontBlue, 1, "in front");
        // Zero tolerance: behind and outside, the incoming blue is unchanged whatever texAlpha is.
        expectColor(at(image, 1.2f, 0), 0, 0, 255, 0, "behind");
        expectColor(at(image, 0, 1.4f), 0, 0, 255, 0, "outside");
        if (HasFailure()) {
            ADD_FAILURE() << "picture: " << glsupport::saveImage(image, "proj-photo").toStdString();
            // Stops at the first failing alpha, so only one picture is saved.
            return;
        }
    }
}

TEST_F(ShaderPictureTest, FrameletPassesPickColoursUnchanged)
{
    auto framelet = shipped("framelet.vp", "framelet.fp");
    ASSERT_TRUE(framelet->bind());
    const GLuint p = framelet->program();
    // The view looks along +z, toward the viewer of this orthographic picture.
    glUniform3f(glGetUniformLocation(p, "viewDir"), 0, 0, 1);
    // Close colours such as 255, 254, 253 are checked with zero tolerance, so any shading or
    // rounding of a channel would show.
    const struct
    {
        uint8_t rgb[3];
        float shotDir[3];
        int highlighted;
        float x;
    } cases[] = {
        {{1, 0, 0}, {0, 0, 1}, 0, -1.5f},
        {{17, 200, 3}, {1, 0, 0}, 0, -0.5f},
        {{255, 254, 253}, {0, 0, -1}, 1, 0.5f},
        {{128, 127, 129}, {0, 0, 1}, 1, 1.5f},
    };
    for (const auto& c : cases) {
        glUniform3fv(glGetUniformLocation(p, "shotDir"), 1, c.shotDir);
        glUniform1i(glGetUniformLocation(p, "highlighted"), c.highlighted);
        glColor4ub(c.rgb[0], c.rgb[1], c.rgb[2], 255);
        quad(c.x - 0.4f, c.x + 0.4f, -1, 1, 0);
    }
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const QImage image = _target->read();
    for (const auto& c : cases)
        expectColor(at(image, c.x, 0), c.rgb[0], c.rgb[1], c.rgb[2], 0, "pick colour");
    // x = 0.5 is highlighted, with shotDir opposite viewDir.
    EXPECT_EQ(qAlpha(at(image, 0.5f, 0)), 255) << "the highlighted frame is opaque";
    // At x = -0.5 shotDir is perpendicular to viewDir; at x = -1.5 it is parallel.
    EXPECT_LT(qAlpha(at(image, -0.5f, 0)), qAlpha(at(image, -1.5f, 0)))
        << "a frame seen edge-on fades";
}

} // namespace
