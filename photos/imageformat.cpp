// Photo formats: decoding, sizes and texture upload.
#include <GL/glew.h>

#include "imageformat.h"
#include "jpegdecode.h"

#include "io/request.h"
#include "io/weburl.h"

#include <QDebug>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstring>

// Zero until set; while it is zero, textureLimit() asks the current context each time it is
// called.
std::atomic<int> maxTextureSize{0};
// Read on every JPG size and upload: when true, uploads build mip-maps and byteSizeFor charges the
// extra levels.
std::atomic<bool> generateMipmaps{false};

namespace {

constexpr GLenum compressedRgbDxt1 = 0x83F0; // GL_COMPRESSED_RGB_S3TC_DXT1_EXT

// Sizes above INT_MAX saturate, so a huge photo is charged INT_MAX rather than a wrapped negative
// size. Negative values pass through unchanged.
int clampToInt(std::int64_t v)
{
    return v > INT_MAX ? INT_MAX : int(v);
}

// Assembles the value byte by byte, so the result is the same on any host byte order and at any
// alignment of p.
std::uint32_t readLe32(const uchar* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Uses the stored limit when it is positive. Otherwise it queries the context that is current, and
// falls back to INT_MAX if the query gives nothing, so no photo is scaled down.
int textureLimit()
{
    int limit = maxTextureSize.load();
    if (limit <= 0) {
        GLint queried = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &queried);
        limit = queried > 0 ? queried : INT_MAX;
    }
    return limit;
}

// A texture name bound as GL_TEXTURE_2D, or 0 when the context gives none.
GLuint newTexture()
{
    GLuint tex = 0;
    glGenTextures(1, &tex);
    // Binding comes before the check because glIsTexture is false for a name that has only been
    // generated and never bound.
    glBindTexture(GL_TEXTURE_2D, tex);
    if (!tex || !glIsTexture(tex)) {
        qDebug() << "! glIsTexture(tex)";
        if (tex)
            glDeleteTextures(1, &tex);
        return 0;
    }
    return tex;
}

// Zeroes the caller's name even when it was already 0, so afterwards tex never names a deleted
// texture.
void deleteTexture(unsigned int& tex)
{
    if (tex) {
        GLuint name = tex;
        glDeleteTextures(1, &name);
    }
    tex = 0;
}

} // namespace

// Local paths that are not regular files are reported Missing without asking the loader; URLs are
// left to the loader. On every failure the result is nullptr with *size 0; otherwise the caller
// frees the buffer with delete[].
char* ImageFormat::readAll(const QString& path, int* size, ImageLoadStatus* status, QString* error)
{
    *size = 0;
    const bool remote = isHttpUrl(path);
    if (!remote && !QFileInfo(path).isFile()) {
        *status = ImageLoadStatus::Missing;
        *error = QStringLiteral("file not found");
        return nullptr;
    }
    return takeBytes(path, io::Loader::shared().readOne(path), size, status, error);
}

char* ImageFormat::takeBytes(const QString& path, io::Part part, int* size, ImageLoadStatus* status,
                             QString* error)
{
    *size = 0;
    // Unreadable is set first so that every early return below, except cancelled or transient
    // failures, reports it.
    const bool remote = isHttpUrl(path);
    *status = ImageLoadStatus::Unreadable;
    // A read cut short or failing for now is Unavailable, kept apart from a bad file, and the
    // loader's reason is passed on.
    if (part.failure == io::Failure::Cancelled || part.failure == io::Failure::Transient) {
        *status = ImageLoadStatus::Unavailable;
        *error = part.reason;
        return nullptr;
    }
    if (!part.ok()) {
        *error = remote ? part.reason : QStringLiteral("cannot read the file");
        return nullptr;
    }
    // A successful read of zero bytes is still an error, because there is nothing to decode.
    if (part.range.size == 0) {
        *error = remote ? QStringLiteral("empty reply") : QStringLiteral("empty file");
        return nullptr;
    }
    // The size must fit the int out-parameter; for example, a 3 GB reply is refused as too large.
    if (part.range.size > uint64_t(INT_MAX)) {
        *error = QStringLiteral("too large");
        return nullptr;
    }
    *status = ImageLoadStatus::Ok;
    *size = int(part.range.size);
    // The bytes leave the part here, so the caller now owns them.
    return part.data.release();
}

// The format is chosen by the name's ending, ignoring case: "a.DDS" gives DXT1, "b.png" gives PNG,
// and anything else, URLs with queries included, gives JPG. JPG decoding still hands non-JPEG
// content to Qt.
std::unique_ptr<ImageFormat> makeImageFormat(const QString& path)
{
    if (path.endsWith(QLatin1String(".dds"), Qt::CaseInsensitive))
        return std::make_unique<DXT1>(path);
    if (path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        return std::make_unique<PNG>(path);
    return std::make_unique<JPG>(path);
}

// ---------------------------------------------------------------- JPG / PNG

JPG::~JPG() = default;

// Returns w×h×4 bytes, computed in 64 bits. A mip-map chain adds 1/4 + 1/16 + … of that, about a
// third. For example, 4000×3000 gives 48,000,000 bytes, or 64,000,003 with mip-maps. A negative
// side means unknown, which gives -1.
int JPG::byteSizeFor(int w, int h, bool mipmapped)
{
    if (w < 0 || h < 0)
        return -1;
    const std::int64_t bytes = std::int64_t(w) * h * 4;
    if (!mipmapped)
        return clampToInt(bytes);
    const double pyramid = double(bytes) * 1.3333334;
    return pyramid >= double(INT_MAX) ? INT_MAX : int(pyramid);
}

// The level is ignored. w and h are 0 after a failed load, so the photo then costs 0 bytes.
int JPG::byteSize(int)
{
    return byteSizeFor(w, h, generateMipmaps.load());
}

// Returns null after dropRam() or after a failed load.
const uchar* JPG::data()
{
    return image.isNull() ? nullptr : image.constBits();
}

// Returns a power of two from 1 to 8, doubling only while the next scale still reaches drawnSize.
// For example, 6000×4000 drawn at 1000: halving gives 3000 and quartering gives 1500, both at
// least 1000, but an eighth would give 750, so d = 4 and the decoded long side is 1500.
int JPG::scaleDenominator(int w, int h, int drawnSize)
{
    const int longSide = std::max(w, h);
    if (drawnSize <= 0 || longSide <= 2 * drawnSize)
        return 1;
    int d = 1;
    // libjpeg's scaled output is the size divided and rounded up.
    while (d < 8 && (longSide + 2 * d - 1) / (2 * d) >= drawnSize)
        d *= 2;
    return d;
}

namespace {

// Decodes bytes, at a fraction of the size where the content is a JPEG
// more than twice drawnSize long. JPEGs go to libjpeg directly (DCT scaling,
// 32-bit output without a conversion pass); anything else, and the JPEGs it
// leaves (CMYK), to Qt, whole.
QImage decodeBytes(const QByteArray& bytes, int drawnSize)
{
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.constData());
    // The content is tested, not the name, so a JPEG saved under another ending still takes the
    // scaled path.
    if (looksLikeJpeg(u, std::size_t(bytes.size()))) {
        QImage image = decodeJpeg(u, std::size_t(bytes.size()), [drawnSize](int w, int h) {
            return JPG::scaleDenominator(w, h, drawnSize);
        });
        // A null result, such as a CMYK JPEG, falls through to Qt, which decodes at full size.
        if (!image.isNull())
            return image;
    }
    QImage image;
    image.loadFromData(bytes);
    return image;
}

} // namespace

// Blocks the calling thread for the whole read, local or over the network.
JPG::Decoded JPG::decode(const QString& path, int drawnSize)
{
    if (!isHttpUrl(path) && !QFileInfo(path).isFile()) {
        Decoded out;
        out.status = ImageLoadStatus::Missing;
        out.error = QStringLiteral("file not found");
        return out;
    }
    return decodePart(path, io::Loader::shared().readOne(path), drawnSize);
}

JPG::Decoded JPG::decodePart(const QString& path, io::Part part, int drawnSize)
{
    Decoded out;
    int size = 0;
    char* bytes = takeBytes(path, std::move(part), &size, &out.status, &out.error);
    if (!bytes)
        return out;
    // The buffer is read in place and freed here, as the producer hands it
    // over.
    QImage decoded = decodeBytes(QByteArray::fromRawData(bytes, size), drawnSize);
    // fromRawData does not copy, so the bytes may be freed only once decoding has returned.
    delete[] bytes;
    if (decoded.isNull()) {
        out.status = ImageLoadStatus::Undecodable;
        out.error = QStringLiteral("cannot decode the image");
        return out;
    }
    // The upload hands the pixels to GL as 32-bit BGRA: anything narrower
    // (grey, palette, 16-bit) would be read past its end.
    const QImage::Format f = decoded.format();
    if (f != QImage::Format_ARGB32 && f != QImage::Format_RGB32)
        decoded = decoded.convertToFormat(decoded.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                    : QImage::Format_RGB32);
    // The conversion itself can fail, for example when memory runs out, and then returns a null
    // image.
    if (decoded.isNull()) {
        out.status = ImageLoadStatus::Undecodable;
        out.error = QStringLiteral("cannot convert the image");
        return out;
    }
    out.image = decoded;
    out.status = ImageLoadStatus::Ok;
    return out;
}

// The path and drawn size are captured by value, so the function can run on another thread without
// touching the format. The level is ignored.
std::function<ImageFormat::Decoded()> JPG::decoderFor(int) const
{
    return [path = path, drawn = drawnSize()] { return decode(path, drawn); };
}

std::function<ImageFormat::Decoded(io::Part)> JPG::partDecoderFor(int) const
{
    return [path = path, drawn = drawnSize()](io::Part part) {
        return decodePart(path, std::move(part), drawn);
    };
}

bool JPG::load(int lvl)
{
    return loadDecoded(lvl, decode(path, drawnSize()));
}

bool JPG::loadDecoded(int, Decoded decoded)
{
    // The old image and size are cleared first, so a failed load leaves w = h = 0 and byteSize()
    // at 0.
    w = h = 0;
    image = QImage();
    if (decoded.status != ImageLoadStatus::Ok || decoded.image.isNull()) {
        // An Ok status that carries a null image is still counted as Undecodable.
        fail(decoded.status == ImageLoadStatus::Ok ? ImageLoadStatus::Undecodable : decoded.status,
             decoded.error);
        return false;
    }
    image = std::move(decoded.image);
    w = image.width();
    h = image.height();
    // Records the success and clears any earlier error.
    fail(ImageLoadStatus::Ok, QString());
    return true;
}

bool JPG::dropRam(int)
{
    image = QImage();
    return true;
}

bool JPG::upload(int)
{
    // The previous texture is deleted first, so uploading again does not leave the old name
    // behind. The GPU context must be current.
    deleteTexture(tex);
    GLuint name = newTexture();
    if (!name)
        return false;
    tex = name;
    // glGenerateMipmap is a GLEW entry point and is null when the driver lacks it; then the
    // texture has one level and a plain linear filter.
    const bool mip = generateMipmaps.load() && glGenerateMipmap;
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                    mip ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // QImage rows of 32-bit pixels are 4-byte aligned, and a row length of 0 takes each row as
    // width pixels long.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (image.isNull() || w <= 0 || h <= 0) {
        // A photo that failed to load: an empty texture, so that it costs
        // nothing and is not tried again until evicted.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    } else {
        const int limit = textureLimit();
        QImage source = image;
        // Over the limit, the photo is scaled to fit while keeping its aspect ratio. For example,
        // with a limit of 8192, 12000×6000 becomes 8192×4096.
        if (w > limit || h > limit)
            source = image.scaled(std::min(w, limit), std::min(h, limit), Qt::KeepAspectRatio,
                                  Qt::SmoothTransformation);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, source.width(), source.height(), 0, GL_BGRA,
                     GL_UNSIGNED_BYTE, source.constBits());
        if (mip)
            glGenerateMipmap(GL_TEXTURE_2D);
    }
    // Waits until the upload is complete before the texture's name is reported to the view, whose
    // context shares it.
    glFinish();
    return true;
}

bool JPG::dropTexture(int)
{
    // False tells the caller that there was nothing to delete.
    if (!tex)
        return false;
    deleteTexture(tex);
    return true;
}

unsigned int JPG::takeTexture(int)
{
    // The name is handed out and forgotten; deleting it is then up to the caller.
    return std::exchange(tex, 0u);
}

// ---------------------------------------------------------------- DXT1

DXT1::DXT1(const QString& path) : ImageFormat(path)
{
    // For a URL, nothing is read during construction. headerRead stays false, so the first load()
    // fetches the whole file.
    if (isHttpUrl(path))
        return; // read with the first load, on the RAM worker
    headerRead = true;
    const io::Range headerRange{0, headerSize};
    // Only the header's bytes are read. The file's size on disk bounds which levels count.
    const io::Part header = io::Loader::shared().readOne(path, &headerRange);
    if (header.ok())
        parseHeader(reinterpret_cast<const uchar*>(header.data.get()), headerSize,
                    QFileInfo(path).size());
}

DXT1::~DXT1() = default;

bool DXT1::parseHeader(const uchar* bytes, std::int64_t size, std::int64_t fileSize)
{
    // All three are reset to -1 first, so every rejection leaves the format without a valid level.
    w = h = n = -1;
    if (size < headerSize || std::memcmp(bytes, "DDS ", 4) != 0)
        return false;
    const std::uint32_t height = readLe32(bytes + 12);
    const std::uint32_t width = readLe32(bytes + 16);
    const std::uint32_t mips = readLe32(bytes + 28);
    const std::uint32_t pfFlags = readLe32(bytes + 80);
    constexpr std::uint32_t fourCC = 0x4; // DDPF_FOURCC
    if (!(pfFlags & fourCC) || std::memcmp(bytes + 84, "DXT1", 4) != 0)
        return false;
    constexpr std::uint32_t largest = 65536;
    if (width == 0 || height == 0 || width > largest || height > largest)
        return false;
    w = int(width);
    h = int(height);
    // Writers leave the count at 0 when the file has no mip-maps.
    const int stated = mips == 0 ? 1 : int(std::min<std::uint32_t>(mips, maxLevels));
    // Only the levels the file really holds, in full.
    n = 0;
    std::int64_t end = headerSize;
    // Only whole levels count. For example, a 1024×1024 file stating 11 levels, but holding only
    // the header plus 524288 and 131072 bytes, gets n = 2.
    while (n < stated) {
        end += levelBytes(n);
        if (fileSize >= 0 && end > fileSize)
            break;
        ++n;
    }
    return n > 0;
}

std::int64_t DXT1::levelBytes(int lvl) const
{
    // DXT1 packs 4×4 pixel blocks of 8 bytes each, rounding partial blocks up, and no level is
    // smaller than 1×1. For example, 10×6 at level 0 is 3×2 blocks, 48 bytes; at level 3 it is a
    // single block, 8 bytes.
    const std::int64_t lw = std::max(1, w >> lvl), lh = std::max(1, h >> lvl);
    return ((lh + 3) / 4) * ((lw + 3) / 4) * 8;
}

int DXT1::width(int lvl)
{
    return validLevel(lvl) ? std::max(1, w >> lvl) : -1;
}

int DXT1::height(int lvl)
{
    return validLevel(lvl) ? std::max(1, h >> lvl) : -1;
}

int DXT1::byteSize(int lvl)
{
    return validLevel(lvl) ? clampToInt(levelBytes(lvl)) : -1;
}

std::int64_t DXT1::levelOffset(int lvl) const
{
    if (!validLevel(lvl))
        return -1;
    // The levels follow the header one after another, so a level's offset is the header plus the
    // sizes of all smaller level numbers.
    std::int64_t offset = headerSize;
    for (int i = 0; i < lvl; ++i)
        offset += levelBytes(i);
    return offset;
}

bool DXT1::load(int lvl)
{
    // The buffer is reset first, so a failed load never leaves the copy of an earlier level
    // behind.
    buffer.reset();
    if (!headerRead) {
        // A URL: the whole file, then the level out of it.
        headerRead = true;
        int size = 0;
        ImageLoadStatus status;
        QString error;
        std::unique_ptr<char[]> bytes(readAll(path, &size, &status, &error));
        if (!bytes) {
            fail(status, error);
            return false;
        }
        const auto* u = reinterpret_cast<const uchar*>(bytes.get());
        // The download's size serves as both the bytes available and the file size, so only levels
        // wholly inside the reply count.
        if (!parseHeader(u, size, size) || !validLevel(lvl)) {
            fail(ImageLoadStatus::NoLevel,
                 QStringLiteral("not a DXT1 DDS file with level %1").arg(lvl));
            return false;
        }
        const std::int64_t bytesOfLevel = levelBytes(lvl);
        buffer.reset(new uchar[size_t(bytesOfLevel)]);
        // Only the wanted level is kept; the rest of the file is freed with bytes.
        std::memcpy(buffer.get(), u + levelOffset(lvl), size_t(bytesOfLevel));
        fail(ImageLoadStatus::Ok, QString());
        return true;
    }
    if (!validLevel(lvl)) {
        fail(QFileInfo::exists(path) ? ImageLoadStatus::NoLevel : ImageLoadStatus::Missing,
             QStringLiteral("not a DXT1 DDS file with level %1").arg(lvl));
        return false;
    }
    const std::int64_t bytesOfLevel = levelBytes(lvl);
    const io::Range levelRange{std::uint64_t(levelOffset(lvl)), std::uint64_t(bytesOfLevel)};
    // Only this level's byte range is read, not the whole file.
    io::Part level = io::Loader::shared().readOne(path, &levelRange);
    if (!level.ok()) {
        if (!QFileInfo::exists(path))
            fail(ImageLoadStatus::Missing, QStringLiteral("file not found"));
        else // shorter than at construction: the file changed under us
            fail(ImageLoadStatus::Unreadable,
                 QStringLiteral("the file is shorter than its level %1").arg(lvl));
        return false;
    }
    buffer.reset(new uchar[size_t(bytesOfLevel)]);
    std::memcpy(buffer.get(), level.data.get(), size_t(bytesOfLevel));
    fail(ImageLoadStatus::Ok, QString());
    return true;
}

bool DXT1::dropRam(int)
{
    buffer.reset();
    return true;
}

bool DXT1::upload(int lvl)
{
    deleteTexture(tex);
    GLuint name = newTexture();
    if (!name)
        return false;
    tex = name;
    // Only one level is uploaded, so minification cannot use mip-maps.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (!buffer || !validLevel(lvl)) {
        // A level that failed to load: an empty texture, never garbage.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    } else {
        // The size passed is levelBytes(lvl), the block count × 8 for these dimensions, which is
        // what GL expects of DXT1 data of this width and height.
        glCompressedTexImage2D(GL_TEXTURE_2D, 0, compressedRgbDxt1, width(lvl), height(lvl), 0,
                               GLsizei(levelBytes(lvl)), buffer.get());
    }
    glFinish();
    return true;
}

bool DXT1::dropTexture(int)
{
    if (!tex)
        return false;
    deleteTexture(tex);
    return true;
}

unsigned int DXT1::takeTexture(int)
{
    // As for JPG, the caller takes over deleting the name.
    return std::exchange(tex, 0u);
}
