// Photo files for the photo tests, written on the spot: JPEGs and PNGs with
// a known pattern, grey and palette pictures, and DDS files with DXT1 blocks
// of a known colour (or broken in a chosen way).
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include <cstdint>

namespace photofixtures {

// A w x h picture whose colour changes across it (so that a flipped or
// misread upload shows), deterministic for a seed.
QImage pattern(int w, int h, int seed = 0);
// Writes image to path in the format of its ending ("jpg", "png"); false on
// failure.
bool save(const QImage& image, const QString& path, int quality = 90);
bool writeFile(const QString& path, const QByteArray& bytes);

// A DDS header: magic, height at 12, width at 16, mip count at 28, pixel
// format flags at 80 and four-character code at 84.
QByteArray ddsHeader(std::uint32_t w, std::uint32_t h, std::uint32_t mips,
                     const char* fourCC = "DXT1", std::uint32_t pfFlags = 0x4);
// Bytes of a level of DXT1 data, as files store it (a level keeps at least
// one pixel each way).
std::int64_t dxt1LevelBytes(int w, int h, int level);
// A whole DXT1 file: header, then `levels` levels, every block one solid
// colour (565, both end points equal).
QByteArray ddsFile(int w, int h, int levels, QColor colour, std::uint32_t statedMips);

// Reads an uncompressed or run-length true-colour TGA (types 2 and 10, 24
// or 32 bits); a null image for anything else or a short file.
QImage readTga(const QString& path);

} // namespace photofixtures
