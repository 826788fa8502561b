// A compatibility-profile GL context on an offscreen surface for tests and
// benchmarks that run without a window (under Xvfb).
#pragma once

#include <QString>

#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QSurface;

namespace glsupport {

// Sets what GL under Xvfb needs (the xcb platform with GLX, which GLEW
// needs) unless the caller chose otherwise. Call before the application
// object exists.
void prepareEnvironment();

// A compatibility-profile context (2.1 or later) with a 24-bit depth buffer,
// made current on an offscreen surface, with GLEW initialised. Needs a
// QGuiApplication.
class GlContext
{
public:
    GlContext();
    ~GlContext();
    // False when no context could be made or GLEW failed; error() says why.
    bool ok() const { return _ok; }
    QString error() const { return _error; }
    void makeCurrent();
    QOpenGLContext* context() const { return _context.get(); }

private:
    std::unique_ptr<QOffscreenSurface> _surface;
    std::unique_ptr<QOpenGLContext> _context;
    bool _ok = false;
    QString _error;
};

// Remembers the current context and its surface; makes them current again
// when it goes out of scope.
class CurrentContextGuard
{
public:
    CurrentContextGuard();
    ~CurrentContextGuard();
    CurrentContextGuard(const CurrentContextGuard&) = delete;
    CurrentContextGuard& operator=(const CurrentContextGuard&) = delete;

private:
    QOpenGLContext* _context;
    QSurface* _surface;
};

} // namespace glsupport
