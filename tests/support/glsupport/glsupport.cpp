// GL test support: context, render target, image helpers, reference drawing.
#include "glsupport.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace glsupport {

bool initGlew(QString& error)
{
    // glewInit needs a current context. Its error code is turned into text by glewGetErrorString,
    // which returns unsigned bytes, hence the cast.
    const GLenum glew = glewInit();
    if (glew != GLEW_OK) {
        error = QString("glewInit failed: %1")
                    .arg(reinterpret_cast<const char*>(glewGetErrorString(glew)));
        return false;
    }
    // glewInit may leave GL_INVALID_ENUM behind on some drivers.
    while (glGetError() != GL_NO_ERROR) {
    }
    return true;
}

RenderTarget::RenderTarget(int width, int height) : _width(width), _height(height)
{
    // Saves the framebuffer bound before, where 0 is the default one, so that the destructor can
    // bind it back.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_previousFbo);
    glGenFramebuffers(1, &_fbo);
    glGenRenderbuffers(1, &_color);
    glGenRenderbuffers(1, &_depth);
    glBindRenderbuffer(GL_RENDERBUFFER, _color);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, _depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    // Only the renderbuffer binding is cleared. The new framebuffer stays bound and the viewport
    // is set, so drawing straight after construction lands in this target.
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, _color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, _depth);
    // An incomplete framebuffer does not abort construction; callers must check complete() before
    // trusting anything read back.
    _complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glViewport(0, 0, width, height);
}

RenderTarget::~RenderTarget()
{
    // Binds the saved framebuffer back before deleting, so the context ends with the binding it
    // had before this target existed.
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(_previousFbo));
    glDeleteFramebuffers(1, &_fbo);
    glDeleteRenderbuffers(1, &_color);
    glDeleteRenderbuffers(1, &_depth);
}

void RenderTarget::bind()
{
    glBindFramebuffer(GL_FRAMEBUFFER, _fbo);
    glViewport(0, 0, _width, _height);
}

QImage RenderTarget::read()
{
    // Binding first makes the read come from this target, even if another framebuffer was bound
    // since.
    bind();
    QImage image(_width, _height, QImage::Format_RGBA8888);
    // An RGBA8 row is 4 × width bytes, always a multiple of 4. With an alignment of 4 GL writes no
    // row padding, which matches QImage's 4-byte-aligned scan lines.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, _width, _height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    // GL rows run bottom to top.
    return image.mirrored();
}

ImageDifference compareImages(const QImage& a, const QImage& b, int tolerance)
{
    ImageDifference d;
    // With different sizes, every pixel of a counts as over and as changed. The max with 1 keeps
    // the count nonzero even for an empty a; for example, 0×0 against 2×2 gives 1.
    if (a.size() != b.size()) {
        d.maxChannel = 255;
        d.pixelsOver = d.pixelsChanged = long(std::max(a.width() * a.height(), 1));
        return d;
    }
    // Converting both images to RGBA8888 puts their bytes in R, G, B, A order, so index 4x+k is
    // the same channel in both.
    const QImage ca = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < ca.height(); ++y) {
        const uchar* pa = ca.constScanLine(y);
        const uchar* pb = cb.constScanLine(y);
        for (int x = 0; x < ca.width(); ++x) {
            // A pixel's difference is its worst channel. For example, (10,20,30,255) against
            // (12,20,25,255) gives 5: with tolerance 4 the pixel is over and changed, with
            // tolerance 5 it is only changed.
            int worst = 0;
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::abs(int(pa[4 * x + k]) - int(pb[4 * x + k])));
            d.maxChannel = std::max(d.maxChannel, worst);
            d.pixelsOver += worst > tolerance ? 1 : 0;
            d.pixelsChanged += worst > 0 ? 1 : 0;
        }
    }
    return d;
}

QString saveImage(const QImage& image, const QString& name)
{
    QString dir = qEnvironmentVariable("VISTREL_TEST_IMAGES");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + "/failed-images";
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    image.save(path);
    return path;
}

// Uses the same worst-channel measure as compareImages, applied to one fixed colour. pixel()
// returns ARGB whatever the image format is.
long countNot(const QImage& image, QRgb background, int tolerance)
{
    long n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            const int worst = std::max(
                {std::abs(qRed(p) - qRed(background)), std::abs(qGreen(p) - qGreen(background)),
                 std::abs(qBlue(p) - qBlue(background)), std::abs(qAlpha(p) - qAlpha(background))});
            n += worst > tolerance ? 1 : 0;
        }
    }
    return n;
}

void referencePointState(float pointSize, const float c[3])
{
    glDisable(GL_POINT_SMOOTH);
    glPointSize(pointSize);
    glEnable(GL_VERTEX_PROGRAM_POINT_SIZE);
    // The matrix is column-major, so mv[r], mv[4+r], mv[8+r] and mv[12+r] form row r. The loop
    // computes the eye-space position of c, and d2 is its squared distance from the eye.
    GLfloat mv[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, mv);
    double d2 = 0;
    for (int r = 0; r < 3; ++r) {
        const double e = mv[r] * c[0] + mv[4 + r] * c[1] + mv[8 + r] * c[2] + mv[12 + r];
        d2 += e * e;
    }
    // With a size factor of sqrt(1/(d2 × dist²)), a point at the centre's distance keeps pointSize
    // exactly. For example, pointSize 4 with the centre at distance 10 gives 0.01, and a point at
    // distance 20 is drawn at 4 × sqrt(1/4) = 2, before the clamp to 1–16.
    const GLfloat attenuation[3] = {0, 0, GLfloat(1.0 / d2)};
    glPointParameterfv(GL_POINT_DISTANCE_ATTENUATION, attenuation);
    glPointParameterf(GL_POINT_SIZE_MAX, 16.0f);
    glPointParameterf(GL_POINT_SIZE_MIN, 1.0f);
}

void referenceDraw(const CMesh& mesh, float pointSize)
{
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    // Rescales normals to unit length after the modelview transform, so that scaling in the matrix
    // does not change the lighting.
    glEnable(GL_NORMALIZE);
    glPushMatrix();
    // Any face in the container, even a deleted one, selects the triangle path. A mesh whose faces
    // are all deleted therefore draws nothing, rather than drawing its vertices as points.
    if (!mesh.face.empty()) {
        glBegin(GL_TRIANGLES);
        for (const CFace& f : mesh.face) {
            if (f.isDeleted())
                continue;
            // The face normal is set once per face; each corner then gets its own vertex colour.
            glNormal3fv(f.n.data());
            for (int i : f.v) {
                glColor4ubv(mesh.vert[size_t(i)].c.data());
                glVertex3fv(mesh.vert[size_t(i)].p.data());
            }
        }
        glEnd();
    } else {
        // The bounds are seeded from the first live vertex through empty. The ±1 starting values
        // only matter when no vertex is live, and then the centre is (0,0,0).
        float lo[3] = {1, 1, 1}, hi[3] = {-1, -1, -1};
        bool empty = true;
        for (const CVertex& v : mesh.vert) {
            if (v.isDeleted())
                continue;
            for (int k = 0; k < 3; ++k) {
                lo[k] = empty ? v.p[k] : std::min(lo[k], v.p[k]);
                hi[k] = empty ? v.p[k] : std::max(hi[k], v.p[k]);
            }
            empty = false;
        }
        glPushAttrib(GL_POINT_BIT | GL_ENABLE_BIT);
        const float c[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
        referencePointState(pointSize, c);
        // A single deleted vertex forces immediate mode so it can be skipped. Otherwise the whole
        // container is drawn in one glDrawArrays call.
        bool anyDeleted = false;
        for (const CVertex& v : mesh.vert)
            anyDeleted = anyDeleted || v.isDeleted();
        if (anyDeleted) {
            glBegin(GL_POINTS);
            for (const CVertex& v : mesh.vert) {
                if (v.isDeleted())
                    continue;
                glNormal3fv(v.n.data());
                glColor4ubv(v.c.data());
                glVertex3fv(v.p.data());
            }
            glEnd();
        } else if (!mesh.vert.empty()) {
            glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
            const CVertex& first = mesh.vert.front();
            // With a stride of sizeof(CVertex), each array steps from one vertex's field to the
            // same field of the next vertex.
            glNormalPointer(GL_FLOAT, sizeof(CVertex), first.n.data());
            glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(CVertex), first.c.data());
            glVertexPointer(3, GL_FLOAT, sizeof(CVertex), first.p.data());
            glEnableClientState(GL_NORMAL_ARRAY);
            glEnableClientState(GL_COLOR_ARRAY);
            glEnableClientState(GL_VERTEX_ARRAY);
            glDrawArrays(GL_POINTS, 0, GLsizei(mesh.vert.size()));
            // Client array state is not covered by glPushAttrib, so it is pushed and popped
            // separately. This restores the pointers and enables that were in place before.
            glPopClientAttrib();
        }
        glPopAttrib();
    }
    glPopMatrix();
    glPopAttrib();
}

} // namespace glsupport
