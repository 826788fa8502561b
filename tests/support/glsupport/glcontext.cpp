// Offscreen GL context (no GLEW header here: see glcontext.h).
#include "glcontext.h"

#include <QtGlobal>

namespace glsupport {

bool initGlew(QString& error); // glsupport.cpp

void prepareEnvironment()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_glx");
}

GlContext::GlContext()
{
    // This follows the same order as gl/glcontext.cpp. A failure at either step leaves _ok false
    // with the reason in _error, and GLEW is initialised only once the context is current.
    if (!_context.create()) {
        _error = "could not create an OpenGL context (is DISPLAY set?)";
        return;
    }
    if (!_context.makeCurrent()) {
        _error = "could not make the OpenGL context current";
        return;
    }
    _ok = initGlew(_error);
}

GlContext::~GlContext() = default;

void GlContext::makeCurrent()
{
    // No surface is passed here; the surface is whatever _context holds.
    _context.makeCurrent();
}

} // namespace glsupport
