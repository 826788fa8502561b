// The context helpers (Qt's GL headers here, never GLEW: see the header).
#include "glcontext.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QThread>

// Contexts made without a share partner get this format; a shared OffscreenContext takes its
// partner's format instead (see create).
QSurfaceFormat programSurfaceFormat()
{
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(2, 1);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setDepthBufferSize(24);
    return format;
}

QOpenGLContext* currentGlContext()
{
    return QOpenGLContext::currentContext();
}

bool glContextIsCurrent()
{
    return QOpenGLContext::currentContext() != nullptr;
}

bool whenCurrentContextGoes(QObject* receiver, std::function<void()> release)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context)
        return false;
    // Qt drops this connection if receiver is destroyed first, so release then never runs; while
    // receiver lives, it runs in receiver's thread.
    QObject::connect(context, &QOpenGLContext::aboutToBeDestroyed, receiver, std::move(release));
    return true;
}

// ---------------------------------------------------------------- reference

GlContextRef GlContextRef::current()
{
    GlContextRef ref;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    ref._context = context;
    // _known stays true after the context dies while the QPointer turns null; sharesWithCurrent
    // looks only at the pointer.
    ref._known = context != nullptr;
    return ref;
}

bool GlContextRef::sharesWithCurrent() const
{
    // A destroyed context leaves the QPointer null, so the cast gives null and the result is
    // false.
    auto* mine = qobject_cast<QOpenGLContext*>(_context.data());
    QOpenGLContext* now = QOpenGLContext::currentContext();
    return mine && now && (mine == now || QOpenGLContext::areSharing(mine, now));
}

// ---------------------------------------------------------------- offscreen

OffscreenContext::OffscreenContext() = default;

OffscreenContext::~OffscreenContext()
{
    // The context is released only if it is current on this thread; _surface, declared first, is
    // destroyed after _context.
    if (_context && QOpenGLContext::currentContext() == _context.get())
        _context->doneCurrent();
}

bool OffscreenContext::create(QOpenGLContext* share)
{
    Q_ASSERT_X(!_context, "OffscreenContext::create", "!_context");
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(share ? share->format() : programSurfaceFormat());
    if (share)
        context->setShareContext(share);
    // Returning here drops the local context, so a failed create leaves both members empty and
    // isValid false.
    if (!context->create())
        return false;
    auto surface = std::make_unique<QOffscreenSurface>();
    // The surface takes the format the context actually got, which may differ from the one
    // requested.
    surface->setFormat(context->format());
    surface->create();
    if (!surface->isValid())
        return false;
    // Members are filled only after both the context and the surface succeeded.
    _surface = std::move(surface);
    _context = std::move(context);
    return true;
}

bool OffscreenContext::sharesWith(QOpenGLContext* other) const
{
    return _context && other &&
           (_context.get() == other || QOpenGLContext::areSharing(_context.get(), other));
}

bool OffscreenContext::makeCurrent()
{
    return _context && _context->makeCurrent(_surface.get());
}

void OffscreenContext::doneCurrent()
{
    if (_context)
        _context->doneCurrent();
}

void OffscreenContext::moveToThread(QThread* thread)
{
    if (_context)
        _context->moveToThread(thread);
}

// ---------------------------------------------------------------- scope

CurrentContextScope::CurrentContextScope()
    : _previous(QOpenGLContext::currentContext()),
      _previousSurface(_previous ? _previous->surface() : nullptr)
{
}

CurrentContextScope::CurrentContextScope(OffscreenContext& context) : CurrentContextScope()
{
    _scoped = &context;
    // The delegated constructor has already captured the previous context and surface, so the
    // destructor can restore them after this switch.
    _ok = context.makeCurrent();
}

CurrentContextScope::~CurrentContextScope()
{
    // The scoped context is released before anything is restored.
    if (_scoped)
        _scoped->doneCurrent();
    // If there was no previous context, or it had no surface, the else branch releases whatever is
    // still current, leaving none.
    if (_previous && _previousSurface)
        _previous->makeCurrent(_previousSurface);
    else if (QOpenGLContext* now = QOpenGLContext::currentContext())
        now->doneCurrent();
}
