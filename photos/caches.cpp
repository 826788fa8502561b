// Photo tokens, the RAM and GPU caches and the photo chain.
#include <GL/glew.h>

#include "caches.h"

#include <QDebug>

// ---------------------------------------------------------------- tokens

ImageToken::ImageToken(const QString& path, int level) : format(makeImageFormat(path)), level(level)
{
}

ImageToken::~ImageToken() = default;

bool ImageToken::loadRam()
{
    loadFailed = false;
    if (!format->load(level)) {
        loadFailed = true;
        return false;
    }
    emit aspectChanged(float(format->width(level)) / float(format->height(level)));
    emit RAMchanged(format->data());
    return true;
}

bool ImageToken::loadGpu()
{
    // A photo that failed to load gets an empty texture (it then costs
    // nothing and is not retried until evicted) but is never shown.
    const bool uploaded = format->upload(level);
    onGpu = uploaded && !loadFailed;
    if (onGpu)
        emit GPUchanged(format->texture());
    return uploaded;
}

bool ImageToken::dropRam()
{
    emit RAMchanged(nullptr);
    loadFailed = false;
    return format->dropRam(level);
}

bool ImageToken::dropGpu()
{
    onGpu = false;
    emit GPUchanged(0);
    return format->dropTexture(level);
}

int ImageToken::byteSize()
{
    return loadFailed ? 0 : format->byteSize(level);
}

// ---------------------------------------------------------------- RAM

ImageRam::ImageRam(std::uint64_t capacity) : Cache<BaseToken>(capacity) {}

ImageRam::~ImageRam() = default;

int ImageRam::sizeOf(BaseToken* t)
{
    return t->byteSize();
}

int ImageRam::fetch(BaseToken* t)
{
    loadCount.fetch_add(1);
    auto* image = qobject_cast<ImageToken*>(t);
    if (!t->loadRam() && image) {
        const ImageLoadStatus status = image->format->lastStatus();
        if (status != ImageLoadStatus::Missing && onLoadError)
            onLoadError(image->format->path);
    }
    return t->byteSize();
}

int ImageRam::release(BaseToken* t)
{
    // The size is taken before the drop: a photo that failed to load was
    // charged 0, and dropping it forgets the failure.
    const int size = t->byteSize();
    t->dropRam();
    return size < 0 ? 0 : size;
}

// ---------------------------------------------------------------- GPU

ImageGpu::ImageGpu(std::uint64_t capacity) : UploadCache<Cache<BaseToken>>(capacity) {}

ImageGpu::~ImageGpu() = default;

int ImageGpu::sizeOf(BaseToken* t)
{
    return t->byteSize();
}

int ImageGpu::fetch(BaseToken* t)
{
    if (!hasUploadContext())
        return -1; // no context to upload in
    t->loadGpu();
    uploadCount.fetch_add(1);
    return t->texture() != 0 ? t->byteSize() : -1;
}

int ImageGpu::release(BaseToken* t)
{
    const int size = t->byteSize();
    t->dropGpu();
    glFinish();
    return size < 0 ? 0 : size;
}

// ---------------------------------------------------------------- chain

namespace {

std::uint64_t nonNegative(std::int64_t bytes)
{
    return bytes < 0 ? 0 : std::uint64_t(bytes);
}

} // namespace

ImageController::ImageController(QObject* parent) : CacheChain<BaseToken>(parent)
{
    _ram = adoptCache(std::make_unique<ImageRam>(std::uint64_t(defaultRamBudget)));
    _gpu = adoptCache(std::make_unique<ImageGpu>(std::uint64_t(defaultGpuBudget)));
    setBudgetRule(BudgetRule::SettleOver);
    _ram->onLoadError = [this](const QString& path) { emit loadError(path); };
}

ImageController::~ImageController()
{
    stopUpdates();
    shutdown();
}

bool ImageController::initGL(QOpenGLContext* share)
{
    Q_ASSERT_X(!_gpu->hasUploadContext(), "ImageController::initGL", "!_gpu->hasUploadContext()");
    Q_ASSERT(isStopped());
    if (!_gpu->createUploadContext(share, "photo uploads"))
        return false;
    _gpu->inUploadContext([] {
        GLint size = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
        maxTextureSize.store(size);
        generateMipmaps.store(glGenerateMipmap != nullptr);
    });
    if (share && !_gpu->uploadContextSharesWith(share))
        qWarning() << "photo uploads: the upload context does not share the view's textures";
    return true;
}

void ImageController::setRamBudget(std::int64_t bytes)
{
    _ram->setCapacity(nonNegative(bytes));
}

void ImageController::setGpuBudget(std::int64_t bytes)
{
    _gpu->setCapacity(nonNegative(bytes));
}

void ImageController::start()
{
    if (!isStopped())
        return;
    _gpu->handContextToWorker();
    Controller<BaseToken>::start();
}

void ImageController::shutdown()
{
    stop();
    // The textures are deleted in the upload context, current here for the
    // flush (the worker has handed it back).
    _gpu->inUploadContext([this] { flush(); });
}
