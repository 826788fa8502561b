// Offscreen GL context for drawing commands.
#include "offscreengl.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

struct OffscreenGl::Impl
{
    QOpenGLContext context;
    QOffscreenSurface surface;
};

OffscreenGl::OffscreenGl() : _impl(std::make_unique<Impl>()) {}

// Releases the context from the thread before the Impl members are destroyed.
OffscreenGl::~OffscreenGl()
{
    _impl->context.doneCurrent();
}

// The same format goes to the context and the surface so that they match. Short-circuiting tries
// makeCurrent only when both were created.
bool OffscreenGl::create()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setDepthBufferSize(24);
    _impl->context.setFormat(format);
    _impl->surface.setFormat(format);
    _impl->surface.create();
    return _impl->context.create() && _impl->surface.isValid() &&
           _impl->context.makeCurrent(&_impl->surface);
}
