// Photo tokens, the RAM and GPU caches and the photo chain.
#include <GL/glew.h>

#include "caches.h"

#include "io/request.h"
#include "io/weburl.h"

#include <QDebug>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// ---------------------------------------------------------------- tokens

ImageToken::ImageToken(const QString& path, int level, int drawnSize)
    : format(makeImageFormat(path)), level(level)
{
    format->setDrawnSize(drawnSize);
}

ImageToken::~ImageToken() = default;

bool ImageToken::loadRam()
{
    loadFailed = false;
    return loaded(format->load(level));
}

bool ImageToken::loadRamDecoded(ImageFormat::Decoded decoded)
{
    loadFailed = false;
    return loaded(format->loadDecoded(level, std::move(decoded)));
}

bool ImageToken::loaded(bool ok)
{
    if (!ok) {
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

// ---------------------------------------------------------------- decoding ahead

// A few decode jobs keyed by token (compared, never dereferenced) and path,
// run by a small pool of threads. Used by the RAM worker alone. Their reads
// end early once `cancelReads` is set (it must outlive this object).
class DecodeAhead
{
public:
    DecodeAhead(int threads, const std::atomic<bool>* cancelReads)
    {
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([this, cancelReads] {
                io::CancelScope scope(cancelReads);
                run();
            });
    }

    // Waits for the decodes in progress (a decode cannot be cut short), and
    // drops every result.
    ~DecodeAhead()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            quit = true;
        }
        wake.notify_all();
        for (std::thread& t : pool)
            t.join();
    }

    // Drops the jobs for other keys than keep[0..n): waiting ones at once,
    // running ones when they finish.
    void retain(BaseToken* const* keep, int n)
    {
        std::lock_guard<std::mutex> g(lock);
        for (Job& j : jobs)
            j.wanted = std::find(keep, keep + n, j.key) != keep + n;
        jobs.remove_if([](const Job& j) { return !j.wanted && j.state != State::Running; });
    }

    // Queues key's decode unless it is queued, running or done already.
    void offer(BaseToken* key, const QString& path, std::function<ImageFormat::Decoded()> decode)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            for (const Job& j : jobs)
                if (j.key == key && j.path == path)
                    return;
            jobs.push_back(Job{key, path, std::move(decode), State::Waiting, true, {}});
        }
        wake.notify_one();
    }

    // key's decoded photo, waiting while it is being decoded; false when no
    // thread had started on it (a waiting job is withdrawn: the caller
    // decodes it sooner itself).
    bool take(BaseToken* key, const QString& path, ImageFormat::Decoded* out)
    {
        std::unique_lock<std::mutex> g(lock);
        auto it = find(key, path);
        if (it == jobs.end())
            return false;
        if (it->state == State::Waiting) {
            jobs.erase(it);
            return false;
        }
        it->wanted = true;
        done.wait(g, [&] { return it->state == State::Done; });
        *out = std::move(it->result);
        jobs.erase(it);
        return true;
    }

private:
    enum class State
    {
        Waiting,
        Running,
        Done
    };
    struct Job
    {
        BaseToken* key;
        QString path;
        std::function<ImageFormat::Decoded()> decode;
        State state = State::Waiting;
        bool wanted = true;
        ImageFormat::Decoded result;
    };

    std::list<Job>::iterator find(BaseToken* key, const QString& path)
    {
        return std::find_if(jobs.begin(), jobs.end(),
                            [&](const Job& j) { return j.key == key && j.path == path; });
    }

    void run()
    {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            wake.wait(g, [this] {
                return quit || std::any_of(jobs.begin(), jobs.end(),
                                           [](const Job& j) { return j.state == State::Waiting; });
            });
            if (quit)
                return;
            auto it = std::find_if(jobs.begin(), jobs.end(),
                                   [](const Job& j) { return j.state == State::Waiting; });
            it->state = State::Running;
            // list iterators stay valid while other jobs come and go; only
            // this thread erases a running job, and take() waits for Done.
            std::function<ImageFormat::Decoded()> decode = std::move(it->decode);
            g.unlock();
            ImageFormat::Decoded result = decode();
            g.lock();
            if (!it->wanted) {
                jobs.erase(it);
                continue;
            }
            it->result = std::move(result);
            it->state = State::Done;
            done.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable wake, done;
    std::list<Job> jobs;
    bool quit = false;
    std::vector<std::thread> pool;
};

// ---------------------------------------------------------------- RAM

ImageRam::ImageRam(std::uint64_t capacity) : Cache<BaseToken>(capacity) {}

ImageRam::~ImageRam() = default;

int ImageRam::sizeOf(BaseToken* t)
{
    return t->byteSize();
}

void ImageRam::threadBegin()
{
    if (decodeThreads > 0)
        ahead = std::make_unique<DecodeAhead>(decodeThreads, &readsCancelled);
}

void ImageRam::threadEnd()
{
    ahead.reset();
}

namespace {

const QString& pathOf(BaseToken* t)
{
    static const QString none;
    auto* image = qobject_cast<ImageToken*>(t);
    return image ? image->format->path : none;
}

} // namespace

namespace {

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void ImageRam::cancel()
{
    cancelledAtMs = steadyMs();
    readsCancelled = true;
}

int ImageRam::fetch(BaseToken* t)
{
    if (readsCancelled.load()) {
        if (steadyMs() - cancelledAtMs.load() < cancelGraceMs)
            return -1;
        readsCancelled = false;
    }
    io::CancelScope scope(&readsCancelled);
    loadCount.fetch_add(1);
    auto* image = qobject_cast<ImageToken*>(t);
    ImageFormat::Decoded decoded;
    const bool wasAhead = ahead && ahead->take(t, pathOf(t), &decoded);
    if (ahead) {
        // The next ones go to the decoder threads before this one is
        // installed (or decoded here), so that they run alongside it: two
        // for local files (the cores), more for photos behind a network's
        // round trip, whose threads mostly wait.
        const int window = isHttpUrl(pathOf(t)) ? decodeThreads : std::min(2, decodeThreads);
        nextCandidates(std::size_t(window), next);
        ahead->retain(next.data(), int(next.size()));
        for (BaseToken* candidate : next)
            if (std::function<ImageFormat::Decoded()> decode = candidate->decoder())
                ahead->offer(candidate, pathOf(candidate), std::move(decode));
    }
    if (wasAhead)
        aheadCount.fetch_add(1);
    const bool ok = wasAhead ? t->loadRamDecoded(std::move(decoded)) : t->loadRam();
    if (!ok && image) {
        const ImageLoadStatus status = image->format->lastStatus();
        // Not read now, through no fault of the photo: it stays below and
        // is admitted again on a later pass.
        if (status == ImageLoadStatus::Unavailable) {
            t->dropRam();
            return -1;
        }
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
