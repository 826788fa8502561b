// A compatibility-profile GL context on an offscreen surface for tests and
// benchmarks that run without a window (under Xvfb).
#pragma once

#include "gl/glcontext.h"

#include <QString>

namespace glsupport {

// Sets what GL under Xvfb needs (the xcb platform with GLX, which GLEW
// needs) unless the caller chose otherwise. Call before the application
// object exists.
void prepareEnvironment();

// A compatibility-profile context (2.1 or later) with a 24-bit depth buffer,
// made current on an offscreen surface, with GLEW initialised. Needs a
// QGuiApplication. To put back the context that was current before, hold a
// CurrentContextScope (gl/glcontext.h) around it.
class GlContext
{
public:
    GlContext();
    ~GlContext();
    // False when no context could be made or GLEW failed; error() says why.
    bool ok() const { return _ok; }
    QString error() const { return _error; }
    void makeCurrent();
    QOpenGLContext* context() const { return _context.context(); }

private:
    OffscreenContext _context;
    bool _ok = false;
    QString _error;
};

} // namespace glsupport
