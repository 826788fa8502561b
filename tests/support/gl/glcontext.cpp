// Offscreen GL context (no GLEW header here: see glcontext.h).
#include "glcontext.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>

namespace glsupport {

// Declared by hand instead of through glsupport.h, because that header pulls in GL/glew.h, and
// glsupport.h states that Qt's GL headers and GLEW do not mix in one unit.
bool initGlew(QString& error); // glsupport.cpp

void prepareEnvironment()
{
    // A variable set to the empty string counts as unset here and is overwritten.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
}

GlContext::GlContext()
{
    // The same format goes to both the surface and the context, so the context can be made current
    // on that surface.
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setDepthBufferSize(24);

    _surface = std::make_unique<QOffscreenSurface>();
    _surface->setFormat(format);
    _surface->create();
    _context = std::make_unique<QOpenGLContext>();
    _context->setFormat(format);
    // Each failure leaves _ok false, keeps the step's reason in _error and skips GLEW.
    if (!_context->create()) {
        _error = "could not create an OpenGL context (is DISPLAY set?)";
        return;
    }
    if (!_context->makeCurrent(_surface.get())) {
        _error = "could not make the OpenGL context current";
        return;
    }
    // glewInit loads the entry points of whichever context is current, so it can only run after
    // makeCurrent has succeeded.
    _ok = initGlew(_error);
}

GlContext::~GlContext()
{
    // Releases the context from this thread before the members are destroyed in reverse order:
    // first the context, then the surface.
    if (_context)
        _context->doneCurrent();
}

void GlContext::makeCurrent()
{
    _context->makeCurrent(_surface.get());
}

// When no context is current, both pointers are null and the destructor does nothing.
CurrentContextGuard::CurrentContextGuard()
    : _context(QOpenGLContext::currentContext()), _surface(_context ? _context->surface() : nullptr)
{
}

CurrentContextGuard::~CurrentContextGuard()
{
    if (_context)
        _context->makeCurrent(_surface);
}

} // namespace glsupport
