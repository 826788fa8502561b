// The photo tokens and the photo chain: every photo is streamed as two image
// tokens (low and high resolution), each loaded into RAM by ImageRam's
// worker and uploaded as a texture by ImageGpu's worker, in a hidden GL
// context that shares textures with the view.
#pragma once

#include "cache/cachechain.h"
#include "gl/uploadcache.h"
#include "imageformat.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QOpenGLContext;

// A photo token as the photo chain sees it.
class BaseToken : public QObject, public Token<float>
{
    Q_OBJECT
public:
    BaseToken() = default;

    // RAM worker: brings the image into RAM. False on failure.
    virtual bool loadRam() = 0;
    // Reading and decoding split from loadRam(), so that the RAM level can
    // decode the next photo on a second thread while it loads this one:
    // decoder() returns a function that decodes without touching the token
    // (empty when the token has nothing to gain), loadRamDecoded() takes its
    // result in place of loadRam(), with the same effects.
    virtual std::function<ImageFormat::Decoded()> decoder() { return {}; }
    // The same split once more for a photo over the network: the level reads
    // location() itself, without a thread waiting, and hands the part to
    // this function (ImageFormat::partDecoderFor). Empty when the token has
    // nothing to gain.
    virtual std::function<ImageFormat::Decoded(io::Part)> partDecoder() { return {}; }
    virtual QString location() const { return QString(); }
    virtual bool loadRamDecoded(ImageFormat::Decoded decoded)
    {
        Q_UNUSED(decoded);
        return loadRam();
    }
    // GPU worker, its context current: makes the texture from the RAM copy.
    virtual bool loadGpu() = 0;
    virtual bool dropRam() = 0;
    virtual bool dropGpu() = 0;
    // As dropGpu(), but the texture is handed to the caller to delete
    // later rather than deleted; 0 when there was none (or it is gone).
    virtual unsigned int releaseGpu()
    {
        dropGpu();
        return 0;
    }
    virtual const uchar* ramData() = 0;
    // The texture name, 0 if none.
    virtual unsigned int texture() = 0;
    // The size charged to both budgets; -1 if unknown.
    virtual int byteSize() = 0;

signals:
    // Emitted on the worker that made the change; receivers choose queued or
    // direct connections. data is null after the RAM copy was dropped.
    void RAMchanged(const uchar* data);
    void GPUchanged(unsigned int tex);
};

// One photo file at one resolution level (0 full, 4 a sixteenth of each
// side for a DDS; JPEG and PNG ignore the level).
class ImageToken : public BaseToken
{
    Q_OBJECT
public:
    // No parent; the format is chosen by the name's ending (makeImageFormat).
    // drawnSize: the longest side the image is drawn at, 0 for as large as
    // the file (ImageFormat::setDrawnSize).
    ImageToken(const QString& path, int level, int drawnSize = 0);
    ~ImageToken() override;

    // Loads through the format; on success emits aspectChanged(width/height)
    // then RAMchanged(data). A failed load emits neither.
    bool loadRam() override;
    std::function<ImageFormat::Decoded()> decoder() override { return format->decoderFor(level); }
    std::function<ImageFormat::Decoded(io::Part)> partDecoder() override
    {
        return format->partDecoderFor(level);
    }
    QString location() const override { return format->path; }
    bool loadRamDecoded(ImageFormat::Decoded decoded) override;
    // onGpu = the upload's result; GPUchanged(texture) when true.
    bool loadGpu() override;
    // RAMchanged(null), then frees the RAM copy.
    bool dropRam() override;
    // onGpu = false and GPUchanged(0) before the texture is deleted.
    bool dropGpu() override;
    // onGpu = false and GPUchanged(0); the texture's name is returned.
    unsigned int releaseGpu() override;
    const uchar* ramData() override { return format->data(); }
    unsigned int texture() override { return format->texture(); }
    // 0 after a failed load (the photo then costs nothing until evicted),
    // otherwise the format's size at level.
    int byteSize() override;

    // True while an upload succeeded and the texture was not deleted since.
    // Written by the GPU worker, read by the GUI thread without a lock.
    std::atomic<bool> onGpu{false};
    const std::unique_ptr<ImageFormat> format;
    const int level;

signals:
    void aspectChanged(float aspect);

private:
    // The signals of a load that returned ok.
    bool loaded(bool ok);

    // The last load failed; cleared when the RAM copy is dropped. Written by
    // the RAM worker, read by both workers.
    std::atomic<bool> loadFailed{false};
};

class DecodeAhead;

// Decoded photos in RAM. Reading and decoding run ahead of the admissions
// for the photos the level would admit next, while admissions keep their
// order: the worker then only installs what was decoded (or decodes itself
// what the threads did not get to).
// - Local files: the next two are read and decoded on two threads of the
//   level's own, so that two cores decode.
// - Photos over the network: the reads of the next ones are all in flight
//   at once through the io loader (no thread waits on them), as many as the
//   budget's free room holds at the mean size admitted so far, at least
//   decodeThreads and at most readAhead; the io loader decides how many of
//   them actually run at once to each server (a few over HTTP/1.1, many over
//   HTTP/2). The same two threads decode them as they arrive.
// At most decodeThreads decoded photos wait outside the budget, and a read
// or decode that a publication made useless is dropped (a read in flight is
// cancelled).
class ImageRam : public Cache<BaseToken>
{
public:
    explicit ImageRam(std::uint64_t capacity);
    ~ImageRam() override;

    // Photos decoded ahead at most (0: the worker does everything itself;
    // at most two decode at once). Set before the chain starts.
    void setDecodeThreads(int n) { decodeThreads = n < 0 ? 0 : n; }
    // Photos over the network read ahead at most (see above). Set before
    // the chain starts.
    void setReadAhead(int n) { readAhead = n < 0 ? 0 : n; }
    // Loads whose photo had been decoded ahead (for tests and benchmarks).
    std::uint64_t decodedAhead() const { return aheadCount.load(); }

    // Loads and decodes (counts every call, successful or not, for tests).
    std::uint64_t loads() const { return loadCount.load(); }

    // Called on the RAM worker with the path of a photo that exists but
    // cannot be read or decoded. Set before the chain starts.
    std::function<void(const QString&)> onLoadError;

protected:
    int sizeOf(BaseToken* t) override;
    int fetch(BaseToken* t) override;
    int release(BaseToken* t) override;
    void threadBegin() override;
    void threadEnd() override;
    // Cuts the reads in progress short (the worker's and those ahead): the
    // photos they were for are tried again after the pause. Reads stay
    // cancelled for cancelGraceMs, so that a fetch that began just before
    // the pause does not start a read the pause would wait for.
    void cancel() override;

private:
    static constexpr std::int64_t cancelGraceMs = 100;

    std::atomic<bool> readsCancelled{false};
    std::atomic<std::int64_t> cancelledAtMs{-cancelGraceMs}; // steady clock
    std::atomic<std::uint64_t> loadCount{0};
    std::atomic<std::uint64_t> aheadCount{0};
    // How many candidates to prepare ahead of the coming admissions.
    std::size_t windowFor(BaseToken* t) const;

    int decodeThreads = 8;
    int readAhead = 64;
    // Bytes and count of the admissions so far (worker thread only).
    std::uint64_t admittedBytes = 0, admitted = 0;
    std::vector<BaseToken*> next;       // worker thread only
    std::unique_ptr<DecodeAhead> ahead; // worker thread only
};

// Textures, made in a hidden context that shares the view's textures.
class ImageGpu : public UploadCache<Cache<BaseToken>>
{
public:
    explicit ImageGpu(std::uint64_t capacity);
    ~ImageGpu() override;

    // The hidden context (none until ImageController::initGL). Made on the
    // GUI thread.
    QOpenGLContext* context() const { return uploadContext(); }
    std::uint64_t uploads() const { return uploadCount.load(); }

    // The GUI thread brackets every frame that draws with the photos'
    // textures. A thumbnail learns at once that its texture is going, but a
    // frame in progress may already hold its name: a texture let go of is
    // deleted (on the worker) only once every frame begun before has ended.
    void frameBegins() { framesBegun.fetch_add(1); }
    void frameEnds() { framesEnded.fetch_add(1); }

protected:
    int sizeOf(BaseToken* t) override;
    int fetch(BaseToken* t) override;
    int release(BaseToken* t) override;
    void threadEnd() override;

private:
    struct Retired
    {
        unsigned int name;
        std::uint64_t framesBegun; // when it was let go of
    };
    // Deletes the textures no frame may still use (all: every one, when no
    // frame can be drawn any more). GPU worker, its context current.
    void deleteRetired(bool all);

    std::atomic<std::uint64_t> uploadCount{0};
    std::atomic<std::uint64_t> framesBegun{0}, framesEnded{0};
    std::vector<Retired> retired; // GPU worker only
};

// The photo chain: provider, ImageRam, ImageGpu; updated() every 50 ms when
// something changed. GUI thread only.
class ImageController : public CacheChain<BaseToken>
{
    Q_OBJECT
public:
    static constexpr std::int64_t defaultRamBudget = 256000000;
    static constexpr std::int64_t defaultGpuBudget = 128000000;

    explicit ImageController(QObject* parent = nullptr);
    ~ImageController() override;

    // Once (asserted): makes the hidden context sharing share's textures and
    // its offscreen surface, reads GL_MAX_TEXTURE_SIZE and whether the driver
    // makes mip-maps, and leaves whatever context was current current again.
    // False, with no hidden context, when the context cannot be made (the
    // chain then decodes but uploads nothing).
    bool initGL(QOpenGLContext* share);

    // Budgets in bytes; a negative value is taken as 0. Effective at the
    // caches' next step. The chain settles over them (BudgetRule::SettleOver):
    // the GPU holds at most one photo over its budget (one photo with a
    // budget of 0), and RAM always has room for the GPU's photos and one
    // more, however small its budget.
    void setRamBudget(std::int64_t bytes);
    void setGpuBudget(std::int64_t bytes);
    std::int64_t ramBudget() const { return std::int64_t(_ram->capacity()); }
    std::int64_t gpuBudget() const { return std::int64_t(_gpu->capacity()); }

    // Start and shutdown with the hidden context handed between the GUI
    // thread and the GPU worker: shutdown deletes the textures in it.
    void start();
    void shutdown();

    ImageRam* ram() const { return _ram; }
    ImageGpu* gpu() const { return _gpu; }

signals:
    // A photo that exists could not be read or decoded (RAM worker; queued
    // to receivers on the GUI thread).
    void loadError(QString path);

private:
    ImageRam* _ram = nullptr; // owned by the chain
    ImageGpu* _gpu = nullptr;
};
