// The photo chain on a real GL context (Xvfb): textures made by the hidden
// upload context and read back through the test's own context, which the
// chain shares; loading order, budgets, eviction and settling through the
// real RAM and GPU workers; photos over HTTP from nginx.
#include <GL/glew.h>

#include "chainutil.h"
#include "gl/glcontext.h"
#include "glsupport.h"
#include "nginxserver.h"
#include "photofixtures.h"
#include "photos/pccontroller.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

using namespace chainutil;
using namespace photofixtures;

namespace {

// The texture's level 0 as a top-row-first ARGB32 image (texture row 0 is
// the photo's top row).
QImage readTexture(unsigned int tex)
{
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    if (w <= 0 || h <= 0)
        return QImage();
    QImage image(w, h, QImage::Format_ARGB32);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, image.bits());
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
    return image;
}

// Largest channel difference (red, green, blue) and the mean over all.
struct Diff
{
    int max = 0;
    double mean = 0;
    double over32 = 0; // share of pixels with a channel off by more than 32
};
Diff rgbDiff(const QImage& a, const QImage& b)
{
    Diff d;
    if (a.size() != b.size())
        return {256, 256};
    double sum = 0;
    long over = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            int worst = 0;
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))}) {
                worst = std::max(worst, c);
                sum += c;
            }
            d.max = std::max(d.max, worst);
            over += worst > 32;
        }
    d.mean = sum / (3.0 * a.width() * a.height());
    d.over32 = double(over) / (double(a.width()) * a.height());
    return d;
}

struct Photos
{
    explicit Photos(const std::vector<QString>& paths)
    {
        for (const QString& p : paths) {
            lr.push_back(std::make_unique<ImageToken>(p, 4));
            hr.push_back(std::make_unique<ImageToken>(p, 0));
        }
    }
    void addTo(PCController& pc)
    {
        for (std::size_t i = 0; i < lr.size(); ++i)
            pc.addImagePair(lr[i].get(), hr[i].get());
    }
    std::vector<ImageToken*> all() const
    {
        std::vector<ImageToken*> v;
        for (const auto& t : lr)
            v.push_back(t.get());
        for (const auto& t : hr)
            v.push_back(t.get());
        return v;
    }
    std::vector<std::unique_ptr<ImageToken>> lr, hr;
};

// One token through its own chain, started and left to settle.
struct OnePhoto
{
    explicit OnePhoto(const QString& path, int level = 0) : token(path, level)
    {
        pc.initialize(64, 32, currentGlContext());
        pc.addImagePair(&token, &other);
        pc.forceVisibleHiRes_A(0);
        pc.start();
    }
    ~OnePhoto() { pc.stop(); }
    bool uploaded()
    {
        return waitUntil([&] { return token.getCount() >= 0; }) &&
               waitSettled(pc.imageController());
    }
    ImageToken token;
    ImageToken other{QStringLiteral("/nonexistent/other.jpg"), 0};
    PCController pc;
};

// The photos the GPU holds (count >= 0), by index.
std::set<int> onGpu(const std::vector<ImageToken*>& tokens)
{
    std::set<int> held;
    for (int i = 0; i < int(tokens.size()); ++i)
        if (tokens[i]->getCount() >= 0)
            held.insert(i);
    return held;
}

} // namespace

TEST(PhotoChain, InitGLLeavesTheViewContextCurrent)
{
    QOpenGLContext* view = currentGlContext();
    ASSERT_NE(nullptr, view);
    PCController pc;
    pc.initialize(64, 32, view);
    EXPECT_EQ(view, currentGlContext());
    EXPECT_NE(nullptr, pc.imageController()->gpu()->context());
    EXPECT_GT(maxTextureSize.load(), 0);
}

// Both resolutions of every photo, in the order attention asks, on the GPU
// as in RAM.
TEST(PhotoChain, LoadingOrder)
{
    QTemporaryDir dir;
    Photos photos(writePhotos(dir, 6, 40, 30));
    PCController pc;
    pc.initialize(256, 128, currentGlContext());
    photos.addTo(pc);
    Recorder rec;
    rec.watch(photos.all());
    pc.setImagesPriorities_A({0.2f, 0.8f, 0.5f, 0.7f, 0.1f, 0.3f});
    pc.forceVisibleLoRes_A(4);
    pc.forceVisibleHiRes_A(2);
    pc.start();
    ASSERT_TRUE(waitUntil([&] { return rec.order(true).size() == 12; }));
    const std::vector<int> expected{4, 8, 1, 3, 2, 5, 0, 7, 9, 11, 6, 10};
    EXPECT_EQ(expected, rec.order(false));
    EXPECT_EQ(expected, rec.order(true));
    for (ImageToken* t : photos.all()) {
        EXPECT_TRUE(t->onGpu);
        EXPECT_NE(0u, t->texture());
    }
    pc.stop();
    for (ImageToken* t : photos.all()) {
        EXPECT_FALSE(t->onGpu);
        EXPECT_EQ(0u, t->texture());
        EXPECT_EQ(nullptr, t->ramData());
    }
}

// Budgets split between the chains and changed while the workers run: each
// level holds the photos of highest priority that its budget allows (one
// photo over at most), and a lower budget evicts the lowest first.
TEST(PhotoChain, BudgetsAndEvictionOrder)
{
    QTemporaryDir dir;
    // 256 x 256: 349 525 bytes each with mip-maps, 262 144 without.
    Photos photos(writePhotos(dir, 12, 256, 256));
    PCController pc;
    pc.initialize(8, 4, currentGlContext());
    ImageController* chain = pc.imageController();
    photos.addTo(pc);
    Recorder rec;
    rec.watch(photos.all());
    std::vector<float> visibility;
    for (int i = 0; i < 12; ++i)
        visibility.push_back(0.9f - 0.05f * float(i)); // photo 0 most visible
    pc.setImagesPriorities_A(visibility);
    pc.start();
    const std::uint64_t s = std::uint64_t(generateMipmaps ? 349525 : 262144);
    auto check = [&](int ramMB, int gpuMB) {
        SCOPED_TRACE(testing::Message() << "RAM " << ramMB << " MB, GPU " << gpuMB << " MB");
        ASSERT_TRUE(waitSettled(chain));
        const std::uint64_t gpuCap = std::uint64_t(PCController::photoShare(gpuMB));
        const std::uint64_t ramCap =
            std::max(std::uint64_t(PCController::photoShare(ramMB)), gpuCap + s);
        EXPECT_EQ(gpuCap, chain->gpu()->capacity());
        EXPECT_EQ(gpuCap, chain->gpu()->effectiveCapacity());
        EXPECT_EQ(std::uint64_t(PCController::photoShare(ramMB)), chain->ram()->capacity());
        // Room for what the GPU may hold and one photo more.
        EXPECT_EQ(ramCap, chain->ram()->effectiveCapacity());
        // Admitted while at or under the budget: one photo over at most.
        const std::uint64_t gpuHeld = std::min<std::uint64_t>(24, gpuCap / s + 1);
        EXPECT_EQ(gpuHeld * s, chain->gpu()->used());
        EXPECT_EQ(std::min<std::uint64_t>(24, ramCap / s + 1) * s, chain->ram()->used());
        // The GPU holds the most visible photos (low resolutions first).
        std::set<int> top;
        for (int i = 0; i < int(gpuHeld); ++i)
            top.insert(i);
        EXPECT_EQ(top, onGpu(photos.all()));
    };
    check(8, 4);
    // Bigger budgets while running: more photos come in.
    rec.clear();
    pc.setRAMcapacity(16);
    pc.setGPUcapacity(8);
    check(16, 8);
    EXPECT_TRUE(rec.evictions(true).empty());
    // A smaller GPU budget evicts the least visible first.
    rec.clear();
    pc.setGPUcapacity(2);
    check(16, 2);
    const std::vector<int> evicted = rec.evictions(true);
    ASSERT_FALSE(evicted.empty());
    EXPECT_TRUE(std::is_sorted(evicted.rbegin(), evicted.rend())) << "lowest priority first";
    pc.stop();
}

TEST(PhotoChain, GpuBudgetZeroHoldsOneTexture)
{
    QTemporaryDir dir;
    Photos photos(writePhotos(dir, 5, 64, 64));
    PCController pc;
    pc.initialize(64, 0, currentGlContext());
    photos.addTo(pc);
    pc.setImagesPriorities_A({0.1f, 0.2f, 0.6f, 0.3f, 0.4f});
    pc.start();
    ASSERT_TRUE(waitUntil([&] { return onGpu(photos.all()).size() == 1; }));
    ASSERT_TRUE(waitSettled(pc.imageController()));
    EXPECT_EQ(std::set<int>{2}, onGpu(photos.all()));
    EXPECT_TRUE(photos.lr[2]->onGpu);
    // A strictly higher priority takes the place.
    pc.forceVisibleLoRes_A(0);
    ASSERT_TRUE(waitUntil([&] { return photos.lr[0]->onGpu.load(); }));
    ASSERT_TRUE(waitSettled(pc.imageController()));
    EXPECT_EQ(std::set<int>{0}, onGpu(photos.all()));
    EXPECT_EQ(std::uint64_t(photos.lr[0]->byteSize()), pc.imageController()->gpu()->used());
    pc.stop();
}

// A texture the chain lets go of while a frame is being drawn may still be
// in that frame's hands (the thumbnail read its name before it learnt it was
// gone): it is deleted only after the frame ends, and by the chain's stop at
// the latest.
TEST(PhotoChain, TextureLetGoOfOutlivesTheFrameInProgress)
{
    QTemporaryDir dir;
    Photos photos(writePhotos(dir, 5, 64, 64));
    PCController pc;
    pc.initialize(64, 0, currentGlContext());
    photos.addTo(pc);
    pc.setImagesPriorities_A({0.1f, 0.2f, 0.6f, 0.3f, 0.4f});
    pc.start();
    ImageGpu* gpu = pc.imageController()->gpu();
    ASSERT_TRUE(waitUntil([&] { return photos.lr[2]->onGpu.load(); }));
    ASSERT_TRUE(waitSettled(pc.imageController()));
    const GLuint drawn = photos.lr[2]->texture();
    ASSERT_NE(0u, drawn);

    gpu->frameBegins(); // the GUI thread starts drawing with it
    pc.forceVisibleLoRes_A(0);
    ASSERT_TRUE(waitUntil([&] { return photos.lr[0]->onGpu.load(); }));
    ASSERT_TRUE(waitSettled(pc.imageController()));
    EXPECT_FALSE(photos.lr[2]->onGpu.load());
    EXPECT_EQ(GLboolean(GL_TRUE), glIsTexture(drawn)) << "deleted under the frame in progress";
    gpu->frameEnds();

    pc.stop();
    EXPECT_EQ(GLboolean(GL_FALSE), glIsTexture(drawn)) << "never deleted";
}

// RAM = GPU (the options allow it), more photos than fit: once priorities
// stop changing, nothing is decoded again.
TEST(PhotoChain, EqualBudgetsSettle)
{
    QTemporaryDir dir;
    const std::vector<QString> paths = writePhotos(dir, 20, 256, 256);
    for (int mb : {2, 4}) {
        SCOPED_TRACE(mb);
        Photos photos(paths);
        PCController pc;
        pc.initialize(mb, mb, currentGlContext());
        photos.addTo(pc);
        std::vector<float> visibility(20);
        for (int i = 0; i < 20; ++i)
            visibility[i] = float(i) / 20.f;
        pc.setImagesPriorities_A(visibility);
        pc.start();
        ImageController* chain = pc.imageController();
        // On a loaded machine the workers may not start within the quiet period.
        ASSERT_TRUE(waitUntil([chain] { return chain->gpu()->uploads() > 0; }, 10000));
        ASSERT_TRUE(waitSettled(chain, 500, 10000)) << "the chain keeps loading";
        const std::uint64_t loads = chain->ram()->loads();
        const std::uint64_t uploads = chain->gpu()->uploads();
        QThread::msleep(500);
        EXPECT_EQ(loads, chain->ram()->loads());
        EXPECT_EQ(uploads, chain->gpu()->uploads());
        // Every load was needed: what the GPU holds plus one staged photo.
        const std::uint64_t s = std::uint64_t(photos.lr[19]->byteSize());
        EXPECT_LE(loads, chain->gpu()->used() / s + 1);
        // A change of attention is taken up, and settles again.
        pc.forceVisibleLoRes_A(0);
        ASSERT_TRUE(waitUntil([&] { return photos.lr[0]->onGpu.load(); }));
        ASSERT_TRUE(waitSettled(chain, 500, 10000));
        const std::uint64_t after = chain->ram()->loads();
        QThread::msleep(300);
        EXPECT_EQ(after, chain->ram()->loads());
        pc.stop();
    }
}

TEST(PhotoChain, UploadsShowThePictures)
{
    QTemporaryDir dir;
    QImage grey(40, 30, QImage::Format_Grayscale8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            grey.scanLine(y)[x] = uchar(x * 6 + y);
    QImage palette(40, 30, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)});
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            palette.scanLine(y)[x] = uchar((x / 4 + y) % 3);
    struct Case
    {
        const char* name;
        QImage image;
        const char* file;
        int tolerance;
    };
    const Case cases[] = {
        {"colour PNG", pattern(40, 30, 3), "colour.png", 0},
        {"grey JPEG", grey, "grey.jpg", 4},
        {"palette PNG", palette, "palette.png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(save(c.image, path, 100));
        OnePhoto one(path);
        ASSERT_TRUE(one.uploaded());
        ASSERT_TRUE(one.token.onGpu);
        const QImage texture = readTexture(one.token.texture());
        const Diff d = rgbDiff(texture, c.image.convertToFormat(QImage::Format_ARGB32));
        if (d.max > c.tolerance)
            glsupport::saveImage(texture, QStringLiteral("photochain-%1").arg(c.file));
        EXPECT_LE(d.max, c.tolerance);
    }

    // DXT1 blocks of one colour, at the level asked for.
    const QString dds = dir.filePath(QStringLiteral("solid.dds"));
    ASSERT_TRUE(writeFile(dds, ddsFile(256, 128, 6, QColor(255, 0, 255), 6)));
    {
        OnePhoto one(dds, 4);
        ASSERT_TRUE(one.uploaded());
        const QImage texture = readTexture(one.token.texture());
        ASSERT_EQ(QSize(16, 8), texture.size());
        EXPECT_EQ(qRgb(255, 0, 255), texture.pixel(5, 5) | 0xff000000);
    }

    // Larger than the driver takes: downscaled to fit instead of never shown.
    const QString big = dir.filePath(QStringLiteral("big.png"));
    ASSERT_TRUE(save(pattern(200, 100), big));
    const int saved = maxTextureSize.load();
    {
        OnePhoto one(big);
        maxTextureSize.store(64);
        ASSERT_TRUE(one.uploaded());
        EXPECT_TRUE(one.token.onGpu);
        EXPECT_EQ(QSize(64, 32), readTexture(one.token.texture()).size());
    }
    maxTextureSize.store(saved);
}

// The DXT1 file allegro5-doc ships, decoded by the GPU, against the picture
// it was compressed from.
TEST(PhotoChain, RealDxt1MatchesItsSource)
{
    const QByteArray dirEnv = qgetenv("VISTREL_TEST_PHOTOS");
    ASSERT_FALSE(dirEnv.isEmpty())
        << "VISTREL_TEST_PHOTOS is not set: run scripts/fetch-test-photos.sh and point it at "
           "the folder it fills (build/test-photos)";
    const QDir dir(QString::fromLocal8Bit(dirEnv));
    const QImage source = readTga(dir.filePath(QStringLiteral("mysha.tga")));
    ASSERT_FALSE(source.isNull()) << "mysha.tga missing or unreadable in " << dirEnv.constData();
    DXT1 header(dir.filePath(QStringLiteral("mysha_dxt1.dds")));
    ASSERT_EQ(1, header.levels());
    EXPECT_EQ(source.width(), header.width(0));
    EXPECT_EQ(source.height(), header.height(0));
    EXPECT_EQ(source.width() * source.height() / 2, header.byteSize(0));

    OnePhoto one(dir.filePath(QStringLiteral("mysha_dxt1.dds")));
    ASSERT_TRUE(one.uploaded());
    ASSERT_TRUE(one.token.onGpu);
    const QImage texture = readTexture(one.token.texture());
    const Diff d = rgbDiff(texture, source);
    // DXT1 keeps two 565 colours per 4 x 4 block and two blends of them:
    // close on average, with some pixels at sharp edges far off.
    std::printf("mysha: mean channel difference %.2f, max %d, %.2f%% of pixels over 32\n", d.mean,
                d.max, 100 * d.over32);
    if (d.mean > 4.0 || d.over32 > 0.01)
        glsupport::saveImage(texture, QStringLiteral("photochain-mysha"));
    EXPECT_LE(d.mean, 4.0);
    EXPECT_LE(d.over32, 0.01);
    // Upside down or shifted would be far off.
    EXPECT_GT(rgbDiff(texture.mirrored(), source).mean, 2 * d.mean);
}

TEST(PhotoChain, BrokenPhotosGetNoTexture)
{
    QTemporaryDir dir;
    const QByteArray jpeg = [&] {
        const QString p = dir.filePath(QStringLiteral("source.jpg"));
        save(pattern(64, 48), p);
        QFile f(p);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    struct Case
    {
        const char* name;
        const char* file;
        QByteArray bytes;
        bool write;
    };
    const Case cases[] = {
        {"missing", "missing.jpg", {}, false},
        {"empty", "empty.jpg", {}, true},
        {"truncated", "truncated.jpg", jpeg.left(120), true},
        {"corrupt", "corrupt.jpg", QByteArray(4000, '\x13'), true},
        {"DDS without the level", "short.dds", ddsFile(64, 64, 1, Qt::red, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.file));
        if (c.write) {
            ASSERT_TRUE(writeFile(path, c.bytes));
        }
        OnePhoto one(path, 4);
        ASSERT_TRUE(one.uploaded());
        // In the final cache at no cost, never shown, never loaded again.
        EXPECT_FALSE(one.token.onGpu);
        EXPECT_EQ(0, one.token.byteSize());
        EXPECT_EQ(0u, one.pc.imageController()->gpu()->used());
        EXPECT_EQ(2u, one.pc.imageController()->ram()->loads());
    }
}

// Over http:// and https:// alike, the scheme's letter case ignored.
class PhotosOverNetwork : public ::testing::TestWithParam<NginxServer::Scheme>
{
};

TEST_P(PhotosOverNetwork, StreamLikeFiles)
{
    QTemporaryDir root;
    ASSERT_TRUE(save(pattern(64, 48, 1), root.filePath(QStringLiteral("a.jpg"))));
    ASSERT_TRUE(save(pattern(64, 48, 2), root.filePath(QStringLiteral("b.PNG"))));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("c.dds")),
                          ddsFile(64, 64, 5, QColor(0, 0, 255), 5)));
    ASSERT_TRUE(writeFile(root.filePath(QStringLiteral("empty.jpg")), QByteArray()));
    NginxServer nginx;
    ASSERT_TRUE(nginx.start(root.path(), GetParam())) << nginx.errorText().toStdString();
    if (GetParam() == NginxServer::Scheme::Https) {
        ASSERT_TRUE(nginx.trustCertificate());
    }
    const QString scheme = GetParam() == NginxServer::Scheme::Https ? QStringLiteral("https://")
                                                                    : QStringLiteral("http://");

    struct Case
    {
        QString url;
        int level;
        bool shown;
        QSize size;
    };
    const QString upper = nginx.url(QStringLiteral("/a.jpg"))
                              .replace(QLatin1String("http://"), QLatin1String("HTTP://"));
    const Case cases[] = {
        {nginx.url(QStringLiteral("/a.jpg")), 0, true, QSize(64, 48)},
        {upper, 0, true, QSize(64, 48)},
        {nginx.url(QStringLiteral("/b.PNG")), 0, true, QSize(64, 48)},
        {nginx.url(QStringLiteral("/c.dds")), 4, true, QSize(4, 4)},
        {nginx.url(QStringLiteral("/missing.jpg")), 0, false, QSize()},
        {nginx.url(QStringLiteral("/empty.jpg")), 0, false, QSize()},
        {nginx.url(QStringLiteral("/missing.dds")), 0, false, QSize()},
    };
    std::vector<std::unique_ptr<ImageToken>> tokens;
    PCController pc;
    pc.initialize(64, 32, currentGlContext());
    std::set<QString> reported;
    QObject::connect(&pc, &PCController::loadError, [&](const QString& p) { reported.insert(p); });
    for (const Case& c : cases) {
        tokens.push_back(std::make_unique<ImageToken>(c.url, c.level));
        tokens.push_back(std::make_unique<ImageToken>(c.url, c.level));
        pc.addImagePair(tokens[tokens.size() - 2].get(), tokens.back().get());
    }
    pc.setImagesPriorities_A(std::vector<float>(std::size(cases), 0.5f));
    pc.start();
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(tokens.begin(), tokens.end(),
                           [](const auto& t) { return t->getCount() >= 0; });
    }));
    ASSERT_TRUE(waitUntil([&] { return reported.size() == 3; }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.url.toStdString());
        ImageToken* t = tokens[2 * i].get();
        EXPECT_EQ(c.shown, t->onGpu.load());
        EXPECT_EQ(c.shown, reported.count(c.url) == 0);
        if (c.shown) {
            EXPECT_EQ(c.size, readTexture(t->texture()).size());
        }
    }
    pc.stop();
}

INSTANTIATE_TEST_SUITE_P(Schemes, PhotosOverNetwork,
                         ::testing::Values(NginxServer::Scheme::Http, NginxServer::Scheme::Https),
                         [](const auto& info) {
                             return std::string(info.param == NginxServer::Scheme::Https ? "https"
                                                                                         : "http");
                         });
