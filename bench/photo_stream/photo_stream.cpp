// Photo streaming throughput and latency, on a real GL context (Xvfb).
//
// 1. 300 JPEGs of 1000 x 750 through ImageRam and ImageGpu into textures,
//    photos per second, against a bare loop decoding the same files with
//    QImage on one thread. Target >= 1.0 (the RAM level decodes on two
//    threads ahead of its admissions).
// 1b. The thumbnail level of 3000 x 2000 JPEGs, drawn at most 512 pixels
//    long, decoded scaled (the decoder's DCT scaling) against decoded at
//    full size. Target <= 0.35.
// 2. 1,000 photos enqueued, the chain settled with full budgets; then one
//    publication makes 20 photos the most visible: the time until those 20
//    are on the GPU, against decoding those 20 alone. Target <= 1.5x.
//
// 3. All thumbnails of 2,000 photos (160 x 120 JPEGs) from nginx through a
//    delaying proxy sharing 100 Mbit/s, at 20 ms each way against 0 ms:
//    the time until every thumbnail is a texture. Target <= 2. Over plain
//    http (HTTP/1.1: a few connections, one request each at a time) and over
//    https with HTTP/2 (one connection, many requests in flight).
//
// Every run checks its result (every photo on the GPU at its byte size, one
// texture read back against its file), so it cannot be fast by being wrong.
//
// Usage: photo_stream [repetitions, default 5] [thumbnails]
// ("thumbnails": part 3 alone).
#include <GL/glew.h>

#include "delayproxy.h"
#include "glcontext.h"
#include "glsupport.h"
#include "io/request.h"
#include "nginxserver.h"
#include "photos/caches.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <time.h>
#include <vector>

namespace {

// The size the scene draws thumbnails at (ImageCollection::thumbnailDrawnSize;
// the scene library is not linked here).
constexpr int thumbnailSide = 512;
constexpr int photoWidth = 1000, photoHeight = 750;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "photo_stream: check failed: %s\n", what);
    std::exit(1);
}

// A photo-like picture: smooth gradients with deterministic noise, so that
// the JPEG is of a realistic size and decoding cost.
QImage makePicture(int seed)
{
    std::mt19937 rng{std::uint32_t(seed)};
    std::uniform_int_distribution<int> noise(-24, 24);
    QImage image(photoWidth, photoHeight, QImage::Format_RGB32);
    for (int y = 0; y < photoHeight; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < photoWidth; ++x) {
            const int n = noise(rng);
            line[x] = qRgb(std::clamp((x * 255) / photoWidth + n, 0, 255),
                           std::clamp((y * 255) / photoHeight + n, 0, 255),
                           std::clamp((seed * 41 + x / 8) % 256 + n, 0, 255));
        }
    }
    return image;
}

std::vector<QString> writePhotos(const QTemporaryDir& dir, int count)
{
    std::vector<QString> paths;
    for (int i = 0; i < count; ++i) {
        const QString path =
            dir.filePath(QStringLiteral("photo%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        if (!makePicture(i).save(path, "JPG", 90))
            fail("writing a photo");
        paths.push_back(path);
    }
    return paths;
}

// The baseline: read and decode each file on this thread.
double bareDecodeSeconds(const std::vector<QString>& paths)
{
    QElapsedTimer t;
    t.start();
    long long checksum = 0;
    for (const QString& p : paths) {
        QFile f(p);
        if (!f.open(QIODevice::ReadOnly))
            fail("reading a photo");
        const QByteArray bytes = f.readAll();
        QImage image;
        if (!image.loadFromData(bytes) || image.width() != photoWidth)
            fail("decoding a photo");
        checksum += image.constBits()[0];
    }
    const double s = t.nsecsElapsed() / 1e9;
    if (checksum < 0)
        fail("checksum");
    return s;
}

bool allOnGpu(const std::vector<std::unique_ptr<ImageToken>>& tokens, std::size_t from = 0,
              std::size_t to = SIZE_MAX)
{
    to = std::min(to, tokens.size());
    for (std::size_t i = from; i < to; ++i)
        if (!tokens[i]->onGpu.load())
            return false;
    return true;
}

void waitFor(const std::function<bool()>& pred, int timeoutMs, const char* what)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            fail(what);
        QThread::usleep(500);
    }
}

// One texture read back through the bench's own context, which the upload
// context shares, against the decoded file.
void checkTexture(ImageToken& token)
{
    QImage expected(token.format->path);
    glBindTexture(GL_TEXTURE_2D, token.texture());
    GLint w = 0, h = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    if (w != photoWidth || h != photoHeight)
        fail("texture size");
    std::vector<uchar> pixels(std::size_t(w) * std::size_t(h) * 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    for (int y = 0; y < h; y += 97)
        for (int x = 0; x < w; x += 89) {
            const uchar* p = &pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            const QRgb e = expected.pixel(x, y);
            if (p[0] != qBlue(e) || p[1] != qGreen(e) || p[2] != qRed(e))
                fail("texture content");
        }
}

struct Chain
{
    explicit Chain(QOpenGLContext* share, std::int64_t ram, std::int64_t gpu)
    {
        if (!controller.initGL(share))
            fail("upload context");
        controller.setRamBudget(ram);
        controller.setGpuBudget(gpu);
    }
    ImageController controller;
};

// Part 1: seconds until all photos are textures.
double chainSeconds(QOpenGLContext* share, const std::vector<QString>& paths, bool check)
{
    std::vector<std::unique_ptr<ImageToken>> tokens;
    for (const QString& p : paths)
        tokens.push_back(std::make_unique<ImageToken>(p, 0));
    const std::int64_t room = std::int64_t(paths.size() + 2) * 4000000;
    auto chain = std::make_unique<Chain>(share, room, room);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i]->setPriority(1.0f - float(i) / float(tokens.size()));
        chain->controller.enqueueToken(tokens[i].get());
    }
    chain->controller.start();
    QElapsedTimer t;
    t.start();
    chain->controller.publishPriorities();
    waitFor([&] { return allOnGpu(tokens); }, 600000, "all photos on the GPU");
    const double s = t.nsecsElapsed() / 1e9;
    for (const auto& token : tokens)
        if (token->byteSize() != (generateMipmaps ? 4000000 : 3000000))
            fail("byte size");
    if (check)
        checkTexture(*tokens[tokens.size() / 2]);
    chain.reset(); // shut down, textures deleted, before the tokens go
    return s;
}

// Part 3: seconds until the thumbnails of urls are all textures, and the
// proxy's counts for the run.
double thumbnailsSeconds(QOpenGLContext* share, const std::vector<QString>& urls,
                         DelayProxy::Counts* counts, DelayProxy& proxy)
{
    std::vector<std::unique_ptr<ImageToken>> tokens;
    for (const QString& u : urls)
        tokens.push_back(std::make_unique<ImageToken>(u, 4, thumbnailSide));
    const std::int64_t room = std::int64_t(urls.size() + 2) * 120000;
    auto chain = std::make_unique<Chain>(share, room, room);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i]->setPriority(1.0f - float(i) / float(tokens.size()));
        chain->controller.enqueueToken(tokens[i].get());
    }
    proxy.resetCounts();
    chain->controller.start();
    QElapsedTimer t;
    t.start();
    chain->controller.publishPriorities();
    QElapsedTimer waited;
    waited.start();
    while (!allOnGpu(tokens)) {
        if (waited.elapsed() > 300000) {
            int shown = 0;
            for (const auto& token : tokens)
                if (!token->onGpu.load() && shown++ < 5)
                    std::fprintf(stderr, "photo_stream: %s: %s\n", qPrintable(token->format->path),
                                 qPrintable(token->format->lastError()));
            fail("all thumbnails on the GPU");
        }
        QThread::usleep(500);
    }
    const double s = t.nsecsElapsed() / 1e9;
    *counts = proxy.counts();
    for (const auto& token : tokens)
        if (token->format->width(4) != 160)
            fail("thumbnail size");
    chain.reset();
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    glsupport::prepareEnvironment();
    QGuiApplication app(argc, argv);
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool thumbnailsOnly = argc > 2 && std::strcmp(argv[2], "thumbnails") == 0;
    glsupport::GlContext context;
    if (!context.ok()) {
        std::fprintf(stderr, "photo_stream: no GL context: %s\n", qPrintable(context.error()));
        return 1;
    }
    QTemporaryDir dir;
    std::printf("writing 300 JPEGs of %d x %d...\n", photoWidth, photoHeight);
    const std::vector<QString> paths = writePhotos(dir, 300);

    if (!thumbnailsOnly) {
        // ---- 1. throughput
        double bare = 1e30, chain = 1e30;
        for (int r = 0; r < reps; ++r) {
            bare = std::min(bare, bareDecodeSeconds(paths));
            chain = std::min(chain, chainSeconds(context.context(), paths, r == 0));
        }
        const double bareRate = 300 / bare, chainRate = 300 / chain;
        const double throughput = chainRate / bareRate;
        std::printf("throughput (best of %d): bare QImage decode %.1f photos/s, chain to textures "
                    "%.1f photos/s, ratio %.3f (target >= 1.0)\n",
                    reps, bareRate, chainRate, throughput);

        // Where the time goes: one upload (with the mip-maps it makes) in this
        // thread's context, against one decode.
        {
            double upload = 1e30;
            for (int r = 0; r < 5; ++r) {
                JPG photo(paths[std::size_t(r)]);
                if (!photo.load(0))
                    fail("loading a photo");
                QElapsedTimer t;
                t.start();
                if (!photo.upload(0))
                    fail("uploading a photo");
                upload = std::min(upload, t.nsecsElapsed() / 1e9);
                photo.dropTexture(0);
            }
            std::printf("stages: decode %.1f ms a photo (bare loop), upload %.1f ms a photo "
                        "(glTexImage2D, glGenerateMipmap, glFinish)\n",
                        1e3 * bare / 300, 1e3 * upload);
        }

        // ---- 1b. the thumbnail level decoded at the size drawn
        {
            const int bigW = 3000, bigH = 2000, bigCount = 8;
            std::vector<QString> big;
            qint64 bigBytes = 0;
            for (int i = 0; i < bigCount; ++i) {
                const QString p = dir.filePath(QStringLiteral("big%1.jpg").arg(i));
                // Scaled up smoothly: the detail of a photo of this size rather
                // than blocks of noise (a camera's 6 MP JPEG is 2 to 4 MB).
                if (!makePicture(i)
                         .scaled(bigW, bigH, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .save(p, "JPG", 90))
                    fail("writing a large photo");
                big.push_back(p);
                bigBytes += QFileInfo(p).size();
            }
            // Wall time, and the process's processor time (the decode and the
            // loader thread's read; nothing else runs now), which the other
            // programs on a loaded machine move far less.
            auto decodeAll = [&](int drawn, int expectW, double* cpu) {
                QElapsedTimer t;
                t.start();
                const double c0 = processCpuSeconds();
                for (const QString& p : big) {
                    JPG photo(p);
                    photo.setDrawnSize(drawn);
                    if (!photo.load(4) || photo.width(4) != expectW)
                        fail("thumbnail decode size");
                }
                *cpu = processCpuSeconds() - c0;
                return t.nsecsElapsed() / 1e9;
            };
            const int drawn = thumbnailSide;
            {
                double readBest = 1e30;
                for (int r = 0; r < reps; ++r) {
                    QElapsedTimer t;
                    t.start();
                    for (const QString& p : big) {
                        int size = 0;
                        ImageLoadStatus status;
                        QString error;
                        delete[] ImageFormat::readAll(p, &size, &status, &error);
                    }
                    readBest = std::min(readBest, t.nsecsElapsed() / 1e9);
                }
                std::printf("  reading a %d x %d JPEG file: %.1f ms\n", bigW, bigH,
                            1e3 * readBest / bigCount);
            }
            double full = 1e30, scaled = 1e30, eighth = 1e30;
            double fullCpu = 1e30, scaledCpu = 1e30, eighthCpu = 1e30;
            for (int r = 0; r < reps; ++r) {
                double cpu = 0;
                full = std::min(full, decodeAll(0, bigW, &cpu));
                fullCpu = std::min(fullCpu, cpu);
                scaled = std::min(scaled, decodeAll(drawn, bigW / 4, &cpu));
                scaledCpu = std::min(scaledCpu, cpu);
                // At 1/8 the decoder needs no AC coefficient, but still has to
                // Huffman-decode every one of them: what is left is close to
                // the floor of any scaled decode of these files.
                eighth = std::min(eighth, decodeAll(bigW / 8, bigW / 8, &cpu));
                eighthCpu = std::min(eighthCpu, cpu);
            }
            std::printf("thumbnail level of %d x %d JPEGs (%.1f MB each) drawn at %d px (best of "
                        "%d): full decode %.1f ms, scaled %.1f ms a photo, ratio %.3f (target <= "
                        "0.35)\n",
                        bigW, bigH, double(bigBytes) / bigCount / 1048576.0, drawn, reps,
                        1e3 * full / bigCount, 1e3 * scaled / bigCount, scaled / full);
            std::printf(
                "  processor time: full %.1f ms, scaled %.1f ms a photo, ratio %.3f; at 1/8 "
                "(entropy decoding and little else) %.1f ms, ratio %.3f\n",
                1e3 * fullCpu / bigCount, 1e3 * scaledCpu / bigCount, scaledCpu / fullCpu,
                1e3 * eighthCpu / bigCount, eighthCpu / fullCpu);
        }
    }

    // ---- 3. thumbnails over a link with latency
    {
        const int thumbs = 2000;
        QTemporaryDir served;
        qint64 servedBytes = 0;
        for (int i = 0; i < 40; ++i) {
            const QString p = served.filePath(QStringLiteral("t%1.jpg").arg(i));
            if (!makePicture(i)
                     .scaled(160, 120, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                     .save(p, "JPG", 90))
                fail("writing a thumbnail");
            servedBytes += QFileInfo(p).size() * (thumbs / 40);
        }
        // 2,000 names over 40 files: links, so that each is a request of
        // its own.
        for (int i = 40; i < thumbs; ++i)
            if (!QFile::link(served.filePath(QStringLiteral("t%1.jpg").arg(i % 40)),
                             served.filePath(QStringLiteral("t%1.jpg").arg(i))))
                fail("linking a thumbnail");
        std::printf("thumbnails: %d files of 160 x 120, %.2f MB in all\n", thumbs,
                    servedBytes / 1048576.0);
        // Plain http (HTTP/1.1, a few connections) and https with HTTP/2
        // offered (one multiplexed connection).
        for (const bool h2 : {false, true}) {
            NginxOptions options;
            options.tls = h2;
            options.http2 = h2;
            NginxServer nginx;
            if (!nginx.start(served.path(), options)) {
                std::printf("thumbnails over the network: skipped (nginx: %s)\n",
                            qPrintable(nginx.errorText()));
                continue;
            }
            if (h2 && !nginx.trustCertificate())
                fail("trusting the test certificate");
            const char* protocol = h2 ? "https, HTTP/2" : "http, HTTP/1.1";
            double seconds[2] = {1e30, 1e30};
            DelayProxy::Counts counts[2];
            qint64 transfers[2] = {0, 0}, bytes[2] = {0, 0};
            const int delays[2] = {0, 20};
            for (int k = 0; k < 2; ++k) {
                DelayProxy proxy;
                DelayProxy::Options o;
                o.delayMs = delays[k];
                o.megabitsPerSecond = 100;
                if (!proxy.start(nginx.port(), o))
                    fail("starting the proxy");
                std::vector<QString> urls;
                for (int i = 0; i < thumbs; ++i) {
                    QString u = proxy.url(QStringLiteral("/t%1.jpg").arg(i));
                    if (h2)
                        u.replace(0, 4, QStringLiteral("https"));
                    urls.push_back(u);
                }
                // One run at 20 ms (it is long), the best of two at 0 ms.
                for (int r = 0; r < (k == 0 ? 2 : 1); ++r) {
                    DelayProxy::Counts c;
                    const qint64 t0 = io::Loader::shared().transfersStarted();
                    const qint64 b0 = io::Loader::shared().bytesDelivered();
                    const double s = thumbnailsSeconds(context.context(), urls, &c, proxy);
                    if (s < seconds[k]) {
                        seconds[k] = s;
                        counts[k] = c;
                        transfers[k] = io::Loader::shared().transfersStarted() - t0;
                        bytes[k] = io::Loader::shared().bytesDelivered() - b0;
                    }
                }
            }
            for (int k = 0; k < 2; ++k)
                std::printf("thumbnails of %d photos over %s at %d ms each way (100 Mbit/s): "
                            "%.2f s, %lld requests, %lld connections, %.2f MB of files, %.2f MB "
                            "down\n",
                            thumbs, protocol, delays[k], seconds[k], (long long)transfers[k],
                            (long long)counts[k].connections, bytes[k] / 1048576.0,
                            counts[k].bytesDown / 1048576.0);
            std::printf("thumbnails over %s, 20 ms / 0 ms: ratio %.2f (target <= 2)\n", protocol,
                        seconds[1] / seconds[0]);
        }
    }

    if (thumbnailsOnly)
        return 0;

    // ---- 2. latency of a change of attention
    // 1,000 tokens over the 300 files; budgets of 64 photos in RAM and 32 on
    // the GPU, so that the 20 must displace settled photos.
    std::vector<std::unique_ptr<ImageToken>> tokens;
    for (int i = 0; i < 1000; ++i)
        tokens.push_back(std::make_unique<ImageToken>(paths[std::size_t(i) % paths.size()], 0));
    double bestLatency = 1e30, bestDecode = 1e30, bestRatio = 1e30;
    std::size_t lastChosen = 0;
    // More runs than for the throughput: each is short, and the machine's
    // load moves single runs a lot.
    const int attentionRuns = 4 * reps;
    std::vector<double> ratios;
    {
        Chain c(context.context(), 64LL * 4000000, 32LL * 4000000);
        for (auto& t : tokens) {
            t->setPriority(0.1f);
            c.controller.enqueueToken(t.get());
        }
        c.controller.start();
        c.controller.publishPriorities();
        for (int r = 0; r < attentionRuns; ++r) {
            // Settled: nothing loading any more.
            std::uint64_t loads = 0;
            do {
                loads = c.controller.ram()->loads();
                QThread::msleep(300);
            } while (loads != c.controller.ram()->loads());
            // 20 photos held neither on the GPU nor in RAM.
            std::vector<std::size_t> chosen;
            for (std::size_t k = 0; chosen.size() < 20 && k < tokens.size(); ++k) {
                const std::size_t i = (400 + std::size_t(r) * 47 + k) % tokens.size();
                if (tokens[i]->getCount() < 0 && !tokens[i]->onGpu && !tokens[i]->ramData())
                    chosen.push_back(i);
            }
            if (chosen.size() < 20)
                fail("20 photos held nowhere");
            lastChosen = chosen.back();
            std::vector<QString> files;
            for (std::size_t i : chosen)
                files.push_back(tokens[i]->format->path);
            const double decode = bareDecodeSeconds(files);
            for (auto& t : tokens)
                t->setPriority(0.1f);
            for (std::size_t i : chosen)
                tokens[i]->setPriority(1.0f);
            QElapsedTimer t;
            t.start();
            c.controller.publishPriorities();
            waitFor(
                [&] {
                    return std::all_of(chosen.begin(), chosen.end(),
                                       [&](std::size_t i) { return tokens[i]->onGpu.load(); });
                },
                120000, "the 20 photos on the GPU");
            const double latency = t.nsecsElapsed() / 1e9;
            bestLatency = std::min(bestLatency, latency);
            bestDecode = std::min(bestDecode, decode);
            bestRatio = std::min(bestRatio, latency / decode);
            ratios.push_back(latency / decode);
            std::printf(
                "  run %d: 20 photos on the GPU after %.1f ms, decoding them alone %.1f ms, "
                "ratio %.2f\n",
                r + 1, latency * 1e3, decode * 1e3, latency / decode);
        }
        checkTexture(*tokens[lastChosen]);
    }
    // Best against best: the machine's load moves both, so the two minima
    // are the fairest pair; the best single run's ratio is shown too.
    std::sort(ratios.begin(), ratios.end());
    std::printf("attention (best of %d): 20 of 1,000 on the GPU in %.1f ms, decoding them alone "
                "%.1f ms, ratio %.2f (target <= 1.5); runs paired with the decode just before: "
                "median ratio %.2f, best %.2f\n",
                attentionRuns, bestLatency * 1e3, bestDecode * 1e3, bestLatency / bestDecode,
                ratios[ratios.size() / 2], bestRatio);
    return 0;
}
