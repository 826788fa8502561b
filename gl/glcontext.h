// The GL context helpers of the whole program: which context is current, a
// weak reference that says later whether objects made in a context are
// usable where one draws now, a hook for when the current context goes, a
// context of our own on an offscreen surface (the hidden upload contexts,
// the command-line renderer, the GL tests), and a scope that makes a context
// current and puts back whatever was current before.
//
// GLEW's header and Qt's GL headers cannot meet in one translation unit
// (both declare the GL entry points). This header therefore names Qt's
// context classes only by forward declaration and includes no GL header, so
// that units which include GLEW may include it; its implementation includes
// Qt's GL headers and never GLEW.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QSurface;
class QSurfaceFormat;
class QThread;

// The format of every context of the program: the fixed-function pipeline
// and display lists need a compatibility profile, 2.1 or later, with a
// 24-bit depth buffer. The application makes it the default before any
// context exists.
QSurfaceFormat programSurfaceFormat();

// The context current on the calling thread, or null. Any thread.
QOpenGLContext* currentGlContext();
// True when the calling thread has a current context made current through
// Qt. The entry points that make GL calls outside the frame assert it, so
// that a call from an input handler or a destructor shows up in the tests
// instead of touching whatever context happens to be current.
bool glContextIsCurrent();

// Runs release in receiver's thread when the context current now is about to
// be destroyed (the context is still usable then: make it current first).
// Returns false, connecting nothing, when no context is current.
bool whenCurrentContextGoes(QObject* receiver, std::function<void()> release);

// Which context some GL objects were made in, held weakly: once that context
// is destroyed the reference reads as gone. A value; copy it freely.
class GlContextRef
{
public:
    GlContextRef() = default;
    // The context current on the calling thread; an empty reference when
    // none is.
    static GlContextRef current();

    // A context was current when the reference was taken (it may be gone
    // since).
    bool known() const { return _known; }
    // The context current now is the referenced one or shares its objects.
    // False when none is current, the reference is empty, or the referenced
    // context was destroyed.
    bool sharesWithCurrent() const;

private:
    QPointer<QObject> _context; // a QOpenGLContext
    bool _known = false;
};

// A context of our own with an offscreen surface to make it current on.
// Both are made on the GUI thread; the context may then be handed to another
// thread (moveToThread), which alone may make it current until it hands it
// back. Destroying it releases it first if it is current on the calling
// thread.
class OffscreenContext
{
public:
    OffscreenContext();
    ~OffscreenContext();
    OffscreenContext(const OffscreenContext&) = delete;
    OffscreenContext& operator=(const OffscreenContext&) = delete;

    // With share: share's format, in share's share group (textures and
    // buffers made in one are seen by the other). Without: the program's
    // format (programSurfaceFormat).
    // GUI thread, once. False, keeping nothing, when the context or the
    // surface cannot be made (no display, no GL).
    bool create(QOpenGLContext* share = nullptr);
    bool isValid() const { return _context != nullptr; }
    // Whether objects made here are seen by other: false for a null other or
    // before create().
    bool sharesWith(QOpenGLContext* other) const;

    // On the thread that owns the context. False before create() or when the
    // driver refuses.
    bool makeCurrent();
    void doneCurrent();
    // Hands the context to thread; called on the thread that owns it.
    void moveToThread(QThread* thread);
    QOpenGLContext* context() const { return _context.get(); }

private:
    // Declared first so that it goes last, after the context that may be
    // current on it.
    std::unique_ptr<QOffscreenSurface> _surface;
    std::unique_ptr<QOpenGLContext> _context;
};

// Remembers the context current on the calling thread and its surface, and
// makes them current again when the scope ends (leaving none current if none
// was). Given an OffscreenContext, also makes that one current for the scope
// and releases it at the end.
class CurrentContextScope
{
public:
    CurrentContextScope();
    explicit CurrentContextScope(OffscreenContext& context);
    ~CurrentContextScope();
    CurrentContextScope(const CurrentContextScope&) = delete;
    CurrentContextScope& operator=(const CurrentContextScope&) = delete;

    // False when the context given could not be made current (nothing is
    // current then). Always true for the remembering form.
    bool ok() const { return _ok; }

private:
    OffscreenContext* _scoped = nullptr;
    QOpenGLContext* _previous;
    QSurface* _previousSurface;
    bool _ok = true;
};
