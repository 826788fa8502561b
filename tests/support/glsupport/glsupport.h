// GL drawing support for tests and benchmarks: an offscreen render target
// read back as an image, image comparison, and the reference immediate-mode
// drawing of a mesh that faster paths are checked against. The context
// itself is in glcontext.h (Qt's GL headers and GLEW do not mix in one unit).
#pragma once

#include <GL/glew.h>

#include "mesh/cmesh.h"

#include <QImage>
#include <QString>

namespace glsupport {

// Makes GLEW load the entry points of the current context; false with a
// message in error when it cannot.
bool initGlew(QString& error);

// A framebuffer object with an RGBA8 colour and a 24-bit depth attachment.
// Binding it sets the viewport to its size.
class RenderTarget
{
public:
    RenderTarget(int width, int height);
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

    bool complete() const { return _complete; }
    void bind();
    // Reads the colour attachment, top row first (as shown on screen).
    QImage read();
    int width() const { return _width; }
    int height() const { return _height; }

private:
    int _width, _height;
    GLuint _fbo = 0, _color = 0, _depth = 0;
    GLint _previousFbo = 0;
    bool _complete = false;
};

struct ImageDifference
{
    int maxChannel = 0;     // largest difference of one channel, 0-255
    long pixelsOver = 0;    // pixels with a channel differing by more than the tolerance
    long pixelsChanged = 0; // pixels that differ at all
};

// Compares two images of the same size channel by channel (red, green,
// blue, alpha). Images of different sizes compare as entirely different.
ImageDifference compareImages(const QImage& a, const QImage& b, int tolerance);

// Writes image as "<dir>/<name>.png" with dir $VISTREL_TEST_IMAGES or
// "failed-images" beside the test executable; returns the path written.
QString saveImage(const QImage& image, const QString& name);

// Counts pixels whose colour differs from background by more than tolerance
// in some channel.
long countNot(const QImage& image, QRgb background, int tolerance = 0);

// Draws the mesh the slow, plain way the model's drawing must match: every
// live face in immediate mode with its face normal and per-corner colours,
// or, for a mesh without faces, the live vertices as points with the same
// point state the model sets (size, no smoothing, distance attenuation
// centred on the bounding box). Pushes and pops all attributes and the
// modelview matrix.
void referenceDraw(const CMesh& mesh, float pointSize);

// The point state of the model's point path: size, no smoothing, program
// point size, and distance attenuation that keeps pointSize at the distance
// of centre under the current modelview matrix (clamped to 1-16 pixels).
void referencePointState(float pointSize, const float centre[3]);

} // namespace glsupport
