// Photo tokens, the RAM and GPU caches and the photo chain.
#include <GL/glew.h>

#include "caches.h"

#include "io/request.h"
#include "io/weburl.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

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

unsigned int ImageToken::releaseGpu()
{
    onGpu = false;
    emit GPUchanged(0);
    return format->takeTexture(level);
}

int ImageToken::byteSize()
{
    return loadFailed ? 0 : format->byteSize(level);
}

// ---------------------------------------------------------------- decoding ahead

// Decode jobs keyed by token (compared, never dereferenced) and path: local
// ones read and decode on the pool's threads; network ones are read through
// the io loader first (no thread waits on the read) and decoded on the
// pool's threads when their bytes are in. At most maxDecoded jobs are
// decoding or decoded at once. Used by the RAM worker alone; the loader's
// handlers only hand bytes over. Reads end early once `cancelReads` is set
// (it must outlive this object).
class DecodeAhead
{
public:
    DecodeAhead(int threads, int maxDecoded, const std::atomic<bool>* cancelReads)
        : maxDecoded(maxDecoded), cancelReads(cancelReads)
    {
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([this, cancelReads] {
                io::CancelScope scope(cancelReads);
                run();
            });
    }

    // Cancels the reads in flight, waits for the decodes in progress (a
    // decode cannot be cut short), and drops every result.
    ~DecodeAhead()
    {
        std::vector<io::Ticket> reads;
        {
            std::lock_guard<std::mutex> g(lock);
            quit = true;
            for (Job& j : jobs)
                reads.push_back(std::move(j.read));
        }
        reads.clear(); // detached outside the lock: a handler may wait for it
        wake.notify_all();
        done.notify_all();
        for (std::thread& t : pool)
            t.join();
    }

    // Drops the jobs for other keys than keep[0..n): waiting ones at once
    // (a read in flight is cancelled), running ones when they finish.
    void retain(BaseToken* const* keep, int n)
    {
        std::vector<io::Ticket> dropped;
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto it = jobs.begin(); it != jobs.end();) {
                it->wanted = std::find(keep, keep + n, it->key) != keep + n;
                if (it->wanted || it->state == State::Running) {
                    ++it;
                    continue;
                }
                if (it->state == State::Done)
                    --decoded;
                dropped.push_back(std::move(it->read));
                it = jobs.erase(it);
            }
        }
        wake.notify_all(); // room for more decodes
    }

    // Queues key's decode unless it is queued, running or done already.
    void offer(BaseToken* key, const QString& path, std::function<ImageFormat::Decoded()> decode)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (find(key, path) != jobs.end())
                return;
            Job& j = jobs.emplace_back(key, path);
            j.decode = std::move(decode);
        }
        wake.notify_one();
    }

    // Starts reading path for key, to be decoded by fromPart when it is in,
    // unless key's job is there already.
    void offerRead(BaseToken* key, const QString& path,
                   std::function<ImageFormat::Decoded(io::Part)> fromPart)
    {
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (find(key, path) != jobs.end())
                return;
            Job& j = jobs.emplace_back(key, path);
            j.fromPart = std::move(fromPart);
            j.state = State::Reading;
            j.id = id = ++lastId;
        }
        io::Request request;
        request.location = path;
        io::Ticket read =
            io::Loader::shared().submit(std::move(request), [this, id](int, io::Part part) {
                {
                    std::lock_guard<std::mutex> g(lock);
                    auto it = std::find_if(jobs.begin(), jobs.end(),
                                           [id](const Job& j) { return j.id == id; });
                    if (it == jobs.end() || it->state != State::Reading)
                        return;
                    it->part = std::move(part);
                    it->state = State::Waiting;
                }
                wake.notify_one();
                done.notify_all();
            });
        io::Ticket orphan; // cancelled outside the lock, if its job went meanwhile
        std::lock_guard<std::mutex> g(lock);
        auto it = std::find_if(jobs.begin(), jobs.end(), [id](const Job& j) { return j.id == id; });
        if (it != jobs.end())
            it->read = std::move(read);
        else
            orphan = std::move(read);
    }

    // key's decoded photo, waiting while it is being read or decoded; false
    // when no thread had started on it and no read was in flight (a waiting
    // job is withdrawn: the caller decodes it sooner itself).
    bool take(BaseToken* key, const QString& path, ImageFormat::Decoded* out)
    {
        std::unique_lock<std::mutex> g(lock);
        auto it = find(key, path);
        if (it == jobs.end())
            return false;
        it->wanted = true;
        // A read held back by a server that does not answer must not hold
        // the worker: a cancel withdraws it, and the caller's own read then
        // ends at once too.
        while (!done.wait_for(g, std::chrono::milliseconds(20),
                              [&] { return quit || it->state != State::Reading; })) {
            if (cancelReads && cancelReads->load()) {
                io::Ticket read = std::move(it->read);
                jobs.erase(it);
                g.unlock();
                return false; // the ticket is cancelled as it goes
            }
        }
        if (quit)
            return false;
        if (it->state == State::Waiting) {
            // Not started: decoded here, at once, rather than after the
            // pool's current work.
            Job job = std::move(*it);
            jobs.erase(it);
            g.unlock();
            if (!job.fromPart)
                return false;
            *out = job.fromPart(std::move(job.part));
            return true;
        }
        done.wait(g, [&] { return it->state == State::Done; });
        *out = std::move(it->result);
        --decoded;
        jobs.erase(it);
        g.unlock();
        wake.notify_one(); // room for another decode
        return true;
    }

private:
    enum class State
    {
        Reading, // a network read in flight
        Waiting, // to be decoded (a local file, or a network read's bytes)
        Running,
        Done
    };
    struct Job
    {
        Job(BaseToken* key, const QString& path) : key(key), path(path) {}
        BaseToken* key;
        QString path;
        std::function<ImageFormat::Decoded()> decode;           // local
        std::function<ImageFormat::Decoded(io::Part)> fromPart; // network
        io::Ticket read;
        io::Part part;
        std::uint64_t id = 0;
        State state = State::Waiting;
        bool wanted = true;
        ImageFormat::Decoded result;
    };

    std::list<Job>::iterator find(BaseToken* key, const QString& path)
    {
        return std::find_if(jobs.begin(), jobs.end(),
                            [&](const Job& j) { return j.key == key && j.path == path; });
    }

    // The first job to decode, if the decoded photos leave room for one.
    std::list<Job>::iterator nextToDecode()
    {
        if (decoded >= maxDecoded)
            return jobs.end();
        return std::find_if(jobs.begin(), jobs.end(),
                            [](const Job& j) { return j.state == State::Waiting; });
    }

    void run()
    {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            wake.wait(g, [this] { return quit || nextToDecode() != jobs.end(); });
            if (quit)
                return;
            auto it = nextToDecode();
            it->state = State::Running;
            ++decoded;
            // list iterators stay valid while other jobs come and go; only
            // this thread erases a running job, and take() waits for Done.
            std::function<ImageFormat::Decoded()> decode = std::move(it->decode);
            std::function<ImageFormat::Decoded(io::Part)> fromPart = std::move(it->fromPart);
            io::Part part = std::move(it->part);
            g.unlock();
            ImageFormat::Decoded result = fromPart ? fromPart(std::move(part)) : decode();
            g.lock();
            if (!it->wanted) {
                --decoded;
                jobs.erase(it);
                wake.notify_one();
                continue;
            }
            it->result = std::move(result);
            it->state = State::Done;
            done.notify_all();
        }
    }

    const int maxDecoded;
    const std::atomic<bool>* const cancelReads;
    std::mutex lock;
    std::condition_variable wake, done;
    std::list<Job> jobs;
    int decoded = 0; // jobs Running or Done
    std::uint64_t lastId = 0;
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
        ahead = std::make_unique<DecodeAhead>(std::min(2, decodeThreads), decodeThreads,
                                              &readsCancelled);
}

void ImageRam::threadEnd()
{
    ahead.reset();
}

std::size_t ImageRam::windowFor(BaseToken* t) const
{
    // Local files: the cores. Over the network the reads mostly wait, so
    // many go at once, as many as the free room is likely to take.
    if (!isHttpUrl(t->location()))
        return std::size_t(std::min(2, decodeThreads));
    std::size_t window = std::size_t(decodeThreads);
    if (admitted > 0) {
        const std::uint64_t mean = std::max<std::uint64_t>(1, admittedBytes / admitted);
        const std::uint64_t cap = effectiveCapacity(), held = used();
        const std::uint64_t room = cap > held ? (cap - held) / mean : 0;
        window = std::max(window, std::size_t(std::min<std::uint64_t>(room, unsigned(readAhead))));
    }
    return window;
}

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
    const bool wasAhead = ahead && ahead->take(t, t->location(), &decoded);
    if (ahead) {
        // The next ones are started before this one is installed (or
        // decoded here), so that they run alongside it.
        nextCandidates(windowFor(t), next);
        ahead->retain(next.data(), int(next.size()));
        for (BaseToken* candidate : next) {
            const QString where = candidate->location();
            if (isHttpUrl(where)) {
                if (auto fromPart = candidate->partDecoder()) {
                    ahead->offerRead(candidate, where, std::move(fromPart));
                    continue;
                }
            }
            if (std::function<ImageFormat::Decoded()> decode = candidate->decoder())
                ahead->offer(candidate, where, std::move(decode));
        }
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
    const int size = t->byteSize();
    if (size > 0) {
        admittedBytes += std::uint64_t(size);
        ++admitted;
    }
    return size;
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
    if (const unsigned int name = t->releaseGpu())
        retired.push_back({name, framesBegun.load()});
    // A shutdown's flush runs on the GUI thread, which is then not drawing.
    deleteRetired(QThread::currentThread() == QCoreApplication::instance()->thread());
    return size < 0 ? 0 : size;
}

void ImageGpu::threadEnd()
{
    // The chain stops from the GUI thread, which is then not drawing.
    deleteRetired(true);
    UploadCache<Cache<BaseToken>>::threadEnd();
}

void ImageGpu::deleteRetired(bool all)
{
    const std::uint64_t ended = framesEnded.load();
    const auto safe = [&](const Retired& r) { return all || ended >= r.framesBegun; };
    bool deleted = false;
    for (const Retired& r : retired) {
        if (!safe(r))
            continue;
        const GLuint name = r.name;
        glDeleteTextures(1, &name);
        deleted = true;
    }
    retired.erase(std::remove_if(retired.begin(), retired.end(), safe), retired.end());
    if (deleted)
        glFinish();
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
