// The hidden GL context the photo uploads run in: made on the GUI thread,
// sharing the view's textures, with an offscreen surface; handed to the GPU
// worker while it runs. Kept apart from GLEW, whose header and Qt's GL
// headers cannot meet in one unit.
#pragma once

#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QThread;

class UploadContext
{
public:
    UploadContext();
    ~UploadContext();
    UploadContext(const UploadContext&) = delete;
    UploadContext& operator=(const UploadContext&) = delete;

    // Makes the context (sharing share's textures when share is not null)
    // and its surface. GUI thread. False when either cannot be made.
    bool create(QOpenGLContext* share);
    // Whether textures made here are seen by share.
    bool sharesWith(QOpenGLContext* share) const;
    bool makeCurrent();
    void doneCurrent();
    // Hands the context to thread (from the thread that has it).
    void moveToThread(QThread* thread);
    QOpenGLContext* context() const { return _context.get(); }

    // Makes the context current on the GUI thread for a while and puts back
    // whatever was current before.
    class Scope
    {
    public:
        explicit Scope(UploadContext& upload);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        bool ok() const { return _ok; }

    private:
        UploadContext& _upload;
        QOpenGLContext* _previous;
        void* _previousSurface;
        bool _ok;
    };

private:
    std::unique_ptr<QOpenGLContext> _context;
    std::unique_ptr<QOffscreenSurface> _surface;
};
