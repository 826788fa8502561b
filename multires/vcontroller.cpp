// The multiresolution model's caches and controller.
#include <GL/glew.h>

#include "vcontroller.h"

#include "gl/glcontext.h"
#include "io/networksource.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

namespace vor {

// Expects token->mem to hold two 16-bit counts (vertices, then faces) followed by nvert vertices
// of vertexSize bytes and nface faces of faceSize bytes. The counts are copied in host byte order.
// For example, nvert 100 with vertexSize 22 uploads 2200 bytes from mem + 4, and the face bytes
// start at mem + 2204. A token that already has a buffer, or has no bytes, is returned unchanged.
uint32_t createBuffers(Vortan* vortan, VorToken* token)
{
    Q_ASSERT_X(token->vbo == 0, "createBuffers", "token->vbo == 0");
    Q_ASSERT_X(token->mem, "createBuffers", "token->mem");
    if (token->vbo != 0 || !token->mem)
        return token->size;
    uint16_t counts[2];
    std::memcpy(counts, token->mem, 4);
    token->nvert = counts[0];
    token->nface = counts[1];
    const uint32_t vertexSize = vortan->header.vertexSignature.size();
    const uint32_t faceSize = vortan->header.faceSignature.size();
    GLuint names[2] = {0, 0};
    // The second name is generated only when there are faces, so ibo stays 0 for a patch without
    // faces; deleteBuffers and GpuCache::release test for that 0.
    glGenBuffers(token->nface > 0 ? 2 : 1, names);
    glBindBuffer(GL_ARRAY_BUFFER, names[0]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(token->nvert) * vertexSize, token->mem + 4,
                 GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    if (token->nface > 0) {
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, names[1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(token->nface) * faceSize,
                     token->mem + 4 + uint32_t(token->nvert) * vertexSize, GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    }
    token->vbo = names[0];
    token->ibo = names[1];
    return token->size;
}

// Each nonzero name is deleted and then both are zeroed, so a second call deletes nothing. The
// returned size is what the cache level counts as freed.
uint32_t deleteBuffers(VorToken* token)
{
    Q_ASSERT_X(token->vbo != 0, "deleteBuffers", "token->vbo != 0");
    if (token->vbo)
        glDeleteBuffers(1, &token->vbo);
    if (token->ibo)
        glDeleteBuffers(1, &token->ibo);
    token->vbo = 0;
    token->ibo = 0;
    return token->size;
}

// ---------------------------------------------------------------- RAM

RamCache::RamCache(std::uint64_t capacity)
    : Cache<VorToken>(capacity), _network(std::make_unique<NetworkSource>())
{
}

RamCache::~RamCache()
{
    _fetcher.cancelAll();
}

// Returns -1 when the patch is not admitted, otherwise its byte size. A token marked bad is
// refused at once on every later call.
int RamCache::fetch(VorToken* t)
{
    if (t->bad.load())
        return -1;
    _reads.fetch_add(1);
    // The fetcher may use only the free part of the budget. When used() exceeds the capacity the
    // free part is clamped to 0 instead of wrapping: for example, cap 256000000 and held 250000000
    // leave 6000000 bytes for the look-ahead.
    const std::uint64_t cap = effectiveCapacity(), held = used();
    const std::vector<VorToken*> next =
        getInput() ? getInput()->topTokens(lookAhead) : std::vector<VorToken*>();
    Patch p = _fetcher.take(t, next, cap > held ? cap - held : 0);
    if (!p.ok()) {
        _failures.fetch_add(1);
        // Only a patch the fetcher reports as bad is marked. Other failures leave the token free
        // to be tried again.
        if (p.bad) {
            qWarning().noquote() << QStringLiteral(
                                        "Patch marked bad, kept at its coarser parent: ") +
                                        QString::fromStdString(p.error);
            t->bad = true;
            // Below everything wanted now, so that it stops heading the queue.
            t->setPriority(VorPriority{0, 0});
        }
        return -1;
    }
    // The token now owns the patch bytes; release() gives them back through the model's dropPatch.
    t->mem = p.mem;
    t->size = p.size;
    Q_ASSERT_X(t->mem, "RamCache::fetch", "in->mem");
    return int(t->size);
}

int RamCache::release(VorToken* t)
{
    Q_ASSERT_X(t->mem, "RamCache::release", "in->mem");
    if (!t->mem)
        return int(t->size);
    // The fetcher is told first, and then the model frees the bytes and returns the size released.
    _fetcher.released(t->vortan, t->patch);
    return int(t->vortan->dropPatch(t));
}

// Pending fetches are cancelled, then the network thread is asked to abort its requests.
void RamCache::cancel()
{
    _fetcher.cancelAll();
    emit _network->abortRequested();
}

// ---------------------------------------------------------------- GPU

GpuCache::GpuCache(std::uint64_t capacity) : UploadCache<Cache<VorToken>>(capacity) {}

GpuCache::~GpuCache() = default;

// Every admission is counted, even without an upload context; that count is what tells a frame
// that it has something new to draw. Without a current upload context only the size is accounted.
int GpuCache::fetch(VorToken* t)
{
    Q_ASSERT_X(t->vbo == 0, "GpuCache::fetch", "in->vbo == 0");
    _admitted.fetch_add(1);
    if (!uploadContextIsCurrent())
        return int(t->size);
    createBuffers(t->vortan, t);
    // Waits for the upload to complete before the level reports the patch as held, so that a
    // context sharing these objects finds the buffers filled.
    glFinish();
    _uploads.fetch_add(1);
    return int(t->size);
}

// A token with vbo 0 has nothing to free. Queued names are zeroed on the token at once, so the
// level counts them as freed before the GUI thread deletes them.
int GpuCache::release(VorToken* t)
{
    if (t->vbo == 0)
        return int(t->size);
    if (uploadContextIsCurrent()) {
        deleteBuffers(t);
        glFinish();
        return int(t->size);
    }
    // Released away from the hidden context (a purge on the GUI thread, or
    // buffers the renderer made in the view's context): the GUI thread
    // deletes them in a context of the same share group.
    std::lock_guard<std::mutex> g(deleteLock);
    vbosToDelete.push_back(t->vbo);
    if (t->ibo)
        vbosToDelete.push_back(t->ibo);
    t->vbo = 0;
    t->ibo = 0;
    return int(t->size);
}

// ---------------------------------------------------------------- controller

namespace {

// Clamps a negative budget to 0: -5 gives 0, and 1000 stays 1000.
std::uint64_t nonNegative(std::int64_t bytes)
{
    return bytes < 0 ? 0 : std::uint64_t(bytes);
}

} // namespace

VortanController::VortanController(QObject* parent)
    : ModelChain(parent), _ram(std::make_unique<RamCache>(defaultRamCapacity)),
      _gpu(std::make_unique<GpuCache>(defaultGpuCapacity))
{
    // Order matters: tokens pass from the provider to RAM and then to the GPU level.
    _chain.appendCache(_ram.get());
    _chain.appendCache(_gpu.get());
    _chain.getProvider().setMaxTokens(providerLimit);
    _chain.setBudgetRule(BudgetRule::StayWithin);
    _prioritizer.extraNodes = 200;
    // Polls every 50 ms and emits updated() when hasNewData() says so.
    connect(&_timer, &QTimer::timeout, this, &VortanController::checkUpdates);
    _timer.setInterval(50);
    _timer.start();
}

// The timer is stopped first so that checkUpdates cannot run during teardown. The chain is shut
// down before the caches are destroyed, because it holds raw pointers to them.
VortanController::~VortanController()
{
    _timer.stop();
    shutdown();
    _gpu.reset();
    _ram.reset();
}

NetworkSource* VortanController::network() const
{
    return _ram->network();
}

void VortanController::shareContext(QOpenGLContext* view)
{
    Q_ASSERT_X(!_gpu->hasUploadContext(), "VortanController::shareContext",
               "!_gpu->hasUploadContext()");
    Q_ASSERT(_chain.isStopped());
    // In release builds a second call or a null view is simply ignored.
    if (_gpu->hasUploadContext() || !view)
        return;
    if (!_gpu->createUploadContext(view, "model uploads"))
        return;
    // A context that does not share with the view is dropped, leaving the GPU worker to only
    // account sizes.
    if (!_gpu->uploadContextSharesWith(view)) {
        qWarning() << "model uploads: the upload context does not share the view's buffers";
        _gpu->dropUploadContext();
    }
}

void VortanController::setRamBudget(std::int64_t bytes)
{
    _ram->setCapacity(nonNegative(bytes));
}

void VortanController::setGpuBudget(std::int64_t bytes)
{
    _gpu->setCapacity(nonNegative(bytes));
}

void VortanController::start()
{
    if (!_chain.isStopped())
        return;
    // The context goes to the worker before the chain starts, so the worker's GpuCache::fetch can
    // find it current.
    _gpu->handContextToWorker();
    _chain.start();
}

void VortanController::shutdown()
{
    if (_chain.isPaused())
        _chain.resume();
    _chain.stop();
    // The worker has handed the context back: the buffers are deleted in it.
    _gpu->inUploadContext([this] { _chain.flush(); });
}

// Runs on the main thread; buffers released elsewhere are deleted here while the view's context is
// current.
void VortanController::beginFrame()
{
    ++_frame;
    _renderer.resetFrame();
    deleteQueuedVbos();
}

int32_t VortanController::priorityFrame(const Frustum& view, float target)
{
    // Compares the view byte for byte. The zero check makes the first call return 1; the same view
    // and target then keep returning 1, and a changed target gives 2.
    if (_priorityFrame == 0 || target != _lastTarget ||
        std::memcmp(&view, &_lastView, sizeof(Frustum)) != 0) {
        ++_priorityFrame;
        _lastView = view;
        _lastTarget = target;
    }
    return _priorityFrame;
}

void VortanController::endFrame(bool publish)
{
    // Kept for hasNewData(), which compares it with errorFactor.
    _lastMaxError = _renderer.maxError;
    if (publish)
        _chain.publishPriorities();
}

bool VortanController::hasNewData()
{
    // For example, with errorFactor 2.0 and a last max error of 1.5 this returns false without
    // asking the chain, so the chain's flags stay set.
    if (errorFactor > _lastMaxError)
        return false;
    return _chain.hasNewData();
}

void VortanController::checkUpdates()
{
    if (hasNewData())
        emit updated();
}

void VortanController::deleteQueuedVbos()
{
    if (!glContextIsCurrent())
        return;
    // The list is swapped out under the lock and the GL call is made outside it, so the worker can
    // keep queueing in the meantime.
    std::vector<unsigned> names;
    {
        std::lock_guard<std::mutex> g(_gpu->deleteLock);
        names.swap(_gpu->vbosToDelete);
    }
    if (!names.empty())
        glDeleteBuffers(GLsizei(names.size()), names.data());
}

void VortanController::removeVortan(Vortan* vortan)
{
    // Purges first so that no token of the model stays in any level. The pending reads and the
    // fetcher's state for the model are then dropped.
    _chain.purgeTokens([vortan](VorToken* t) { return t->vortan == vortan; });
    // Reads of the model the worker sent while the chain was pausing.
    _ram->fetcher().cancelAll();
    _ram->fetcher().forget(vortan);
    deleteQueuedVbos();
}

} // namespace vor
