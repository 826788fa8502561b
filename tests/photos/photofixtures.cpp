// Photo fixtures.
#include "photofixtures.h"

#include <QFile>

#include <algorithm>

namespace photofixtures {

QImage pattern(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 255) / std::max(1, w - 1), (y * 255) / std::max(1, h - 1),
                           (seed * 37) & 255);
    }
    return image;
}

bool save(const QImage& image, const QString& path, int quality)
{
    return image.save(path, nullptr, quality);
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

namespace {
void putLe32(QByteArray& b, int at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xff);
}
} // namespace

QByteArray ddsHeader(std::uint32_t w, std::uint32_t h, std::uint32_t mips, const char* fourCC,
                     std::uint32_t pfFlags)
{
    QByteArray b(128, '\0');
    b.replace(0, 4, "DDS ");
    putLe32(b, 4, 124);
    putLe32(b, 8, 0x1007 | (mips > 1 ? 0x20000 : 0));
    putLe32(b, 12, h);
    putLe32(b, 16, w);
    putLe32(b, 28, mips);
    putLe32(b, 76, 32);
    putLe32(b, 80, pfFlags);
    b.replace(84, 4, QByteArray(fourCC, 4));
    return b;
}

std::int64_t dxt1LevelBytes(int w, int h, int level)
{
    // Each level's size halves by shifting, with a floor of 1. Both sides round up to whole 4x4
    // blocks of 8 bytes each. Example: 10x6 at level 1 is 5x3, which is 2x1 blocks, so 16 bytes.
    const std::int64_t lw = std::max(1, w >> level), lh = std::max(1, h >> level);
    return ((lw + 3) / 4) * ((lh + 3) / 4) * 8;
}

QByteArray ddsFile(int w, int h, int levels, QColor colour, std::uint32_t statedMips)
{
    // The stated mip count goes into the header apart from the levels actually appended, so a
    // header can claim more or fewer levels than the data holds.
    QByteArray file = ddsHeader(std::uint32_t(w), std::uint32_t(h), statedMips);
    // Packs the colour as 565 with 5 bits of red, 6 of green and 5 of blue. Example: pure red
    // (255,0,0) packs to 0xF800.
    const unsigned c565 =
        unsigned((colour.red() >> 3) << 11 | (colour.green() >> 2) << 5 | (colour.blue() >> 3));
    // The two end colours are equal and every index bit is zero, so each pixel in the block gets
    // the same colour.
    const char block[8] = {
        char(c565 & 0xff), char(c565 >> 8), char(c565 & 0xff), char(c565 >> 8), 0, 0, 0, 0};
    for (int l = 0; l < levels; ++l) {
        const std::int64_t blocks = dxt1LevelBytes(w, h, l) / 8;
        for (std::int64_t i = 0; i < blocks; ++i)
            file.append(block, 8);
    }
    return file;
}

QImage readTga(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QImage();
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 18)
        return QImage();
    const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
    const int idLength = d[0], colourMap = d[1], type = d[2];
    const int w = d[12] | d[13] << 8, h = d[14] | d[15] << 8, bpp = d[16], desc = d[17];
    // Only unmapped types 2 and 10 with 24- or 32-bit pixels pass; anything else returns a null
    // image.
    if (colourMap != 0 || (type != 2 && type != 10) || (bpp != 24 && bpp != 32) || w <= 0 || h <= 0)
        return QImage();
    const int px = bpp / 8;
    QImage image(w, h, QImage::Format_ARGB32);
    // Pixels start after the 18-byte header and the image ID field.
    std::int64_t at = 18 + idLength;
    const std::int64_t end = bytes.size();
    auto pixel = [&](std::int64_t p) {
        // The file stores blue, green, red in that order; 24-bit pixels get full alpha.
        return qRgba(d[p + 2], d[p + 1], d[p], px == 4 ? d[p + 3] : 255);
    };
    // When descriptor bit 0x20 is clear, rows run bottom up and store flips y.
    const bool topDown = desc & 0x20;
    std::int64_t count = 0;
    const std::int64_t total = std::int64_t(w) * h;
    auto store = [&](QRgb c) {
        const int x = int(count % w), row = int(count / w);
        const int y = topDown ? row : h - 1 - row;
        reinterpret_cast<QRgb*>(image.scanLine(y))[x] = c;
        ++count;
    };
    while (count < total) {
        if (type == 2) {
            if (at + px > end)
                return QImage();
            store(pixel(at));
            at += px;
            continue;
        }
        if (at + 1 > end)
            return QImage();
        // A packet header's low 7 bits give the count minus one, and its top bit marks a run.
        // Example: 0x83 repeats one pixel 4 times, while 0x03 reads 4 literal pixels.
        const int header = d[at++];
        const int n = (header & 0x7f) + 1;
        if (header & 0x80) {
            if (at + px > end)
                return QImage();
            const QRgb c = pixel(at);
            at += px;
            // The count < total check stops a packet that runs past the image from writing out of
            // bounds.
            for (int i = 0; i < n && count < total; ++i)
                store(c);
        } else {
            for (int i = 0; i < n && count < total; ++i) {
                if (at + px > end)
                    return QImage();
                store(pixel(at));
                at += px;
            }
        }
    }
    return image;
}

} // namespace photofixtures
