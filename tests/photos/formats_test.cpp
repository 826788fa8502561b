// Photo formats without GL: the format chosen by a name, DDS headers, level
// sizes and offsets (good, odd and broken files, every truncated prefix),
// JPEG/PNG byte sizes, 32-bit conversion and the failures of a load.
#include "photofixtures.h"
#include "photos/imageformat.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace photofixtures;

namespace {

// Saves the global generateMipmaps flag, sets it, and restores it when the scope ends. A failing
// ASSERT inside the block still runs the destructor, so the setting never leaks into later tests.
struct MipmapFlag
{
    explicit MipmapFlag(bool on) : saved(generateMipmaps.load()) { generateMipmaps.store(on); }
    ~MipmapFlag() { generateMipmaps.store(saved); }
    bool saved;
};

} // namespace

// The kind depends only on the ending, in any letter case. Anything that is not .png or .dds,
// including .tif and a name with no ending, becomes JPG, and a URL with an uppercase scheme is
// treated the same way. The path is kept exactly as given.
TEST(ImageFormats, ChosenByEndingWithoutLetterCase)
{
    struct Case
    {
        const char* path;
        const char* kind;
    };
    const Case cases[] = {
        {"a.jpg", "JPG"},           {"a.JPG", "JPG"},           {"a.jpeg", "JPG"},
        {"a.tif", "JPG"},           {"noending", "JPG"},        {"a.png", "PNG"},
        {"a.PnG", "PNG"},           {"a.dds", "DXT1"},          {"a.DDS", "DXT1"},
        {"http://h/a.dds", "DXT1"}, {"HTTPS://h/a.Jpg", "JPG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto format = makeImageFormat(QString::fromLatin1(c.path));
        // A format that matches none of the three reports "?", which fails the comparison.
        const char* kind = dynamic_cast<DXT1*>(format.get())  ? "DXT1"
                           : dynamic_cast<PNG*>(format.get()) ? "PNG"
                           : dynamic_cast<JPG*>(format.get()) ? "JPG"
                                                              : "?";
        EXPECT_STREQ(c.kind, kind);
        EXPECT_EQ(QString::fromLatin1(c.path), format->path);
    }
}

// DXT1 stores 8 bytes per 4x4 block after a 128-byte header. For 1024x768 that is 256*192*8 =
// 393216 bytes, and level 4 starts after the header and levels 0 to 3. For 211 the block count
// rounds up: 53 blocks of 8, and level 1 is 105 wide with 27 blocks. The 8x2 levels each still
// take at least one full 8-byte block: 16, 8, 8, 8 bytes at offsets 128, 144, 152 and 160.
TEST(ImageFormats, DdsLevelSizesAndOffsets)
{
    struct Level
    {
        int level, width, height, bytes;
        std::int64_t offset;
    };
    struct Case
    {
        const char* name;
        int w, h, mips, levels; // levels: expected valid levels
        std::vector<Level> checks;
    };
    const Case cases[] = {
        {"1024x768 with 11 levels keeps 10",
         1024,
         768,
         11,
         10,
         {{0, 1024, 768, 393216, 128},
          {4, 64, 48, 1536, 128 + 393216 + 98304 + 24576 + 6144},
          {9, 2, 1, 8, -2}}},
        {"211x211",
         211,
         211,
         8,
         8,
         {{0, 211, 211, 53 * 53 * 8, 128},
          {1, 105, 105, 27 * 27 * 8, 128 + 53 * 53 * 8},
          {4, 13, 13, 128, -2},
          {7, 1, 1, 8, -2}}},
        {"levels narrower than 4 pixels",
         8,
         2,
         4,
         4,
         {{0, 8, 2, 16, 128}, {1, 4, 1, 8, 144}, {2, 2, 1, 8, 152}, {3, 1, 1, 8, 160}}},
        {"a count of 0 means one level", 64, 64, 0, 1, {{0, 64, 64, 2048, 128}}},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("level.dds"));
        // The data argument is clamped to between 1 and 10 levels, while the raw count goes in as
        // the last argument. The header can therefore state more levels than the data holds, as in
        // the 11-level case, or 0, which must read as one level.
        ASSERT_TRUE(writeFile(path, ddsFile(c.w, c.h, std::max(1, std::min(c.mips, 10)), Qt::red,
                                            std::uint32_t(c.mips))));
        DXT1 dds(path);
        EXPECT_EQ(c.levels, dds.levels());
        for (const Level& l : c.checks) {
            SCOPED_TRACE(l.level);
            EXPECT_EQ(l.width, dds.width(l.level));
            EXPECT_EQ(l.height, dds.height(l.level));
            EXPECT_EQ(l.bytes, dds.byteSize(l.level));
            std::int64_t expected = l.offset;
            // The offset is the 128-byte header plus dxt1LevelBytes of every lower level.
            if (expected == -2) { // the sum of the levels below
                expected = 128;
                for (int i = 0; i < l.level; ++i)
                    expected += dxt1LevelBytes(c.w, c.h, i);
            }
            EXPECT_EQ(expected, dds.levelOffset(l.level));
            ASSERT_TRUE(dds.load(l.level));
            ASSERT_NE(nullptr, dds.data());
            // Solid red blocks: colour 0 is 0xF800.
            EXPECT_EQ(0x00, dds.data()[0]);
            EXPECT_EQ(0xF8, dds.data()[1]);
            // Each level is dropped after it is checked, so the next load starts with no data.
            EXPECT_TRUE(dds.dropRam(l.level));
            EXPECT_EQ(nullptr, dds.data());
        }
        // Both the first index past the valid levels and -1 are out of range: byteSize gives -1,
        // and load fails with NoLevel.
        EXPECT_EQ(-1, dds.byteSize(c.levels));
        EXPECT_EQ(-1, dds.byteSize(-1));
        EXPECT_FALSE(dds.load(c.levels));
        EXPECT_EQ(ImageLoadStatus::NoLevel, dds.lastStatus());
    }
}

// withHeader keeps the valid data and swaps in a different 128-byte header, so each case breaks
// one field. For "levels 0 and 1 only", the file holds level 0 (64x32 is 16*8 blocks, 1024 bytes)
// and level 1 (8*4 blocks, 256 bytes) plus 4 bytes, which is less than level 2's 64 bytes, so 2
// levels remain. Trailing bytes do not reduce the count.
TEST(ImageFormats, BrokenDdsFilesHaveNoLevel)
{
    const QByteArray good = ddsFile(64, 32, 3, Qt::blue, 3);
    auto withHeader = [&](QByteArray header) { return header + good.mid(128); };
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int levels;
    };
    const Case cases[] = {
        {"short header", good.left(100), 0},
        {"wrong magic", QByteArray("XXXX") + good.mid(4), 0},
        {"width 0", withHeader(ddsHeader(0, 32, 3)), 0},
        {"height 0", withHeader(ddsHeader(64, 0, 3)), 0},
        {"absurd width", withHeader(ddsHeader(70000, 32, 3)), 0},
        {"absurd height", withHeader(ddsHeader(64, 0xFFFFFFFFu, 3)), 0},
        {"DXT5 data", withHeader(ddsHeader(64, 32, 3, "DXT5")), 0},
        {"no four-character code flag", withHeader(ddsHeader(64, 32, 3, "DXT1", 0x40)), 0},
        {"shorter than level 0", good.left(128 + 10), 0},
        {"holds levels 0 and 1 only", good.left(int(128 + 16 * 8 * 8 + 8 * 4 * 8 + 4)), 2},
        {"trailing bytes", good + QByteArray(7, 'x'), 3},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("broken.dds"));
        ASSERT_TRUE(writeFile(path, c.bytes));
        DXT1 dds(path);
        EXPECT_EQ(c.levels, dds.levels());
        // The loop runs to level 3 even though the file holds at most 3 levels, so every case also
        // takes the out-of-range path.
        for (int l = 0; l < 4; ++l) {
            if (l < c.levels) {
                EXPECT_EQ(dxt1LevelBytes(64, 32, l), dds.byteSize(l));
                EXPECT_TRUE(dds.load(l));
            } else {
                EXPECT_EQ(-1, dds.byteSize(l));
                EXPECT_EQ(-1, dds.width(l));
                EXPECT_FALSE(dds.load(l));
                EXPECT_EQ(nullptr, dds.data());
            }
        }
    }
    // A missing file has zero levels and reports Missing rather than NoLevel.
    DXT1 missing(dir.filePath(QStringLiteral("missing.dds")));
    EXPECT_EQ(0, missing.levels());
    EXPECT_FALSE(missing.load(0));
    EXPECT_EQ(ImageLoadStatus::Missing, missing.lastStatus());
}

// Every prefix of a valid file, each in its own allocation for the address
// sanitizer: the levels the prefix holds in full load, the others do not.
TEST(ImageFormats, EveryTruncatedDdsPrefix)
{
    // For 20x12, the levels take 120, 48 and 16 bytes after the 128-byte header. A prefix of n =
    // 248 holds level 0 exactly, and the next end at 296 is past n, so one level is expected.
    const QByteArray good = ddsFile(20, 12, 3, Qt::green, 3);
    for (int n = 0; n <= good.size(); ++n) {
        // The buffer is exactly n bytes, with at least 1 allocated, so the sanitizer catches any
        // read past the prefix.
        std::unique_ptr<uchar[]> bytes(new uchar[size_t(std::max(n, 1))]);
        memcpy(bytes.get(), good.constData(), size_t(n));
        DXT1 dds(QStringLiteral("/nonexistent/prefix.dds"));
        const bool ok = dds.parseHeader(bytes.get(), n, n);
        int expected = 0;
        std::int64_t end = 128;
        while (n >= 128 && expected < 3 && (end += dxt1LevelBytes(20, 12, expected)) <= n)
            ++expected;
        // Parsing succeeds exactly when at least one level fits completely.
        EXPECT_EQ(expected > 0, ok) << n;
        EXPECT_EQ(expected, dds.levels()) << n;
    }
}

TEST(ImageFormats, JpegAndPngByteSizes)
{
    // 1000x750 at 4 bytes per pixel is 3,000,000 bytes. With mipmaps the size is four thirds of
    // that, 4,000,000. For 30000x30000, 3.6e9 bytes is past INT_MAX.
    EXPECT_EQ(4000000, JPG::byteSizeFor(1000, 750, true));
    EXPECT_EQ(3000000, JPG::byteSizeFor(1000, 750, false));
    EXPECT_EQ(0, JPG::byteSizeFor(0, 0, true));
    EXPECT_EQ(-1, JPG::byteSizeFor(-1, 5, false));
    // Past the int range the size is clamped, never wrapped.
    EXPECT_EQ(INT_MAX, JPG::byteSizeFor(30000, 30000, true));

    QTemporaryDir dir;
    const QString jpg = dir.filePath(QStringLiteral("photo.jpg"));
    const QString png = dir.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(save(pattern(1000, 750), jpg));
    ASSERT_TRUE(save(pattern(1000, 750), png));
    for (const QString& path : {jpg, png}) {
        SCOPED_TRACE(path.toStdString());
        auto format = makeImageFormat(path);
        // The size reads 0 before a load. Afterwards it comes from the decoded size and follows
        // the mipmap flag at the moment of the call.
        EXPECT_EQ(0, format->byteSize(0));
        ASSERT_TRUE(format->load(0));
        EXPECT_EQ(1000, format->width(0));
        EXPECT_EQ(750, format->height(4)); // the level is ignored
        {
            MipmapFlag on(true);
            EXPECT_EQ(4000000, format->byteSize(0));
            EXPECT_EQ(4000000, format->byteSize(4));
        }
        {
            MipmapFlag off(false);
            EXPECT_EQ(3000000, format->byteSize(0));
        }
    }
}

// Narrow pixels would be read past their end by a 32-bit upload: every
// decoded picture is 32-bit, with the same colours.
TEST(ImageFormats, GreyAndPalettePicturesBecome32Bit)
{
    // Grey, palette and 16-bit pictures each take a different path to 32 bits. The tolerances
    // allow for JPEG loss (3), an exact palette (0) and rounding 16-bit channels to 8 (1).
    QTemporaryDir dir;
    QImage grey(40, 30, QImage::Format_Grayscale8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            grey.scanLine(y)[x] = uchar(x * 6);
    QImage palette(40, 30, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)});
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            palette.scanLine(y)[x] = uchar((x + y) % 3);
    QImage deep = pattern(40, 30).convertToFormat(QImage::Format_RGBA64);
    struct Case
    {
        const char* name;
        QImage image;
        const char* file;
        int tolerance;
    };
    const Case cases[] = {
        {"grey JPEG", grey, "grey.jpg", 3},
        {"palette PNG", palette, "palette.png", 0},
        {"16-bit PNG", deep, "deep.png", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(save(c.image, path, 100));
        // JPG loads the PNG files too; the "PNG named .jpg" case in FailedLoads shows that
        // decoding follows the content, not the name.
        JPG format(path);
        ASSERT_TRUE(format.load(0));
        ASSERT_NE(nullptr, format.data());
        const QImage expected = c.image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                // Decoded data is packed at 4 bytes per pixel with no row padding, in B, G, R, A
                // order. Alpha must be 255 even for grey and palette sources.
                const uchar* p = format.data() + (y * 40 + x) * 4; // B, G, R, A
                const QRgb e = expected.pixel(x, y);
                ASSERT_NEAR(qBlue(e), p[0], c.tolerance) << x << "," << y;
                ASSERT_NEAR(qGreen(e), p[1], c.tolerance);
                ASSERT_NEAR(qRed(e), p[2], c.tolerance);
                ASSERT_EQ(255, p[3]);
            }
    }
}

// The good JPEG and PNG bytes are read back so the cases can cut them. A missing file, an empty
// file (Unreadable) and bad content (Undecodable) each give their own status.
TEST(ImageFormats, FailedLoads)
{
    QTemporaryDir dir;
    QByteArray jpeg;
    {
        const QString path = dir.filePath(QStringLiteral("good.jpg"));
        ASSERT_TRUE(save(pattern(64, 48), path));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        jpeg = f.readAll();
    }
    QByteArray png;
    {
        const QString path = dir.filePath(QStringLiteral("good.png"));
        ASSERT_TRUE(save(pattern(64, 48), path));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        png = f.readAll();
    }
    struct Case
    {
        const char* name;
        const char* file;
        const QByteArray* bytes; // null: the file is not written
        ImageLoadStatus status;
    };
    const QByteArray empty;
    const QByteArray truncatedJpeg = jpeg.left(100);
    const QByteArray truncatedPng = png.left(png.size() / 2);
    const QByteArray corrupt(5000, '\x5a');
    const Case cases[] = {
        {"missing", "missing.jpg", nullptr, ImageLoadStatus::Missing},
        {"empty", "empty.jpg", &empty, ImageLoadStatus::Unreadable},
        {"truncated JPEG", "truncated.jpg", &truncatedJpeg, ImageLoadStatus::Undecodable},
        {"truncated PNG", "truncated.png", &truncatedPng, ImageLoadStatus::Undecodable},
        {"corrupt", "corrupt.jpg", &corrupt, ImageLoadStatus::Undecodable},
        {"a PNG named .jpg decodes by content", "png.jpg", &png, ImageLoadStatus::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        if (c.bytes) {
            ASSERT_TRUE(writeFile(path, *c.bytes));
        }
        JPG format(path);
        // load returns true only for Ok. After a failure, lastError is set, width, height and size
        // are 0, and there is no data.
        EXPECT_EQ(c.status == ImageLoadStatus::Ok, format.load(0));
        EXPECT_EQ(c.status, format.lastStatus());
        if (c.status == ImageLoadStatus::Ok) {
            EXPECT_EQ(64, format.width(0));
            EXPECT_TRUE(format.lastError().isEmpty());
            continue;
        }
        EXPECT_FALSE(format.lastError().isEmpty());
        EXPECT_EQ(0, format.width(0));
        EXPECT_EQ(0, format.height(0));
        EXPECT_EQ(0, format.byteSize(0));
        EXPECT_EQ(nullptr, format.data());
    }
}
