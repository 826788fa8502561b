// The multiresolution model's cache chain: a provider of the patches the
// prioritizer asked for, a RAM cache that reads (and decodes) them through
// the model's data source, and a GPU cache that turns them into buffer
// objects in a hidden context sharing the view's. Owns the renderer and the
// prioritizer, and turns the caches' activity into updated().
#pragma once

#include "cache/controller.h"
#include "cache/modelchain.h"
#include "gl/uploadcache.h"
#include "patchfetcher.h"
#include "renderer.h"
#include "traversal.h"
#include "vortan.h"

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QOpenGLContext;

namespace vor {

class NetworkSource;

// Makes the vertex buffer (and the index buffer when the patch has faces)
// of a token that holds its RAM bytes, in the current context; returns the
// token's size. Asserts "token->vbo == 0" and "token->mem".
uint32_t createBuffers(Vortan* vortan, VorToken* token);
// Deletes the token's buffers in the current context; returns its size.
uint32_t deleteBuffers(VorToken* token);

// Patches in RAM, read through the model's source. The worker admits one
// patch at a time; the fetcher has the next ones (the provider's highest)
// on their way meanwhile, within the level's free budget, and decodes them
// on its own threads.
class RamCache : public Cache<VorToken>
{
public:
    // Tokens of the provider the fetcher looks at ahead of the one admitted.
    static constexpr std::size_t lookAhead = 300;

    explicit RamCache(std::uint64_t capacity);
    ~RamCache() override;

    // The network thread of every HTTP model (started here).
    NetworkSource* network() const { return _network.get(); }
    // Patch reads attempted (successful or not), and those that failed.
    std::uint64_t reads() const { return _reads.load(); }
    std::uint64_t failures() const { return _failures.load(); }
    PatchFetcher& fetcher() { return _fetcher; }

protected:
    int sizeOf(VorToken* t) override { return int(t->size); }
    int fetch(VorToken* t) override;
    int release(VorToken* t) override;
    void cancel() override;

private:
    std::unique_ptr<NetworkSource> _network;
    PatchFetcher _fetcher;
    std::atomic<std::uint64_t> _reads{0}, _failures{0};
};

// Buffer objects made on the worker in the hidden context.
class GpuCache : public UploadCache<Cache<VorToken>>
{
public:
    explicit GpuCache(std::uint64_t capacity);
    ~GpuCache() override;

    // Buffers released where the hidden context is not current: deleted by
    // the main thread with the view's (sharing) context current.
    std::vector<unsigned> vbosToDelete;
    std::mutex deleteLock;
    std::uint64_t uploads() const { return _uploads.load(); }
    // Patches this level has taken in (with or without an upload context):
    // what a frame can draw changes only when this does.
    std::uint64_t admitted() const { return _admitted.load(); }

protected:
    int sizeOf(VorToken* t) override { return int(t->size); }
    int fetch(VorToken* t) override;
    int release(VorToken* t) override;

private:
    std::atomic<std::uint64_t> _uploads{0};
    std::atomic<std::uint64_t> _admitted{0};
};

class VortanController : public ModelChain
{
    Q_OBJECT
public:
    static constexpr std::uint64_t defaultRamCapacity = 256000000;
    static constexpr std::uint64_t defaultGpuCapacity = 128000000;

    explicit VortanController(QObject* parent = nullptr);
    // Shuts the chain down (buffers deleted in the hidden context), then
    // the caches (the RAM cache stops its network thread).
    ~VortanController() override;

    // Once (asserted): the hidden context sharing view's objects,
    // with GLEW loaded. Without it (or when it cannot be made) the GPU worker
    // only accounts sizes and the renderer makes buffers in the view's
    // context. GUI thread, before start().
    void shareContext(QOpenGLContext* view);
    bool sharedContext() const { return _gpu->hasUploadContext(); }

    // ModelChain. Budgets in bytes (negative = 0), the caches' capacities.
    // Neither level holds more than its budget (BudgetRule::StayWithin): with
    // equal budgets the GPU level gives up room for a patch, so that the RAM
    // level can stage the next one and the chain settles.
    void setRamBudget(std::int64_t bytes) override;
    void setGpuBudget(std::int64_t bytes) override;
    void start() override;
    void shutdown() override;
    std::uint64_t ramBudget() const { return _ram->capacity(); }
    std::uint64_t gpuBudget() const { return _gpu->capacity(); }

    // Per frame, main thread: beginFrame() before Instance::render,
    // endFrame(true) after it (publishes the prioritizer's requests).
    void beginFrame();
    // The frame number the prioritizer writes into the priorities of this
    // frame: a new one when the view or the prioritizer's target changed
    // since the last frame, the last one otherwise. With a view that stands
    // still the requested priorities then stay exactly the same from frame
    // to frame, so a patch read while a publication runs (and missing that
    // publication) is not demoted below its peers for a frame and evicted,
    // only to be read again: the chain settles.
    int32_t priorityFrame(const Frustum& view, float target);
    void endFrame(bool publish);
    // True when a cache changed and the model is not already drawn finer
    // than errorFactor pixels; clears the caches' flags only then.
    bool hasNewData();
    // Deletes the queued buffers; needs a current context sharing the view's
    // (does nothing without one).
    void deleteQueuedVbos();
    // Withdraws every token of vortan from the chain, frees its RAM bytes
    // and its buffers (queued, then deleted here if a context is current,
    // otherwise at the next beginFrame). None may be locked (the renderer
    // never leaves one locked).
    virtual void removeVortan(Vortan* vortan);

    Controller<VorToken>& chain() { return _chain; }
    Renderer& renderer() { return _renderer; }
    Prioritizer& prioritizer() { return _prioritizer; }
    RamCache* ramCache() const { return _ram.get(); }
    GpuCache* gpuCache() const { return _gpu.get(); }
    NetworkSource* network() const;
    int32_t frame() const { return _frame; }
    float lastMaxError() const { return _lastMaxError; }

    float errorFactor = 2.0f;
    static constexpr int providerLimit = 300;

public slots:
    void checkUpdates();

private:
    Controller<VorToken> _chain;
    std::unique_ptr<RamCache> _ram;
    std::unique_ptr<GpuCache> _gpu;
    Renderer _renderer;
    Prioritizer _prioritizer;
    QTimer _timer;
    int32_t _frame = 0;
    int32_t _priorityFrame = 0;
    Frustum _lastView;
    float _lastTarget = -1;
    float _lastMaxError = 0;
};

} // namespace vor
