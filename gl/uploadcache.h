// A cache level that uploads to the GPU on its worker thread, in a hidden
// context of its own that shares the view's objects: the GPU level of the
// photo chain (textures) and of the multiresolution chain (buffer objects).
//
// The context is made on the GUI thread in the view's share group, handed to
// the level's worker before the chain starts, made current there first
// (threadBegin) and released and handed back to the GUI thread last
// (threadEnd). Textures and buffers made in it are seen by the view. Between
// two runs the GUI thread owns it, and a shutdown's flush deletes the level's
// objects in it (inUploadContext).
//
// The level is a class template over its cache class so that this library
// needs none of the cache library (which it may not include): CacheBase is a
// Cache<Token>, a QThread with the virtual hooks threadBegin() and
// threadEnd() that run first and last on its worker. No GL header here
// either (see glcontext.h).
#pragma once

#include "glcontext.h"

#include <QCoreApplication>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <utility>

// Makes context (sharing share's objects) and loads GLEW's entry points in
// it if no one has; whatever was current stays current. GUI thread. False,
// with a warning naming purpose, when it cannot be made or made current.
bool makeUploadContext(OffscreenContext& context, QOpenGLContext* share, const char* purpose);

template <class CacheBase> class UploadCache : public CacheBase
{
public:
    using CacheBase::CacheBase;

    // Once, asserted, with the chain stopped, on the GUI thread: the hidden
    // context in share's share group. purpose names the level in warnings
    // ("photo uploads"). False, with no context kept, when it cannot be made.
    bool createUploadContext(QOpenGLContext* share, const char* purpose)
    {
        Q_ASSERT_X(!_upload, "UploadCache::createUploadContext", "!_upload");
        auto context = std::make_unique<OffscreenContext>();
        if (!makeUploadContext(*context, share, purpose))
            return false;
        _upload = std::move(context);
        _purpose = purpose;
        return true;
    }
    // Forgets the context (GUI thread, chain stopped): the level then uploads
    // nothing.
    void dropUploadContext() { _upload.reset(); }
    bool hasUploadContext() const { return _upload != nullptr; }
    // The hidden context, or null.
    QOpenGLContext* uploadContext() const { return _upload ? _upload->context() : nullptr; }
    // Whether objects made in the hidden context are seen by other.
    bool uploadContextSharesWith(QOpenGLContext* other) const
    {
        return _upload && _upload->sharesWith(other);
    }

    // GUI thread, chain stopped: hands the context to this level's worker.
    // Call right before the chain starts.
    void handContextToWorker()
    {
        if (_upload)
            _upload->moveToThread(this);
    }

    // GUI thread, chain stopped: runs f with the hidden context current here
    // and puts back whatever was current; a shutdown's flush deletes the
    // level's objects this way. Without a context (or when it cannot be made
    // current) f runs as things are.
    template <class F> void inUploadContext(F&& f)
    {
        if (!_upload) {
            f();
            return;
        }
        CurrentContextScope current(*_upload);
        if (current.ok())
            _owner.store(QThread::currentThread());
        f();
        _owner.store(nullptr);
    }

protected:
    // True on the thread where the hidden context is current: the worker
    // while it runs, the GUI thread inside inUploadContext. GL calls of the
    // level belong there and nowhere else.
    bool uploadContextIsCurrent() const
    {
        return _upload && _owner.load() == QThread::currentThread();
    }

    void threadBegin() override
    {
        if (!_upload)
            return;
        if (_upload->makeCurrent())
            _owner.store(QThread::currentThread());
        else
            qWarning("%s: cannot make the upload context current", _purpose);
    }

    // Back to the GUI thread, which deletes the objects at shutdown and hands
    // the context to the next worker at start.
    void threadEnd() override
    {
        if (!_upload)
            return;
        _owner.store(nullptr);
        _upload->doneCurrent();
        _upload->moveToThread(QCoreApplication::instance()->thread());
    }

private:
    std::unique_ptr<OffscreenContext> _upload;
    const char* _purpose = "uploads";
    // The thread the context is current on, none while the GUI thread holds
    // it released.
    std::atomic<QThread*> _owner{nullptr};
};
