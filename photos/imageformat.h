// Photo files as the photo caches see them: a JPEG or PNG decoded into a
// 32-bit image, or one mip level of a DXT1 DDS file read as compressed
// blocks; each loads into RAM, uploads into a GL texture and says how many
// bytes it costs at a resolution level.
#pragma once

#include "io/request.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// Process-wide GL facts the formats need, written by ImageController::initGL
// on the GUI thread before any photo worker starts and read by the workers
// afterwards. Atomics, so that a late write (a second view) is still a
// well-defined read on the workers.
//
// The driver's GL_MAX_TEXTURE_SIZE; 0 until known. While 0, an upload asks
// the context it runs in.
extern std::atomic<int> maxTextureSize;
// Whether uploads generate mip-maps (the driver has glGenerateMipmap). The
// JPEG/PNG byte size charges the 4/3 of the pyramid only when they do.
extern std::atomic<bool> generateMipmaps;

// What a failed load was (for the caches, the error report and image-info).
enum class ImageLoadStatus
{
    Ok,
    Missing,     // the local file does not exist: silent, size 0
    Unreadable,  // empty, short, HTTP error or empty reply: reported like Undecodable
    Undecodable, // the bytes are not an image of this format
    NoLevel,     // a DDS without the level asked for (byteSize -1)
    Unavailable  // not read now: the read was cancelled or its server is not
                 // answering; no failure of the photo, never reported, tried
                 // again later
};

class ImageFormat
{
public:
    explicit ImageFormat(const QString& path) : path(path) {}
    virtual ~ImageFormat() = default;
    ImageFormat(const ImageFormat&) = delete;
    ImageFormat& operator=(const ImageFormat&) = delete;

    // Pixel size at level lvl; 0 (JPEG/PNG) or -1 (DDS) while unknown.
    virtual int width(int lvl) = 0;
    virtual int height(int lvl) = 0;
    // Bytes the photo costs in RAM and on the GPU at level lvl (both caches
    // charge the same); -1 when unknown or the level does not exist. Never
    // wraps: a size past INT_MAX is clamped to INT_MAX.
    virtual int byteSize(int lvl) = 0;
    // The decoded (or compressed) bytes in RAM, null when not loaded. Owned
    // by this object; valid until dropRam().
    virtual const uchar* data() = 0;
    // The GL texture name, 0 if none.
    virtual unsigned int texture() = 0;
    // Reads the file (or URL) into RAM. False on any failure, with the cause
    // in lastStatus()/lastError(). RAM worker.
    virtual bool load(int lvl) = 0;
    virtual bool dropRam(int lvl) = 0;
    // Creates the texture from the RAM copy in the current GL context. GPU
    // worker, with its context current.
    virtual bool upload(int lvl) = 0;
    virtual bool dropTexture(int lvl) = 0;
    // The texture's name, which the caller now owns and deletes (in a context
    // sharing this one's textures); 0 if none. No GL call.
    virtual unsigned int takeTexture(int lvl) = 0;

    // The longest side, in pixels, the photo is ever drawn at; 0 (the
    // default): as large as the file. Formats that can decode at a fraction
    // of the size cheaply (JPEG) do so for files more than twice as large;
    // the others ignore it. Set before the first load.
    void setDrawnSize(int longSide) { _drawnSize = longSide > 0 ? longSide : 0; }
    int drawnSize() const { return _drawnSize; }

    // A photo decoded off the format object, so that it can be done on
    // another thread ahead of load(): see decoderFor().
    struct Decoded
    {
        QImage image; // 32-bit; null on failure
        ImageLoadStatus status = ImageLoadStatus::Ok;
        QString error;
    };
    // A function that reads and decodes this photo at level lvl without
    // touching this object (callable on any thread, any time), or an empty
    // function when the format gains nothing from it (DDS).
    virtual std::function<Decoded()> decoderFor(int lvl) const
    {
        Q_UNUSED(lvl);
        return {};
    }
    // The two halves of decoderFor(lvl)'s function: the caller reads the
    // whole of path (Loader::submit of a request without ranges) and hands
    // the part it got to the returned function, which decodes it without
    // touching this object (any thread, any time), with the statuses and
    // errors of load(). A level that reads photos over a network this way
    // keeps many reads in flight without a thread waiting on each. Empty
    // when the format gains nothing from it (DDS).
    virtual std::function<Decoded(io::Part)> partDecoderFor(int lvl) const
    {
        Q_UNUSED(lvl);
        return {};
    }
    // Installs what decoderFor(lvl)'s function returned, in place of
    // load(lvl); same results and effects. Formats without a decoder load.
    virtual bool loadDecoded(int lvl, Decoded decoded)
    {
        Q_UNUSED(decoded);
        return load(lvl);
    }

    ImageLoadStatus lastStatus() const { return _status; }
    // A one-line reason for the last failed load; empty after a success.
    QString lastError() const { return _error; }

    // Reads a whole file or URL (isHttpUrl() of io/weburl.h tells them
    // apart) through the shared io loader, waiting for it, into a new[]
    // buffer the caller owns; null with the cause in *status and *error when
    // missing, empty or failed. Any thread but the loader's.
    static char* readAll(const QString& path, int* size, ImageLoadStatus* status, QString* error);
    // readAll()'s second half: the bytes of a part read from path, or null
    // with the cause as readAll() gives it.
    static char* takeBytes(const QString& path, io::Part part, int* size, ImageLoadStatus* status,
                           QString* error);

    const QString path;

protected:
    void fail(ImageLoadStatus status, const QString& error)
    {
        _status = status;
        _error = error;
    }

private:
    ImageLoadStatus _status = ImageLoadStatus::Ok;
    QString _error;
    int _drawnSize = 0;
};

// A JPEG (and, through PNG, any image Qt decodes by content). The level is
// ignored: a low-resolution photo is a file of its own.
class JPG : public ImageFormat
{
public:
    explicit JPG(const QString& path) : ImageFormat(path) {}
    ~JPG() override;

    // w, h: 0 until a load succeeds (and after a failed one).
    int width(int) override { return w; }
    int height(int) override { return h; }
    // w*h*4, times 4/3 (as 1.3333334, truncated) when uploads make mip-maps.
    int byteSize(int lvl) override;
    const uchar* data() override;
    unsigned int texture() override { return tex; }
    // Decodes into a 32-bit image; a missing local file fails silently
    // (Missing), an empty file, an HTTP error or undecodable bytes fail as
    // Unreadable or Undecodable. w and h are 0 after any failure. A JPEG
    // more than twice drawnSize() on its longest side is decoded at the
    // smallest of 1/2, 1/4, 1/8 that keeps that side at least drawnSize()
    // (the decoder's DCT scaling: a fraction of the work); w and h, and so
    // byteSize(), are then the decoded size.
    bool load(int lvl) override;
    std::function<Decoded()> decoderFor(int lvl) const override;
    std::function<Decoded(io::Part)> partDecoderFor(int lvl) const override;
    bool loadDecoded(int lvl, Decoded decoded) override;
    bool dropRam(int lvl) override;
    // Uploads level 0 as RGBA8 (BGRA source) with mip-maps when the driver
    // makes them; an image over maxTextureSize is downscaled to fit. A photo
    // that failed to load uploads as an empty 0x0 texture, so it costs no
    // budget and is not tried again until evicted. False when no texture
    // name could be made.
    bool upload(int lvl) override;
    bool dropTexture(int lvl) override;
    unsigned int takeTexture(int lvl) override;

    // The byte size of a w x h photo with or without the mip-map pyramid.
    static int byteSizeFor(int w, int h, bool mipmapped);
    // The denominator (1, 2, 4 or 8) a w x h JPEG drawn at most drawnSize
    // pixels long is decoded at: 1 unless the longest side is more than
    // twice drawnSize (or drawnSize is 0).
    static int scaleDenominator(int w, int h, int drawnSize);
    // Reads and decodes path as load() does, scaled for drawnSize. Any
    // thread.
    static Decoded decode(const QString& path, int drawnSize);
    // decode() of a part read from path already.
    static Decoded decodePart(const QString& path, io::Part part, int drawnSize);

protected:
    QImage image; // 32-bit (ARGB32 or RGB32), null until loaded
    unsigned int tex = 0;
    int w = 0, h = 0;
};

class PNG : public JPG
{
public:
    explicit PNG(const QString& path) : JPG(path) {}
};

// One mip level of a DDS file holding DXT1 blocks. The header is read when
// first needed (at construction for a local file, at the first load for a
// URL, which is fetched whole). A file with a short header, a magic other
// than "DDS ", a width or height of 0 or over 65536, a pixel format other
// than DXT1, or too short for a level, has no such level: byteSize -1, and
// nothing is ever read out of bounds.
class DXT1 : public ImageFormat
{
public:
    // Reads the header of a local file at once (32 + pixel format bytes).
    explicit DXT1(const QString& path);
    ~DXT1() override;

    static constexpr int headerSize = 128;
    static constexpr int maxLevels = 10;

    // max(1, w >> lvl) (levels keep one pixel, as the files store them); -1
    // when lvl is not a valid level.
    int width(int lvl) override;
    int height(int lvl) override;
    // 8 bytes per 4x4 block, partial blocks rounded up; -1 when lvl is not
    // in 0..n-1 or the file is too short for it.
    int byteSize(int lvl) override;
    const uchar* data() override { return buffer.get(); }
    unsigned int texture() override { return tex; }
    // Reads the level's bytes at its offset (one range of the local file, or
    // out of the whole file fetched from a URL).
    bool load(int lvl) override;
    bool dropRam(int lvl) override;
    // glCompressedTexImage2D of the one level, linear filtering, no mip-maps.
    bool upload(int lvl) override;
    bool dropTexture(int lvl) override;
    unsigned int takeTexture(int lvl) override;

    // Number of valid levels (0 when the header is bad or not read yet).
    int levels() const { return n > 0 ? n : 0; }
    // Byte offset of level lvl in the file; -1 when not a valid level.
    std::int64_t levelOffset(int lvl) const;
    // Parses a header from bytes (at least headerSize); fileSize bounds the
    // levels (-1: unknown, no bound). False, leaving the object without
    // levels, when the header is not a DXT1 DDS one.
    bool parseHeader(const uchar* bytes, std::int64_t size, std::int64_t fileSize);

private:
    std::int64_t levelBytes(int lvl) const;
    bool validLevel(int lvl) const { return lvl >= 0 && lvl < n; }

    int w = -1, h = -1, n = -1;
    bool headerRead = false;
    std::unique_ptr<uchar[]> buffer;
    unsigned int tex = 0;
};

// The format for a photo name: ".dds" (letter case ignored) is a DDS;
// ".png" a PNG; anything else a JPEG-style format whose decoder Qt chooses by
// content. Never null.
std::unique_ptr<ImageFormat> makeImageFormat(const QString& path);
