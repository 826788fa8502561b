// Hidden upload context (no GLEW in this unit).
#include "uploadcontext.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QThread>

UploadContext::UploadContext() = default;

UploadContext::~UploadContext() = default;

// Both objects are built in locals and moved into the members only when both succeed, so on
// failure the members are unchanged.
bool UploadContext::create(QOpenGLContext* share)
{
    auto context = std::make_unique<QOpenGLContext>();
    if (share) {
        context->setFormat(share->format());
        context->setShareContext(share);
    }
    if (!context->create())
        return false;
    auto surface = std::make_unique<QOffscreenSurface>();
    // The surface takes the format the context actually got, which can differ from the format it
    // requested.
    surface->setFormat(context->format());
    surface->create();
    if (!surface->isValid())
        return false;
    _context = std::move(context);
    _surface = std::move(surface);
    return true;
}

bool UploadContext::sharesWith(QOpenGLContext* share) const
{
    // False when either context is missing.
    return _context && share && QOpenGLContext::areSharing(_context.get(), share);
}

bool UploadContext::makeCurrent()
{
    return _context && _context->makeCurrent(_surface.get());
}

void UploadContext::doneCurrent()
{
    if (_context)
        _context->doneCurrent();
}

void UploadContext::moveToThread(QThread* thread)
{
    if (_context)
        _context->moveToThread(thread);
}

// The members are declared in the order _previous, _previousSurface, _ok. The earlier context and
// its surface are therefore captured before makeCurrent replaces them.
UploadContext::Scope::Scope(UploadContext& upload)
    : _upload(upload), _previous(QOpenGLContext::currentContext()),
      _previousSurface(_previous ? _previous->surface() : nullptr), _ok(upload.makeCurrent())
{
}

// doneCurrent runs even when ok() was false. The earlier context comes back only when both it and
// its surface were known; if none was current, none stays current.
UploadContext::Scope::~Scope()
{
    _upload.doneCurrent();
    if (_previous && _previousSurface)
        _previous->makeCurrent(static_cast<QSurface*>(_previousSurface));
}
