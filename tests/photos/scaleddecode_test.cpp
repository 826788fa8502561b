// Photos decoded at the size they are drawn: which JPEGs are scaled and by
// how much, the scaled picture against the full one scaled down, the byte
// size charged for it, and the formats that always decode whole.
#include "photofixtures.h"
#include "photos/imageformat.h"
#include "photos/jpegdecode.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace photofixtures;

namespace {

// Mean and largest per-channel difference of two 32-bit pictures of a size.
struct Difference
{
    double mean = 0;
    int largest = 0;
};

Difference difference(const QImage& a, const QImage& b)
{
    Difference d;
    long long sum = 0, n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))}) {
                sum += c;
                ++n;
                d.largest = std::max(d.largest, c);
            }
        }
    d.mean = n ? double(sum) / double(n) : 0;
    return d;
}

// A photo-like picture: smooth shading with edges, so that both decodes see
// detail but not noise that no scaling can keep.
QImage scene(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double u = double(x) / w, v = double(y) / h;
            const int band = (x / 97 + y / 71) % 2 ? 60 : 0;
            line[x] = qRgb(int(200 * u) + band / 2, int(180 * v) + 20,
                           int(127 + 100 * std::sin(6 * u + 4 * v)) / 2 + band);
        }
    }
    return image;
}

} // namespace

TEST(ScaledDecode, Denominators)
{
    struct Case
    {
        int w, h, drawn, denominator;
    };
    const Case cases[] = {
        {3000, 2000, 512, 4}, // 750 still covers 512, 375 would not
        {2000, 3000, 512, 4}, // portrait: the longest side counts
        {1024, 768, 512, 1},  // exactly twice: decoded whole
        {1025, 768, 512, 2},  // just over twice; 513 covers 512
        {8000, 6000, 100, 8}, // DCT scaling stops at 1/8
        {3000, 2000, 0, 1},   // not drawn smaller: whole
        {600, 400, 512, 1},   // smaller than drawn
        {2047, 1000, 512, 4}, // 2047 / 4 rounds up to 512: still covers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " drawn " << c.drawn);
        EXPECT_EQ(c.denominator, JPG::scaleDenominator(c.w, c.h, c.drawn));
    }
}

// The scaled decode against the full decode scaled down smoothly to the same
// size: DCT scaling averages each block's frequencies where the smoothing
// filters pixels, so they differ by rounding and at the edges, within a mean
// of 2 and a largest difference of 64 grey levels per channel (a band edge
// falling one pixel over).
TEST(ScaledDecode, EqualsTheFullDecodeScaledDown)
{
    QTemporaryDir dir;
    struct Case
    {
        const char* name;
        int w, h, drawn, scaledW, scaledH;
    };
    const Case cases[] = {
        {"quarter", 1600, 1200, 400, 400, 300},
        {"half, odd size rounds up", 1001, 751, 400, 501, 376},
        {"eighth", 2400, 1600, 300, 300, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(' ', '_') + ".jpg");
        ASSERT_TRUE(save(scene(c.w, c.h), path, 95));

        JPG full(path);
        ASSERT_TRUE(full.load(0));
        ASSERT_EQ(c.w, full.width(0));
        JPG scaled(path);
        scaled.setDrawnSize(c.drawn);
        ASSERT_TRUE(scaled.load(4));
        ASSERT_EQ(c.scaledW, scaled.width(4));
        ASSERT_EQ(c.scaledH, scaled.height(4));
        // The caches charge what is decoded.
        EXPECT_EQ(JPG::byteSizeFor(c.scaledW, c.scaledH, generateMipmaps.load()),
                  scaled.byteSize(4));

        const QImage reference =
            QImage(full.data(), c.w, c.h, QImage::Format_RGB32)
                .scaled(c.scaledW, c.scaledH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        const QImage got(scaled.data(), c.scaledW, c.scaledH, QImage::Format_RGB32);
        const Difference d = difference(got, reference);
        EXPECT_LE(d.mean, 2.0);
        EXPECT_LE(d.largest, 64);

        // Decoded ahead on another thread and installed: the same picture.
        JPG installed(path);
        installed.setDrawnSize(c.drawn);
        ASSERT_TRUE(installed.loadDecoded(4, installed.decoderFor(4)()));
        ASSERT_EQ(c.scaledW, installed.width(4));
        EXPECT_EQ(
            0, difference(QImage(installed.data(), c.scaledW, c.scaledH, QImage::Format_RGB32), got)
                   .largest);
    }
}

// Only JPEG content is scaled: a PNG (whatever its name) decodes whole, and
// a failed decode fails the same way whether scaled or not.
TEST(ScaledDecode, OtherFormatsAndFailures)
{
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("big.png"));
    const QString pngNamedJpg = dir.filePath(QStringLiteral("png.jpg"));
    ASSERT_TRUE(save(pattern(1200, 900), png));
    ASSERT_TRUE(QFile::copy(png, pngNamedJpg));
    for (const QString& path : {png, pngNamedJpg}) {
        SCOPED_TRACE(path.toStdString());
        auto format = makeImageFormat(path);
        format->setDrawnSize(200);
        ASSERT_TRUE(format->load(4));
        EXPECT_EQ(1200, format->width(4));
        EXPECT_EQ(900, format->height(4));
    }

    const QString broken = dir.filePath(QStringLiteral("broken.jpg"));
    ASSERT_TRUE(writeFile(broken, QByteArray("\xff\xd8\xff\xe0 not really a JPEG", 23)));
    JPG format(broken);
    format.setDrawnSize(100);
    EXPECT_FALSE(format.load(4));
    EXPECT_EQ(ImageLoadStatus::Undecodable, format.lastStatus());
    EXPECT_EQ(0, format.byteSize(4));
    JPG missing(dir.filePath(QStringLiteral("missing.jpg")));
    missing.setDrawnSize(100);
    EXPECT_FALSE(missing.loadDecoded(4, missing.decoderFor(4)()));
    EXPECT_EQ(ImageLoadStatus::Missing, missing.lastStatus());
}

// Untrusted bytes: every prefix of a JPEG, each in an allocation of its own
// (so that the address sanitizer sees a read past it), and garbage after a
// JPEG marker, decode to the right size or to nothing, never further.
TEST(ScaledDecode, TruncatedAndBrokenJpegs)
{
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(scene(240, 180).save(&buffer, "JPG", 90));
    }
    const auto quarter = [](int, int) { return 4; };
    for (qsizetype n = 0; n <= jpeg.size(); n += (n < 700 ? 1 : 97)) {
        std::unique_ptr<unsigned char[]> copy(new unsigned char[std::size_t(n) + 1]);
        std::memcpy(copy.get(), jpeg.constData(), std::size_t(n));
        const QImage image = decodeJpeg(copy.get(), std::size_t(n), quarter);
        if (!image.isNull()) {
            EXPECT_EQ(60, image.width()) << n;
            EXPECT_EQ(45, image.height()) << n;
        }
    }
    EXPECT_FALSE(decodeJpeg(reinterpret_cast<const unsigned char*>(jpeg.constData()),
                            std::size_t(jpeg.size()), quarter)
                     .isNull());
    const unsigned char garbage[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xFF, 0x12};
    EXPECT_TRUE(decodeJpeg(garbage, sizeof garbage, quarter).isNull());
}
